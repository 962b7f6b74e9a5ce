#include "aggregation/median_agg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/scratch.hpp"

namespace native {
namespace {

// Maps an f64 to an i64 whose signed order is IEEE 754 totalOrder: negative
// values have every bit but the sign flipped, so -0.0 sorts just below +0.0.
inline std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct TotalOrderLess {
  bool operator()(double a, double b) const noexcept {
    return total_order_key(a) < total_order_key(b);
  }
};

// Places the element of sorted index n / 2 at that index (n > 0) and returns
// it together with, for an even n, the element of sorted index n / 2 - 1.
template <class T, class Less>
std::pair<T, T> middle_pair(T* values, std::size_t n, Less less) {
  const std::size_t k = n / 2;
  if (n == 2) {
    return less(values[1], values[0]) ? std::pair{values[1], values[0]}
                                       : std::pair{values[0], values[1]};
  }
  std::nth_element(values, values + k, values + n, less);
  const T hi = values[k];
  const T lo = (n % 2 == 0) ? *std::max_element(values, values + k, less) : hi;
  return {lo, hi};
}

// --- selection by digits of an order key -------------------------------------
//
// Every value maps to a u64 whose unsigned order is the values' order (f64:
// IEEE totalOrder, -0.0 just below +0.0; i64: signed order), and back. The
// elements of sorted index n / 2 and n / 2 - 1 are then found in rounds over
// digits of the key's distance from the candidates' smallest key, most
// significant first: a histogram of the candidates' digit, the bucket that
// holds the wanted index kept, the others dropped. The digit is the top
// DIGIT_BITS bits of that distance (the width of the candidates' range), so
// every round splits the candidates, and after at most six rounds they are
// equal. Like the comparison selection it depends on the multiset
// alone, and a key maps back to the very value it came from.

constexpr std::uint64_t TOP_BIT = std::uint64_t{1} << 63;
constexpr unsigned DIGIT_BITS = 11;
constexpr std::size_t DIGIT_COUNT = std::size_t{1} << DIGIT_BITS;
constexpr std::uint64_t DIGIT_MASK = DIGIT_COUNT - 1;

inline std::uint64_t order_key(double x) noexcept {
  // Negative values: every bit flipped; others: the sign bit set.
  const auto u = std::bit_cast<std::uint64_t>(x);
  const auto sign = static_cast<std::uint64_t>(static_cast<std::int64_t>(u) >> 63);
  return u ^ (sign | TOP_BIT);
}
inline std::uint64_t order_key(std::int64_t x) noexcept {
  return static_cast<std::uint64_t>(x) ^ TOP_BIT;
}
inline std::uint64_t order_key(std::uint64_t x) noexcept { return x; }

template <class T>
T from_order_key(std::uint64_t k) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>((k & TOP_BIT) != 0 ? (k & ~TOP_BIT) : ~k);
  } else {
    return static_cast<std::int64_t>(k ^ TOP_BIT);
  }
}

// The smallest and largest key of some candidates.
struct KeyRange {
  std::uint64_t min = ~std::uint64_t{0};
  std::uint64_t max = 0;
  void take(std::uint64_t k) {
    min = std::min(min, k);
    max = std::max(max, k);
  }
  void join(const KeyRange& o) {
    min = std::min(min, o.min);
    max = std::max(max, o.max);
  }
};

inline unsigned digit_shift(const KeyRange& r) {
  const unsigned width = 64 - static_cast<unsigned>(std::countl_zero(r.max - r.min));
  return width > DIGIT_BITS ? width - DIGIT_BITS : 0;
}

using Histogram = std::array<std::uint64_t, DIGIT_COUNT>;

// Four running ranges, so that each step waits on one in four.
template <class T>
KeyRange key_range_of(const T* v, std::size_t lo, std::size_t hi) {
  KeyRange r[4];
  std::size_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      r[j].take(order_key(v[i + j]));
    }
  }
  for (; i < hi; ++i) {
    r[0].take(order_key(v[i]));
  }
  r[0].join(r[1]);
  r[2].join(r[3]);
  r[0].join(r[2]);
  return r[0];
}

// Counts of the digit ((key - base) >> shift) over v[lo, hi), in two tables
// (even and odd elements) so that a run of one digit does not wait on a
// single counter.
template <class T>
void count_digits(const T* v, std::size_t lo, std::size_t hi, std::uint64_t base, unsigned shift,
                  Histogram& h) {
  Histogram odd{};
  h.fill(0);
  std::size_t i = lo;
  for (; i + 2 <= hi; i += 2) {
    ++h[((order_key(v[i]) - base) >> shift) & DIGIT_MASK];
    ++odd[((order_key(v[i + 1]) - base) >> shift) & DIGIT_MASK];
  }
  if (i < hi) {
    ++h[((order_key(v[i]) - base) >> shift) & DIGIT_MASK];
  }
  for (std::size_t d = 0; d < DIGIT_COUNT; ++d) {
    h[d] += odd[d];
  }
}

