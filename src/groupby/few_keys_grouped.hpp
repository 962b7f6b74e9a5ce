// Few keys, each folded in one place: the rows' values grouped by the slot
// of their key (slots.hpp), stably, then every slot's values folded in row
// order by one task. It gives the values of the partitioned engine (the f64
// product, var and std folded per key in row order) and the median (a value
// of the multiset alone), with the value column alone moved instead of
// whole rows, and no hashing of keys.
//
//   1. Per block of rows: each row's slot (two bytes), the block's count of
//      listed values and its first row per slot. The folded states skip NaN
//      values in their update, so every value is listed and this pass need
//      not read the values; the median lists only the values that are not
//      NaN.
//   2. Offsets: slot after slot, block after block within a slot.
//   3. Per block: each listed value copied to its slot's next place.
//   4. Per slot: its values folded (or their median taken) in place.
// Folded states over a few slots with many rows each take passes 1 and 3 in
// one instead: each row's value goes to its slot's pages as its key is
// looked up, and each slot's values are folded from its pages (page_rows).
// Groups come in slot order, or in partition order (the partition of the
// key's row hash, then the first row) where the caller's engine fixes that.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/buckets.hpp"
#include "groupby/contract.hpp"
#include "groupby/few_keys.hpp"
#include "groupby/line_scatter.hpp"
#include "groupby/paged_scatter.hpp"
#include "groupby/slots.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/prefetch.hpp"
#include "platform/scratch.hpp"
#include "platform/stream_store.hpp"
#include "radix_groupby/keys.hpp"

