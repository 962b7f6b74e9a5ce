// The few-key form of the chunked engines: states in arrays indexed by the
// keys' slots (slots.hpp) instead of hash maps, the row loop inlined.
//
// Values are those of the hash-map engines bit for bit:
//   - exact aggregations (the chunked merge engine): contiguous row ranges
//     folded in row order, their tables merged in range order, earlier rows
//     on the left (so of equal f64 extremes the earliest stays);
//   - the deterministic chunk engine: every chunk of its plan folded in row
//     order into a table of its own, the tables combined through the very
//     pairwise tree of the map reduce. A task takes an aligned block of 2^j
//     chunks, whose subtree it completes on a stack; the blocks' tables then
//     go through the upper levels of the same tree.
// A slot a table has not met holds new_state(), which every merge treats as
// absent: merging it in, or merging into it, gives the other state's bits.
// Whether a key occurs at all is kept apart (a group may hold only NaN).
//
// A fold that meets a key its numbering refuses gives up; the caller then
// runs the hash-map engine from the start.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aggregation/agg_common.hpp"
#include "groupby/buckets.hpp"
#include "groupby/chunks.hpp"
#include "groupby/contract.hpp"
#include "groupby/slots.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/prefetch.hpp"
#include "platform/scratch.hpp"

namespace native::groupby {

namespace few_keys {

inline constexpr std::uint64_t NO_ROW = ~std::uint64_t{0};
// Rows between two looks at whether another task has given up.
inline constexpr std::size_t STRIDE_ROWS = 65536;

// The states of one table, one per slot.
template <class S>
struct StateTable {
  using State = S;
  std::vector<State> states;

  std::size_t size() const { return states.size(); }
  void grow_to(std::size_t n) {
    if (states.size() < n) {
      states.resize(n, State::new_state());
    }
  }
  void reset(std::size_t n) {
    states.assign(n, State::new_state());
  }
};

// Where the keys occur: the first row per slot on first-seen paths, a flag
// per slot otherwise.
template <bool TrackFirst>
struct Occurrence {
  using Mark = std::conditional_t<TrackFirst, std::uint64_t, std::uint8_t>;
  static constexpr Mark NONE = TrackFirst ? static_cast<Mark>(NO_ROW) : Mark{0};
  std::vector<Mark> marks;
  // Slots marked by the row loops: once every slot is, they stop looking
  // (a slot's mark is written once). Joins of occurrences (absorb_range, the
  // exact fold's merge) come after the last fold and leave it behind.
  std::size_t marked = 0;

