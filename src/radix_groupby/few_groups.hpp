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
// in MISS_FRACTION gives up): they are noted per chunk with their tuples and
// values and folded afterwards, in row order, into states of their own
// tuples, none of which has a slot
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
#include "platform/stream_store.hpp"
#include "radix_groupby/column_ranges.hpp"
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
  // Row r's tuple.
  std::array<std::int64_t, N> tuple_at(std::size_t r) const noexcept {
    std::array<std::int64_t, N> t;
    for (std::size_t c = 0; c < N; ++c) {
      t[c] = cols[c][r];
    }
    return t;
  }
  // The slot of tuple t (MISS when absent), probing from entry `home`.
  std::uint32_t find_from(std::uint64_t home, const std::array<std::int64_t, N>& t) const noexcept {
    for (std::uint64_t i = home;; i = (i + 1) & mask) {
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
  std::uint32_t find(const std::array<std::int64_t, N>& t) const noexcept {
    return find_from(hash(t) & mask, t);
  }
  // The slots of rows [lo, lo + m), m at most SLOT_BLOCK: all the block's
  // hashes first, then the probes. Apart, each loop keeps many rows in
  // flight; one probe after each hash waits on the multiplications and on
  // the mispredicted end of the probe before the next row can start.
  void at_block(std::size_t lo, std::size_t m, std::uint32_t* out) const noexcept {
    std::array<std::uint64_t, SLOT_BLOCK> home;
    for (std::size_t k = 0; k < m; ++k) {
      home[k] = hash(tuple_at(lo + k)) & mask;
      __builtin_prefetch(&table[home[k]]);
    }
    for (std::size_t k = 0; k < m; ++k) {
      out[k] = find_from(home[k], tuple_at(lo + k));
    }
  }
  void unpack(std::size_t slot, std::int64_t* out) const noexcept {
    std::copy(tuples[slot].begin(), tuples[slot].end(), out);
  }
  // The table for the tuples so far, at most half full: most probes end at
  // the first entry, while the sample is taken and when the rows are looked
  // up (the table is then the one the sample left).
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
  // Rows [lo, hi) in row order, SLOT_BLOCK at a time: the block's hashes
  // first, their entries asked for, then the inserts. One insert after
  // another would each wait on its probe's entry, out of cache once the
  // table outgrows it.
  void insert_rows(std::size_t lo, std::size_t hi) {
    std::array<std::uint64_t, SLOT_BLOCK> hashes;
    for (std::size_t b = lo; b < hi; b += SLOT_BLOCK) {
      const std::size_t m = std::min(SLOT_BLOCK, hi - b);
      for (std::size_t k = 0; k < m; ++k) {
        hashes[k] = hash(tuple_at(b + k));
        __builtin_prefetch(&table[hashes[k] & mask]);
      }
      for (std::size_t k = 0; k < m; ++k) {
        insert_hashed(tuple_at(b + k), hashes[k]);
      }
    }
  }
  // Tuple t of hash h, when new.
  void insert_hashed(const std::array<std::int64_t, N>& t, std::uint64_t h) {
    if (find_from(h & mask, t) != MISS) {
      return;
    }
    tuples.push_back(t);
    if (tuples.size() * 2 > table.size()) {
      rebuild(table.size() * 2);
    } else {
      std::uint64_t i = h & mask;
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
      h.insert_rows(lo, hi);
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

enum class FoldStatus { Done, TooManyMisses, TooManyTuples };

// The number of key columns a numbering reads.
template <class Slots>
inline constexpr std::size_t slots_width = std::tuple_size_v<decltype(Slots::cols)>;

// A row the numbering missed: its number, tuple and value, taken while the
// pass has them in cache, so that folding the missed rows afterwards reads
// them in sequence instead of at scattered rows of the inputs.
template <std::size_t N, class V>
struct MissedRow {
  std::uint64_t row;
  std::array<std::int64_t, N> key;
  V value;
};

// The rows the numbering misses: noted per chunk, in row order, up to a
// limit beyond which the pass gives up.
template <std::size_t N, class V>
class MissedRows {
 public:
  using Row = MissedRow<N, V>;

  MissedRows(std::size_t chunks, std::uint64_t limit, const std::array<const std::int64_t*, N>& cols,
             const V* values)
      : rows_(chunks), limit_(limit), cols_(cols), values_(values) {}

  // Notes row r of chunk c; false when the pass gives up.
  bool note(std::size_t c, std::uint64_t r) {
    if (count_.fetch_add(1, std::memory_order_relaxed) >= limit_ ||
        give_up_.load(std::memory_order_relaxed)) {
      give_up_.store(true, std::memory_order_relaxed);
      return false;
    }
    Row row{r, {}, values_[r]};
    for (std::size_t k = 0; k < N; ++k) {
      row.key[k] = cols_[k][r];
    }
    rows_[c].push_back(row);
    return true;
  }
  bool gave_up() const noexcept { return give_up_.load(std::memory_order_relaxed); }
  // Every chunk's rows appended to `all`, in chunk order; false when the
  // pass gave up.
  bool collect(std::vector<Row>& all) const {
    if (gave_up()) {
      return false;
    }
    for (const std::vector<Row>& rows : rows_) {
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return true;
  }

 private:
  std::vector<std::vector<Row>> rows_;
  std::uint64_t limit_;
  std::array<const std::int64_t*, N> cols_;
  const V* values_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> give_up_{false};
};

// Calls f(r, slot) for rows [lo, hi) that have a slot, slots found SLOT_BLOCK
// rows at a time, and miss(r) for the others; false as soon as miss does.
template <class Slots, class Miss, class F>
bool each_slotted_row(const Slots& slots, std::size_t lo, std::size_t hi, Miss&& miss, F&& f) {
  std::array<std::uint32_t, SLOT_BLOCK> block_slots;
  for (std::size_t b = lo; b < hi; b += SLOT_BLOCK) {
    const std::size_t m = std::min(SLOT_BLOCK, hi - b);
    slots.at_block(b, m, block_slots.data());
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint32_t s = block_slots[k];
      if (s == MISS) [[unlikely]] {
        if (!miss(b + k)) {
          return false;
        }
        continue;
      }
      f(b + k, s);
    }
  }
  return true;
}

// Slot i's first row: that of the earliest of the C chunks that met it
// (chunk c's marks and first rows at [c * range + i]), or NO_ROW.
inline std::uint64_t first_row_of(const std::uint8_t* seen, const std::uint64_t* first,
                                  std::size_t C, std::size_t range, std::size_t i) noexcept {
  for (std::size_t c = 0; c < C; ++c) {
    if (seen[c * range + i] != 0) {
      return first[c * range + i];
    }
  }
  return NO_ROW;
}

// Exact states: every chunk folds its rows into its own table, and a slot's
// chunk states are merged in chunk order. Sets each slot's first row (NO_ROW
// for a slot no row has) and the value of every slot that has one; the
// missed rows come in row order.
template <class State, class V, class Slots, std::size_t N = slots_width<Slots>>
FoldStatus fold_exact(const Slots& slots, std::span<const V> values, std::uint64_t miss_limit,
                      std::uint64_t* slot_first, typename State::Out* slot_value,
                      std::vector<MissedRow<N, V>>& missed_rows) {
  const std::size_t n = values.size();
  const std::size_t range = slots.range;
  const ChunkPlan chunks = parallel_chunk_plan(
      n, platform::thread_count() * FEW_CHUNKS_PER_THREAD, FEW_MIN_CHUNK);
  const std::size_t C = chunks.count;
  // Every chunk's places: whether it met the slot, and at which first row.
  platform::ScratchArray<std::uint8_t> seen(C * range);
  platform::ScratchArray<std::uint64_t> first(C * range);
  platform::ScratchArray<State> tables(C * range);
  MissedRows<N, V> missed(C, miss_limit, slots.cols, values.data());
  platform::parallel_for_each_index(0, C, [&](std::size_t c) {
    std::uint8_t* sn = &seen[c * range];
    std::uint64_t* fr = &first[c * range];
    State* st = &tables[c * range];
    std::memset(sn, 0, range);
    if (missed.gave_up()) {
      return;
    }
    std::uninitialized_fill_n(st, range, State::new_state());
    each_slotted_row(
        slots, chunks.begin(c), chunks.end(c, n), [&](std::size_t r) { return missed.note(c, r); },
        [&](std::size_t r, std::uint32_t s) {
          if (sn[s] == 0) [[unlikely]] {
            sn[s] = 1;
            fr[s] = r;
          }
          st[s].update(value_of<V, State>(values.data(), r));
        });
  });
  if (!missed.collect(missed_rows)) {
    return FoldStatus::TooManyMisses;
  }
  platform::parallel_for_ranges(0, range, 2048, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t f = first_row_of(seen.data, first.data, C, range, i);
      slot_first[i] = f;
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
  });
  return FoldStatus::Done;
}

// Where a chunk of the ordered folds writes its rows: values and numbers
// within the run at places [begin, begin + stretch) of the two buffers, in
// blocks of `block` places (begin and block multiples of block), each
// run's blocks' starts in lists[b] and the entries of its last in fill[b].
template <class V>
struct RunBlocks {
  V* values;
  std::uint16_t* locals;
  std::vector<std::uint64_t>* lists;
  std::uint64_t* fill;
  std::uint64_t begin;
  std::uint64_t stretch;
  std::uint64_t block;
  std::size_t runs;
  // Whether whole lines bypass the cache (StagedLines).
  bool stream = false;
};

// Each run's next entries, gathered a cache line at a time and written to
// the run's blocks as whole lines, which with `stream` bypass the cache:
// buffers larger than the cache are read once, by another task, long after,
// so that loading each line before it is written (and evicting the rows'
// own lines for it) would be wasted traffic. Buffers that fit the cache are
// better read from it: they take plain stores.
// Entry p of a run sits at index p % VALUES (p % LOCALS) of its lines; a
// line is written once its last entry is in. Blocks start at multiples of
// LOCALS entries of buffers aligned to a cache line, so the lines written
// are the buffers' own.
template <class V>
struct StagedLines {
  static constexpr std::size_t LINE = platform::CACHE_LINE_BYTES;
  static constexpr std::size_t VALUES = LINE / sizeof(V);
  static constexpr std::size_t LOCALS = LINE / sizeof(std::uint16_t);
  static_assert(sizeof(V) == 8 && std::is_trivially_copyable_v<V>);

  alignas(LINE) V values[MAX_RUNS][VALUES];
  alignas(LINE) std::uint16_t locals[MAX_RUNS][LOCALS];
  bool stream = false;

  void stream_line(const void* from, void* to) const noexcept {
    if (stream) {
      platform::stream_line(from, to);
    } else {
      std::memcpy(to, from, LINE);
    }
  }
  void flush_values(std::size_t b, V* to) const noexcept { stream_line(values[b], to); }
  void flush_locals(std::size_t b, std::uint16_t* to) const noexcept { stream_line(locals[b], to); }
  // The entries of run b before `end` not yet written, with plain stores.
  void finish(std::size_t b, std::uint64_t end, V* vals, std::uint16_t* locs) const noexcept {
    const std::uint64_t v0 = end & ~static_cast<std::uint64_t>(VALUES - 1);
    std::memcpy(vals + v0, values[b], (end - v0) * sizeof(V));
    const std::uint64_t l0 = end & ~static_cast<std::uint64_t>(LOCALS - 1);
    std::memcpy(locs + l0, locals[b], (end - l0) * sizeof(std::uint16_t));
  }
  // The streamed lines ordered before the stores that follow (the end of
  // the task that others wait on).
  void fence() const noexcept {
    if (stream) {
      platform::stream_fence();
    }
  }
};

// Rows [lo, hi) into their runs' blocks: each row's value at the next place
// of its run's block, its slot's number within the run beside it; a run
// whose block fills takes the next one at once, so that the row loop
// tests one counter. Every run starts with a block, and the blocks taken
// are at most one per run more than the rows fill: `stretch` places hold
// them when it is the rows and a block per run. A slot new to the chunk is
// marked seen and its first row noted in first[]. False when the pass gives
// up on missed rows.
template <class V, class Slots, class Missed>
bool write_runs(const Slots& slots, const V* in, std::size_t lo, std::size_t hi,
                const RunBlocks<V> out, std::uint8_t* seen, std::uint64_t* first,
                Missed& missed, std::size_t chunk) {
  const std::size_t runs = out.runs;
  const std::uint64_t run_mask = runs - 1;
  const auto run_bits = static_cast<unsigned>(std::countr_zero(runs));
  const std::uint64_t block_mask = out.block - 1;
  V* vals = out.values;
  std::uint16_t* locs = out.locals;
  std::uint64_t next = out.begin;
  const std::uint64_t limit = out.begin + out.stretch;
  std::array<std::uint64_t, MAX_RUNS> pos;
  for (std::size_t b = 0; b < runs; ++b) {
    out.lists[b].clear();
    out.lists[b].push_back(next);
    pos[b] = next;
    next += out.block;
  }
  StagedLines<V> staged;
  staged.stream = out.stream;
  std::array<std::uint32_t, SLOT_BLOCK> block_slots;
  for (std::size_t a = lo; a < hi; a += SLOT_BLOCK) {
    const std::size_t m = std::min(SLOT_BLOCK, hi - a);
    slots.at_block(a, m, block_slots.data());
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint32_t s = block_slots[k];
      const std::size_t r = a + k;
      if (s == MISS) [[unlikely]] {
        if (!missed.note(chunk, r)) {
          return false;
        }
        continue;
      }
      if (seen[s] == 0) [[unlikely]] {
        seen[s] = 1;
        first[s] = r;
      }
      const std::size_t b = s & run_mask;
      const std::uint64_t p = pos[b];
      staged.values[b][p & (StagedLines<V>::VALUES - 1)] = in[r];
      staged.locals[b][p & (StagedLines<V>::LOCALS - 1)] = static_cast<std::uint16_t>(s >> run_bits);
      if ((p & (StagedLines<V>::VALUES - 1)) == StagedLines<V>::VALUES - 1) {
        staged.flush_values(b, vals + (p + 1 - StagedLines<V>::VALUES));
        if ((p & (StagedLines<V>::LOCALS - 1)) == StagedLines<V>::LOCALS - 1) {
          staged.flush_locals(b, locs + (p + 1 - StagedLines<V>::LOCALS));
        }
      }
      pos[b] = p + 1;
      if (((p + 1) & block_mask) == 0) [[unlikely]] {
        platform::check_invariant(next + out.block <= limit, "few-groups blocks overflow");
        out.lists[b].push_back(next);
        pos[b] = next;
        next += out.block;
      }
    }
  }
  for (std::size_t b = 0; b < runs; ++b) {
    out.fill[b] = pos[b] - out.lists[b].back();
    staged.finish(b, pos[b], vals, locs);
  }
  staged.fence();
  return true;
}

// The other states (the f64 sum, mean, product, var, std and the median):
// every chunk writes each row's value and its slot's number within its run
// (runs: the slots of equal low bits) into blocks of its own stretch of the
// buffers (write_runs); then one task per run reads the run's blocks chunk
// by chunk, so each slot's rows in row order, and folds them from the empty
// state: the fold of the partitioned kernel. The median only needs each
// slot's multiset: a run's task groups the run's values by slot and picks
// each slot's median in place. Same outputs as fold_exact.
template <class State, class V, class Slots, std::size_t N = slots_width<Slots>>
FoldStatus fold_ordered(const Slots& slots, std::span<const V> values, std::uint64_t miss_limit,
                        std::uint64_t* slot_first, typename State::Out* slot_value,
                        std::vector<MissedRow<N, V>>& missed_rows) {
  using In = typename State::In;
  const std::size_t n = values.size();
  const std::size_t range = slots.range;
  const std::size_t threads = platform::thread_count();
  const ChunkPlan chunks = parallel_chunk_plan(n, threads * FEW_CHUNKS_PER_THREAD, FEW_MIN_CHUNK);
  const std::size_t C = chunks.count;
  const std::size_t runs = std::min<std::size_t>(MAX_RUNS, std::bit_ceil(threads * 2));
  const auto run_bits = static_cast<std::uint32_t>(std::countr_zero(runs));
  const std::size_t block = std::clamp<std::size_t>(
      std::bit_floor(std::max<std::size_t>(chunks.chunk / (4 * runs), 1)), 64, 4096);
  // A chunk's rows (in whole blocks) and one block per run more.
  const std::size_t stretch = (chunks.chunk + block - 1) / block * block + runs * block;
  const bool stream = C * stretch * (sizeof(V) + sizeof(std::uint16_t)) >=
                      platform::STREAMED_BUFFER_MIN_BYTES;
  platform::ScratchArray<V> run_values(C * stretch);
  platform::ScratchArray<std::uint16_t> run_local(C * stretch);
  // Per chunk and run: its blocks' starts, and the entries of its last one.
  std::vector<std::vector<std::uint64_t>> blocks(C * runs);
  std::vector<std::uint64_t> last_fill(C * runs, 0);
  platform::ScratchArray<std::uint8_t> seen(C * range);
  platform::ScratchArray<std::uint64_t> first(C * range);
  MissedRows<N, V> missed(C, miss_limit, slots.cols, values.data());
  platform::parallel_for_each_index(0, C, [&](std::size_t c) {
    std::memset(&seen[c * range], 0, range);
    if (missed.gave_up()) {
      return;
    }
    const RunBlocks<V> out{run_values.data, run_local.data, &blocks[c * runs],
                           &last_fill[c * runs], c * stretch, stretch, block, runs, stream};
    write_runs(slots, values.data(), chunks.begin(c), chunks.end(c, n), out, &seen[c * range],
               &first[c * range], missed, c);
  });
  if (!missed.collect(missed_rows)) {
    return FoldStatus::TooManyMisses;
  }
  platform::parallel_for_ranges(0, range, 2048, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      slot_first[i] = first_row_of(seen.data, first.data, C, range, i);
    }
  });

  const V* vals = run_values.data;
  const std::uint16_t* locs = run_local.data;
  // Visits run b's entries of chunk c in order.
  auto each_chunk_entry = [&](std::size_t b, std::size_t c, auto&& f) {
    const std::vector<std::uint64_t>& list = blocks[c * runs + b];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint64_t lo = list[i];
      const std::uint64_t hi = lo + (i + 1 == list.size() ? last_fill[c * runs + b] : block);
      for (std::uint64_t j = lo; j < hi; ++j) {
        f(j);
      }
    }
  };
  // Visits run b's entries, chunk by chunk in order.
  auto each_entry = [&](std::size_t b, auto&& f) {
    for (std::size_t c = 0; c < C; ++c) {
      each_chunk_entry(b, c, f);
    }
  };
  // The median's runs hold whatever share of the rows their tuples do: with
  // fewer tuples than threads, or one tuple of most rows, one run's task
  // would group and select most values alone. A run of more than a
  // thread's share of the entries groups its values chunk by chunk in
  // parallel, and a tuple of more than a thread's share picks its median
  // on the pool as well (the same value: a median depends on the multiset
  // alone).
  std::vector<std::uint64_t> run_entries(runs, 0);
  std::uint64_t entries = 0;
  if constexpr (is_median_state<State>) {
    for (std::size_t b = 0; b < runs; ++b) {
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t listed = blocks[c * runs + b].size();
        run_entries[b] += listed == 0 ? 0 : (listed - 1) * block + last_fill[c * runs + b];
      }
      entries += run_entries[b];
    }
  }
  const std::uint64_t share = entries / threads;
  platform::parallel_for_each_index(0, runs, [&](std::size_t b) {
    const std::size_t locals = (range + runs - 1 - b) >> run_bits;
    if constexpr (is_median_state<State>) {
      // The kept values (NaN dropped) by slot, each slot's in row order,
      // then each slot's median picked in place (what the state's
      // finalization gives). Each run's values in a buffer of its own: one
      // buffer of all runs' would be too large for the scratch cache to keep
      // between calls. A run of one thread's share or less is grouped by its
      // task alone: a count of the entries per slot (NaN included: they
      // leave places unused at the end of their slot's), then the kept
      // values from each slot's first place on. A larger one counts each
      // chunk's kept values per slot in parallel and places each chunk's
      // after the earlier chunks'.
      const bool spread = run_entries[b] > share;
      std::vector<std::uint64_t> start(locals + 1, 0);
      std::vector<std::uint64_t> cursor;
      if (spread) {
        cursor.assign(C * locals, 0);
        // Each task counts into and places from counters of its own: the
        // chunks' counters of a run of few slots share cache lines.
        platform::parallel_for_each_index(0, C, [&](std::size_t c) {
          std::vector<std::uint64_t> count(locals, 0);
          each_chunk_entry(b, c, [&](std::uint64_t j) {
            count[locs[j]] += is_nan(value_of<V, State>(vals, j)) ? 0 : 1;
          });
          std::copy(count.begin(), count.end(), cursor.begin() + c * locals);
        });
        std::uint64_t placed = 0;
        for (std::size_t l = 0; l < locals; ++l) {
          start[l] = placed;
          for (std::size_t c = 0; c < C; ++c) {
            const std::uint64_t here = cursor[c * locals + l];
            cursor[c * locals + l] = placed;
            placed += here;
          }
        }
        start[locals] = placed;
      } else {
        each_entry(b, [&](std::uint64_t j) { ++start[locs[j] + 1]; });
        for (std::size_t l = 0; l < locals; ++l) {
          start[l + 1] += start[l];
        }
        cursor.assign(start.begin(), start.end() - 1);
      }
      platform::ScratchArray<In> kept(start[locals]);
      In* dst = kept.data;
      if (spread) {
        // A chunk's places end where the next chunk's begin: only kept
        // values are written.
        platform::parallel_for_each_index(0, C, [&](std::size_t c) {
          std::vector<std::uint64_t> own(cursor.begin() + c * locals,
                                         cursor.begin() + (c + 1) * locals);
          std::uint64_t* at = own.data();
          each_chunk_entry(b, c, [&](std::uint64_t j) {
            const In v = value_of<V, State>(vals, j);
            if (!is_nan(v)) {
              dst[at[locs[j]]++] = v;
            }
          });
        });
      } else {
        std::uint64_t* at = cursor.data();
        each_entry(b, [&](std::uint64_t j) {
          const In v = value_of<V, State>(vals, j);
          const std::uint16_t l = locs[j];
          dst[at[l]] = v;
          at[l] += is_nan(v) ? 0 : 1;
        });
      }
      const auto median_of = [&](std::size_t l) {
        const std::size_t s = (l << run_bits) | b;
        if (slot_first[s] != NO_ROW) {
          In* lo = dst + start[l];
          const std::size_t len = (spread ? start[l + 1] : cursor[l]) - start[l];
          slot_value[s] = len > share ? median_of_values_parallel(lo, len)
                                      : median_of_values(lo, len);
        }
      };
      if (spread) {
        platform::parallel_for_each_index(0, locals, median_of);
      } else {
        for (std::size_t l = 0; l < locals; ++l) {
          median_of(l);
        }
      }
    } else {
      std::vector<State> states(locals, State::new_state());
      State* st = states.data();
      each_entry(b, [&](std::uint64_t j) { st[locs[j]].update(value_of<V, State>(vals, j)); });
      for (std::size_t l = 0; l < locals; ++l) {
        const std::size_t s = (l << run_bits) | b;
        if (slot_first[s] != NO_ROW) {
          slot_value[s] = std::move(states[l]).finalize_owned();
        }
      }
    }
  });
  return FoldStatus::Done;
}