namespace native::groupby {

namespace few_keys {

template <class V>
bool kept(V v) {
  if constexpr (std::is_same_v<V, double>) {
    return !is_nan(v);
  } else {
    (void)v;
    return true;
  }
}

template <class State>
inline constexpr bool is_median =
    std::is_same_v<State, MedianAggF64> || std::is_same_v<State, MedianAggI64>;

// Whether value v goes to its slot's list: every value of a folded state
// (its update skips NaN), only the kept ones for the median.
template <class State, class V>
bool listed(V v) {
  return !is_median<State> || kept(v);
}

inline constexpr std::uint64_t GROUPED_MAX_SLOTS = 4096;
// Beyond, up to WIDE_GROUPED_MAX_SLOTS slots, only with many rows per slot:
// the partition scatter the call would take instead moves keys and values
// (and, for the median, then groups each partition's values again), but
// with fewer rows per slot the grouping's per-slot passes cost more than
// they save. Both limits lie near where the two cost the same, 10^4 keys
// (15064 slots when spread) over 2 * 10^6 to 10^7 rows:
//   - The median from MEDIAN_MANY_SLOTS_ROWS rows per slot: spread keys at
//     4 * 10^6 rows 10.2 -> 8.9 ms (first-seen order 11.5 -> 9.0); at
//     2 * 10^6 rows both about 6.5.
//   - The folded states from FOLDED_MANY_SLOTS_ROWS rows per slot: var of
//     f64 at 10^7 rows 10.0 -> 6.4 ms (first-seen order 11.5 -> 6.5), the
//     f64 product 8.4 -> 5.7; keys 1..10^4 at 3 * 10^6 rows (300 per slot)
//     4.8 ms either way.
inline constexpr std::uint64_t WIDE_GROUPED_MAX_SLOTS = 16384;
inline constexpr std::uint64_t MEDIAN_MANY_SLOTS_ROWS = 256;
inline constexpr std::uint64_t FOLDED_MANY_SLOTS_ROWS = 320;

// Whether `rows` rows over a numbering of `limit` slots are grouped.
template <class State>
bool groups_rows_of(std::uint64_t limit, std::size_t rows) {
  if (rows < 64 * limit) {
    return false;
  }
  if (limit <= GROUPED_MAX_SLOTS) {
    return true;
  }
  const std::uint64_t per_slot =
      is_median<State> ? MEDIAN_MANY_SLOTS_ROWS : FOLDED_MANY_SLOTS_ROWS;
  return limit <= WIDE_GROUPED_MAX_SLOTS && rows >= per_slot * limit;
}

// Blocks of the grouping passes: about four per thread, each of at least
// 8192 rows. Small inputs still spread their passes over the threads: the
// copy of each value to its slot's place costs several nanoseconds a row, so
// one block of 10^5 rows alone takes most of a millisecond.
inline std::size_t grouping_blocks(std::size_t n) {
  return std::clamp<std::size_t>(n / 8192, 1, 4 * platform::thread_count());
}

// Folded states take their rows in rounds of at least this many rows: a
// round's slot and value buffers (128 MiB of values) stay within the bound
// of the scratch cache, so later rounds and calls reuse them instead of
// taking pages the kernel must zero, and the states carry over from round to
// round in row order. Shorter rounds were slower: their plain stores stall
// even into buffers that fit the shared cache. More slots make the rounds
// longer, so that the offsets of a round (slots times blocks) stay small
// beside its rows.
inline constexpr std::size_t GROUPING_ROUND_ROWS = std::size_t{1} << 24;

inline std::size_t grouping_round_rows(std::uint64_t limit) {
  return std::max<std::size_t>(GROUPING_ROUND_ROWS,
                               static_cast<std::size_t>(64 * limit) * platform::thread_count());
}

// Folded states over many slots go through owner lists instead of one
// place per slot: slot s belongs to list s % OWNER_LISTS, each list holds
// its rows' slots and values in row order, and one task folds a list into
// the states of its own slots. The scatter then writes to 64 places, whose
// line buffers stay in the first-level cache, where one place per slot
// took thousands of them, beyond the second-level cache with 10^4 slots;
// and a list's rows come from many slots in turn, so the dependent steps of
// their folds overlap without lanes. With fewer slots a list's rows would
// come from one or two slots, whose steps wait on each other.
inline constexpr std::size_t OWNER_LISTS = 64;
inline constexpr std::uint64_t OWNED_FROM_SLOTS = 1024;

// Folded states over fewer slots than the owner lists group a round's
// rows into pages (page_rows) from this many rows per block and slot on:
// with fewer, most of a slot's pages would be its partly filled last ones,
// and the pages a block takes (at most two per slot beyond the full ones)
// could outgrow its values.
inline constexpr std::size_t PAGED_ROWS_PER_SLOT = 2 * PagedScatter<double, true>::PAGE;

// How a call groups its rows: the rows of a round of a folded state, the
// size of grouped values from which they are written through line buffers,
// the slots from which they go through owner lists, and the rows per block
// and slot from which into pages. None changes a value, only the passes.
struct GroupingPlan {
  std::size_t round_rows;
  std::size_t streamed_bytes = platform::STREAMED_BUFFER_MIN_BYTES;
  std::uint64_t owned_from_slots = OWNED_FROM_SLOTS;
  std::size_t paged_from_rows_per_slot = PAGED_ROWS_PER_SLOT;
};

// Over at most LINED_FEW_SLOTS slots, whose line buffers (16 KiB) stay in
// the first-level cache, grouped values go through them from
// LINED_FEW_SLOTS_BYTES on, even into a buffer that fits the shared cache:
// the f64 product over keys 1..100, 10^6 rows 290-300 -> 260 us, 3 * 10^6
// rows 817 -> 695 us; over 500 slots, 3 * 10^6 rows, 780 -> 900 us.
inline constexpr std::uint64_t LINED_FEW_SLOTS = 256;
inline constexpr std::size_t LINED_FEW_SLOTS_BYTES = std::size_t{2} << 20;

inline GroupingPlan grouping_plan(std::uint64_t limit) {
  GroupingPlan plan{grouping_round_rows(limit)};
  if (limit <= LINED_FEW_SLOTS) {
    plan.streamed_bytes = LINED_FEW_SLOTS_BYTES;
  }
  return plan;
}

// One grouping of rows [lo, hi): `grouped` holds the listed values slot
// after slot, each slot's in row order, slot s's at [begin[s], begin[s+1]).
// `first` keeps every slot's first row over all groupings so far, or over
// rows [0, marked_until) only where just the first block marks them
// (block_marks).
template <class V>
struct Grouping {
  platform::ScratchVector<std::uint16_t> slot_of_row;  // by row - lo
  platform::ScratchVector<V> grouped;
  std::vector<std::uint64_t> begin;
  std::vector<std::uint64_t> first;
  std::size_t marked_until = 0;
};

// Where a counting pass counts slot s: at the slot itself (Lists 0), or at
// its owner list s % Lists.
template <std::size_t Lists>
std::uint64_t counted_at(std::uint64_t s) {
  return Lists == 0 ? s : s % Lists;
}

// The counting pass of a block, rows r, r + 1, ... before hi, while the
// numbering's quick lookup gives each a slot below `size`: each row's slot,
// the counts of listed values per slot (Lists 0) or per owner list (slot s
// in list s % Lists) and, with Marks, the slots' first rows. Returns the
// first row it did not place (hi when there is none). No call in the loop,
// so that its pointers stay in registers (see fold_known_rows).
template <class State, std::size_t Lists, bool Marks, class V, class Quick>
[[gnu::noinline]] std::size_t count_known_rows(const std::int64_t* key, const V* value,
                                               std::size_t r, std::size_t hi, Quick numbering,
                                               std::uint64_t size, std::uint16_t* row_slot,
                                               std::uint64_t* count, std::uint64_t* first_row) {
  // False when row i's key has no quick slot.
  const auto row = [&](std::size_t i) __attribute__((always_inline)) -> bool {
    const std::uint64_t s = numbering.quick_slot_of(key[i]);
    if (s >= size) [[unlikely]] {
      return false;
    }
    row_slot[i] = static_cast<std::uint16_t>(s);
    count[counted_at<Lists>(s)] += listed<State>(value[i]) ? 1 : 0;
    if constexpr (Marks) {
      // Rows ascend: a slot's first row is written once.
      if (first_row[s] == NO_ROW) [[unlikely]] {
        first_row[s] = i;
      }
    }
    return true;
  };
  // The hints once per line, its rows unrolled (see fold_known_rows).
  constexpr std::size_t LINE = 64 / sizeof(std::int64_t);
  for (; r + LINE <= hi; r += LINE) {
    platform::prefetch_ahead(key + r);
    if constexpr (is_median<State>) {
      platform::prefetch_ahead(value + r);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      if (!row(r + j)) [[unlikely]] {
        return r + j;
      }
    }
  }
  for (; r < hi; ++r) {
    if (!row(r)) [[unlikely]] {
      return r;
    }
  }
  return hi;
}

// One block's part of a counting pass: its listed values per slot or per
// owner list (which the grouping then turns into the block's cursors) and,
// when it marks them, its first row per slot.
struct CountedBlock {
  std::vector<std::uint64_t> count;
  std::vector<std::uint64_t> first;
};

// Which blocks of a counting pass mark first rows. Over a numbering whose
// every slot occurs, only the first block of the rows from 0: with
// thousands of keys, a first-row test in every block costs each row a load
// from another array of slots, while the first block alone gives every
// slot it holds its first row over all rows; the others get theirs from a
// scan once all rows are counted (complete_first_rows). Over dense slots
// every block marks, since their slots need not all occur.
template <class Slots>
bool block_marks(std::size_t lo, std::size_t b) {
  return !Slots::EVERY_SLOT_OCCURS || (lo == 0 && b == 0);
}

// Every slot's first row over the blocks, joined into `first` (which keeps
// those of earlier groupings). Over thousands of slots a serial join would
// cost a good part of a grouping round; ranges of slots are joined in
// parallel then.
inline void join_first_rows(const std::vector<CountedBlock>& blocks, std::size_t g_slots,
                            std::vector<std::uint64_t>& first) {
  constexpr std::size_t SLOTS_PER_TASK = 1024;
  first.resize(g_slots, NO_ROW);
  std::uint64_t* out = first.data();
  const auto join = [&](std::size_t s_lo, std::size_t s_hi) {
    for (const CountedBlock& blk : blocks) {
      const std::uint64_t* f = blk.first.data();
      const std::size_t hi = std::min(s_hi, blk.first.size());
      for (std::size_t s = s_lo; s < hi; ++s) {
        out[s] = std::min(out[s], f[s]);
      }
    }
  };
  if (g_slots <= SLOTS_PER_TASK) {
    join(0, g_slots);
    return;
  }
  platform::parallel_for_ranges(0, g_slots, SLOTS_PER_TASK, join);
}

// The counting pass over rows [lo, hi): each row's slot into
// `g.slot_of_row` (by row - lo), per block its counts per slot (Lists 0) or
// per owner list, and the blocks' first rows joined into `g.first`; nullopt
// when a key has no slot. Counts per list keep a block's counters in a few
// lines, where a counter per slot of thousands of keys costs each row an
// update beyond the first-level cache.
template <class State, std::size_t Lists, class V, class Slots>
std::optional<std::vector<CountedBlock>> count_rows(const std::int64_t* k, const V* v,
                                                    std::size_t lo, std::size_t hi,
                                                    std::size_t n_blocks, Slots& slots,
                                                    Grouping<V>& g) {
  platform::ScratchVector<std::uint16_t>& slot_of_row = g.slot_of_row;
  const std::size_t n = hi - lo;
  const std::uint64_t limit = limit_of(slots);
  const std::uint64_t initial = std::is_same_v<Slots, DenseSlots> ? limit : 0;
  if (slot_of_row.size() < n) {
    slot_of_row.resize(n);
  }
  std::atomic<bool> failed{false};
  // The counting pass and the scatter after it give each thread the same
  // blocks, so the scatter finds a block's slots (and its keys' lines) in
  // the cache of the thread that counted it: 10^6 rows, 100 keys, the f64
  // product 25-30% less time; 10^8 rows 10-25%.
  std::vector<CountedBlock> blocks = platform::collect_exactly(n_blocks, [&](std::size_t b) {
    CountedBlock out;
    const bool marks = block_marks<Slots>(lo, b);
    out.count.assign(Lists == 0 ? initial : Lists, 0);
    if (marks) {
      out.first.assign(initial, NO_ROW);
    }
    const std::size_t hi_end = share_lo(lo, n, n_blocks, b + 1);
    // The slots the block's arrays by slot hold: with none of them, every
    // slot the numbering gives.
    std::uint64_t size = Lists != 0 && !marks ? limit : initial;
    const typename Slots::Quick quick{slots};
    std::uint16_t* row_slot = slot_of_row.data() - lo;
    for (std::size_t a = share_lo(lo, n, n_blocks, b); a < hi_end; a += STRIDE_ROWS) {
      if (failed.load(std::memory_order_relaxed)) {
        return out;
      }
      const std::size_t stride_hi = std::min(hi_end, a + STRIDE_ROWS);
      std::size_t r = a;
      while (true) {
        r = marks ? count_known_rows<State, Lists, true>(k, v, r, stride_hi, quick, size,
                                                         row_slot, out.count.data(),
                                                         out.first.data())
                  : count_known_rows<State, Lists, false>(k, v, r, stride_hi, quick, size,
                                                          row_slot, out.count.data(), nullptr);
        if (r == stride_hi) {
          break;
        }
        // A key the quick lookup did not place: new to this block (shared
        // numbering only), outside the numbering, or one to insert.
        const std::uint64_t s = slots.slot_of(k[r]);
        if (s >= limit) {
          failed.store(true, std::memory_order_relaxed);
          return out;
        }
        if (s >= size) {
          size = std::max<std::uint64_t>(slots.size(), s + 1);
          if (Lists == 0) {
            out.count.resize(size, 0);
          }
          if (marks) {
            out.first.resize(size, NO_ROW);
          }
        }
        row_slot[r] = static_cast<std::uint16_t>(s);
        out.count[counted_at<Lists>(s)] += listed<State>(v[r]) ? 1 : 0;
        if (marks && out.first[s] == NO_ROW) {
          out.first[s] = r;
        }
        ++r;
      }
    }
    return out;
  }, platform::Split::SameShares);
  if (failed.load()) {
    return std::nullopt;
  }
  join_first_rows(blocks, slots.size(), g.first);
  if (lo == 0) {
    g.marked_until = share_lo(lo, n, n_blocks, 1);
  }
  return blocks;
}

// put(slot, value) for every listed row of [lo, hi), in row order: the
// loop of every scatter pass, whatever it writes where. Always inlined:
// left out of line, it took its writer by reference and reloaded the
// writer's fields on every row, its stores being of types the compiler
// could not tell apart from theirs.
template <class State, class V, class Put>
[[gnu::always_inline]] inline void for_each_listed(const V* value, const std::uint16_t* row_slot,
                                                   std::size_t lo, std::size_t hi, Put&& put) {
  const auto row = [&](std::size_t r) __attribute__((always_inline)) {
    const V x = value[r];
    if (listed<State>(x)) {
      put(row_slot[r], x);
    }
  };
  // The hints once per line of values (a line of slots serves four), the
  // line's rows unrolled.
  constexpr std::size_t LINE = 64 / sizeof(V);
  std::size_t r = lo;
  for (; r + LINE <= hi; r += LINE) {
    platform::prefetch_ahead(value + r);
    platform::prefetch_ahead(row_slot + r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      row(r + j);
    }
  }
  for (; r < hi; ++r) {
    row(r);
  }
}

// Slots up to which the scatter by slot buffers four lines per slot (32
// KiB in all, which the first-level cache still holds beside the block's
// streams).
inline constexpr std::size_t FOUR_LINE_SLOTS = 128;

// Groups rows [lo, hi) into `g`; false when a key has no slot.
template <class State, class V, class Slots>
bool group_rows(const std::int64_t* k, const V* v, std::size_t lo, std::size_t hi, Slots& slots,
                std::size_t streamed_bytes, Grouping<V>& g) {
  const std::size_t n = hi - lo;
  const std::size_t n_blocks = grouping_blocks(n);
  auto counted = count_rows<State, 0>(k, v, lo, hi, n_blocks, slots, g);
  if (!counted) {
    return false;
  }
  std::vector<CountedBlock>& blocks = *counted;
  const std::size_t g_slots = g.first.size();
  // Offsets: slot s's values start at begin[s]; block b's part of them at its
  // cursor, which replaces its count.
  g.begin.assign(g_slots + 1, 0);
  std::uint64_t running = 0;
  for (std::size_t s = 0; s < g_slots; ++s) {
    g.begin[s] = running;
    for (CountedBlock& blk : blocks) {
      if (s < blk.count.size()) {
        const std::uint64_t c = blk.count[s];
        blk.count[s] = running;
        running += c;
      }
    }
  }
  g.begin[g_slots] = running;
  if (g.grouped.size() < running) {
    platform::ScratchVector<V>().swap(g.grouped);
    g.grouped.resize(running);
  }
  V* dst = g.grouped.data();
  // A buffer beyond the caches is written through line buffers (it would
  // be read from memory before being written otherwise); one that fits
  // stays in cache for the fold, with plain stores.
  const bool through_lines = running * sizeof(V) >= streamed_bytes;
  platform::parallel_for_each_block(0, n_blocks, [&](std::size_t b) {
    // Plain local pointers: through the captured references every store of
    // a cursor would make the compiler load the buffers' addresses again.
    std::uint64_t* cursor = blocks[b].count.data();
    const std::uint16_t* row_slot = g.slot_of_row.data() - lo;
    V* out_values = dst;
    const V* value = v;
    const std::size_t b_lo = share_lo(lo, n, n_blocks, b);
    const std::size_t b_hi = share_lo(lo, n, n_blocks, b + 1);
    if (through_lines) {
      const auto scatter_through = [&](auto& scatter) {
        for_each_listed<State>(value, row_slot, b_lo, b_hi,
                               [&](std::uint16_t s, V x) __attribute__((always_inline)) {
                                 scatter.put(s, x);
                               });
        scatter.finish();
      };
      const std::size_t block_slots = blocks[b].count.size();
      if (block_slots <= FOUR_LINE_SLOTS) {
        LineScatter<V, 4> scatter(out_values, cursor, block_slots);
        scatter_through(scatter);
      } else {
        LineScatter<V> scatter(out_values, cursor, block_slots);
        scatter_through(scatter);
      }
      return;
    }
    for_each_listed<State>(value, row_slot, b_lo, b_hi,
                           [&](std::uint16_t s, V x) __attribute__((always_inline)) {
                             out_values[cursor[s]++] = x;
                           });
  });
  return true;
}

// Slots folded together by one task, their values taken in turn: each
// slot's fold is a chain of dependent steps (a product, a running mean
// through a division), so one chain alone leaves the processor waiting on
// each step's latency; several chains side by side overlap. Each slot still
// takes its own values in order.
inline constexpr std::size_t FOLD_LANES = 4;

// A run of one slot's values, consecutive in memory.
template <class V>
struct ValueRun {
  const V* at;
  std::size_t len;
};

// Each slot's runs folded in row order into its state, FOLD_LANES slots
// side by side; runs_of(s) gives slot s's runs in row order. When a lane
// takes a run, the start of the one after it is fetched ahead: runs on
// pages of their own (page_rows) begin where the processor's prefetcher
// starts over.
inline constexpr std::size_t RUN_AHEAD_BYTES = 1024;
template <class State, class V, class RunsOf>
void fold_runs(RunsOf runs_of, State* states, std::size_t g_slots) {
  using In = typename State::In;
  using Run = ValueRun<V>;
  platform::parallel_for_each_index(0, (g_slots + FOLD_LANES - 1) / FOLD_LANES, [&](std::size_t t) {
    const std::size_t s0 = t * FOLD_LANES;
    const std::size_t lanes = std::min(FOLD_LANES, g_slots - s0);
    // Local states: through the array every update would be stored, the
    // values being of the states' own type for all the compiler knows.
    State st[FOLD_LANES];
    const Run* next[FOLD_LANES];
    const Run* end[FOLD_LANES];
    const V* at[FOLD_LANES];
    std::size_t left[FOLD_LANES];
    for (std::size_t i = 0; i < lanes; ++i) {
      st[i] = std::move(states[s0 + i]);
      const std::span<const Run> runs = runs_of(s0 + i);
      next[i] = runs.data();
      end[i] = runs.data() + runs.size();
      at[i] = nullptr;
      left[i] = 0;
    }
    // Lane i on its next run when its run is done; false when it has none.
    const auto refill = [&](std::size_t i) {
      while (left[i] == 0 && next[i] != end[i]) {
        at[i] = next[i]->at;
        left[i] = next[i]->len;
        ++next[i];
        if (next[i] != end[i]) {
          for (std::size_t b = 0; b < RUN_AHEAD_BYTES; b += platform::CACHE_LINE_BYTES) {
            __builtin_prefetch(reinterpret_cast<const char*>(next[i]->at) + b);
          }
        }
      }
      return left[i] != 0;
    };
    if (lanes == FOLD_LANES) {
      static_assert(FOLD_LANES == 4);
      // Every lane refilled before the test (no short circuit).
      while (refill(0) & refill(1) & refill(2) & refill(3)) {
        const std::size_t common = std::min({left[0], left[1], left[2], left[3]});
        for (std::size_t j = 0; j < common; ++j) {
          if (j % (platform::CACHE_LINE_BYTES / sizeof(V)) == 0) {
            for (std::size_t i = 0; i < FOLD_LANES; ++i) {
              __builtin_prefetch(at[i] + j + RUN_AHEAD_BYTES / sizeof(V));
            }
          }
          st[0].update(static_cast<In>(at[0][j]));
          st[1].update(static_cast<In>(at[1][j]));
          st[2].update(static_cast<In>(at[2][j]));
          st[3].update(static_cast<In>(at[3][j]));
        }
        for (std::size_t i = 0; i < FOLD_LANES; ++i) {
          at[i] += common;
          left[i] -= common;
        }
      }
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      while (refill(i)) {
        for (std::size_t j = 0; j < left[i]; ++j) {
          st[i].update(static_cast<In>(at[i][j]));
        }
        left[i] = 0;
      }
      states[s0 + i] = std::move(st[i]);
    }
  });
}

// Each slot's grouped values folded in row order: one run per slot.
template <class State, class V>
void fold_grouped(const Grouping<V>& g, State* states, std::size_t g_slots) {
  std::vector<ValueRun<V>> runs(g_slots);
  for (std::size_t s = 0; s < g_slots; ++s) {
    runs[s] = {g.grouped.data() + g.begin[s], g.begin[s + 1] - g.begin[s]};
  }
  fold_runs<State, V>([&](std::size_t s) { return std::span<const ValueRun<V>>(&runs[s], 1); },
                      states, g_slots);
}

// Folded states over fewer slots than the owner lists take group their
// rows in one pass: each row's value goes to its slot's pages
// (paged_scatter.hpp) as soon as its key is looked up, where a scatter to
// exact places first needs a pass that counts every slot's rows, writing
// each row's slot for the scatter to read back.
template <class V>
struct PagedGrouping {
  static constexpr std::size_t PAGE = PagedScatter<V, true>::PAGE;
  using Pages = PagedValues<V, PAGE>;
  static_assert(PagedScatter<V, false>::PAGE == PAGE);
  // A run of one slot's values on one page.
  using Run = ValueRun<V>;
  platform::ScratchVector<V> region;
  // Each block's pages, in block order.
  std::vector<Pages> blocks;
  // Each slot's values in row order: its runs, block after block.
  std::vector<std::vector<Run>> runs;
};

// Whether a round of n rows over `limit` slots goes into pages.
inline bool groups_into_pages(std::size_t n, std::uint64_t limit, const GroupingPlan& plan) {
  return n / grouping_blocks(n) >= plan.paged_from_rows_per_slot * limit;
}

// Rows r, r + 1, ... before hi of a paged grouping, while the numbering's
// quick lookup gives each a slot below `size`: each row's value to its
// slot's pages and, with Marks, the slots' first rows. Returns the first row
// it did not place (hi when there is none). No call in the loop but on the
// writer's rare paths, which take plain values (see fold_known_rows).
template <bool Marks, class V, class Quick, class Writer>
[[gnu::noinline]] std::size_t page_known_rows(const std::int64_t* key, const V* value,
                                              std::size_t r, std::size_t hi, Quick numbering,
                                              std::uint64_t size, Writer writer,
                                              std::uint64_t* first_row) {
  // false when row i has no quick slot.
  const auto row = [&](std::size_t i) __attribute__((always_inline)) {
    const std::uint64_t s = numbering.quick_slot_of(key[i]);
    if (s >= size) [[unlikely]] {
      return false;
    }
    if constexpr (Marks) {
      // Rows ascend: a slot's first row is written once.
      if (first_row[s] == NO_ROW) [[unlikely]] {
        first_row[s] = i;
      }
    }
    writer.put(s, value[i]);
    return true;
  };
  // The hints once per line, its rows unrolled (see fold_known_rows).
  constexpr std::size_t LINE = 64 / sizeof(std::int64_t);
  for (; r + LINE <= hi; r += LINE) {
    platform::prefetch_ahead(key + r);
    platform::prefetch_ahead(value + r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      if (!row(r + j)) [[unlikely]] {
        return r + j;
      }
    }
  }
  for (; r < hi; ++r) {
    if (!row(r)) [[unlikely]] {
      return r;
    }
  }
  return hi;
}

// Groups rows [lo, hi) of a folded state into pages, the blocks' first rows
// joined into `g.first` as the counting pass does; false when a key has no
// slot. Every value is listed (the folded states' update skips NaN).
template <class State, class V, class Slots>
bool page_rows(const std::int64_t* k, const V* v, std::size_t lo, std::size_t hi, Slots& slots,
               std::size_t streamed_bytes, Grouping<V>& g, PagedGrouping<V>& pg) {
  static_assert(!is_median<State>);
  using Pages = typename PagedGrouping<V>::Pages;
  constexpr std::size_t PAGE = PagedGrouping<V>::PAGE;
  const std::size_t n = hi - lo;
  const std::size_t n_blocks = grouping_blocks(n);
  // Every slot the numbering may give has its pages from the start, so that
  // a key numbered during the pass needs no new buffers.
  const std::uint64_t limit = limit_of(slots);
  std::vector<std::size_t> first_page(n_blocks + 1, 0);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t rows = share_lo(lo, n, n_blocks, b + 1) - share_lo(lo, n, n_blocks, b);
    first_page[b + 1] = first_page[b] + Pages::pages_for(rows, limit);
  }
  const std::size_t values = first_page[n_blocks] * PAGE;
  if (pg.region.size() < values) {
    platform::ScratchVector<V>().swap(pg.region);
    pg.region.resize(values);
  }
  pg.blocks.resize(n_blocks);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    Pages& pages = pg.blocks[b];
    pages.region = pg.region.data() + first_page[b] * PAGE;
    pages.capacity_pages = first_page[b + 1] - first_page[b];
    pages.slot_of_page.clear();
  }
  // Values beyond the caches go out with non-temporal stores (see
  // group_rows).
  const bool stream = n * sizeof(V) >= streamed_bytes;
  std::atomic<bool> failed{false};
  std::vector<CountedBlock> blocks = platform::collect_exactly(n_blocks, [&](std::size_t b) {
    CountedBlock out;
    const bool marks = block_marks<Slots>(lo, b);
    if (marks) {
      out.first.assign(limit, NO_ROW);
    }
    const std::size_t b_hi = share_lo(lo, n, n_blocks, b + 1);
    const auto run = [&](auto& scatter) {
      const auto writer = scatter.writer();
      const typename Slots::Quick quick{slots};
      for (std::size_t a = share_lo(lo, n, n_blocks, b); a < b_hi; a += STRIDE_ROWS) {
        if (failed.load(std::memory_order_relaxed)) {
          return;
        }
        const std::size_t stride_hi = std::min(b_hi, a + STRIDE_ROWS);
        std::size_t r = a;
        while (true) {
          r = marks ? page_known_rows<true>(k, v, r, stride_hi, quick, limit, writer,
                                            out.first.data())
                    : page_known_rows<false>(k, v, r, stride_hi, quick, limit, writer, nullptr);
          if (r == stride_hi) {
            break;
          }
          // A key the quick lookup did not place: new to the table (shared
          // numbering only), outside the numbering, or one to insert.
          const std::uint64_t s = slots.slot_of(k[r]);
          if (s >= limit) {
            failed.store(true, std::memory_order_relaxed);
            return;
          }
          if (marks && out.first[s] == NO_ROW) {
            out.first[s] = r;
          }
          writer.put(s, v[r]);
          ++r;
        }
      }
      scatter.finish();
    };
    if (stream) {
      PagedScatter<V, true> scatter(pg.blocks[b], limit);
      run(scatter);
    } else {
      PagedScatter<V, false> scatter(pg.blocks[b], limit);
      run(scatter);
    }
    return out;
  }, platform::Split::SameShares);
  if (failed.load()) {
    return false;
  }
  join_first_rows(blocks, slots.size(), g.first);
  if (lo == 0) {
    g.marked_until = share_lo(lo, n, n_blocks, 1);
  }
  // Each slot's runs, block after block, each block's pages of the slot in
  // the order it took them.
  const std::size_t g_slots = g.first.size();
  pg.runs.resize(g_slots);
  for (auto& runs : pg.runs) {
    runs.clear();
  }
  for (const Pages& pages : pg.blocks) {
    for (std::size_t i = 0; i < pages.slot_of_page.size(); ++i) {
      const std::size_t s = pages.slot_of_page[i];
      const std::size_t len = i == pages.last_page[s] ? pages.last_fill[s] : PAGE;
      if (len != 0 && s < g_slots) {
        pg.runs[s].push_back({pages.region + i * PAGE, len});
      }
    }
  }
  return true;
}

