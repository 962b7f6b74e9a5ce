// Multi-key group-by for calls whose key tuples take few values: every
// tuple gets a slot, a small number, and the rows fold into tables indexed
// by slot instead of being scattered into hash partitions.
//
// Two ways to number the tuples, both decided on a sample of the rows:
//
// - Small ranges: when the sampled columns' value ranges together span at
//   most `max_range` tuples, a tuple's slot is its mixed-radix index (column
//   c's value minus the column's smallest, in digits of the columns' spans;
//   injective, so the same groups). A row outside the sampled ranges is
//   "missed" (below).
// - Hashed tuples (any ranges): when the sample holds few distinct tuples, a
//   read-only open-addressing table built from a larger sample numbers them
//   in the order the sample met them, shared by all tasks. A row whose tuple
//   the table lacks is missed.
//
// One pass over the rows, in chunks of consecutive rows, then does one of:
//
// - Exact states (count, the i64 sum, product, mean, min and max, the f64
//   count, min and max) fold each chunk's rows into the chunk's own states,
//   and a tuple's states are merged in chunk order, the earlier chunk's
//   state taking the later one's: every split of the rows into consecutive
//   parts gives the same bits for these (the earliest of equal f64 extremes
//   stays because later states are merged into earlier ones).
// - The others (the f64 sum, mean and product, var, std, the median) write
//   each row's value and the tuple's number within its run (runs: the slots
//   of equal low bits) into blocks of their chunk and run; one task per run
//   then reads the blocks of every chunk in chunk order, so each tuple's rows
//   in row order, and folds them from the empty state: the fold of the
//   partitioned kernel (the median only needs the rows' multiset).
//
// Missed rows are few by construction (a pass that misses more than one row
// in MISS_FRACTION gives up): they are noted per chunk and folded afterwards,
// in row order, into states of their own tuples, none of which has a slot
// (the table is never written while the rows are folded, and the ranges
// never change), so each such tuple's rows are all missed rows.
//
// The groups come out in the partition order of the partitioned path (by
// the partition of their row hash, then by first row), with each group's
// first row, so that the same reorders serve first-seen and sorted order.
// Definitions, included by the dispatcher units.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"
#include "platform/scratch.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/chunking.hpp"

namespace native {

// When the few-groups path is taken.
struct FewGroupsLimits {
  // Calls of fewer rows take the partitioned path.
  std::size_t min_rows = std::size_t{1} << 16;
  // The most slots (the size of the tables); at most 65536, as a run
  // numbers its tuples in 16 bits.
  std::size_t max_range = std::size_t{1} << 16;
  // Rows per slot the call must have at least, so that the tables stay
  // small beside the rows.
  std::size_t min_rows_per_place = 8;
  // Rows whose ranges are looked at first (16 stretches spread over the rows).
  std::size_t sample_rows = 4096;
  // Rows the table of hashed tuples is built from (64 stretches spread over
  // the rows), at most a quarter of the rows.
  std::size_t table_sample_rows = std::size_t{1} << 16;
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

template <class S>
inline constexpr bool is_median_state =
    std::is_same_v<S, MedianAggF64> || std::is_same_v<S, MedianAggI64>;

namespace few_detail {

inline constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();
// The slot of a row the numbering does not know.
inline constexpr std::uint32_t MISS = std::numeric_limits<std::uint32_t>::max();
// Chunks per thread of the table pass; rows per chunk at least this.
inline constexpr std::size_t FEW_CHUNKS_PER_THREAD = 2;
inline constexpr std::size_t FEW_MIN_CHUNK = 32768;
// A pass that misses more than one row in this many gives up.
inline constexpr std::size_t MISS_FRACTION = 32;
// Rows whose slots are found together before they are folded.
inline constexpr std::size_t SLOT_BLOCK = 256;
// Tuples of missed rows beyond this many give the call up.
inline constexpr std::size_t MAX_MISSED_TUPLES = 65536;
// The most runs of the ordered fold (a power of two).
inline constexpr std::size_t MAX_RUNS = 64;
// Hashed tuples: after the first sampled rows, a share of distinct tuples
// above 7/8 says the call has many groups.
inline constexpr std::size_t DISTINCT_EIGHTHS = 7;

// The mixed-radix index of a tuple: column c's value minus min[c] (at most
// span[c]) times mult[c]; `range` indices in all.
template <std::size_t N>
struct DenseIndex {
  std::array<const std::int64_t*, N> cols{};
  std::array<std::uint64_t, N> min{};
  std::array<std::uint64_t, N> span{};
  std::array<std::uint64_t, N> mult{};
  std::size_t range = 0;

