// The partition kernel and the partition run: definitions.
//
// Included only by the translation units that instantiate them (one per
// aggregation family), so that no unit compiles more than a few dozen kernels.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"
#include "platform/small_vector.hpp"
#include "radix_groupby/compact.hpp"
#include "radix_groupby/engine.hpp"

namespace native {
namespace kernel_detail {

[[noreturn]] inline void row_out_of_bounds(std::uint64_t row, std::size_t len, const char* what) {
  platform::fatal(platform::format_message(
      "index out of bounds: the len is {} but the index is {} ({} of a partition kernel)", len,
      row, what));
}

// The key columns of one partition, each from the partition's first
// position on: the key of position j is the words cols[c][j]. FixedKey<N>
// reads exactly N columns, CompositeKey all of them.
template <class Key>
struct PartitionKeys {
  static constexpr std::size_t FIXED = fixed_key_width_v<Key>;
  using Columns =
      std::conditional_t<(FIXED > 0), std::array<const std::int64_t*, (FIXED > 0 ? FIXED : 1)>,
                         platform::SmallVector<const std::int64_t*, 16>>;
  Columns cols{};
  std::size_t width = FIXED;

  PartitionKeys(KeyColumns key_cols, std::uint64_t start) {
    if constexpr (FIXED > 0) {
      if (key_cols.size() < FIXED) {
        platform::fatal(platform::format_message(
            "range end index {} out of range for slice of length {} (key columns of a "
            "partition kernel)",
            FIXED, key_cols.size()));
      }
      for (std::size_t c = 0; c < FIXED; ++c) {
        cols[c] = key_cols[c].data() + start;
      }
    } else {
      width = key_cols.size();
      for (const auto& col : key_cols) {
        cols.push_back(col.data() + start);
      }
    }
  }

  // The shortest of the columns read, for the partition's bounds check.
  static std::size_t shortest(KeyColumns key_cols) noexcept {
    const std::size_t w = FIXED > 0 ? std::min(FIXED, key_cols.size()) : key_cols.size();
    std::size_t len = SIZE_MAX;
    for (std::size_t c = 0; c < w; ++c) {
      len = std::min(len, key_cols[c].size());
    }
    return len;
  }

  bool equal(std::size_t a, std::size_t b) const noexcept {
    if constexpr (FIXED > 0) {
      // Without early exits: a handful of words, and when the keys match
      // (the common case of a lookup) every word is compared anyway.
      std::uint64_t diff = 0;
      for (std::size_t c = 0; c < FIXED; ++c) {
        diff |= static_cast<std::uint64_t>(cols[c][a] ^ cols[c][b]);
      }
      return diff == 0;
    } else {
      for (std::size_t c = 0; c < width; ++c) {
        if (cols[c][a] != cols[c][b]) {
          return false;
        }
      }
      return true;
    }
  }

  // The map hash of position a's key words under one map's seed (the
  // platform's seeded word hash; never the row hash).
  std::uint64_t hash(std::size_t a, platform::MapSeed seed) const noexcept {
    std::uint64_t h = seed.mix;
    const std::size_t w = FIXED > 0 ? FIXED : width;
    for (std::size_t c = 0; c < w; ++c) {
      h = platform::fold_multiply(h ^ static_cast<std::uint64_t>(cols[c][a]),
                                  platform::MAP_HASH_MULTIPLIER);
    }
    return platform::fold_multiply(h, seed.finish);
  }
};

// The groups of one partition are numbered 0, 1, ... in the order of their
// first positions. The general index holds group numbers and reaches their
// keys through `first`, the first position of every group: a slot is one
// word, so the map of a partition of ten thousand wide keys stays in the
// core's cache.
template <class Key>
struct GroupHash {
  const PartitionKeys<Key>* keys;
  const std::uint64_t* first;
  platform::MapSeed seed;
  std::size_t operator()(std::uint64_t g) const noexcept {
    return static_cast<std::size_t>(keys->hash(first[g], seed));
  }
};

template <class Key>
struct GroupEqual {
  const PartitionKeys<Key>* keys;
  const std::uint64_t* first;
  bool operator()(std::uint64_t a, std::uint64_t b) const noexcept {
    return keys->equal(first[a], first[b]);
  }
};

template <class Key>
class GroupIndex {
 public:
  GroupIndex(const PartitionKeys<Key>& keys, std::uint64_t* first)
      : first_(first),
        map_(0, GroupHash<Key>{&keys, first, platform::next_map_seed()},
             GroupEqual<Key>{&keys, first}) {}