  std::size_t size() const { return marks.size(); }
  void grow_to(std::size_t n) {
    if (marks.size() < n) {
      marks.resize(n, NONE);
    }
  }
  bool present(std::size_t s) const { return s < marks.size() && marks[s] != NONE; }
  // Marks [lo, hi) joined with those of later rows, `other` (both of hi
  // marks at least).
  void absorb_range(const Mark* other, std::size_t lo, std::size_t hi) {
    Mark* mine = marks.data();
    for (std::size_t s = lo; s < hi; ++s) {
      if constexpr (TrackFirst) {
        mine[s] = std::min(mine[s], other[s]);
      } else {
        mine[s] |= other[s];
      }
    }
  }
};

// The first row of share i, of `shares` shares of rows [lo, lo + n) that
// differ by at most one row, the longer ones first.
inline std::size_t share_lo(std::size_t lo, std::size_t n, std::size_t shares, std::size_t i) {
  return lo + n / shares * i + std::min(i, n % shares);
}

// Whether the row loops mark where keys occur: always for the first rows,
// and for the presence flags unless every slot of the numbering occurs.
template <bool TrackFirst, class Slots>
inline constexpr bool marks_rows = TrackFirst || !Slots::EVERY_SLOT_OCCURS;

// Rows r, r + 1, ... before hi folded while the numbering's quick lookup
// gives each a slot below `size`; the first row it does not is returned (hi
// when there is none). The loop makes no call, so that its pointers and
// bounds stay in registers: a call on a rare path inside it (a table that
// grows, a key inserted) made the compiler keep them on the stack and
// reload them on every row (a few-key count over 10^8 rows: 29 ms, 20 ms
// without the call, 14 ms with the prefetch hints too).
// With Marking, each slot's first row is marked, and the loop also returns
// the row after the one whose mark brings `marked` to `all` (every slot of
// the occurrences); from there the loop without marks takes over.
template <class State, bool TrackFirst, bool Marking, class K, class V, class Slots, class Mark>
[[gnu::noinline]] std::size_t fold_known_rows(const K* k, const V* v, std::size_t r,
                                              std::size_t hi, Slots slots, std::uint64_t size,
                                              State* states, Mark* marks, std::size_t& marked,
                                              std::size_t all) {
  using In = typename State::In;
  constexpr Mark none = Occurrence<TrackFirst>::NONE;
  // NO_ROW to go on, else the row to return.
  const auto row = [&](std::size_t i) __attribute__((always_inline)) -> std::size_t {
    const std::uint64_t s = slots.quick_slot_of(k[i]);
    if (s >= size) [[unlikely]] {
      return i;
    }
    if constexpr (bounds_values<State>) {
      if (!State::takes(static_cast<In>(v[i]))) [[unlikely]] {
        return i;
      }
    }
    states[s].update(static_cast<In>(v[i]));
    if constexpr (Marking) {
      if (marks[s] == none) [[unlikely]] {
        marks[s] = TrackFirst ? static_cast<Mark>(i) : Mark{1};
        if (++marked == all) {
          return i + 1;
        }
      }
    }
    return NO_ROW;
  };
  // The hints once per line of the key column, eight rows at a time (keys
  // 1..100 over 10^7 rows: 10-20% less time than a hint per row), the
  // line's rows unrolled: left to itself the compiler kept the loop over
  // them, a counter and a test per row beside the lookup (100 spread keys,
  // 2 * 10^7 rows on one core, sum of f64 20.3 -> 18.1 ms, sum of i64
  // 17.7 -> 15.3).
  constexpr std::size_t LINE = 64 / sizeof(std::int64_t);
  for (; r + LINE <= hi; r += LINE) {
    platform::prefetch_ahead(k + r);
    platform::prefetch_ahead(v + r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      const std::size_t stop = row(r + j);
      if (stop != NO_ROW) [[unlikely]] {
        return stop;
      }
    }
  }
  for (; r < hi; ++r) {
    const std::size_t stop = row(r);
    if (stop != NO_ROW) [[unlikely]] {
      return stop;
    }
  }
  return hi;
}

// Rows [lo, hi) folded in row order into `table`; false when a key has no
// slot. `limit` is the numbering's slot count (dense) or capacity (shared).
// Rows come in ascending order to a table's occurrences (within a piece, and
// chunk after chunk within a block), so a slot's first mark is its first
// row: a mark is written once, not on every row, and once every slot of the
// table is marked the rows are folded without looking at the marks.
template <class State, bool TrackFirst, class K, class V, class Slots>
bool fold_rows(const K* k, const V* v, std::size_t lo, std::size_t hi, Slots& slots,
               std::uint64_t limit, StateTable<State>& table, Occurrence<TrackFirst>& occ,
               std::size_t* refused_at) {
  using In = typename State::In;
  using Mark = typename Occurrence<TrackFirst>::Mark;
  constexpr Mark none = Occurrence<TrackFirst>::NONE;
  constexpr bool marking = marks_rows<TrackFirst, Slots>;
  const typename Slots::Quick quick{slots};
  std::size_t r = lo;
  while (true) {
    const std::uint64_t size = std::min(table.size(), occ.size());
    if (marking && occ.marked < occ.size()) {
      r = fold_known_rows<State, TrackFirst, true>(k, v, r, hi, quick, size, table.states.data(),
                                                   occ.marks.data(), occ.marked, occ.size());
    } else {
      r = fold_known_rows<State, TrackFirst, false>(k, v, r, hi, quick, size,
                                                    table.states.data(), occ.marks.data(),
                                                    occ.marked, occ.size());
    }
    if (r == hi) {
      if constexpr (!marking) {
        std::fill(occ.marks.begin(), occ.marks.end(), Mark{1});
      }
      return true;
    }
    // A value beyond the form's bound: the caller goes on from row r in
    // the wider form.
    if constexpr (bounds_values<State>) {
      if (!State::takes(static_cast<In>(v[r]))) {
        platform::check_invariant(refused_at != nullptr, "bounded fold without a refusal row");
        *refused_at = r;
        return false;
      }
    }
    // Every slot marked just before row r: on without the marks, unless
    // row r needs the slow path anyway.
    if (marking && occ.marked == occ.size() && quick.quick_slot_of(k[r]) < size) {
      continue;
    }
    // A key the quick lookup did not place: new to the table (shared
    // numbering only), outside the numbering, or one to insert.
    const std::uint64_t s = slots.slot_of(k[r]);
    if (s >= limit) {
      return false;
    }
    if (s >= std::min(table.size(), occ.size())) {
      const std::uint64_t grown =
          std::max<std::uint64_t>({slots.size(), s + 1, table.size(), occ.size()});
      table.grow_to(grown);
      occ.grow_to(grown);
    }
    table.states[s].update(static_cast<In>(v[r]));
    if (occ.marks[s] == none) {
      occ.marks[s] = TrackFirst ? static_cast<Mark>(r) : Mark{1};
      ++occ.marked;
    }
    ++r;
  }
}

// Rows [lo, hi) in strides, looking between strides whether another task
// has given up. A form that bounds its values stops at the first value
// beyond the bound, its row in *refused_at, without giving up the call.
template <class State, bool TrackFirst, class K, class V, class Slots>
bool fold_range(const K* k, const V* v, std::size_t lo, std::size_t hi, Slots& slots,
                std::uint64_t limit, StateTable<State>& table, Occurrence<TrackFirst>& occ,
                std::atomic<bool>& failed, std::size_t* refused_at = nullptr) {
  for (std::size_t a = lo; a < hi; a += STRIDE_ROWS) {
    if (failed.load(std::memory_order_relaxed)) {
      return false;
    }
    if (!fold_rows<State, TrackFirst>(k, v, a, std::min(hi, a + STRIDE_ROWS), slots, limit, table,
                                      occ, refused_at)) {
      if (refused_at == nullptr || *refused_at == NO_ROW) {
        failed.store(true, std::memory_order_relaxed);
      }
      return false;
    }
  }
  return true;
}

// States that step two states of two tables at once (update_pair), for
// which a chunk tree folds two chunks side by side.
template <class State>
concept PairedUpdate = requires(State& a, State& b, double x) {
  State::update_pair(a, b, x, x);
};

#if defined(__SSE2__)
// States that also step two states from the two lanes of a register.
template <class State>
concept PackedPairUpdate = requires(State& a, State& b, __m128d x) {
  State::update_pair_packed(a, b, x);
};
#endif

// Rows i of ka/va into sa and i of kb/vb into sb, i = 0, 1, ... before n,
// as fold_known_rows without marks does for one table, while the quick
// lookup gives both rows a slot below `size`; the first i where it does not
// is returned (n when there is none).
template <class State, class K, class V, class Slots>
[[gnu::noinline]] std::size_t fold_known_pairs(const K* ka, const V* va, const K* kb,
                                               const V* vb, std::size_t n, Slots slots,
                                               std::uint64_t size, State* sa, State* sb) {
  using In = typename State::In;
  // step(state of a, state of b) for rows i, false when either has no quick
  // slot.
  const auto at_slots = [&](std::size_t i, auto&& step) __attribute__((always_inline)) {
    const std::uint64_t s = slots.quick_slot_of(ka[i]);
    const std::uint64_t t = slots.quick_slot_of(kb[i]);
    if ((s >= size) | (t >= size)) [[unlikely]] {
      return false;
    }
    step(sa[s], sb[t]);
    return true;
  };
  const auto pair = [&](std::size_t i) __attribute__((always_inline)) {
    return at_slots(i, [&](State& a, State& b) __attribute__((always_inline)) {
      // Integers converted to f64 are never NaN.
      State::template update_pair<!std::is_integral_v<V>>(a, b, static_cast<In>(va[i]),
                                                           static_cast<In>(vb[i]));
    });
  };
  constexpr std::size_t LINE = 64 / sizeof(std::int64_t);
  std::size_t i = 0;
  for (; i + LINE <= n; i += LINE) {
    platform::prefetch_ahead(ka + i);
    platform::prefetch_ahead(va + i);
    platform::prefetch_ahead(kb + i);
    platform::prefetch_ahead(vb + i);
#if defined(__SSE2__)
    if constexpr (std::is_same_v<V, double> && PackedPairUpdate<State>) {
      // The line's values of both chunks tested for NaN at once. Without
      // one, rows i + 2q and i + 2q + 1 of the two chunks are paired by
      // unpacking the chunks' registers q, with no test and no moves per
      // row (one core, keys 1..100 over 10^7 rows, var of f64: 3-7% less
      // time); with one, the line goes row by row.
      static_assert(LINE == 8);
      __m128d xa[LINE / 2];
      __m128d xb[LINE / 2];
      for (std::size_t q = 0; q < LINE / 2; ++q) {
        xa[q] = _mm_loadu_pd(va + i + 2 * q);
        xb[q] = _mm_loadu_pd(vb + i + 2 * q);
      }
      const __m128d nan_a = _mm_or_pd(_mm_cmpunord_pd(xa[0], xa[1]), _mm_cmpunord_pd(xa[2], xa[3]));
      const __m128d nan_b = _mm_or_pd(_mm_cmpunord_pd(xb[0], xb[1]), _mm_cmpunord_pd(xb[2], xb[3]));
      if (_mm_movemask_pd(_mm_or_pd(nan_a, nan_b)) == 0) [[likely]] {
        const auto packed = [&](std::size_t row, __m128d x) __attribute__((always_inline)) {
          return at_slots(row, [&](State& a, State& b) __attribute__((always_inline)) {
            State::update_pair_packed(a, b, x);
          });
        };
#pragma GCC unroll 4
        for (std::size_t q = 0; q < LINE / 2; ++q) {
          if (!packed(i + 2 * q, _mm_unpacklo_pd(xa[q], xb[q]))) [[unlikely]] {
            return i + 2 * q;
          }
          if (!packed(i + 2 * q + 1, _mm_unpackhi_pd(xa[q], xb[q]))) [[unlikely]] {
            return i + 2 * q + 1;
          }
        }
        continue;
      }
    }
#endif
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      if (!pair(i + j)) [[unlikely]] {
        return i + j;
      }
    }
  }
  for (; i < n; ++i) {
    if (!pair(i)) [[unlikely]] {
      return i;
    }
  }
  return n;
}

// Chunks a and b (b after a, no longer) folded into ta and tb, both
// sharing the occurrences `occ`, as fold_range(a) then fold_range(b) would:
// each table takes its own rows in row order, so its states are the same
// bits. The rows of a are folded alone until `occ` has every slot marked
// (while some are not, rows of b could come to a slot before rows of a that
// precede them); then row a.start + lead + i goes with row b.start + i
// through update_pair, without marks, until a row of either has no quick
// slot (over dense slots, a key outside the range: the fold gives up on
// it), and the rest of a, then the rest of b, are folded alone.
template <class State, bool TrackFirst, class K, class V, class Slots>
bool fold_pair_range(const K* k, const V* v, ChunkRange a, ChunkRange b, Slots& slots,
                     std::uint64_t limit, StateTable<State>& ta, StateTable<State>& tb,
                     Occurrence<TrackFirst>& occ, std::atomic<bool>& failed) {
  static_assert(!bounds_values<State>);
  // The pairs leave the marks alone, relying on those the rows of a made;
  // a fold without marks would have to note every slot as met at its end.
  static_assert(marks_rows<TrackFirst, Slots>);
  // Rows of a folded alone at a time while slots are unmarked.
  constexpr std::size_t LEAD_ROWS = 1024;
  std::size_t ra = a.start;
  std::size_t rb = b.start;
  const auto all_marked = [&] { return occ.marked == occ.size(); };
  while (ra < a.end && !all_marked()) {
    const std::size_t hi = std::min(a.end, ra + LEAD_ROWS);
    if (!fold_range<State, TrackFirst>(k, v, ra, hi, slots, limit, ta, occ, failed)) {
      return false;
    }
    ra = hi;
  }
  if (all_marked()) {
    const typename Slots::Quick quick{slots};
    const std::uint64_t size = std::min({ta.size(), tb.size(), occ.size()});
    while (ra < a.end && rb < b.end) {
      if (failed.load(std::memory_order_relaxed)) {
        return false;
      }
      const std::size_t n = std::min({a.end - ra, b.end - rb, STRIDE_ROWS});
      const std::size_t done =
          fold_known_pairs<State>(k + ra, v + ra, k + rb, v + rb, n, quick, size,
                                  ta.states.data(), tb.states.data());
      ra += done;
      rb += done;
      if (done < n) {
        break;
      }
    }
  }
  return fold_range<State, TrackFirst>(k, v, ra, a.end, slots, limit, ta, occ, failed) &&
         fold_range<State, TrackFirst>(k, v, rb, b.end, slots, limit, tb, occ, failed);
}

// Slots [lo, hi) of left take those of right in, left standing for the
// earlier rows (both tables of hi slots at least).
template <class State>
void merge_slot_range(StateTable<State>& left, StateTable<State>& right, std::size_t lo,
                      std::size_t hi) {
  State* l = left.states.data();
  State* r = right.states.data();
  for (std::size_t s = lo; s < hi; ++s) {
    l[s].merge(std::move(r[s]));
  }
}

// left takes right in, slot by slot, left standing for the earlier rows.
template <class State>
void merge_tables(StateTable<State>& left, StateTable<State>&& right) {
  left.grow_to(right.size());
  merge_slot_range(left, right, 0, right.size());
}

template <class Slots>
std::uint64_t limit_of(const Slots& slots) {
  if constexpr (std::is_same_v<Slots, DenseSlots>) {
    return slots.size();
  } else {
    return slots.max_slots();
  }
}

// The groups of the final table in slot order: every slot whose key occurs.
template <class State, class RowId, bool TrackFirst, class Slots>
FirstSeenResult<typename State::Out, RowId> drain(StateTable<State>& table,
                                                  const Occurrence<TrackFirst>& occ,
                                                  const Slots& slots) {
  FirstSeenResult<typename State::Out, RowId> out;
  std::size_t g = 0;
  for (std::size_t s = 0; s < occ.size(); ++s) {
    g += occ.present(s) ? 1 : 0;
  }
  out.result.keys.resize(g);
  out.result.values.resize(g);
  if constexpr (tracks_first_row<RowId>) {
    out.first_rows.resize(g);
  }
  table.grow_to(occ.size());
  std::size_t i = 0;
  for (std::size_t s = 0; s < occ.size(); ++s) {
    if (!occ.present(s)) {
      continue;
    }
    out.result.keys[i] = slots.key_of(s);
    out.result.values[i] = std::move(table.states[s]).finalize_owned();
    if constexpr (tracks_first_row<RowId>) {
      out.first_rows[i] = static_cast<RowId>(occ.marks[s]);
    }
    ++i;
  }
  return out;
}

// Whether every piece or block of a fold marks its first row of each slot.
// Over a numbering whose every slot occurs, the first-seen paths mark only
// in the first piece or block (the rows from 0): each would mark its first
// row of every slot, and with thousands of keys most of a piece's rows come
// before the last of them (10^4 spread keys, 10^7 rows: first-seen order
// 60% slower than the others), while the first piece alone gives every
// slot it holds its first row over all rows. The slots it does not hold get
// theirs from a scan of the rows after it (complete_first_rows).
template <bool TrackFirst, class Slots>
inline constexpr bool marks_first_in_fold = TrackFirst && !Slots::EVERY_SLOT_OCCURS;

// The scan of first rows reads this many rows on the calling thread (a few
// hundred keys have all met theirs by then, in a few microseconds), then
// goes to the pool in rounds of at least FIRST_ROWS_TASK_ROWS rows per task.
inline constexpr std::size_t FIRST_ROWS_SERIAL_ROWS = 2048;
inline constexpr std::size_t FIRST_ROWS_TASK_ROWS = 8192;
// Slots per task of the join of a round's ranges.
inline constexpr std::size_t FIRST_ROWS_JOIN_SLOTS = 4096;

// The slot of a key the fold has numbered.
template <class Slots>
std::uint64_t numbered_slot(const typename Slots::Quick& quick, Slots& slots, std::int64_t key,
                            std::uint64_t size) {
  std::uint64_t s = quick.quick_slot_of(key);
  if (s >= size) [[unlikely]] {
    s = slots.slot_of(key);  // the vacant marker's key, numbered apart
    platform::check_invariant(s < size, "a folded key without its slot");
  }
  return s;
}

// Gives `occ`, which holds the first rows of rows [0, from), its first row
// of every other slot, once a fold over all rows has numbered the keys (so
// every slot below slots.size() occurs, and no key is new). Rows from `from`
// on, in order, until each slot has met its first: the first ones on the
// calling thread, then rounds on the pool. A round cuts its rows into one
// range per task; each range notes, per slot still missing before the
// round, its first row in the range, and the ranges are joined slot by
// slot, the earliest range that has the slot giving its row. Each round is
// twice as long as the one before.
template <class Slots>
void complete_first_rows(std::span<const std::int64_t> keys, Slots& slots, std::size_t from,
                         Occurrence<true>& occ) {
  constexpr std::uint32_t NONE = ~std::uint32_t{0};
  const std::uint64_t size = slots.size();
  occ.grow_to(size);
  std::uint64_t* first = occ.marks.data();
  std::uint64_t missing = 0;
  for (std::uint64_t s = 0; s < size; ++s) {
    missing += first[s] == NO_ROW ? 1 : 0;
  }
  occ.marked = size;
  if (missing == 0) {
    return;
  }
  const typename Slots::Quick quick{slots};
  const std::int64_t* k = keys.data();
  const std::size_t n = keys.size();
  std::size_t r = from;
  for (const std::size_t end = std::min(n, r + FIRST_ROWS_SERIAL_ROWS); r < end && missing > 0;
       ++r) {
    const std::uint64_t s = numbered_slot(quick, slots, k[r], size);
    if (first[s] == NO_ROW) {
      first[s] = r;
      --missing;
    }
  }
  const std::size_t t = platform::thread_count();
  // A range's rows are noted as 32-bit offsets from its start.
  const std::size_t max_round = t * (std::size_t{1} << 31);
  std::size_t round = FIRST_ROWS_TASK_ROWS * t;
  while (missing > 0 && r < n) {
    const std::size_t lo = r;
    const std::size_t len = std::min({n - lo, round, max_round});
    const std::size_t tasks = std::clamp<std::size_t>(len / FIRST_ROWS_TASK_ROWS, 1, t);
    const std::uint64_t wanted = missing;
    const auto range_lo = [&](std::size_t i) { return share_lo(lo, len, tasks, i); };
    std::vector<std::vector<std::uint32_t>> offsets =
        platform::collect_exactly(tasks, [&](std::size_t i) {
          std::vector<std::uint32_t> at(size, NONE);
          const std::size_t a = range_lo(i);
          const std::size_t b = range_lo(i + 1);
          std::uint64_t met = 0;
          for (std::size_t row = a; row < b && met < wanted; ++row) {
            const std::uint64_t s = numbered_slot(quick, slots, k[row], size);
            if (at[s] == NONE && first[s] == NO_ROW) {
              at[s] = static_cast<std::uint32_t>(row - a);
              ++met;
            }
          }
          return at;
        });
    std::atomic<std::uint64_t> joined{0};
    const auto join = [&](std::size_t s_lo, std::size_t s_hi) {
      std::uint64_t here = 0;
      for (std::size_t s = s_lo; s < s_hi; ++s) {
        if (first[s] != NO_ROW) {
          continue;
        }
        for (std::size_t i = 0; i < tasks; ++i) {
          if (offsets[i][s] != NONE) {
            first[s] = range_lo(i) + offsets[i][s];
            ++here;
            break;
          }
        }
      }
      joined.fetch_add(here, std::memory_order_relaxed);
    };
    if (size * tasks >= 4 * FIRST_ROWS_JOIN_SLOTS) {
      platform::parallel_for_ranges(0, size, FIRST_ROWS_JOIN_SLOTS, join);
    } else {
      join(0, size);
    }
    missing -= joined.load();
    r = lo + len;
    round *= 2;
  }
  platform::check_invariant(missing == 0, "a numbered slot that no row holds");
}

// How the pieces or blocks of rows of one fold go to the threads. Inputs
// up to SAME_SHARES_MAX_BYTES stay in the caches from one call to the
// next: each thread takes the same share of them every time (10^6 rows and
// 100 keys: sum of i64 and min of f64 about 20% less time). Larger ones
// are read from memory whichever thread takes them, and there pieces taken
// by whichever thread is free keep a slow core from holding up the rest.
inline constexpr std::size_t SAME_SHARES_MAX_BYTES = std::size_t{32} << 20;

inline platform::Split fold_split(std::size_t rows, std::size_t row_bytes) {
  return rows <= SAME_SHARES_MAX_BYTES / row_bytes ? platform::Split::SameShares
                                                   : platform::Split::Dynamic;
}

// Pieces of an exact fold: about four per thread, fewer for small inputs,
// and each piece at least four rows per slot of its table, so that the
// merge of the tables stays small against the fold. Every piece starts and
// merges a table of all slots: from LARGE_TABLE_SLOTS slots on, one piece
// per thread (10^4 spread keys over 10^7 rows, sum of i64 2.03 -> 1.74 ms,
// over 10^8 rows min of i64 14.9 -> 12.3; 2000 keys over 10^6 rows 0.42 ->
// 0.32; two per thread came between).
inline constexpr std::uint64_t LARGE_TABLE_SLOTS = 512;

inline std::size_t exact_pieces(std::size_t n, std::uint64_t table_slots) {
  const std::size_t t = platform::thread_count();
  const std::size_t min_rows = std::max<std::size_t>(16384, 4 * table_slots);
  const std::size_t per_thread = table_slots >= LARGE_TABLE_SLOTS ? 1 : 4;
  return std::clamp<std::size_t>(n / min_rows, 1, per_thread * t);
}

// Whether the tables of an exact fold over `distinct` keys meet so few rows
// of each slot that the states' sparse form serves them better: hundreds of
// keys or more, at most SPARSE_MAX_ROWS_PER_SLOT rows a key in a piece. The
// crossing measured over spread keys, min of i64: 10^4 keys over 10^7 rows
// (66 rows a key in a piece) 2.27 -> 1.86 ms as a select, over 10^8 rows
// (670) 12.5 -> 13.5; 10^3 keys over 10^7 rows (670) 0.95 -> 0.97; 100
// keys over 10^6 rows (170 rows a key in the pieces of a smaller table)
// 0.10 -> 0.12, too few keys to miss the branch often.
inline constexpr std::uint64_t SPARSE_MIN_KEYS = 512;
inline constexpr std::uint64_t SPARSE_MAX_ROWS_PER_SLOT = 256;

inline bool sparse_slot_rows(std::size_t n, std::uint64_t distinct) {
  if (distinct < SPARSE_MIN_KEYS) {
    return false;
  }
  const std::size_t rows_per_piece = n / exact_pieces(n, distinct);
  return rows_per_piece <= SPARSE_MAX_ROWS_PER_SLOT * distinct;
}

// Slots per task of a parallel merge of tables.
inline constexpr std::size_t MERGE_GRAIN_SLOTS = 4096;

// A bounded form's states in its wider form, slot by slot.
template <class State>
void widen_table(const StateTable<State>& from, StateTable<widened_fold_form_t<State>>& to) {
  to.states.resize(from.size());
  for (std::size_t s = 0; s < from.size(); ++s) {
    to.states[s] = from.states[s].widened();
  }
}

template <class State, class V, class RowId, class Slots>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_exact(
    std::span<const std::int64_t> keys, std::span<const V> values, Slots& slots) {
  constexpr bool track = tracks_first_row<RowId>;
  constexpr bool marks = marks_first_in_fold<track, Slots>;
  constexpr bool bounded = bounds_values<State>;
  using Wide = widened_fold_form_t<State>;
  const std::size_t n = std::min(keys.size(), values.size());
  const std::uint64_t limit = limit_of(slots);
  const std::uint64_t initial = std::is_same_v<Slots, DenseSlots> ? limit : 0;
  const std::size_t pieces = exact_pieces(n, limit);
  struct Piece {
    StateTable<State> table;
    Occurrence<marks> occ;
    // A bounded form's piece that met a value beyond the bound: its states
    // so far, widened, and the rest of its rows.
    StateTable<Wide> wide;
    bool widened = false;
  };
  std::atomic<bool> failed{false};
  // The first rows of the first piece, when only it marks them.
  Occurrence<true> head;
  std::vector<Piece> parts = platform::collect_exactly(pieces, [&](std::size_t i) {
    Piece p;
    p.table.reset(initial);
    p.occ.grow_to(initial);
    const std::size_t lo = share_lo(0, n, pieces, i);
    const std::size_t hi = share_lo(0, n, pieces, i + 1);
    const auto fold_piece = [&]<bool T>(Occurrence<T>& occ) {
      std::size_t refused_at = NO_ROW;
      fold_range<State, T>(keys.data(), values.data(), lo, hi, slots, limit, p.table, occ, failed,
                           bounded ? &refused_at : nullptr);
      if constexpr (bounded) {
        if (refused_at != NO_ROW) {
          widen_table(p.table, p.wide);
          p.widened = true;
          fold_range<Wide, T>(keys.data(), values.data(), refused_at, hi, slots, limit, p.wide,
                              occ, failed);
        }
      }
    };
    if constexpr (track && !marks) {
      if (i == 0) {
        fold_piece(head);
        return p;
      }
    }
    fold_piece(p.occ);
    return p;
  }, fold_split(n, sizeof(std::int64_t) + sizeof(V)));
  if (failed.load()) {
    return std::nullopt;
  }
  // Tables merged in piece order (piece i holds rows before piece i + 1),
  // slot ranges in parallel; table_of gives a piece's table.
  const auto merge_and_drain = [&](auto table_of) {
    Piece& first = parts[0];
    auto& first_table = table_of(first);
    using S = typename std::remove_reference_t<decltype(first_table)>::State;
    std::size_t size = 0;
    for (Piece& p : parts) {
      size = std::max({size, table_of(p).size(), p.occ.size()});
    }
    first_table.grow_to(size);
    first.occ.grow_to(size);
    const auto merge_range = [&](std::size_t a, std::size_t b) {
      for (std::size_t i = 1; i < parts.size(); ++i) {
        Piece& p = parts[i];
        const std::size_t end = std::min(b, p.occ.size());
        for (std::size_t s = a; s < end; ++s) {
          if (p.occ.present(s)) {
            first_table.states[s].merge(std::move(table_of(p).states[s]));
            if constexpr (marks) {
              first.occ.marks[s] = std::min(first.occ.marks[s], p.occ.marks[s]);
            } else {
              first.occ.marks[s] = 1;
            }
          }
        }
      }
    };
    if (size * parts.size() >= 4 * MERGE_GRAIN_SLOTS) {
      platform::parallel_for_ranges(0, size, MERGE_GRAIN_SLOTS, merge_range);
    } else {
      merge_range(0, size);
    }
    if constexpr (track && !marks) {
      complete_first_rows(keys.first(n), slots, share_lo(0, n, pieces, 1), head);
      return drain<S, RowId, true>(first_table, head, slots);
    } else {
      return drain<S, RowId, track>(first_table, first.occ, slots);
    }
  };
  if constexpr (bounded) {
    if (std::any_of(parts.begin(), parts.end(), [](const Piece& p) { return p.widened; })) {
      // Every piece's table in the wider form, then merged in it.
      platform::parallel_for_each_index(0, parts.size(), [&](std::size_t i) {
        if (!parts[i].widened) {
          widen_table(parts[i].table, parts[i].wide);
        }
      });
      return merge_and_drain([](Piece& p) -> StateTable<Wide>& { return p.wide; });
    }
  }
  return merge_and_drain([](Piece& p) -> StateTable<State>& { return p.table; });
}

// The slots of a call's rows, looked up beforehand (slots_of_rows): a fold
// over them reads each row's slot where it would look up its key. Every
// slot occurs, as in the table they come from.
class RowSlots {
 public:
  static constexpr bool EVERY_SLOT_OCCURS = true;
  using Quick = RowSlots;