  std::uint32_t at(std::size_t r) const noexcept {
    std::uint64_t w = 0;
    bool outside = false;
    for (std::size_t c = 0; c < N; ++c) {
      const std::uint64_t d = static_cast<std::uint64_t>(cols[c][r]) - min[c];
      outside |= d > span[c];
      w += d * mult[c];
    }
    return outside ? MISS : static_cast<std::uint32_t>(w);
  }
  // The slots of rows [lo, lo + m).
  void at_block(std::size_t lo, std::size_t m, std::uint32_t* out) const noexcept {
    for (std::size_t k = 0; k < m; ++k) {
      out[k] = at(lo + k);
    }
  }
  void unpack(std::size_t index, std::int64_t* out) const noexcept {
    for (std::size_t c = 0; c < N; ++c) {
      out[c] = static_cast<std::int64_t>(min[c] + (index / mult[c]) % (span[c] + 1));
    }
  }
};

// Column ranges (min, max) of rows [lo, hi), narrowing mn / mx.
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

// The index of the given ranges, or nothing when they span more than
// max_range tuples.
template <std::size_t N>
std::optional<DenseIndex<N>> dense_index(const std::array<const std::int64_t*, N>& cols,
                                         const std::array<std::int64_t, N>& mn,
                                         const std::array<std::int64_t, N>& mx,
                                         std::size_t max_range) noexcept {
  DenseIndex<N> d;
  d.cols = cols;
  std::uint64_t total = 1;
  // The last column varies fastest, so that consecutive values of the last
  // key column sit side by side.
  for (std::size_t k = N; k-- > 0;) {
    if (mn[k] > mx[k]) {
      return std::nullopt;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(mx[k]) - static_cast<std::uint64_t>(mn[k]);
    if (span >= max_range) {
      return std::nullopt;
    }
    d.min[k] = static_cast<std::uint64_t>(mn[k]);
    d.span[k] = span;
    d.mult[k] = total;
    total *= span + 1;  // both factors at most max_range: no overflow
    if (total > max_range) {
      return std::nullopt;
    }
  }
  d.range = static_cast<std::size_t>(total);
  return d;
}

// The columns' ranges over all n rows, in parallel.
template <std::size_t N>
std::pair<std::array<std::int64_t, N>, std::array<std::int64_t, N>> column_ranges(
    const std::array<const std::int64_t*, N>& cols, std::size_t n) {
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
  return {mn, mx};
}

// Tuples numbered by a read-only open-addressing table: slot i holds
// tuples[i]. Built once, then only read, by any number of tasks.
template <std::size_t N>
struct HashedTuples {
  struct Entry {
    std::array<std::int64_t, N> key;
    std::uint32_t slot;  // MISS: empty
  };
  std::array<const std::int64_t*, N> cols{};
  std::vector<std::array<std::int64_t, N>> tuples;
  std::vector<Entry> table;
  std::uint64_t mask = 0;
  platform::MapSeed seed = platform::next_map_seed();
  std::size_t range = 0;

  std::uint64_t hash(const std::array<std::int64_t, N>& t) const noexcept {
    std::uint64_t h = seed.mix;
    for (std::size_t c = 0; c < N; ++c) {
      h = platform::fold_multiply(h ^ static_cast<std::uint64_t>(t[c]),
                                  platform::MAP_HASH_MULTIPLIER);
    }
    return platform::fold_multiply(h, seed.finish);
  }
  std::uint32_t find(const std::array<std::int64_t, N>& t) const noexcept {
    for (std::uint64_t i = hash(t) & mask;; i = (i + 1) & mask) {
      const Entry& e = table[i];
      bool same = true;
      for (std::size_t c = 0; c < N; ++c) {
        same &= e.key[c] == t[c];
      }
      if (same || e.slot == MISS) {
        return e.slot;
      }
    }
  }
  std::uint32_t at(std::size_t r) const noexcept {
    std::array<std::int64_t, N> t;
    for (std::size_t c = 0; c < N; ++c) {
      t[c] = cols[c][r];
    }
    return find(t);
  }
  // The slots of rows [lo, lo + m), m at most SLOT_BLOCK: all the block's
  // hashes first, then the probes. Apart, each loop keeps many rows in
  // flight; one probe after each hash waits on the multiplications and on
  // the mispredicted end of the probe before the next row can start.
  void at_block(std::size_t lo, std::size_t m, std::uint32_t* out) const noexcept {
    std::array<std::uint64_t, SLOT_BLOCK> home;
    for (std::size_t k = 0; k < m; ++k) {
      std::array<std::int64_t, N> t;
      for (std::size_t c = 0; c < N; ++c) {
        t[c] = cols[c][lo + k];
      }
      home[k] = hash(t) & mask;
    }
    for (std::size_t k = 0; k < m; ++k) {
      for (std::uint64_t i = home[k];; i = (i + 1) & mask) {
        const Entry& e = table[i];
        bool same = true;
        for (std::size_t c = 0; c < N; ++c) {
          same &= e.key[c] == cols[c][lo + k];
        }
        if (same || e.slot == MISS) {
          out[k] = e.slot;
          break;
        }
      }
    }
  }
  void unpack(std::size_t slot, std::int64_t* out) const noexcept {
    std::copy(tuples[slot].begin(), tuples[slot].end(), out);
  }
  // The table for the tuples so far, at most 2/3 full.
  void rebuild(std::size_t capacity) {
    table.assign(capacity, Entry{{}, MISS});
    mask = capacity - 1;
    for (std::size_t s = 0; s < tuples.size(); ++s) {
      std::uint64_t i = hash(tuples[s]) & mask;
      while (table[i].slot != MISS) {
        i = (i + 1) & mask;
      }
      table[i] = Entry{tuples[s], static_cast<std::uint32_t>(s)};
    }
  }
  void insert_row(std::size_t r) {
    std::array<std::int64_t, N> t;
    for (std::size_t c = 0; c < N; ++c) {
      t[c] = cols[c][r];
    }
    if (find(t) != MISS) {
      return;
    }
    tuples.push_back(t);
    if (tuples.size() * 3 > table.size() * 2) {
      rebuild(table.size() * 2);
    } else {
      std::uint64_t i = hash(t) & mask;
      while (table[i].slot != MISS) {
        i = (i + 1) & mask;
      }
      table[i] = Entry{t, static_cast<std::uint32_t>(tuples.size() - 1)};
    }
  }
};

// The table of the sample's tuples, or nothing when the sample says the
// call has many groups (or more than max_slots tuples).
template <std::size_t N>
std::optional<HashedTuples<N>> hashed_tuples(const std::array<const std::int64_t*, N>& cols,
                                             std::size_t n, const FewGroupsLimits& limits,
                                             std::size_t max_slots) {
  HashedTuples<N> h;
  h.cols = cols;
  h.rebuild(1024);
  auto take = [&](std::size_t stretches, std::size_t rows) {
    const std::size_t per = std::max<std::size_t>(rows / stretches, 1);
    std::size_t taken = 0;
    for (std::size_t s = 0; s < stretches; ++s) {
      const auto lo = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * s / stretches);
      const std::size_t hi = std::min(n, lo + per);
      for (std::size_t r = lo; r < hi; ++r) {
        h.insert_row(r);
      }
      taken += hi - lo;
      if (h.tuples.size() > max_slots) {
        return taken;
      }
    }
    return taken;
  };
  const std::size_t first = take(16, limits.sample_rows);
  if (h.tuples.size() > max_slots || h.tuples.size() * 8 > first * DISTINCT_EIGHTHS) {
    return std::nullopt;
  }
  take(64, std::min(limits.table_sample_rows, n / 4));
  if (h.tuples.size() > max_slots || h.tuples.empty()) {
    return std::nullopt;
  }
  h.range = h.tuples.size();
  // At most half full: most probes end at the first entry.
  h.rebuild(std::bit_ceil(2 * h.range));
  return h;
}

template <class V, class State>
typename State::In value_of(const V* values, std::size_t r) noexcept {
  typename State::In x{};
  if constexpr (state_reads_value<State>) {
    x = static_cast<typename State::In>(values[r]);
  }
  return x;
}

// A scratch buffer of n T's, unwritten (T trivially destructible).
template <class T>
struct ScratchArray {
  T* data = nullptr;
  std::size_t bytes = 0;