  // The group of position j's key, the new group `next` (whose first
  // position becomes j) when the key is new.
  std::pair<std::size_t, bool> find_or_add(std::size_t j, std::size_t next) {
    // Position j stands in as candidate group `next`; the slot is reused
    // when the key already has a group.
    first_[next] = j;
    const auto [it, inserted] = map_.insert(static_cast<std::uint64_t>(next));
    return {static_cast<std::size_t>(*it), inserted};
  }

  void reserve(std::size_t n) { map_.reserve(n); }

 private:
  std::uint64_t* first_;
  boost::unordered_flat_set<std::uint64_t, GroupHash<Key>, GroupEqual<Key>> map_;
};

// One-word keys (one key column, or packed keys) sit in the map itself: a
// hit then compares the word in the slot, with no load through `first`.
struct WordHash {
  platform::MapSeed seed;
  std::size_t operator()(std::uint64_t w) const noexcept {
    const std::uint64_t h =
        platform::fold_multiply(seed.mix ^ w, platform::MAP_HASH_MULTIPLIER);
    return static_cast<std::size_t>(platform::fold_multiply(h, seed.finish));
  }
};

template <>
class GroupIndex<FixedKey<1>> {
 public:
  GroupIndex(const PartitionKeys<FixedKey<1>>& keys, std::uint64_t* first)
      : column_(keys.cols[0]),
        first_(first),
        map_(0, WordHash{platform::next_map_seed()}, std::equal_to<std::uint64_t>()) {}

  std::pair<std::size_t, bool> find_or_add(std::size_t j, std::size_t next) {
    const auto [it, inserted] =
        map_.try_emplace(static_cast<std::uint64_t>(column_[j]), static_cast<std::uint64_t>(next));
    if (inserted) {
      first_[next] = j;
    }
    return {static_cast<std::size_t>(it->second), inserted};
  }

  void reserve(std::size_t n) { map_.reserve(n); }

 private:
  const std::int64_t* column_;
  std::uint64_t* first_;
  boost::unordered_flat_map<std::uint64_t, std::uint64_t, WordHash> map_;
};

// The rows after which a partition's group count is projected onto the
// whole partition, so that a partition of mostly distinct keys sizes its
// map and states once instead of growing them step by step.
inline constexpr std::size_t SAMPLE_ROWS = 1024;

}  // namespace kernel_detail

// Growing the states vector moves small-vector states (median); inlined
// here, GCC reports a false -Wstringop-overread inside the small vector's
// move from inline storage (see CompositeKey in keys.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"

// The kernel for partition p: folds the partition's rows, in ascending row
// order (their order in the partitioned columns), into one state per
// distinct key, creating a group before its value is looked at, and
// finalizes the states in the order of the groups' first rows. An empty
// partition returns at once: no map, no seed, no storage.
template <class Key, class State, class V>
PartitionGroups<typename State::Out> aggregate_partition(std::size_t p,
                                                         const PartitionContext<V>& ctx) {
  using namespace kernel_detail;
  using Out = typename State::Out;
  using In = typename State::In;

  if (p + 1 >= ctx.offsets.size()) {
    row_out_of_bounds(p + 1, ctx.offsets.size(), "partition offsets");
  }
  const std::uint64_t start = ctx.offsets[p];
  const std::uint64_t end = ctx.offsets[p + 1];
  if (start == end) {
    return {};
  }
  std::size_t limit = PartitionKeys<Key>::shortest(ctx.key_cols);
  if constexpr (state_reads_value<State>) {
    limit = std::min(limit, ctx.values.size());
  }
  if (start > end || end > limit) {
    platform::fatal(platform::format_message(
        "slice index starts at {} but ends at {} (partitioned columns of length {})", start, end,
        limit));
  }

  const PartitionKeys<Key> keys(ctx.key_cols, start);
  const V* values = ctx.values.data() + (state_reads_value<State> ? start : 0);
  const std::size_t m = static_cast<std::size_t>(end - start);

  // first[g] for every group g so far (and room for a candidate group).
  UninitVector<std::uint64_t> first(m);
  std::vector<State> states;
  GroupIndex<Key> index(keys, first.data());
  std::size_t groups = 0;
  // The current row's group. Rows that repeat the previous row's key (runs
  // of one key are the rule at low cardinality, and a hot key fills a
  // partition) update it without a lookup; a state that is a plain value is
  // folded in a local copy across the run.
  std::size_t run = 0;

  auto value_at = [values](std::size_t j) {
    In x{};
    if constexpr (state_reads_value<State>) {
      x = static_cast<In>(values[j]);
    }
    return x;
  };
  auto fold = [&](std::size_t lo, std::size_t hi) {
    std::size_t j = lo;
    if (j >= hi) {
      return;
    }
    // Whether row j starts a new run (the first run may continue one that
    // the previous call folded).
    bool fresh = j == 0 || !keys.equal(j, j - 1);
    while (j < hi) {
      if (fresh) {
        const auto [group, is_new] = index.find_or_add(j, groups);
        run = group;
        if (is_new) {
          states.push_back(State::new_state());
          ++groups;
        }
      }
      State& state = states[run];
      if constexpr (std::is_trivially_copyable_v<State>) {
        State local = state;
        local.update(value_at(j));
        for (++j; j < hi && keys.equal(j, j - 1); ++j) {
          local.update(value_at(j));
        }
        state = local;
      } else {
        state.update(value_at(j));
        for (++j; j < hi && keys.equal(j, j - 1); ++j) {
          state.update(value_at(j));
        }
      }
      fresh = true;
    }
  };

  const std::size_t sample = std::min(m, SAMPLE_ROWS);
  fold(0, sample);
  if (m > sample && groups * 2 >= sample) {
    const std::size_t projected =
        static_cast<std::size_t>(static_cast<double>(groups) * static_cast<double>(m) /
                                 static_cast<double>(sample));
    const std::size_t capacity = std::min(m, projected);
    index.reserve(capacity);
    states.reserve(capacity);
  }
  fold(sample, m);

  PartitionGroups<Out> out;
  out.values.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    out.values[g] = std::move(states[g]).finalize_owned();
  }
  if (groups * 2 < m) {
    // Few groups: keep only what they need.
    out.first.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(groups));
  } else {
    first.resize(groups);
    out.first = std::move(first);
  }
  return out;
}

