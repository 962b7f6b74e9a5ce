// Multi-key group-by for calls whose key tuples take few values: when the
// key columns' value ranges together span at most `max_range` packed
// values, every tuple has its own place in a directly indexed table, and
// the rows are never scattered into hash partitions.
//
// The tuple of a row is packed into its index: column c contributes its
// value minus the column's minimum at a bit shift of its own (injective, so
// the same groups). A first pass takes the columns' ranges; then every chunk
// of consecutive rows folds into its own table of places. Two ways to reach
// the values:
//
// - Exact states (count, the i64 sum, product, mean, min and max, the f64
//   count, min and max) fold each chunk's rows into the chunk's own states,
//   and a tuple's states are merged in chunk order, the earlier chunk's
//   state taking the later one's: every split of the rows into consecutive
//   parts gives the same bits for these (the earliest of equal f64 extremes
//   stays because later states are merged into earlier ones).
// - The f64 sum, mean and product, var and std note every row's place; then only the values and a 16-bit group number
//   per row are moved into runs of consecutive groups (ascending row order
//   inside every run), and one task per run folds its groups' rows in that
//   order from the empty state: the fold of the partitioned kernel.
//
// The groups come out in the partition order of the partitioned path (by
// the partition of their row hash, then by first row), with each group's
// first row, so that the same reorders serve first-seen and sorted order.
// A sample of the rows decides whether the ranges are worth taking. The
// median keeps the partitioned path.
// Definitions, included by the dispatcher units.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/chunking.hpp"

namespace native {

// When the few-groups path is taken.
struct FewGroupsLimits {
  // Calls of fewer rows take the partitioned path.
  std::size_t min_rows = std::size_t{1} << 16;
  // The most packed key values (the size of the directly indexed table);
  // at most 65536, as the ordered fold numbers its groups in 16 bits.
  std::size_t max_range = std::size_t{1} << 16;
  // Rows per packed value the call must have at least, so that the tables
  // stay small beside the rows.
  std::size_t min_rows_per_place = 8;
  // Rows whose ranges are looked at first (16 stretches spread over the rows).
  std::size_t sample_rows = 4096;
};

// The groups of a few-groups call in partition order: group g's key words
// at keys[g * n_keys ...], its first row, its value.
template <class Out>
struct FewGroups {
  UninitVector<std::int64_t> keys;
  UninitVector<std::uint64_t> first_rows;
  UninitVector<Out> values;
  std::uint64_t n_keys = 0;

  std::size_t size() const noexcept { return values.size(); }
};

// Whether a state's result is the same for every split of the rows into
// consecutive parts merged in row order, and the state is a plain value.
template <class S>
inline constexpr bool merges_exactly =
    std::is_same_v<S, CountAggF64> || std::is_same_v<S, CountAggI64> ||
    std::is_same_v<S, SumAggI64> || std::is_same_v<S, MeanAggI64> ||
    std::is_same_v<S, ProdAggI64> || std::is_same_v<S, MinAggI64> ||
    std::is_same_v<S, MaxAggI64> || std::is_same_v<S, MinAggF64> ||
    std::is_same_v<S, MaxAggF64>;

namespace few_detail {

inline constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();
// Chunks per thread of the table pass; rows per chunk at least this.
inline constexpr std::size_t FEW_CHUNKS_PER_THREAD = 2;
inline constexpr std::size_t FEW_MIN_CHUNK = 32768;
// The ordered fold's runs: about this many per thread.
inline constexpr std::size_t FEW_RUNS_PER_THREAD = 2;
inline constexpr std::size_t FEW_MAX_RUNS = 256;
// More bits than any allowed table needs (it holds at most 2^16 places).
inline constexpr std::uint32_t MAX_DENSE_BITS = 24;

// The packed index of a tuple: column c's value minus min[c], shifted left
// by shift[c]; `range` indices in all.
template <std::size_t N>
struct DenseIndex {
  std::array<const std::int64_t*, N> cols{};
  std::array<std::uint64_t, N> min{};
  std::array<std::uint32_t, N> shift{};
  std::array<std::uint32_t, N> bits{};
  std::size_t range = 0;