  explicit ScratchArray(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= platform::SCRATCH_ALIGNMENT);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_alloc();
    }
    bytes = std::max<std::size_t>(n * sizeof(T), 1);
    data = static_cast<T*>(platform::scratch_acquire(bytes));
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() { platform::scratch_release(data, bytes); }
  T& operator[](std::size_t i) const noexcept { return data[i]; }
};

enum class FoldStatus { Done, TooManyMisses, TooManyTuples };

// The pass over the rows with the given numbering, and everything after it.
template <std::size_t N, class State, class V, class Slots>
FoldStatus fold_slots(const Slots& slots, const std::array<const std::int64_t*, N>& cols,
                      std::span<const V> values, bool allow_misses,
                      FewGroups<typename State::Out>& out) {
  using Out = typename State::Out;
  constexpr bool EXACT = merges_exactly<State>;
  const std::size_t n = values.size();
  const std::size_t range = slots.range;
  const std::size_t threads = platform::thread_count();
  const ChunkPlan chunks = parallel_chunk_plan(n, threads * FEW_CHUNKS_PER_THREAD, FEW_MIN_CHUNK);
  const std::size_t C = chunks.count;

  // Every chunk's places: whether it met the slot, and at which first row.
  ScratchArray<std::uint8_t> seen(C * range);
  ScratchArray<std::uint64_t> first(C * range);
  std::vector<std::vector<std::uint64_t>> missed(C);
  const std::uint64_t miss_limit = allow_misses ? n / MISS_FRACTION : 0;
  std::atomic<std::uint64_t> miss_count{0};
  std::atomic<bool> give_up{false};
  // Notes a missed row; false when the pass gives up.
  auto note_miss = [&](std::size_t c, std::size_t r) {
    if (miss_count.fetch_add(1, std::memory_order_relaxed) >= miss_limit ||
        give_up.load(std::memory_order_relaxed)) {
      give_up.store(true, std::memory_order_relaxed);
      return false;
    }
    missed[c].push_back(r);
    return true;
  };

  // Exact states: one table per chunk. Ordered folds: runs of slots with
  // equal low bits, each chunk writing its rows' values and run-local
  // numbers into blocks of B entries taken in turn from its own stretch of
  // the buffers (its rows and one block per run more: every run's blocks
  // but its last are full).
  using Table = std::conditional_t<EXACT, State, std::uint8_t>;
  ScratchArray<Table> tables(EXACT ? C * range : 1);
  const std::size_t runs = EXACT ? 1 : std::min<std::size_t>(MAX_RUNS, std::bit_ceil(threads * 2));
  const auto run_bits = static_cast<std::uint32_t>(std::countr_zero(runs));
  const std::size_t block = EXACT ? 1
                                  : std::clamp<std::size_t>(
                                        std::bit_floor(std::max<std::size_t>(
                                            chunks.chunk / (4 * runs), 1)),
                                        64, 4096);
  const std::size_t stretch = chunks.chunk + runs * block;
  using Stored = std::conditional_t<EXACT, std::uint8_t, V>;
  ScratchArray<Stored> run_values(EXACT ? 1 : C * stretch);
  ScratchArray<std::uint16_t> run_local(EXACT ? 1 : C * stretch);
  // Per chunk and run: its blocks' starts, and the entries of its last one.
  std::vector<std::vector<std::uint64_t>> blocks(EXACT ? 0 : C * runs);
  std::vector<std::uint64_t> last_fill(EXACT ? 0 : C * runs, 0);

  platform::parallel_for_each_index(0, C, [&](std::size_t c) {
    std::uint8_t* sn = &seen[c * range];
    std::uint64_t* fr = &first[c * range];
    std::memset(sn, 0, range);
    const std::size_t lo = chunks.begin(c);
    const std::size_t hi = chunks.end(c, n);
    if (give_up.load(std::memory_order_relaxed)) {
      return;
    }
    // Calls f(r, slot) for the chunk's rows that have a slot, noting each
    // slot's first row; false when the pass gives up.
    auto each_row = [&](auto&& f) {
      std::array<std::uint32_t, SLOT_BLOCK> block_slots;
      for (std::size_t b = lo; b < hi; b += SLOT_BLOCK) {
        const std::size_t m = std::min(SLOT_BLOCK, hi - b);
        slots.at_block(b, m, block_slots.data());
        for (std::size_t k = 0; k < m; ++k) {
          const std::size_t r = b + k;
          const std::uint32_t s = block_slots[k];
          if (s == MISS) [[unlikely]] {
            if (!note_miss(c, r)) {
              return false;
            }
            continue;
          }
          if (sn[s] == 0) [[unlikely]] {
            sn[s] = 1;
            fr[s] = r;
          }
          f(r, s);
        }
      }
      return true;
    };
    if constexpr (EXACT) {
      State* st = &tables[c * range];
      std::uninitialized_fill_n(st, range, State::new_state());
      each_row([&](std::size_t r, std::uint32_t s) {
        st[s].update(value_of<V, State>(values.data(), r));
      });
    } else {
      std::array<std::uint64_t, MAX_RUNS> pos{};
      std::array<std::uint64_t, MAX_RUNS> end{};
      std::uint64_t next = c * stretch;
      const std::uint64_t limit = next + stretch;
      const std::size_t run_mask = runs - 1;
      const bool whole = each_row([&](std::size_t r, std::uint32_t s) {
        const std::size_t b = s & run_mask;
        if (pos[b] == end[b]) [[unlikely]] {
          platform::check_invariant(next + block <= limit, "few-groups blocks overflow");
          blocks[c * runs + b].push_back(next);
          pos[b] = next;
          end[b] = next + block;
          next += block;
        }
        const std::uint64_t p = pos[b]++;
        run_values[p] = values[r];
        run_local[p] = static_cast<std::uint16_t>(s >> run_bits);
      });
      if (!whole) {
        return;
      }
      for (std::size_t b = 0; b < runs; ++b) {
        last_fill[c * runs + b] = block - (end[b] - pos[b]);
      }
    }
  });
  if (give_up.load()) {
    return FoldStatus::TooManyMisses;
  }

  // Each slot's first row (in the earliest chunk that met it) and, for
  // exact states, its chunk states merged in chunk order.
  UninitVector<std::uint64_t> slot_first(range);
  UninitVector<Out> slot_value(range);
  platform::parallel_for_ranges(0, range, 2048, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      std::uint64_t f = NO_ROW;
      for (std::size_t c = 0; c < C; ++c) {
        if (seen[c * range + i] != 0) {
          f = first[c * range + i];
          break;
        }
      }
      slot_first[i] = f;
      if constexpr (EXACT) {
        if (f != NO_ROW) {
          State state = State::new_state();
          for (std::size_t c = 0; c < C; ++c) {
            if (seen[c * range + i] != 0) {
              state.merge(State(tables[c * range + i]));
            }
          }
          slot_value[i] = std::move(state).finalize_owned();
        }
      }
    }
  });
  if constexpr (!EXACT) {
    platform::parallel_for_each_index(0, runs, [&](std::size_t b) {
      const std::size_t locals = (range + runs - 1 - b) >> run_bits;
      // Visits the run's entries, chunk by chunk in order.
      auto each_entry = [&](auto&& f) {
        for (std::size_t c = 0; c < C; ++c) {
          const std::vector<std::uint64_t>& list = blocks[c * runs + b];
          for (std::size_t k = 0; k < list.size(); ++k) {
            const std::uint64_t lo = list[k];
            const std::uint64_t hi = lo + (k + 1 == list.size() ? last_fill[c * runs + b] : block);
            for (std::uint64_t j = lo; j < hi; ++j) {
              f(j);
            }
          }
        }
      };
      if constexpr (is_median_state<State>) {
        // The median depends on the multiset alone: the run's values that a
        // state would keep, grouped by tuple, each group's median picked in
        // place (what the state's finalization gives).
        using In = typename State::In;
        std::vector<std::uint64_t> offsets(locals + 1, 0);
        each_entry([&](std::uint64_t j) {
          const In x = value_of<V, State>(run_values.data, j);
          offsets[run_local[j] + 1] += is_nan(x) ? 0 : 1;
        });
        for (std::size_t l = 0; l < locals; ++l) {
          offsets[l + 1] += offsets[l];
        }
        ScratchArray<In> kept(offsets[locals]);
        std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
        each_entry([&](std::uint64_t j) {
          const In x = value_of<V, State>(run_values.data, j);
          if (!is_nan(x)) {
            kept[cursor[run_local[j]]++] = x;
          }
        });
        for (std::size_t l = 0; l < locals; ++l) {
          const std::size_t s = (l << run_bits) | b;
          if (slot_first[s] != NO_ROW) {
            slot_value[s] = median_of_values(kept.data + offsets[l], offsets[l + 1] - offsets[l]);
          }
        }
        return;
      }
      std::vector<State> states(locals, State::new_state());
      each_entry([&](std::uint64_t j) {
        states[run_local[j]].update(value_of<V, State>(run_values.data, j));
      });
      for (std::size_t l = 0; l < locals; ++l) {
        const std::size_t s = (l << run_bits) | b;
        if (slot_first[s] != NO_ROW) {
          slot_value[s] = std::move(states[l]).finalize_owned();
        }
      }
    });
  }