#pragma GCC diagnostic pop

template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions(const PartitionContext<V>& ctx) {
  return platform::collect_exactly(NUM_PARTITIONS, [&ctx](std::size_t p) {
    return aggregate_partition<Key, State, V>(p, ctx);
  });
}

template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions_compacted(
    const PartitionContext<V>& ctx, std::span<std::int64_t* const> key_words) {
  if (key_words.size() != ctx.key_cols.size()) {
    platform::fatal(platform::format_message("{} writable key columns for {} key columns",
                                             key_words.size(), ctx.key_cols.size()));
  }
  // Each kernel is followed by the move of its groups' key words while its
  // partition is still in the core's cache.
  return platform::collect_exactly(NUM_PARTITIONS, [&ctx, key_words](std::size_t p) {
    PartitionGroups<typename State::Out> part = aggregate_partition<Key, State, V>(p, ctx);
    if (!part.empty()) {
      compact_group_keys(part, p, ctx.offsets[p], ctx.offsets[p + 1] - ctx.offsets[p], key_words);
    }
    return part;
  });
}

template <class Key, class State, class V>
std::vector<std::uint64_t> run_first_seen_partitions(const PartitionContext<V>& ctx,
                                                     std::span<std::uint64_t> row_ids,
                                                     std::span<std::int64_t> value_words) {
  const std::uint64_t n_rows = ctx.offsets.back();
  if (row_ids.size() != n_rows || value_words.size() != n_rows) {
    platform::fatal(platform::format_message(
        "{} row ids and {} value words for {} partitioned rows", row_ids.size(),
        value_words.size(), n_rows));
  }
  // Row ids share the words' representation; an unsigned and a signed
  // view of one object may alias.
  std::int64_t* const id_column = reinterpret_cast<std::int64_t*>(row_ids.data());
  const std::span<std::int64_t* const> id_columns(&id_column, 1);
  std::int64_t* const words = value_words.data();
  return platform::collect_exactly(NUM_PARTITIONS, [&ctx, id_columns, words](std::size_t p) {
    PartitionGroups<typename State::Out> part = aggregate_partition<Key, State, V>(p, ctx);
    const std::uint64_t start = ctx.offsets[p];
    if (!part.empty()) {
      compact_group_keys(part, p, start, ctx.offsets[p + 1] - start, id_columns);
    }
    // compact_group_keys checked the group count against the rows.
    for (std::size_t i = 0; i < part.size(); ++i) {
      words[start + i] = std::bit_cast<std::int64_t>(part.values[i]);
    }
    return static_cast<std::uint64_t>(part.size());
  });
}

}  // namespace native