// What a keeping pass learns of the range it read.
struct Kept {
  KeyRange range;           // of the kept keys
  std::uint64_t below = 0;  // the largest key of a lower digit (0 when none)
};

// The keys of v[lo, hi) whose digit is `bucket`, written to `out` in order.
// `out` may be where v[lo] lies when v holds keys: a key is never written
// past the place it was read from.
template <class T>
Kept keep_digit(const T* v, std::size_t lo, std::size_t hi, std::uint64_t base, unsigned shift,
                std::uint64_t bucket, std::uint64_t* out) {
  // The bucket's keys are [first, first + width).
  const std::uint64_t width = std::uint64_t{1} << shift;
  const std::uint64_t first = base + (bucket << shift);
  KeyRange range;
  std::uint64_t below = 0;
  std::size_t m = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint64_t key = order_key(v[i]);
    if (key - first < width) [[unlikely]] {
      out[m++] = key;
      range.take(key);
    }
    below = std::max(below, key < first ? key : std::uint64_t{0});
  }
  return Kept{range, below};
}

// Rounds over this many candidates or more run in pieces on the pool when
// the caller allows it; each piece at least PIECE_MIN.
constexpr std::size_t PARALLEL_SELECT_MIN = std::size_t{1} << 18;
constexpr std::size_t PIECE_MIN = std::size_t{1} << 16;
// This few candidates go to the comparison selection.
constexpr std::size_t SELECT_FINISH = 1024;

inline std::size_t pieces_for(std::size_t n, bool parallel) {
  if (!parallel || n < PARALLEL_SELECT_MIN) {
    return 1;
  }
  return std::clamp<std::size_t>(n / PIECE_MIN, 1, 4 * platform::thread_count());
}

inline std::size_t piece_lo(std::size_t n, std::size_t pieces, std::size_t p) {
  return n / pieces * p + std::min(p, n % pieces);
}

// The state of a selection between rounds.
struct Selection {
  std::size_t rank;         // the wanted index among the candidates
  KeyRange range;           // the candidates' keys
  std::uint64_t below = 0;  // the largest key dropped under the candidates
  bool has_below = false;
};

// One round over the candidates src[0, n): they narrow to the bucket that
// holds sorted index sel.rank, whose keys go to dst_for(count) (which may
// return src itself when src holds keys and the round runs in one piece).
// Returns the kept count.
template <class T, class DstFor>
std::size_t select_round(const T* src, std::size_t n, Selection& sel, bool parallel,
                         DstFor&& dst_for) {
  const unsigned shift = digit_shift(sel.range);
  const std::uint64_t base = sel.range.min;
  const std::size_t pieces = pieces_for(n, parallel);
  std::vector<Histogram> hists(pieces);
  if (pieces == 1) {
    count_digits(src, 0, n, base, shift, hists[0]);
  } else {
    platform::parallel_for_each_index(0, pieces, [&](std::size_t p) {
      count_digits(src, piece_lo(n, pieces, p), piece_lo(n, pieces, p + 1), base, shift,
                   hists[p]);
    });
  }
  std::uint64_t bucket = 0;
  std::uint64_t before = 0;
  std::uint64_t count = 0;
  for (;; ++bucket) {
    platform::check_invariant(bucket < DIGIT_COUNT, "selection rank outside the candidates");
    count = 0;
    for (const Histogram& h : hists) {
      count += h[bucket];
    }
    if (sel.rank < before + count) {
      break;
    }
    before += count;
  }
  std::uint64_t* dst = dst_for(static_cast<std::size_t>(count));
  std::vector<Kept> kept(pieces);
  if (pieces == 1) {
    kept[0] = keep_digit(src, 0, n, base, shift, bucket, dst);
  } else {
    std::vector<std::size_t> offset(pieces);
    std::size_t at = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
      offset[p] = at;
      at += hists[p][bucket];
    }
    platform::parallel_for_each_index(0, pieces, [&](std::size_t p) {
      kept[p] = keep_digit(src, piece_lo(n, pieces, p), piece_lo(n, pieces, p + 1), base, shift,
                           bucket, dst + offset[p]);
    });
  }
  KeyRange next;
  std::uint64_t low = 0;
  for (const Kept& k : kept) {
    next.join(k.range);
    low = std::max(low, k.below);
  }
  if (before > 0) {
    // Every key dropped in this round lies above every key dropped before.
    sel.below = low;
    sel.has_below = true;
  }
  sel.rank -= before;
  sel.range = next;
  return static_cast<std::size_t>(count);
}