  explicit RowSlots(const SharedSlots& table)
      : size_(table.size()), max_slots_(table.max_slots()) {}

  [[gnu::always_inline]] std::uint64_t quick_slot_of(std::uint16_t slot) const { return slot; }
  std::uint64_t slot_of(std::uint16_t slot) const { return slot; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max_slots() const { return max_slots_; }

 private:
  std::uint64_t size_;
  std::uint64_t max_slots_;
};

// Rows per task of slots_of_rows, at least.
inline constexpr std::size_t ROW_SLOTS_TASK_ROWS = 16384;
// Numbered keys from which a chunk tree of fewer blocks than threads looks
// up its rows' slots first: a table of them no longer fits the first-level
// cache, and each lookup waits on the second. With fewer keys the lookups
// are cheap, and the extra pass on the pool gained nothing (100 spread keys
// over 10^6 rows, sum of f64: 0.19-0.21 ms either way).
inline constexpr std::uint64_t ROW_SLOTS_MIN_SLOTS = 4096;

// Rows r, r + 1, ... before hi whose quick lookup gives a slot below
// `limit`, each one's slot into out; the first row whose lookup does not
// is returned (hi when there is none). No call in the loop, the rows of a
// line unrolled (see fold_known_rows): with the insertion's call in the
// row loop, the table's fields stayed on the stack and were reloaded on
// every row (10^4 spread keys over 10^6 rows, sum of f64: 0.94-1.31 ms a
// call, 0.72-0.81 without the call).
[[gnu::noinline]] inline std::size_t slot_known_rows(const std::int64_t* k, std::uint16_t* out,
                                                     std::size_t r, std::size_t hi,
                                                     SharedSlots::Quick quick,
                                                     std::uint64_t limit) {
  constexpr std::size_t LINE = 64 / sizeof(std::int64_t);
  for (; r + LINE <= hi; r += LINE) {
    platform::prefetch_ahead(k + r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LINE; ++j) {
      const std::uint64_t s = quick.quick_slot_of(k[r + j]);
      if (s >= limit) [[unlikely]] {
        return r + j;
      }
      out[r + j] = static_cast<std::uint16_t>(s);
    }
  }
  for (; r < hi; ++r) {
    const std::uint64_t s = quick.quick_slot_of(k[r]);
    if (s >= limit) [[unlikely]] {
      return r;
    }
    out[r] = static_cast<std::uint16_t>(s);
  }
  return hi;
}

// Each row's slot in the shared table into `row_slot`, new keys numbered,
// the rows cut into one range per thread; false when the table refuses a
// key. With fewer chunks than threads, the chunk tree's blocks would leave
// threads idle: they share the lookups, the dearer part of a fold's work
// per row, and the blocks then read the slots (10^4 spread keys over 10^6
// rows, sum of f64: 1.25-1.38 ms down to 0.78-0.91).
inline bool slots_of_rows(std::span<const std::int64_t> keys, SharedSlots& slots,
                          platform::ScratchVector<std::uint16_t>& row_slot) {
  const std::size_t n = keys.size();
  row_slot.resize(n);
  const std::uint64_t limit = slots.max_slots();
  const std::size_t tasks =
      std::clamp<std::size_t>(n / ROW_SLOTS_TASK_ROWS, 1, platform::thread_count());
  std::atomic<bool> failed{false};
  const std::int64_t* k = keys.data();
  std::uint16_t* out = row_slot.data();
  platform::parallel_for_each_index(0, tasks, [&](std::size_t i) {
    const SharedSlots::Quick quick{slots};
    const std::size_t lo = share_lo(0, n, tasks, i);
    const std::size_t hi = share_lo(0, n, tasks, i + 1);
    for (std::size_t a = lo; a < hi; a += STRIDE_ROWS) {
      if (failed.load(std::memory_order_relaxed)) {
        return;
      }
      const std::size_t b = std::min(hi, a + STRIDE_ROWS);
      for (std::size_t r = slot_known_rows(k, out, a, b, quick, limit); r < b;
           r = slot_known_rows(k, out, r + 1, b, quick, limit)) {
        const std::uint64_t s = slots.slot_of(k[r]);
        if (s >= limit) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        out[r] = static_cast<std::uint16_t>(s);
      }
    }
  });
  return !failed.load();
}

// The number of chunks per block, 2^j. Chunks are of one size, so a fold
// over b blocks takes about ceil(b / threads) block times: the largest 2^j
// that leaves at least three blocks per thread and whose last round of
// blocks costs at most about a twentieth more than chunk by chunk. A fold
// whose blocks fold their chunks two at a time (`paired`) takes a block in
// about PAIRED_BLOCK_TWENTIETHS twentieths of its chunks' time alone, and
// may take blocks of two chunks with only one block per thread.
inline std::size_t block_count(std::size_t chunks, unsigned j) {
  return (chunks + (std::size_t{1} << j) - 1) >> j;
}

inline std::size_t block_rounds_cost(std::size_t chunks, unsigned j, std::size_t threads) {
  return (block_count(chunks, j) + threads - 1) / threads << j;
}

inline constexpr std::size_t PAIRED_BLOCK_TWENTIETHS = 17;

inline unsigned block_bits(std::size_t chunks, bool paired = false) {
  const std::size_t t = platform::thread_count();
  const std::size_t want = 3 * t;
  const std::size_t finest = block_rounds_cost(chunks, 0, t);
  const std::size_t twentieths = paired ? PAIRED_BLOCK_TWENTIETHS : 20;
  unsigned best = 0;
  for (unsigned j = 1; j <= 16 && block_count(chunks, j) >= (paired && j == 1 ? t : want); ++j) {
    if (twentieths * block_rounds_cost(chunks, j, t) <= 21 * finest) {
      best = j;
    }
  }
  return best;
}

// Slot merges (slots times tables) up to which the upper levels of a chunk
// tree run on the calling thread: a round on the pool per level cost more
// than the merges themselves (100 keys over 10^6 rows, 8 blocks: 20-50 us
// a call for three levels).
inline constexpr std::size_t SERIAL_UPPER_MERGES = 32768;
// Slots per task of the upper levels, at least: a multiple of a line's
// worth of the smallest states, so that two tasks seldom write one line.
inline constexpr std::size_t UPPER_MIN_SLOTS = 64;

// The upper levels of a chunk tree over the blocks' tables and occurrences,
// into blocks[0]: at stride 1, 2, 4, ... block i takes in block i + stride
// (pairs (0, 1), (2, 3), ... of each level, an odd last block carried).
// Slots merge apart, so each task takes a range of slots through all the
// levels: one round on the pool instead of one per level, each with fewer
// pairs than the one before (10^4 keys over 10^7 rows, 77 blocks: seven
// rounds took 0.27-0.5 ms). Every table and occurrence is first grown to
// the largest size; a slot a table never met holds new_state(), which
// merges as absent, so every slot meets the same merges in the same order.
template <class Block>
void merge_upper_levels(std::vector<Block>& blocks) {
  const std::size_t n = blocks.size();
  if (n < 2) {
    return;
  }
  std::size_t size = 0;
  for (const Block& b : blocks) {
    size = std::max({size, b.table.size(), b.occ.size()});
  }
  const auto grow = [&](std::size_t i) {
    blocks[i].table.grow_to(size);
    blocks[i].occ.grow_to(size);
  };
  const auto merge_range = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t stride = 1; stride < n; stride *= 2) {
      for (std::size_t i = 0; i + stride < n; i += 2 * stride) {
        merge_slot_range(blocks[i].table, blocks[i + stride].table, lo, hi);
        blocks[i].occ.absorb_range(blocks[i + stride].occ.marks.data(), lo, hi);
      }
    }
  };
  const bool serial = size * n <= SERIAL_UPPER_MERGES;
  // Tables are short when a fold numbered new keys after they were started.
  const bool short_tables = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
    return b.table.size() < size || b.occ.size() < size;
  });
  if (short_tables) {
    if (serial) {
      for (std::size_t i = 0; i < n; ++i) {
        grow(i);
      }
    } else {
      platform::parallel_for_each_index(0, n, grow);
    }
  }
  if (serial) {
    merge_range(0, size);
    return;
  }
  const std::size_t tasks = 4 * platform::thread_count();
  const std::size_t grain =
      (std::max(size / tasks, UPPER_MIN_SLOTS) + UPPER_MIN_SLOTS - 1) / UPPER_MIN_SLOTS *
      UPPER_MIN_SLOTS;
  platform::parallel_for_ranges(0, size, grain, merge_range);
}

