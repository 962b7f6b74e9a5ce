// The partition kernel and the partition run: definitions.
//
// Included only by the translation units that instantiate them (one per
// aggregation family), so that no unit compiles more than a few dozen kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/engine.hpp"

namespace native {
namespace kernel_detail {

// Rows this far ahead in the partition get their key words and value
// prefetched: a partition's rows are spread over the whole input, so every
// read is a cache miss that the hardware prefetcher cannot foresee.
inline constexpr std::size_t PREFETCH_DISTANCE = 16;

[[noreturn]] inline void row_out_of_bounds(std::uint64_t row, std::size_t len, const char* what) {
  platform::fatal(platform::format_message(
      "index out of bounds: the len is {} but the index is {} ({} of a partition kernel)", len,
      row, what));
}

// Key reading. The checks the row loop needs (every key column and the values
// are longer than the row) reduce to one comparison per row against the
// shortest of them; only a failure looks for the column to name.
template <class Key>
struct KeyReader;

template <std::size_t N>
struct KeyReader<FixedKey<N>> {
  const std::span<const std::int64_t>* cols;
  std::size_t shortest;

  explicit KeyReader(KeyColumns key_cols) : cols(key_cols.data()), shortest(SIZE_MAX) {
    if (key_cols.size() < N) {
      platform::fatal(platform::format_message(
          "range end index {} out of range for slice of length {} (key columns of a partition "
          "kernel)",
          N, key_cols.size()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      shortest = std::min(shortest, cols[i].size());
    }
  }

  FixedKey<N> read(std::uint64_t r) const noexcept {
    FixedKey<N> k;
    for (std::size_t i = 0; i < N; ++i) {
      k.values[i] = cols[i].data()[r];
    }
    return k;
  }

  void prefetch(std::uint64_t r) const noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      __builtin_prefetch(cols[i].data() + r);
    }
  }

  [[noreturn]] void fail(std::uint64_t r, std::size_t n_values) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (r >= cols[i].size()) {
        row_out_of_bounds(r, cols[i].size(), "key column");
      }
    }
    row_out_of_bounds(r, n_values, "values");
  }
};

template <>
struct KeyReader<CompositeKey> {
  KeyColumns cols;
  std::size_t shortest;

  explicit KeyReader(KeyColumns key_cols) : cols(key_cols), shortest(SIZE_MAX) {
    for (const auto& c : cols) {
      shortest = std::min(shortest, c.size());
    }
  }

  CompositeKey read(std::uint64_t r) const { return extract_key(cols, r); }

  void prefetch(std::uint64_t r) const noexcept {
    for (const auto& c : cols) {
      __builtin_prefetch(c.data() + r);
    }
  }

  [[noreturn]] void fail(std::uint64_t r, std::size_t n_values) const {
    for (const auto& c : cols) {
      if (r >= c.size()) {
        row_out_of_bounds(r, c.size(), "key column");
      }
    }
    row_out_of_bounds(r, n_values, "values");
  }
};

// The map's key. The drain moves each key out of the map it is consuming (a
// CompositeKey of more than 10 words hands over its heap storage instead of
// being cloned); the map's element keys are const, so the key sits in a
// mutable member. Nothing hashes or compares a key once the drain has begun.
template <class Key>
struct MapKey {
  mutable Key key;
  bool operator==(const MapKey& other) const { return key == other.key; }
};

template <class Key>
decltype(auto) key_words(const MapKey<Key>& k) {
  return key_words(k.key);
}

// A group's map entry: its state, and with row-id tracking its first row.
template <class State, class RowId>
struct TrackedEntry {
  State state;
  RowId first;
};

template <class State, class RowId>
using MapEntry =
    std::conditional_t<tracks_first_rows<RowId>, TrackedEntry<State, RowId>, State>;

// Builds a new group's entry only when the key is absent.
template <class State, class RowId>
struct NewEntry {
  std::uint64_t row;
  operator MapEntry<State, RowId>() const {
    if constexpr (tracks_first_rows<RowId>) {
      return TrackedEntry<State, RowId>{State::new_state(), static_cast<RowId>(row)};
    } else {
      return State::new_state();
    }
  }
};