  std::size_t at(std::size_t r) const noexcept {
    std::uint64_t w = 0;
    for (std::size_t c = 0; c < N; ++c) {
      w |= (static_cast<std::uint64_t>(cols[c][r]) - min[c]) << shift[c];
    }
    return static_cast<std::size_t>(w);
  }
  void unpack(std::size_t index, std::int64_t* out) const noexcept {
    for (std::size_t c = 0; c < N; ++c) {
      const std::uint64_t mask = (std::uint64_t{1} << bits[c]) - 1;
      out[c] = static_cast<std::int64_t>(
          min[c] + ((static_cast<std::uint64_t>(index) >> shift[c]) & mask));
    }
  }
};

// Column ranges (min, max) of rows [lo, hi), narrowing lo_out / hi_out.
template <std::size_t N>
void narrow_ranges(const std::array<const std::int64_t*, N>& cols, std::size_t lo,
                   std::size_t hi, std::array<std::int64_t, N>& mn,
                   std::array<std::int64_t, N>& mx) noexcept {
  for (std::size_t c = 0; c < N; ++c) {
    std::int64_t a = mn[c];
    std::int64_t b = mx[c];
    const std::int64_t* col = cols[c];
    for (std::size_t r = lo; r < hi; ++r) {
      a = std::min(a, col[r]);
      b = std::max(b, col[r]);
    }
    mn[c] = a;
    mx[c] = b;
  }
}

// The packed layout of the given ranges, or nothing when the packed values
// would exceed max_range.
template <std::size_t N>
std::optional<DenseIndex<N>> dense_index(const std::array<const std::int64_t*, N>& cols,
                                         const std::array<std::int64_t, N>& mn,
                                         const std::array<std::int64_t, N>& mx,
                                         std::size_t max_range) noexcept {
  DenseIndex<N> d;
  d.cols = cols;
  std::uint32_t used = 0;
  std::uint64_t top = 0;  // the largest packed value
  // The last column takes the low bits, so that consecutive values of the
  // last key column sit side by side.
  for (std::size_t k = N; k-- > 0;) {
    if (mn[k] > mx[k]) {
      return std::nullopt;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(mx[k]) - static_cast<std::uint64_t>(mn[k]);
    const auto bits = static_cast<std::uint32_t>(std::bit_width(span));
    if (used + bits > MAX_DENSE_BITS) {
      return std::nullopt;
    }
    d.min[k] = static_cast<std::uint64_t>(mn[k]);
    d.shift[k] = used;
    d.bits[k] = bits;
    top |= span << used;
    used += bits;
  }
  if (top >= max_range) {
    return std::nullopt;
  }
  d.range = static_cast<std::size_t>(top) + 1;
  return d;
}

template <class V, class State>
typename State::In value_of(const V* values, std::size_t r) noexcept {
  typename State::In x{};
  if constexpr (state_reads_value<State>) {
    x = static_cast<typename State::In>(values[r]);
  }
  return x;
}

// One place of a chunk's table: what it folds (the state, or with the
// ordered fold its row count) beside its first row in the chunk.
template <class Payload>
struct Place {
  Payload payload;
  std::uint64_t first;
};

}  // namespace few_detail

// Growing or moving median states moves small vectors; inlined here, GCC
// reports a false -Wstringop-overread inside the small vector's move from
// inline storage (see CompositeKey in keys.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"

// The few-groups group-by of rows grouped by the first N key columns, or
// nothing when the call is not one for it (too few rows, or key ranges
// that span too many packed values). Columns and values must hold
// values.size() rows. Allocation failure throws std::bad_alloc.
template <class Key, class State, class V>
std::optional<FewGroups<typename State::Out>> aggregate_few_groups(
    KeyColumns key_cols, std::span<const V> values, const FewGroupsLimits& limits = {}) {
  using namespace few_detail;
  using Out = typename State::Out;
  if constexpr (!is_fixed_key_v<Key>) {
    return std::nullopt;
  } else {
    constexpr std::size_t N = fixed_key_width_v<Key>;
    constexpr bool EXACT = merges_exactly<State>;
    // The median folds no faster here than in its partitions (picking the
    // middle values dominates): it keeps the partitioned path.
    if constexpr (std::is_same_v<State, MedianAggF64> || std::is_same_v<State, MedianAggI64>) {
      return std::nullopt;
    }
    const std::size_t n = values.size();
    const std::size_t max_range = std::min<std::size_t>(limits.max_range, 65536);
    if (n < limits.min_rows || n == 0 || max_range == 0) {
      return std::nullopt;
    }
    detail::check_columns_cover<Key>(key_cols, n);
    std::array<const std::int64_t*, N> cols{};
    for (std::size_t c = 0; c < N; ++c) {
      cols[c] = key_cols[c].data();
    }
    const std::size_t range_cap =
        std::min(max_range, n / std::max<std::size_t>(limits.min_rows_per_place, 1));
    // The sample's ranges, a lower bound of the columns' ranges.
    {
      constexpr std::size_t STRETCHES = 16;
      const std::size_t per = std::max<std::size_t>(limits.sample_rows / STRETCHES, 1);
      std::array<std::int64_t, N> mn;
      std::array<std::int64_t, N> mx;
      mn.fill(std::numeric_limits<std::int64_t>::max());
      mx.fill(std::numeric_limits<std::int64_t>::min());
      for (std::size_t s = 0; s < STRETCHES; ++s) {
        const auto lo = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * s / STRETCHES);
        narrow_ranges<N>(cols, lo, std::min(n, lo + per), mn, mx);
      }
      if (!dense_index<N>(cols, mn, mx, range_cap)) {
        return std::nullopt;
      }
    }
    // The columns' ranges.
    const ChunkPlan chunks = parallel_chunk_plan(
        n, platform::thread_count() * FEW_CHUNKS_PER_THREAD, FEW_MIN_CHUNK);
    std::vector<std::array<std::int64_t, N>> chunk_min(chunks.count);
    std::vector<std::array<std::int64_t, N>> chunk_max(chunks.count);
    platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
      chunk_min[c].fill(std::numeric_limits<std::int64_t>::max());
      chunk_max[c].fill(std::numeric_limits<std::int64_t>::min());
      narrow_ranges<N>(cols, chunks.begin(c), chunks.end(c, n), chunk_min[c], chunk_max[c]);
    });
    std::array<std::int64_t, N> mn = chunk_min[0];
    std::array<std::int64_t, N> mx = chunk_max[0];
    for (std::size_t c = 1; c < chunks.count; ++c) {
      for (std::size_t k = 0; k < N; ++k) {
        mn[k] = std::min(mn[k], chunk_min[c][k]);
        mx[k] = std::max(mx[k], chunk_max[c][k]);
      }
    }
    const std::optional<DenseIndex<N>> found = dense_index<N>(cols, mn, mx, range_cap);
    if (!found) {
      return std::nullopt;
    }
    const DenseIndex<N> index = *found;
    const std::size_t range = index.range;