  // The missed rows, in row order, folded into states of their own tuples.
  using Tuple = FixedKey<N>;
  std::vector<Tuple> extra_keys;
  std::vector<std::uint64_t> extra_first;
  std::vector<State> extra_states;
  {
    platform::HashMap<Tuple, std::uint32_t> extra = platform::make_hash_map<Tuple, std::uint32_t>();
    for (std::size_t c = 0; c < C; ++c) {
      for (const std::uint64_t r : missed[c]) {
        Tuple t;
        for (std::size_t k = 0; k < N; ++k) {
          t.values[k] = cols[k][r];
        }
        const auto [it, inserted] =
            extra.try_emplace(t, static_cast<std::uint32_t>(extra_keys.size()));
        if (inserted) {
          if (extra_keys.size() >= MAX_MISSED_TUPLES) {
            return FoldStatus::TooManyTuples;
          }
          extra_keys.push_back(t);
          extra_first.push_back(r);
          extra_states.push_back(State::new_state());
        }
        extra_states[it->second].update(value_of<V, State>(values.data(), r));
      }
    }
  }

  // The groups in partition order: by partition, then by first row.
  struct Group {
    std::uint64_t first;
    std::uint32_t id;  // a slot, or range + the missed tuple's number
    std::uint32_t partition;
  };
  const RowHashSeeds seeds = row_hash_seeds();
  std::vector<Group> groups;
  std::array<std::int64_t, N> tuple{};
  for (std::size_t i = 0; i < range; ++i) {
    if (slot_first[i] != NO_ROW) {
      slots.unpack(i, tuple.data());
      const auto p = static_cast<std::uint32_t>(row_hash_of_values(tuple, seeds) & PARTITION_MASK);
      groups.push_back({slot_first[i], static_cast<std::uint32_t>(i), p});
    }
  }
  for (std::size_t j = 0; j < extra_keys.size(); ++j) {
    const auto p = static_cast<std::uint32_t>(
        row_hash_of_values(extra_keys[j].values, seeds) & PARTITION_MASK);
    groups.push_back({extra_first[j], static_cast<std::uint32_t>(range + j), p});
  }
  const std::size_t count = groups.size();
  std::vector<std::uint32_t> starts(NUM_PARTITIONS + 1, 0);
  for (const Group& g : groups) {
    ++starts[g.partition + 1];
  }
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    starts[p + 1] += starts[p];
  }
  std::vector<Group> ordered(count);
  {
    std::vector<std::uint32_t> cursor(starts.begin(), starts.end() - 1);
    for (const Group& g : groups) {
      ordered[cursor[g.partition]++] = g;
    }
  }
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    std::sort(ordered.begin() + starts[p], ordered.begin() + starts[p + 1],
              [](const Group& a, const Group& b) { return a.first < b.first; });
  }
  out.n_keys = N;
  out.keys.resize(count * N);
  out.first_rows.resize(count);
  out.values.resize(count);
  for (std::size_t g = 0; g < count; ++g) {
    const Group& grp = ordered[g];
    out.first_rows[g] = grp.first;
    if (grp.id < range) {
      slots.unpack(grp.id, out.keys.data() + g * N);
      out.values[g] = slot_value[grp.id];
    } else {
      const std::size_t j = grp.id - range;
      std::copy(extra_keys[j].values.begin(), extra_keys[j].values.end(),
                out.keys.data() + g * N);
      out.values[g] = std::move(extra_states[j]).finalize_owned();
    }
  }
  return FoldStatus::Done;
}