struct MiddleKeys {
  std::uint64_t lo;  // sorted index n / 2 - 1 (n / 2 for odd n)
  std::uint64_t hi;  // sorted index n / 2
};

// The keys of sorted index n / 2 and n / 2 - 1 of values[0, n), n >= 2.
// The values are left as they are.
template <class T>
MiddleKeys select_middle(const T* values, std::size_t n, bool parallel) {
  const bool even = n % 2 == 0;
  Selection sel{n / 2, {}, 0, false};
  const std::size_t pieces = pieces_for(n, parallel);
  if (pieces == 1) {
    sel.range = key_range_of(values, 0, n);
  } else {
    std::vector<KeyRange> parts(pieces);
    platform::parallel_for_each_index(0, pieces, [&](std::size_t p) {
      parts[p] = key_range_of(values, piece_lo(n, pieces, p), piece_lo(n, pieces, p + 1));
    });
    for (const KeyRange& r : parts) {
      sel.range.join(r);
    }
  }
  if (sel.range.min == sel.range.max) {
    return MiddleKeys{sel.range.min, sel.range.min};
  }
  // The candidates' keys after the first round; rounds of one piece narrow
  // them in place, rounds of several into a fresh buffer.
  platform::ScratchVector<std::uint64_t> buf;
  platform::ScratchVector<std::uint64_t> next;
  std::size_t m = select_round(values, n, sel, parallel, [&](std::size_t c) {
    buf.resize(c);
    return buf.data();
  });
  while (m > SELECT_FINISH && sel.range.min != sel.range.max) {
    std::uint64_t* src = buf.data();
    m = select_round(src, m, sel, parallel, [&](std::size_t c) {
      if (pieces_for(m, parallel) == 1) {
        return src;
      }
      next.resize(c);
      return next.data();
    });
    if (next.size() != 0) {
      buf.swap(next);
      platform::ScratchVector<std::uint64_t>().swap(next);
    }
  }
  std::uint64_t* c = buf.data();
  std::uint64_t hi = sel.range.min;
  std::uint64_t lo = hi;
  if (sel.range.min != sel.range.max) {
    std::nth_element(c, c + sel.rank, c + m);
    hi = c[sel.rank];
    lo = sel.rank > 0 ? *std::max_element(c, c + sel.rank) : 0;
  }
  if (even && sel.rank == 0) {
    platform::check_invariant(sel.has_below, "no key below the middle one");
    lo = sel.below;
  }
  return MiddleKeys{even ? lo : hi, hi};
}

// --- selection of a few thousand values ------------------------------------
//
// The same digits of the order key, 8 bits a round, but nothing is copied:
// every round reads the values again and counts only the candidates (keys
// within the window kept so far), until a window holds at most SMALL_FINISH
// of them, which are then collected and compared, or a window of one key.
// The values stay in cache between rounds, and a round costs a few
// operations a value where a comparison selection mispredicts its branches.

constexpr unsigned SMALL_DIGIT_BITS = 8;
constexpr std::size_t SMALL_DIGITS = std::size_t{1} << SMALL_DIGIT_BITS;
constexpr std::size_t SMALL_FINISH = 32;

// The largest key of values[0, n) below `key` (one exists).
template <class T>
std::uint64_t largest_key_below(const T* values, std::size_t n, std::uint64_t key) {
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = order_key(values[i]);
    below = std::max(below, k < key ? k : std::uint64_t{0});
  }
  return below;
}

// The counts of the digit ((key - base) >> shift) of the keys within
// base + [0, top]. Two tables take the even and the odd values, and a key
// outside the window adds nothing to whatever counter its digit names. f64
// keys crowd into a few digits, and after the first round most keys lie
// outside the window: with one table, and one counter for all keys outside,
// nearly every increment waited on the one before (664 f64 values a
// selection: 5.0 us, 2.9 with two tables and no such counter; i64 keys,
// spread over the digits, 1.7 and 1.8).
template <class T>
std::array<std::uint32_t, SMALL_DIGITS> count_small_digits(const T* values, std::size_t n,
                                                           std::uint64_t base, std::uint64_t top,
                                                           unsigned shift) {
  std::array<std::uint32_t, SMALL_DIGITS> even{};
  std::array<std::uint32_t, SMALL_DIGITS> odd{};
  const auto add = [&](std::array<std::uint32_t, SMALL_DIGITS>& counts, T v) {
    const std::uint64_t d = order_key(v) - base;
    counts[(d >> shift) & (SMALL_DIGITS - 1)] += d <= top ? 1 : 0;
  };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    add(even, values[i]);
    add(odd, values[i + 1]);
  }
  if (i < n) {
    add(even, values[i]);
  }
  for (std::size_t d = 0; d < SMALL_DIGITS; ++d) {
    even[d] += odd[d];
  }
  return even;
}