    // The table pass: every chunk folds into (or counts in) its own places.
    using Payload = std::conditional_t<EXACT, State, std::uint32_t>;
    std::vector<std::vector<Place<Payload>>> tables(chunks.count);
    UninitVector<std::uint16_t> local;
    if constexpr (!EXACT) {
      local.resize(n);
    }
    platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
      std::vector<Place<Payload>> places;
      if constexpr (EXACT) {
        places.assign(range, Place<Payload>{State::new_state(), NO_ROW});
      } else {
        places.assign(range, Place<Payload>{0, NO_ROW});
      }
      const std::size_t hi = chunks.end(c, n);
      for (std::size_t r = chunks.begin(c); r < hi; ++r) {
        const std::size_t i = index.at(r);
        Place<Payload>& place = places[i];
        if (place.first == NO_ROW) [[unlikely]] {
          place.first = r;
        }
        if constexpr (EXACT) {
          place.payload.update(value_of<V, State>(values.data(), r));
        } else {
          local[r] = static_cast<std::uint16_t>(i);
          ++place.payload;
        }
      }
      tables[c] = std::move(places);
    });

    // The groups: every place some chunk met, with the first row of the
    // earliest such chunk; in partition order.
    struct Group {
      std::uint64_t partition;
      std::uint64_t first;
      std::uint32_t place;
    };
    std::vector<std::uint64_t> first_of_place(range);
    platform::parallel_for_ranges(0, range, 4096, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        std::uint64_t first = NO_ROW;
        for (std::size_t c = 0; c < chunks.count && first == NO_ROW; ++c) {
          first = tables[c][i].first;
        }
        first_of_place[i] = first;
      }
    });
    std::vector<Group> groups;
    const RowHashSeeds seeds = row_hash_seeds();
    std::array<std::int64_t, N> tuple{};
    for (std::size_t i = 0; i < range; ++i) {
      const std::uint64_t first = first_of_place[i];
      if (first != NO_ROW) {
        index.unpack(i, tuple.data());
        const std::uint64_t h = row_hash_of_values(tuple, seeds);
        groups.push_back({h & PARTITION_MASK, first, static_cast<std::uint32_t>(i)});
      }
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return a.partition != b.partition ? a.partition < b.partition : a.first < b.first;
    });
    const std::size_t count = groups.size();
    std::vector<std::uint16_t> group_of_place(range, 0);
    FewGroups<Out> out;
    out.n_keys = N;
    out.keys.resize(count * N);
    out.first_rows.resize(count);
    out.values.resize(count);
    for (std::size_t g = 0; g < count; ++g) {
      group_of_place[groups[g].place] = static_cast<std::uint16_t>(g);
      index.unpack(groups[g].place, out.keys.data() + g * N);
      out.first_rows[g] = groups[g].first;
    }

    if constexpr (EXACT) {
      platform::parallel_for_ranges(0, count, 256, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t g = lo; g < hi; ++g) {
          const std::size_t i = groups[g].place;
          std::size_t c = 0;
          while (tables[c][i].first == NO_ROW) {
            ++c;
          }
          State state = tables[c][i].payload;
          for (++c; c < chunks.count; ++c) {
            if (tables[c][i].first != NO_ROW) {
              state.merge(std::move(tables[c][i].payload));
            }
          }
          out.values[g] = std::move(state).finalize_owned();
        }
      });
    } else {
      // Rows per group, then runs of consecutive groups of about equal rows.
      std::vector<std::uint64_t> totals(count, 0);
      platform::parallel_for_ranges(0, count, 1024, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t g = lo; g < hi; ++g) {
          for (std::size_t c = 0; c < chunks.count; ++c) {
            totals[g] += tables[c][groups[g].place].payload;
          }
        }
      });
      const std::size_t want_runs = std::min<std::size_t>(
          {FEW_MAX_RUNS, count, platform::thread_count() * FEW_RUNS_PER_THREAD});
      const std::uint64_t per_run = (n + want_runs - 1) / want_runs;
      std::vector<std::uint16_t> run_of(count);
      std::vector<std::uint64_t> run_groups{0};  // first group of every run, then `count`
      {
        std::uint64_t acc = 0;
        for (std::size_t g = 0; g < count; ++g) {
          if (acc >= per_run) {
            run_groups.push_back(g);
            acc = 0;
          }
          run_of[g] = static_cast<std::uint16_t>(run_groups.size() - 1);
          acc += totals[g];
        }
        run_groups.push_back(count);
      }
      const std::size_t runs = run_groups.size() - 1;
      // Each chunk's start in every run: runs in order, chunks in order.
      std::vector<std::uint64_t> starts(chunks.count * runs, 0);
      platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
        for (std::size_t g = 0; g < count; ++g) {
          starts[c * runs + run_of[g]] += tables[c][groups[g].place].payload;
        }
      });
      std::vector<std::uint64_t> run_start(runs + 1, 0);
      {
        std::uint64_t pos = 0;
        for (std::size_t b = 0; b < runs; ++b) {
          run_start[b] = pos;
          for (std::size_t c = 0; c < chunks.count; ++c) {
            const std::uint64_t rows = starts[c * runs + b];
            starts[c * runs + b] = pos;
            pos += rows;
          }
        }
        run_start[runs] = pos;
        platform::check_invariant(pos == n, "few-groups runs do not cover the rows");
      }
      tables = {};
      UninitVector<V> run_values(n);
      UninitVector<std::uint16_t> run_group(n);
      platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
        std::vector<std::uint64_t> cursor(starts.begin() + c * runs,
                                          starts.begin() + (c + 1) * runs);
        const std::size_t hi = chunks.end(c, n);
        for (std::size_t r = chunks.begin(c); r < hi; ++r) {
          const std::uint16_t g = group_of_place[local[r]];
          const std::uint64_t pos = cursor[run_of[g]]++;
          run_values[pos] = values[r];
          run_group[pos] = g;
        }
      });
      UninitVector<std::uint16_t>().swap(local);
      std::vector<State> states(count);
      platform::parallel_for_each_index(0, runs, [&](std::size_t b) {
        for (std::uint64_t g = run_groups[b]; g < run_groups[b + 1]; ++g) {
          states[g] = State::new_state();
        }
        for (std::uint64_t j = run_start[b]; j < run_start[b + 1]; ++j) {
          states[run_group[j]].update(value_of<V, State>(run_values.data(), j));
        }
        for (std::uint64_t g = run_groups[b]; g < run_groups[b + 1]; ++g) {
          out.values[g] = std::move(states[g]).finalize_owned();
          states[g] = State::new_state();
        }
      });
    }
    return out;
  }
}