// What the two entries below take: the slots of small ranges only, with no
// missed row and without the median (`broad` false), or also hashed tuples,
// missed rows and the median.
template <class Key, class State, class V>
std::optional<FewGroups<typename State::Out>> few_groups_run(KeyColumns key_cols,
                                                             std::span<const V> values,
                                                             const FewGroupsLimits& limits,
                                                             bool broad) {
  using Out = typename State::Out;
  if constexpr (!is_fixed_key_v<Key>) {
    return std::nullopt;
  } else {
    constexpr std::size_t N = fixed_key_width_v<Key>;
    if (is_median_state<State> && !broad) {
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
    if (range_cap == 0) {
      return std::nullopt;
    }
    // The sample's ranges, a lower bound of the columns' ranges.
    std::array<std::int64_t, N> mn;
    std::array<std::int64_t, N> mx;
    {
      constexpr std::size_t STRETCHES = 16;
      const std::size_t per = std::max<std::size_t>(limits.sample_rows / STRETCHES, 1);
      mn.fill(std::numeric_limits<std::int64_t>::max());
      mx.fill(std::numeric_limits<std::int64_t>::min());
      for (std::size_t s = 0; s < STRETCHES; ++s) {
        const auto lo = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * s / STRETCHES);
        narrow_ranges<N>(cols, lo, std::min(n, lo + per), mn, mx);
      }
    }
    FewGroups<Out> out;
    if (const auto sampled = dense_index<N>(cols, mn, mx, range_cap)) {
      // The sampled ranges; rows outside them are missed. A pass that
      // misses too many takes the columns' ranges and folds again.
      if (fold_slots<N, State, V>(*sampled, cols, values, broad, out) == FoldStatus::Done) {
        return out;
      }
      const auto [all_min, all_max] = column_ranges<N>(cols, n);
      const auto full = dense_index<N>(cols, all_min, all_max, range_cap);
      if (full &&
          fold_slots<N, State, V>(*full, cols, values, false, out) == FoldStatus::Done) {
        return out;
      }
      return std::nullopt;
    }
    if (!broad) {
      return std::nullopt;
    }
    const auto table = hashed_tuples<N>(cols, n, limits, range_cap);
    if (table && fold_slots<N, State, V>(*table, cols, values, true, out) == FoldStatus::Done) {
      return out;
    }
    return std::nullopt;
  }
}

}  // namespace few_detail