// The pass over the rows with the given numbering, and everything after it.
template <std::size_t N, class State, class V, class Slots>
FoldStatus fold_slots(const Slots& slots, std::span<const V> values, bool allow_misses,
                      FewGroups<typename State::Out>& out) {
  using Out = typename State::Out;
  const std::size_t n = values.size();
  const std::size_t range = slots.range;
  const std::uint64_t miss_limit = allow_misses ? n / MISS_FRACTION : 0;
  UninitVector<std::uint64_t> slot_first(range);
  UninitVector<Out> slot_value(range);
  std::vector<MissedRow<N, V>> missed;
  FoldStatus status;
  if constexpr (merges_exactly<State>) {
    status = fold_exact<State, V>(slots, values, miss_limit, slot_first.data(), slot_value.data(),
                                  missed);
  } else {
    status = fold_ordered<State, V>(slots, values, miss_limit, slot_first.data(),
                                    slot_value.data(), missed);
  }
  if (status != FoldStatus::Done) {
    return status;
  }

  // The missed rows, in row order, folded into states of their own tuples.
  using Tuple = FixedKey<N>;
  std::vector<Tuple> extra_keys;
  std::vector<std::uint64_t> extra_first;
  std::vector<State> extra_states;
  {
    platform::HashMap<Tuple, std::uint32_t> extra = platform::make_hash_map<Tuple, std::uint32_t>();
    for (const MissedRow<N, V>& m : missed) {
      Tuple t;
      t.values = m.key;
      const auto [it, inserted] =
          extra.try_emplace(t, static_cast<std::uint32_t>(extra_keys.size()));
      if (inserted) {
        if (extra_keys.size() >= MAX_MISSED_TUPLES) {
          return FoldStatus::TooManyTuples;
        }
        extra_keys.push_back(t);
        extra_first.push_back(m.row);
        extra_states.push_back(State::new_state());
      }
      extra_states[it->second].update(value_of<V, State>(&m.value, 0));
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
      if (fold_slots<N, State, V>(*sampled, values, broad, out) == FoldStatus::Done) {
        return out;
      }
      const auto [all_min, all_max] = column_ranges<N>(
          cols, n,
          parallel_chunk_plan(n, platform::thread_count() * FEW_CHUNKS_PER_THREAD, FEW_MIN_CHUNK));
      const auto full = dense_index<N>(cols, all_min, all_max, range_cap);
      if (full &&
          fold_slots<N, State, V>(*full, values, false, out) == FoldStatus::Done) {
        return out;
      }
      return std::nullopt;
    }
    if (!broad) {
      return std::nullopt;
    }
    const auto table = hashed_tuples<N>(cols, n, limits, range_cap);
    if (table && fold_slots<N, State, V>(*table, values, true, out) == FoldStatus::Done) {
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