#pragma GCC diagnostic pop

// The groups as the generic dispatcher hands them on: key rows, values and
// with row-id tracking each group's first row.
template <class Out, class RowId>
CollectedGroups<Out, RowId> collect_few_groups(FewGroups<Out>&& groups) {
  CollectedGroups<Out, RowId> out;
  out.result.n_keys = groups.n_keys;
  out.result.keys_flat = std::move(groups.keys);
  out.result.values = std::move(groups.values);
  if constexpr (tracks_first_rows<RowId>) {
    out.first_seen_rows.resize(groups.first_rows.size());
    for (std::size_t g = 0; g < groups.first_rows.size(); ++g) {
      out.first_seen_rows[g] = static_cast<RowId>(groups.first_rows[g]);
    }
  }
  return out;
}

// The groups in first-seen order: their value bits and first rows, sorted
// by first row.
template <class Out>
FirstSeenGroups<Out> few_as_first_seen(FewGroups<Out>&& groups_in) {
  static_assert(sizeof(Out) == sizeof(std::uint64_t));
  FewGroups<Out> groups = std::move(groups_in);
  const std::size_t count = groups.size();
  std::vector<std::uint32_t> order(count);
  for (std::size_t g = 0; g < count; ++g) {
    order[g] = static_cast<std::uint32_t>(g);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return groups.first_rows[a] < groups.first_rows[b];
  });
  FirstSeenGroups<Out> out;
  out.n_keys = groups.n_keys;
  out.value_bits.resize(count);
  out.first_rows.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out.value_bits[i], &groups.values[order[i]], sizeof(Out));
    out.first_rows[i] = groups.first_rows[order[i]];
  }
  return out;
}