template <class State, class RowId>
State& state_of(MapEntry<State, RowId>& e) {
  if constexpr (tracks_first_rows<RowId>) {
    return e.state;
  } else {
    return e;
  }
}

// The i64 count does not read the value at all.
template <class State>
inline constexpr bool kernel_reads_value = !std::is_same_v<State, CountAggI64>;

}  // namespace kernel_detail

// The kernel for partition p: folds the partition's rows, in ascending row
// order, into one state per distinct key in a freshly seeded map, creating a
// group before its value is looked at, and drains the map into the
// partition's groups. An empty partition returns at once: no map, no seed, no
// storage.
template <class Key, class State, class V, class RowId>
KernelOutput<Key, typename State::Out, RowId> aggregate_partition(std::size_t p,
                                                                  const PartitionContext<V>& ctx) {
  using namespace kernel_detail;
  using Out = typename State::Out;
  using In = typename State::In;
  using Entry = MapEntry<State, RowId>;

  if (p + 1 >= ctx.offsets.size()) {
    row_out_of_bounds(p + 1, ctx.offsets.size(), "partition offsets");
  }
  const std::uint64_t start = ctx.offsets[p];
  const std::uint64_t end = ctx.offsets[p + 1];
  if (start == end) {
    return {};
  }
  if (start > end || end > ctx.row_ids.size()) {
    platform::fatal(platform::format_message(
        "slice index starts at {} but ends at {} (row ids of length {})", start, end,
        ctx.row_ids.size()));
  }

  const KeyReader<Key> reader(ctx.key_cols);
  const std::size_t row_limit = std::min(reader.shortest, ctx.values.size());
  const V* values = ctx.values.data();
  const std::uint64_t* rows = ctx.row_ids.data() + start;
  const std::size_t m = static_cast<std::size_t>(end - start);

  platform::HashMap<MapKey<Key>, Entry> map;
  // The previous row's group. A row with the same key updates it without a
  // lookup (runs of one key are the rule at low cardinality, and a hot key
  // fills a partition); the pointer stays valid because nothing is inserted
  // between two rows of one run.
  Key run_key{};
  State* run_state = nullptr;
  for (std::size_t i = 0; i < m; ++i) {
    if (i + PREFETCH_DISTANCE < m) {
      const std::uint64_t ahead = rows[i + PREFETCH_DISTANCE];
      if (ahead < row_limit) {
        reader.prefetch(ahead);
        if constexpr (kernel_reads_value<State>) {
          __builtin_prefetch(values + ahead);
        }
      }
    }
    const std::uint64_t r = rows[i];
    if (r >= row_limit) [[unlikely]] {
      reader.fail(r, ctx.values.size());
    }
    In x{};
    if constexpr (kernel_reads_value<State>) {
      x = static_cast<In>(values[r]);
    }
    Key key = reader.read(r);
    if (run_state == nullptr || !(key == run_key)) {
      auto it = map.try_emplace(MapKey<Key>{key}, NewEntry<State, RowId>{r}).first;
      run_state = &state_of<State, RowId>(it->second);
      run_key = std::move(key);
    }
    run_state->update(x);
  }

  KernelOutput<Key, Out, RowId> out;
  PartitionGroups<Key, Out>* groups;
  if constexpr (tracks_first_rows<RowId>) {
    groups = &out.groups;
    out.first_seen.reserve(map.size());
  } else {
    groups = &out;
  }
  groups->reserve(std::max<std::size_t>(4, map.size()));
  for (auto& e : map) {
    groups->emplace_back(std::move(e.first.key),
                         std::move(state_of<State, RowId>(e.second)).finalize_owned());
    if constexpr (tracks_first_rows<RowId>) {
      out.first_seen.push_back(e.second.first);
    }
  }
  return out;
}

template <class Key, class State, class V, class RowId>
std::vector<KernelOutput<Key, typename State::Out, RowId>> run_partitions(
    const PartitionContext<V>& ctx) {
  return platform::collect_exactly(NUM_PARTITIONS, [&ctx](std::size_t p) {
    return aggregate_partition<Key, State, V, RowId>(p, ctx);
  });
}

}  // namespace native
