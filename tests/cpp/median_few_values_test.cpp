// The median of lists of a few dozen to a few thousand values, where the
// selection counts digits of the values' order in rounds over the list
// without copying it, against a full sort: windows that end on one key of
// many copies (with the wanted copy first among them or not), a middle
// pair split across windows, signed zeros, infinities, the i64 ends, and
// lists whose candidates narrow to just over and under the number that is
// collected and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "aggregation/median_agg.hpp"

namespace {

// Results are compared as bit patterns because == treats -0.0 and 0.0 as equal and would hide a
// wrong sign.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Expects a non-empty list without NaN: an empty one would index before the start, and NaN would
// break the ordering that std::sort requires. Placing -0.0 before 0.0 makes the sign of a zero
// median well defined.
double sort_median(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    return a == b ? (std::signbit(a) && !std::signbit(b)) : a < b;
  });
  const std::size_t k = v.size() / 2;
  if (v.size() % 2 == 1) return v[k];
  const double s = v[k - 1] + v[k];
  // Two finite values can overflow when added: DMAX + DMAX is infinite, while halving each first
  // gives DMAX. If either value is itself infinite, the plain sum is kept.
  if (std::isinf(s) && std::isfinite(v[k - 1]) && std::isfinite(v[k])) {
    return v[k - 1] * 0.5 + v[k] * 0.5;
  }
  return s * 0.5;
}

double sort_median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  if (v.size() % 2 == 1) return static_cast<double>(v[k]);
  // Converting before adding avoids signed overflow, and the expected result includes the rounding
  // of that conversion. For the pair IMIN and IMAX, the latter rounds to 2^63, so the median is 0
  // and not -0.5.
  return (static_cast<double>(v[k]) + static_cast<double>(v[k - 1])) * 0.5;
}

// Odd counts have one middle value and even counts a pair, as with 47 (index 23) and 46 (indexes
// 22 and 23), so neighbouring sizes exercise both.
const std::vector<std::size_t> FEW_SIZES = {46, 47, 48, 49, 50, 63, 64, 65, 100, 255, 256,
                                            257, 1000, 1001, 4095, 4096, 8190, 8191};

template <class T>
using Gen = std::function<T(std::size_t i, std::size_t n, std::mt19937_64& rng)>;

template <class T>
void expect_median_of_sort(const std::string& name, const Gen<T>& gen) {
  // The seed advances on every run, so each size and each order gets its own reproducible random
  // stream.
  std::uint64_t seed = 11;
  for (std::size_t n : FEW_SIZES) {
    for (int shuffled = 0; shuffled < 2; ++shuffled) {
      std::mt19937_64 rng(seed++);
      std::vector<T> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = gen(i, n, rng);
      // The second run breaks the link between position and value that generators based on the
      // index create.
      if (shuffled != 0) std::shuffle(v.begin(), v.end(), rng);
      const double want = sort_median(v);
      std::vector<T> a = v;
      const double got = native::median_of_values(a.data(), n);
      EXPECT_EQ(bits(got), bits(want))
          << name << " n=" << n << (shuffled ? " shuffled" : "") << ": got " << got << ", want "
          << want;
    }
  }
}

// Steps the bit pattern, which moves away from zero: up from 1.0, but down from a negative start,
// so k = 1 on -4.0 gives the value just below it.
double ulps_above(double x, std::uint64_t k) { return std::bit_cast<double>(bits(x) + k); }

}  // namespace

TEST(MedianFewValues, F64MatchesASort) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr double DMAX = std::numeric_limits<double>::max();
  // Positions are chosen around the middle. With n = 100, "one key below the middle" has 51 copies
  // of 2.0, so both middle values are copies. "One key above the middle" has 50, so the pair is
  // -0.0 and 2.0 and the median is 1.
  const std::vector<std::pair<const char*, Gen<double>>> cases = {
      {"uniform", [](auto, auto, auto& r) { return std::uniform_real_distribution(0.5, 1.5)(r); }},
      {"signed zeros", [](auto, auto, auto& r) { return r() % 2 == 0 ? -0.0 : 0.0; }},
      {"zeros and ones", [](auto i, auto n, auto&) { return i < n / 2 ? -0.0 : 1.0; }},
      {"one key below the middle, spread above",
       [](auto i, auto n, auto&) { return i <= n / 2 ? 2.0 : 3.0 + double(i); }},
      {"one key above the middle, spread below",
       [](auto i, auto n, auto&) { return i >= n / 2 ? 2.0 : -double(i); }},
      {"many copies of one key, a few others",
       [](auto, auto, auto& r) { return r() % 16 == 0 ? double(r() % 1000) : 7.25; }},
      {"infinities and huge values",
       [](auto, auto, auto& r) {
         const double pick[] = {-INF, INF, DMAX, -DMAX, 1.7e308};
         return pick[r() % 5];
       }},
      {"clusters an ulp apart", [](auto, auto, auto& r) { return ulps_above(1.0, r() % 40); }},
      {"tight cluster beside far ends",
       [](auto i, auto, auto& r) {
         // A third of the values go to the far ends, split about evenly between them, which leaves
         // the median inside the cluster.
         return i % 3 == 0 ? (i % 2 == 0 ? -DMAX : DMAX) : ulps_above(-4.0, r() % 64);
       }},
      {"random bit patterns",
       [](auto, auto, auto& r) {
         double x;
         // Draws again on NaN, which the reference sort cannot order.
         do x = std::bit_cast<double>(static_cast<std::uint64_t>(r()));
         while (std::isnan(x));
         return x;
       }},
  };
  for (const auto& [name, gen] : cases) expect_median_of_sort<double>(name, gen);
}

TEST(MedianFewValues, I64MatchesASort) {
  constexpr std::int64_t IMAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t IMIN = std::numeric_limits<std::int64_t>::min();
  // For "the two ends", an even count pairs IMIN with IMAX, while an odd count has one more IMIN,
  // which is then the median.
  const std::vector<std::pair<const char*, Gen<std::int64_t>>> cases = {
      {"small range",
       [](auto, auto, auto& r) { return static_cast<std::int64_t>(r() % 2001) - 1000; }},
      {"full range", [](auto, auto, auto& r) { return static_cast<std::int64_t>(r()); }},
      {"the two ends", [](auto i, auto, auto&) { return i % 2 == 0 ? IMIN : IMAX; }},
      {"one key, the ends beside it",
       [](auto, auto, auto& r) { return r() % 8 == 0 ? (r() % 2 == 0 ? IMIN : IMAX) : -3; }},
      {"ascending", [](auto i, auto, auto&) { return static_cast<std::int64_t>(i) * 3 - 50; }},
  };
  for (const auto& [name, gen] : cases) expect_median_of_sort<std::int64_t>(name, gen);
}