// Each slot's runs folded in row order into its state.
template <class State, class V>
void fold_paged(const PagedGrouping<V>& pg, State* states, std::size_t g_slots) {
  fold_runs<State, V>([&](std::size_t s) { return std::span<const ValueRun<V>>(pg.runs[s]); },
                      states, g_slots);
}

// The listed rows of one grouping through owner lists: list o's slots and
// values at [begin[o], begin[o + 1]), block after block, each in row order.
template <class V>
struct OwnedRows {
  // The scatter's line buffers of a list: four lines of values, and the
  // one line of their slots beside them.
  using Scatter = LineScatter<V, 4, std::uint16_t>;
  platform::ScratchVector<std::uint16_t> slot;
  platform::ScratchVector<V> value;
  std::vector<std::uint64_t> begin;
  // The slots start this far into their buffer, so that their lines start
  // at the same indices as the values' (which the scatter writes together).
  std::size_t slot_skew = 0;

  std::uint16_t* slots() { return slot.data() + slot_skew; }
  const std::uint16_t* slots() const { return slot.data() + slot_skew; }
};

// Groups rows [lo, hi) into owner lists; first rows into `g.first`. False
// when a key has no slot.
template <class State, class V, class Slots>
bool own_rows(const std::int64_t* k, const V* v, std::size_t lo, std::size_t hi, Slots& slots,
              std::size_t streamed_bytes, Grouping<V>& g, OwnedRows<V>& out) {
  constexpr std::size_t L = OWNER_LISTS;
  const std::size_t n = hi - lo;
  const std::size_t n_blocks = grouping_blocks(n);
  auto counted = count_rows<State, L>(k, v, lo, hi, n_blocks, slots, g);
  if (!counted) {
    return false;
  }
  std::vector<CountedBlock>& blocks = *counted;
  // Offsets: list o's rows start at begin[o]; block b's part of them at its
  // cursor, which replaces its count.
  out.begin.assign(L + 1, 0);
  std::uint64_t running = 0;
  for (std::size_t o = 0; o < L; ++o) {
    out.begin[o] = running;
    for (CountedBlock& blk : blocks) {
      const std::uint64_t here = blk.count[o];
      blk.count[o] = running;
      running += here;
    }
  }
  out.begin[L] = running;
  constexpr std::size_t PER_LINE = OwnedRows<V>::Scatter::PER_LINE;
  if (out.value.size() < running) {
    platform::ScratchVector<std::uint16_t>().swap(out.slot);
    platform::ScratchVector<V>().swap(out.value);
    out.slot.resize(running + PER_LINE);
    out.value.resize(running);
  }
  // Both buffers start on a cache line: the slots' lines start where the
  // values' do once skewed by the values' place within their first line.
  out.slot_skew = (reinterpret_cast<std::uintptr_t>(out.value.data()) / sizeof(V)) % PER_LINE;
  const bool through_lines = running * sizeof(V) >= streamed_bytes;
  platform::parallel_for_each_block(0, n_blocks, [&](std::size_t b) {
    const std::uint16_t* row_slot = g.slot_of_row.data() - lo;
    const V* value = v;
    const std::size_t b_lo = share_lo(lo, n, n_blocks, b);
    const std::size_t b_hi = share_lo(lo, n, n_blocks, b + 1);
    std::array<std::uint64_t, L> value_cursor;
    std::copy_n(blocks[b].count.begin(), L, value_cursor.begin());
    if (through_lines) {
      // A list's values and slots go through one buffer of four lines of
      // values and the line of their slots (20 KiB in all), as the
      // scatter by slot's over few slots: one full-buffer test in 32
      // values mispredicted instead of one in 8, and one cursor and test
      // for both, where a scatter of each (the slots' with a cursor of its
      // own over the same places) cost each row twice that (with the loop
      // inlined, var of f64 over 10^4 spread keys, 10^7 rows, one core:
      // 57 -> 46 ms).
      typename OwnedRows<V>::Scatter scatter(out.value.data(), out.slots(), value_cursor.data(),
                                             L);
      for_each_listed<State>(value, row_slot, b_lo, b_hi,
                             [&](std::uint16_t s, V x) __attribute__((always_inline)) {
                               scatter.put(s % L, x, s);
                             });
      scatter.finish();
      return;
    }
    V* out_values = out.value.data();
    std::uint16_t* out_slots = out.slots();
    const auto put = [&](std::uint16_t s, V x) __attribute__((always_inline)) {
      const std::uint64_t at = value_cursor[s % L]++;
      out_values[at] = x;
      out_slots[at] = s;
    };
    for_each_listed<State>(value, row_slot, b_lo, b_hi, put);
  });
  return true;
}