// Below this many values the comparison selection is as fast; below
// RADIX_SELECT_MIN the selection of few values, from there the rounds that
// narrow copies of the candidates.
constexpr std::size_t SMALL_SELECT_MIN = 48;
constexpr std::size_t RADIX_SELECT_MIN = 8192;

// The window of a selection of few values: the candidates are the keys
// base + [0, top], and the wanted key has index `rank` among them.
struct SmallWindow {
  std::uint64_t base;
  std::uint64_t top;
  std::size_t rank;
};

// How the rounds of small_rounds end: the window holds copies of one key
// (`hi`), the middle pair is known (`pair`), or the candidates are few
// enough to be copied out of the values first.
enum class SmallEnd { OneKey, Pair, Copy };

// Rounds over the candidates among cand[0, m) (values, or their keys once
// copied) until the window holds one key, at most SMALL_FINISH candidates
// (then sorted: the wanted key `hi`, and the middle pair when the key before
// it is among them too), or, while more than `copy_at` candidates are left,
// at most `copy_at`. `n` is the count of all values.
template <class U>
SmallEnd small_rounds(const U* cand, std::size_t m, std::size_t n, std::size_t copy_at,
                      SmallWindow& w, std::uint64_t& hi, MiddleKeys& pair) {
  for (;;) {
    const unsigned width = 64 - static_cast<unsigned>(std::countl_zero(w.top));
    const unsigned shift = width > SMALL_DIGIT_BITS ? width - SMALL_DIGIT_BITS : 0;
    const std::array<std::uint32_t, SMALL_DIGITS> counts =
        count_small_digits(cand, m, w.base, w.top, shift);
    std::size_t bucket = 0;
    std::size_t before = 0;
    for (;; ++bucket) {
      platform::check_invariant(bucket < SMALL_DIGITS, "selection rank outside the candidates");
      if (w.rank < before + counts[bucket]) {
        break;
      }
      before += counts[bucket];
    }
    const std::size_t count = counts[bucket];
    w.rank -= before;
    w.base += static_cast<std::uint64_t>(bucket) << shift;
    if (shift == 0) {
      hi = w.base;  // a window of one key
      return SmallEnd::OneKey;
    }
    w.top = std::min(w.top - (static_cast<std::uint64_t>(bucket) << shift),
                     (std::uint64_t{1} << shift) - 1);
    if (count <= SMALL_FINISH) {
      // A branch per key: at most SMALL_FINISH of them are taken, so it is
      // rarely mispredicted. The copy of up to a quarter of the keys in
      // select_middle_small has no branch instead; one branchless loop for
      // both made the selection of 8000 f64 values a third slower.
      std::array<std::uint64_t, SMALL_FINISH> c{};
      std::size_t k = 0;
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t key = order_key(cand[i]);
        if (key - w.base <= w.top) {
          c[k++] = key;
        }
      }
      std::sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k));
      hi = c[w.rank];
      if (w.rank > 0) {
        pair = MiddleKeys{n % 2 == 0 ? c[w.rank - 1] : hi, hi};
        return SmallEnd::Pair;
      }
      return SmallEnd::OneKey;
    }
    if (count <= copy_at) {
      return SmallEnd::Copy;
    }
  }
}