// Growing or moving median states moves small vectors; inlined here, GCC
// reports a false -Wstringop-overread inside the small vector's move from
// inline storage (see CompositeKey in keys.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"

// The group-by of rows grouped by the first N key columns through the
// slots of small ranges, or nothing when the call is not one for it (too
// few rows, key ranges that span too many tuples, the median). Every row's
// tuple has a slot: the columns' full ranges decide. Columns and values
// must hold values.size() rows. Allocation failure throws std::bad_alloc.
template <class Key, class State, class V>
std::optional<FewGroups<typename State::Out>> aggregate_few_groups(
    KeyColumns key_cols, std::span<const V> values, const FewGroupsLimits& limits = {}) {
  return few_detail::few_groups_run<Key, State, V>(key_cols, values, limits, false);
}

// The same, and also: tuples of any ranges numbered by a table of hashed
// tuples when the sample holds few of them, rows outside the sampled
// ranges or the table folded on their own, and the median. What the
// dispatchers take.
template <class Key, class State, class V>
std::optional<FewGroups<typename State::Out>> aggregate_few_tuples(
    KeyColumns key_cols, std::span<const V> values, const FewGroupsLimits& limits = {}) {
  return few_detail::few_groups_run<Key, State, V>(key_cols, values, limits, true);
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