// The groups in the form of partition results over one row per group, so
// that the concatenation and the direct write give exactly the result above.
template <class Out>
PartitionedGroups<Out> few_as_partitioned(FewGroups<Out>&& groups_in) {
  FewGroups<Out> groups = std::move(groups_in);
  const std::size_t count = groups.size();
  const std::size_t n_keys = static_cast<std::size_t>(groups.n_keys);
  PartitionedGroups<Out> out;
  out.n_keys = groups.n_keys;
  out.keys.resize(n_keys);
  for (std::size_t c = 0; c < n_keys; ++c) {
    out.keys[c].resize(count);
    for (std::size_t g = 0; g < count; ++g) {
      out.keys[c][g] = groups.keys[g * n_keys + c];
    }
  }
  const RowHashSeeds seeds = row_hash_seeds();
  out.offsets.assign(NUM_PARTITIONS + 1, 0);
  std::vector<std::uint32_t> partition_of(count);
  for (std::size_t g = 0; g < count; ++g) {
    const std::uint64_t h = row_hash_of_values(
        std::span<const std::int64_t>(groups.keys.data() + g * n_keys, n_keys), seeds);
    partition_of[g] = static_cast<std::uint32_t>(h & PARTITION_MASK);
    ++out.offsets[partition_of[g] + 1];
  }
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    out.offsets[p + 1] += out.offsets[p];
  }
  out.parts.resize(NUM_PARTITIONS);
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    const std::uint64_t lo = out.offsets[p];
    const std::uint64_t hi = out.offsets[p + 1];
    PartitionGroups<Out>& part = out.parts[p];
    part.first.resize(hi - lo);
    part.values.resize(hi - lo);
    for (std::uint64_t g = lo; g < hi; ++g) {
      platform::check_invariant(partition_of[g] == p, "few groups out of partition order");
      part.first[g - lo] = g - lo;
      part.values[g - lo] = groups.values[g];
    }
  }
  return out;
}

}  // namespace native