// The keys of sorted index n / 2 and n / 2 - 1 of values[0, n), n >= 2,
// the values left as they are. Once a round leaves at most a quarter of
// the values as candidates, their keys are copied out and the later rounds
// count those alone: f64 values spread over many exponents crowd into a few
// digits of the first rounds, which then read every value again for a
// small share of candidates.
template <class T>
MiddleKeys select_middle_small(const T* values, std::size_t n) {
  const KeyRange range = key_range_of(values, 0, n);
  if (range.min == range.max) {
    return MiddleKeys{range.min, range.min};
  }
  SmallWindow w{range.min, range.max - range.min, n / 2};
  std::uint64_t hi = 0;
  MiddleKeys pair{};
  constexpr std::size_t COPIED_MAX = RADIX_SELECT_MIN / 4;
  SmallEnd end = small_rounds(values, n, n, std::min(n / 4, COPIED_MAX), w, hi, pair);
  if (end == SmallEnd::Copy) {
    // One place beyond the candidates, which the last key not kept writes.
    std::array<std::uint64_t, COPIED_MAX + 1> kept;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = order_key(values[i]);
      kept[m] = key;
      m += key - w.base <= w.top ? 1 : 0;
    }
    end = small_rounds(kept.data(), m, n, 0, w, hi, pair);
  }
  if (end == SmallEnd::Pair) {
    return pair;
  }
  // With rank > 0 the window holds copies of one key, the one before the
  // wanted copy among them; with rank 0 the one before lies below every
  // candidate.
  if (n % 2 == 1 || w.rank > 0) {
    return MiddleKeys{hi, hi};
  }
  return MiddleKeys{largest_key_below(values, n, hi), hi};
}

// The middle pair of values[0, n), n >= 2, by whichever selection suits n.
template <class T, class Less>
std::pair<T, T> middle_of(T* values, std::size_t n, Less less, bool parallel) {
  if (n < SMALL_SELECT_MIN) {
    return middle_pair(values, n, less);
  }
  const MiddleKeys m =
      n < RADIX_SELECT_MIN ? select_middle_small(values, n) : select_middle(values, n, parallel);
  return {from_order_key<T>(m.lo), from_order_key<T>(m.hi)};
}

// Moving the right-hand values in when the left holds none keeps a heap
// buffer instead of copying it; the order of kept values never shows in a
// median, and the state is the same multiset either way.
template <class State>
void append_values(State& left, State&& other) {
  State consumed(std::move(other));
  if (left.kept_values.empty()) {
    left.kept_values = std::move(consumed.kept_values);
  } else {
    left.kept_values.insert(left.kept_values.end(), consumed.kept_values.begin(),
                            consumed.kept_values.end());
  }
}

}  // namespace

void MedianAggF64::merge(MedianAggF64&& other) { append_values(*this, std::move(other)); }

void MedianAggI64::merge(MedianAggI64&& other) { append_values(*this, std::move(other)); }

namespace {

// The median of a state's values, its buffer taken over and freed on return.
template <class State>
double take_median(State& state, bool parallel) {
  auto values = std::move(state.kept_values);
  return parallel ? median_of_values_parallel(values.data(), values.size())
                  : median_of_values(values.data(), values.size());
}

}  // namespace

double MedianAggF64::finalize_owned() && { return take_median(*this, false); }
double MedianAggI64::finalize_owned() && { return take_median(*this, false); }
double MedianAggF64::finalize_owned_parallel() && { return take_median(*this, true); }
double MedianAggI64::finalize_owned_parallel() && { return take_median(*this, true); }

namespace {

double median_f64(double* values, std::size_t n, bool parallel) {
  if (n == 0) return EMPTY_GROUP_NAN;
  if (n == 1) return values[0];
  const auto [lo, hi] = middle_of(values, n, TotalOrderLess{}, parallel);
  if (n % 2 == 1) return hi;
  const double sum = lo + hi;
  // Two finite middle values whose sum overflows: halve each first, so the
  // median of 1.7e308 and 1.7e308 is 1.7e308 rather than +inf. Every other
  // pair takes (lo + hi) * 0.5 unchanged.
  if (std::isinf(sum) && std::isfinite(lo) && std::isfinite(hi)) [[unlikely]] {
    return (lo * 0.5) + (hi * 0.5);
  }
  return sum * 0.5;
}

double median_i64(std::int64_t* values, std::size_t n, bool parallel) {
  if (n == 0) return EMPTY_GROUP_NAN;
  if (n == 1) return static_cast<double>(values[0]);
  const auto [lo, hi] = middle_of(values, n, std::less<std::int64_t>{}, parallel);
  if (n % 2 == 1) return static_cast<double>(hi);
  return (static_cast<double>(hi) + static_cast<double>(lo)) * 0.5;
}

}  // namespace

double median_of_values(double* values, std::size_t n) { return median_f64(values, n, false); }
double median_of_values(std::int64_t* values, std::size_t n) {
  return median_i64(values, n, false);
}
double median_of_values_parallel(double* values, std::size_t n) {
  return median_f64(values, n, true);
}
double median_of_values_parallel(std::int64_t* values, std::size_t n) {
  return median_i64(values, n, true);
}

}  // namespace native