template <class State, class V, class RowId, class Slots>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_chunk_tree(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks, Slots& slots) {
  constexpr bool track = tracks_first_row<RowId>;
  constexpr bool marks = marks_first_in_fold<track, Slots>;
  const std::size_t m = chunks.size();
  const std::uint64_t limit = limit_of(slots);
  // Every chunk starts a table of all slots and merges it: worth it only
  // with several rows per slot.
  if (chunks.front().end - chunks.front().start < 4 * limit) {
    return std::nullopt;
  }
  const std::uint64_t initial = std::is_same_v<Slots, DenseSlots> ? limit : 0;
  // Chunks folded two at a time where their states step two at once, over
  // dense slots: beside two lookups in the shared table a row loop ran out
  // of registers (100 spread keys over 10^8 rows, var of f64: 10 -> 16 ms).
  constexpr bool pairs = PairedUpdate<State> && std::is_same_v<Slots, DenseSlots>;
  const unsigned j = block_bits(m, pairs);
  const std::size_t per_block = std::size_t{1} << j;
  const std::size_t n_blocks = block_count(m, j);
  struct Block {
    StateTable<State> table;
    Occurrence<marks> occ;
  };
  std::atomic<bool> failed{false};
  // The first rows of the first block, when only it marks them.
  Occurrence<true> head;
  // The blocks folded over the rows' keys k, or their slots (RowSlots).
  const auto fold_blocks = [&](const auto* k, auto& fold_slots) {
    return platform::collect_exactly(n_blocks, [&](std::size_t b) {
      Block out;
      out.occ.grow_to(initial);
      // The block's pending subtrees, levels strictly falling to the top.
      std::vector<std::pair<unsigned, StateTable<State>>> stack;
      std::vector<StateTable<State>> spare;
      const auto fresh_table = [&] {
        StateTable<State> table;
        if (!spare.empty()) {
          table = std::move(spare.back());
          spare.pop_back();
        }
        table.reset(std::max<std::uint64_t>(initial, fold_slots.size()));
        return table;
      };
      // A chunk's table onto the stack, joined with the complete subtrees
      // of its level below it.
      const auto push = [&](StateTable<State>&& table) {
        stack.emplace_back(0u, std::move(table));
        while (stack.size() >= 2 && stack[stack.size() - 2].first == stack.back().first) {
          merge_tables(stack[stack.size() - 2].second, std::move(stack.back().second));
          spare.push_back(std::move(stack.back().second));
          stack.pop_back();
          ++stack.back().first;
        }
      };
      // fold(occ) over the occurrences the block's rows mark: under first
      // rows that only the first block marks, those of the first block's
      // chunks go to `head`.
      const auto with_occurrences = [&](auto&& fold) -> bool {
        if constexpr (track && !marks) {
          return b == 0 ? fold(head) : fold(out.occ);
        } else {
          return fold(out.occ);
        }
      };
      const std::size_t c_end = std::min(m, (b + 1) * per_block);
      for (std::size_t c = b * per_block; c < c_end; ++c) {
        const ChunkRange range = chunks[c];
        platform::check_invariant(
            range.start <= range.end && range.end <= keys.size() && range.end <= values.size(),
            "chunk range outside the input");
        StateTable<State> table = fresh_table();
        // Chunks c and c + 1 of a pair of the block's first level, folded
        // side by side when their states step two at once (`pairs`).
        if constexpr (pairs) {
          if ((c - b * per_block) % 2 == 0 && c + 1 < c_end) {
            const ChunkRange next = chunks[c + 1];
            platform::check_invariant(
                range.end == next.start && next.start <= next.end && next.end <= keys.size() &&
                    next.end <= values.size() && next.end - next.start <= range.end - range.start,
                "chunk range outside the input");
            StateTable<State> second = fresh_table();
            if (!with_occurrences([&](auto& occ) {
                  return fold_pair_range<State>(k, values.data(), range, next, fold_slots, limit,
                                                table, second, occ, failed);
                })) {
              return out;
            }
            push(std::move(table));
            push(std::move(second));
            ++c;
            continue;
          }
        }
        if (!with_occurrences([&](auto& occ) {
              return fold_range<State>(k, values.data(), range.start, range.end, fold_slots,
                                       limit, table, occ, failed);
            })) {
          return out;
        }
        push(std::move(table));
      }
      // A block cut short by the end of the plan: its joins innermost first.
      while (stack.size() >= 2) {
        merge_tables(stack[stack.size() - 2].second, std::move(stack.back().second));
        stack.pop_back();
      }
      if (!stack.empty()) {
        out.table = std::move(stack.back().second);
      }
      return out;
    }, fold_split(chunks.back().end, sizeof(std::int64_t) + sizeof(V)));
  };
  std::vector<Block> blocks;
  if constexpr (std::is_same_v<Slots, SharedSlots>) {
    // Fewer blocks than threads, over a table beyond the first-level cache:
    // all threads look up the rows' slots first, so that the blocks only
    // read them.
    if (n_blocks < platform::thread_count() && slots.size() >= ROW_SLOTS_MIN_SLOTS) {
      platform::ScratchVector<std::uint16_t> row_slot;
      if (!slots_of_rows(keys.first(chunks.back().end), slots, row_slot)) {
        return std::nullopt;
      }
      RowSlots numbered(slots);
      blocks = fold_blocks(row_slot.data(), numbered);
    }
  }
  if (blocks.empty()) {
    blocks = fold_blocks(keys.data(), slots);
  }
  if (failed.load()) {
    return std::nullopt;
  }
  merge_upper_levels(blocks);
  if constexpr (track && !marks) {
    complete_first_rows(keys.first(chunks.back().end), slots,
                        chunks[std::min(m, per_block) - 1].end, head);
    return drain<State, RowId, true>(blocks[0].table, head, slots);
  } else {
    return drain<State, RowId, track>(blocks[0].table, blocks[0].occ, slots);
  }
}