// Each owner list folded by one task into its slots' states, in its order
// (row order for every slot). The task works on its own copies of the
// states: those of neighbouring slots belong to other lists, and stores of
// different tasks to one cache line would take it from core to core.
template <class State, class V>
void fold_owned(const OwnedRows<V>& rows, State* states, std::size_t g_slots) {
  using In = typename State::In;
  constexpr std::size_t L = OWNER_LISTS;
  platform::parallel_for_each_index(0, L, [&](std::size_t o) {
    if (o >= g_slots) {
      return;
    }
    std::vector<State> own;
    own.reserve((g_slots - o + L - 1) / L);
    for (std::size_t s = o; s < g_slots; s += L) {
      own.push_back(std::move(states[s]));
    }
    const std::uint16_t* slot = rows.slots();
    const V* value = rows.value.data();
    State* st = own.data();
    for (std::uint64_t r = rows.begin[o]; r < rows.begin[o + 1]; ++r) {
      st[slot[r] / L].update(static_cast<In>(value[r]));
    }
    for (std::size_t s = o, i = 0; s < g_slots; s += L, ++i) {
      states[s] = std::move(own[i]);
    }
  });
}

template <class State, class V, class RowId, class Slots>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_grouped(
    std::span<const std::int64_t> keys, std::span<const V> values, Slots& slots,
    bool partition_order, std::optional<GroupingPlan> given_plan = std::nullopt) {
  using Out = typename State::Out;
  const std::size_t n = std::min(keys.size(), values.size());
  const std::uint64_t limit = limit_of(slots);
  // Per block and slot a count and a first row: worth it for a few thousand
  // slots with many rows each; more keys keep the partition scatter.
  if (!groups_rows_of<State>(limit, n)) {
    return std::nullopt;
  }
  const GroupingPlan plan = given_plan.value_or(grouping_plan(limit));
  const std::int64_t* k = keys.data();
  const V* v = values.data();
  Grouping<V> g;
  // The median needs all of a slot's values at once: one grouping of every
  // row. A folded state takes them round after round, in row order.
  std::vector<State> states;
  if constexpr (is_median<State>) {
    if (!group_rows<State>(k, v, 0, n, slots, plan.streamed_bytes, g)) {
      return std::nullopt;
    }
  } else {
    const std::size_t round = std::max<std::size_t>(plan.round_rows, 1);
    const bool owned = limit >= plan.owned_from_slots;
    OwnedRows<V> owned_rows;
    PagedGrouping<V> paged;
    for (std::size_t lo = 0; lo < n; lo += round) {
      const std::size_t hi = std::min(n, lo + round);
      if (owned) {
        if (!own_rows<State>(k, v, lo, hi, slots, plan.streamed_bytes, g, owned_rows)) {
          return std::nullopt;
        }
        const std::size_t g_slots = g.first.size();
        states.resize(g_slots, State::new_state());
        fold_owned(owned_rows, states.data(), g_slots);
        continue;
      }
      if (groups_into_pages(hi - lo, limit, plan)) {
        if (!page_rows<State>(k, v, lo, hi, slots, plan.streamed_bytes, g, paged)) {
          return std::nullopt;
        }
        const std::size_t g_slots = g.first.size();
        states.resize(g_slots, State::new_state());
        fold_paged(paged, states.data(), g_slots);
        continue;
      }
      if (!group_rows<State>(k, v, lo, hi, slots, plan.streamed_bytes, g)) {
        return std::nullopt;
      }
      const std::size_t g_slots = g.begin.size() - 1;
      states.resize(g_slots, State::new_state());
      fold_grouped(g, states.data(), g_slots);
    }
  }
  platform::ScratchVector<std::uint16_t>().swap(g.slot_of_row);
  if constexpr (Slots::EVERY_SLOT_OCCURS) {
    Occurrence<true> head;
    head.marks = std::move(g.first);
    complete_first_rows(keys.first(n), slots, g.marked_until, head);
    g.first = std::move(head.marks);
  }
  const std::vector<std::uint64_t>& first = g.first;
  const std::size_t g_slots = first.size();

  // The groups: every slot whose key occurs, in slot order.
  std::vector<std::uint32_t> present;
  for (std::size_t s = 0; s < g_slots; ++s) {
    if (first[s] != NO_ROW) {
      present.push_back(static_cast<std::uint32_t>(s));
    }
  }
  if (partition_order) {
    const RowHashSeeds seeds = row_hash_seeds();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    order.reserve(present.size());
    for (std::uint32_t s : present) {
      const std::int64_t key = slots.key_of(s);
      const std::uint64_t p = row_hash_of_values({&key, 1}, seeds) & PARTITION_MASK;
      order.emplace_back(p, s);
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : first[a.second] < first[b.second];
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
      present[i] = order[i].second;
    }
  }
  const std::size_t n_groups = present.size();
  FirstSeenResult<Out, RowId> out = sized_first_seen_result<Out, RowId>(n_groups);
  // A median of more values than a thread's share of all the call's runs
  // its passes on the pool as well: with fewer keys than threads, and with
  // a few keys that hold most rows, one thread's selection would hold up
  // the call.
  const std::size_t threads = platform::thread_count();
  const std::uint64_t share = g.begin.empty() ? 0 : g.begin.back() / threads;
  const bool fewer_than_threads = n_groups < threads;
  platform::parallel_for_each_index(0, n_groups, [&](std::size_t i) {
    const std::uint32_t s = present[i];
    out.result.keys[i] = slots.key_of(s);
    if constexpr (tracks_first_row<RowId>) {
      out.first_rows[i] = static_cast<RowId>(first[s]);
    }
    if constexpr (is_median<State>) {
      V* lo = g.grouped.data() + g.begin[s];
      const std::size_t len = g.begin[s + 1] - g.begin[s];
      const bool spread = fewer_than_threads || len > share;
      out.result.values[i] = spread ? median_of_values_parallel(lo, len) : median_of_values(lo, len);
    } else {
      out.result.values[i] = std::move(states[s]).finalize_owned();
    }
  });
  return out;
}

}  // namespace few_keys

// The values of a fold of each key in one place, in row order, over few
// keys; nullopt when the keys are not few enough after all. With
// `partition_order` the groups come in the partitioned engine's order.
template <class State, class V, class RowId>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_few_keys_grouped(
    std::span<const std::int64_t> keys, std::span<const V> values, const KeySample& sample,
    bool partition_order) {
  using R = FirstSeenResult<typename State::Out, RowId>;
  if (keys.empty()) {
    return std::nullopt;
  }
  // var and std fold in a form of their state with an f64 count (same values).
  using Fold = slot_fold_form_t<State>;
  static_assert(std::is_same_v<typename Fold::Out, typename State::Out>);
  static_assert(fold_form_max_rows<Fold>() == ~std::uint64_t{0});
  return few_keys::with_slots<R>(keys, sample, [&](auto& slots) {
    return few_keys::run_grouped<Fold, V, RowId>(keys, values, slots, partition_order);
  });
}

}  // namespace native::groupby