// Runs `run` with the numbering the sample allows, or gives nullopt when it
// allows none or a key was refused.
//
// A sample of a few thousand rows can mislead a numbering that it sizes,
// and a fold that gives up sends the call to the hash-map engines, several
// times slower; so when a fold refuses a key, the numbering is chosen once
// more (a fold gives up soon after it meets such a key, so little work is
// lost):
//   - A dense range is the sample's smallest to largest key, and the sample
//     often misses one of them when each key holds only a few of its rows
//     (keys 1..1000: about one call in four; over 10^7 rows, sum of f64
//     0.65 ms dense, 6.2 through the maps). The range is then widened to
//     the keys the fold refused and a margin beyond (near_plan), which
//     takes in the few keys the sample missed at its ends; a far refused
//     key chooses the shared table at once. Only when the widened range
//     refuses a key too do the keys' true bounds choose, at the cost of a
//     pass over the keys (about a third of the call's time: the sum of f64
//     over keys 1..1000, 10^7 rows, 0.95 ms with the pass, 0.66 without;
//     over keys 1..10^4, 10^8 rows, 13-18 and 9-10.5).
//   - A shared table holds half as many keys again as the sample met, and a
//     sample mostly of a few frequent keys meets few of the others (10 keys
//     in 90% of the rows and 990 in the rest: 190 met, a table of 349).
//     A table that fills up is tried once more, SHARED_RETRY_GROWTH times
//     larger.
template <class R, class Run>
std::optional<R> with_slots(std::span<const std::int64_t> keys, const KeySample& sample,
                            Run&& run) {
  enum class Refusal { None, Range, Capacity };
  RefusedKeys refused;
  // Notes in *refusal (when given) why a fold over the plan gave up.
  const auto run_plan = [&](const SlotPlan& plan, Refusal* refusal) -> std::optional<R> {
    if (plan.kind == SlotPlan::Kind::Dense) {
      DenseSlots slots = plan.dense;
      slots.refused = &refused;
      std::optional<R> out = run(slots);
      if (!out && refusal != nullptr && refused.any()) {
        *refusal = Refusal::Range;
      }
      return out;
    }
    if (plan.kind == SlotPlan::Kind::Shared) {
      SharedSlots slots(plan.max_slots, plan.rows);
      slots.number_first(sample.keys);
      std::optional<R> out = run(slots);
      if (!out && refusal != nullptr && slots.size() >= slots.max_slots()) {
        *refusal = Refusal::Capacity;
      }
      return out;
    }
    return std::nullopt;
  };
  const SlotPlan plan = plan_slots(sample);
  Refusal refusal = Refusal::None;
  std::optional<R> out = run_plan(plan, &refusal);
  if (out || keys.empty()) {
    return out;
  }
  if (refusal == Refusal::Range) {
    const NearPlan near = near_plan(sample, plan.dense, refused);
    if (near.exact) {
      return run_plan(near.plan, nullptr);
    }
    if (near.plan.kind == SlotPlan::Kind::Dense) {
      out = run_plan(near.plan, nullptr);
      if (out) {
        return out;
      }
    }
    const auto [min_key, max_key] = key_bounds(keys);
    return run_plan(plan_slots(sample, min_key, max_key), nullptr);
  }
  if (refusal == Refusal::Capacity && plan.max_slots < SharedSlots::SLOTS_LIMIT) {
    return run_plan(widened_shared_plan(plan), nullptr);
  }
  return out;
}

}  // namespace few_keys

// The chunked merge engine's values over few keys; nullopt when the keys are
// not few enough after all.
template <class State, class V, class RowId>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_few_keys_exact(
    std::span<const std::int64_t> keys, std::span<const V> values, const KeySample& sample) {
  using R = FirstSeenResult<typename State::Out, RowId>;
  if (keys.empty()) {
    return std::nullopt;
  }
  // The i64 sum, mean, minimum and maximum fold in leaner forms of their
  // states (same values); a form exact only up to some rows per state is
  // kept for calls of no more rows.
  using Fold = slot_fold_form_t<State>;
  static_assert(std::is_same_v<typename Fold::Out, typename State::Out>);
  const auto run = [&]<class S>() {
    return few_keys::with_slots<R>(
        keys, sample, [&](auto& slots) { return few_keys::run_exact<S, V, RowId>(keys, values, slots); });
  };
  if constexpr (fold_form_max_rows<Fold>() != ~std::uint64_t{0}) {
    if (keys.size() > fold_form_max_rows<Fold>()) {
      return run.template operator()<State>();
    }
  }
  using SparseFold = sparse_slot_fold_form_t<State>;
  if constexpr (!std::is_same_v<SparseFold, Fold>) {
    static_assert(fold_form_max_rows<SparseFold>() == ~std::uint64_t{0});
    if (few_keys::sparse_slot_rows(keys.size(), sample.distinct)) {
      return run.template operator()<SparseFold>();
    }
  }
  // The narrower form while the values lie within its bound: a piece that
  // meets one beyond it goes on in Fold (run_exact).
  using Bounded = bounded_slot_fold_form_t<State>;
  if constexpr (!std::is_same_v<Bounded, Fold>) {
    static_assert(std::is_same_v<widened_fold_form_t<Bounded>, Fold>);
    static_assert(fold_form_max_rows<Bounded>() <= fold_form_max_rows<Fold>());
    if (keys.size() <= fold_form_max_rows<Bounded>()) {
      return run.template operator()<Bounded>();
    }
  }
  return run.template operator()<Fold>();
}

// The deterministic chunk engine's values over few keys for the chunk list
// `chunks`; nullopt when the keys are not few enough after all.
template <class State, class V, class RowId>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_few_keys_chunk_tree(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks, const KeySample& sample) {
  using R = FirstSeenResult<typename State::Out, RowId>;
  if (chunks.empty()) {
    return std::nullopt;
  }
  // var and std fold in a form of their state with an f64 count (same values).
  using Fold = slot_fold_form_t<State>;
  static_assert(std::is_same_v<typename Fold::Out, typename State::Out>);
  static_assert(fold_form_max_rows<Fold>() == ~std::uint64_t{0});
  return few_keys::with_slots<R>(keys, sample, [&](auto& slots) {
    return few_keys::run_chunk_tree<Fold, V, RowId>(keys, values, chunks, slots);
  });
}

}  // namespace native::groupby
