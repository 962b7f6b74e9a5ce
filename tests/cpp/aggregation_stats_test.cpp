// The variance/standard-deviation and median states: the Welford worked
// numbers, the pairwise combination, the overflow rules, the median rule with
// signed zeros, and allocation failure in a growing median state.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "aggregation_test_support.hpp"

namespace native {
namespace {

using namespace native::test;


template <class S>
double finalize(S s) {
  return std::move(s).finalize_owned();
}

// Folds left and right separately and merges right (later rows) into left.
template <class S>
S fold_merged(const std::vector<typename S::In>& left, const std::vector<typename S::In>& right) {
  S s = fold<S>(left);
  s.merge(fold<S>(right));
  return s;
}

// ------------------------------------------------------------------- Welford

TEST(Welford, OneToFourStateAndResults) {
  const std::vector<double> values{1.0, 2.0, 3.0, 4.0};
  const std::vector<std::uint64_t> expected{4, bits(2.5), bits(5.0)};
  EXPECT_EQ(fields(fold<VarAggF64>(values)), expected);
  EXPECT_EQ(fields(fold_from_first<VarAggF64>(values)), expected);
  EXPECT_EQ(fields(fold_merged<VarAggF64>({1.0, 2.0}, {3.0, 4.0})), expected);
  expect_f64(finalize(fold<VarAggF64>(values)), 1.6666666666666667, "var");
  expect_f64(finalize(fold<StdAggF64>(values)), 1.2909944487358056, "std");
}

// One pass and the pairwise combination round differently; both are fixed by
// the operand order. The 0.1, 0.2, 0.3 pass comes out differently when the
// Welford step is contracted into fused multiply-adds.
TEST(Welford, WorkedVariances) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double var;
  };
  const std::vector<Case> one_pass{
      {"0.1 0.2 0.3", {0.1, 0.2, 0.3}, 0.009999999999999995},
      {"5 4.5 6.5 7.9", {5.0, 4.5, 6.5, 7.9}, 2.369166666666668},
      {"two equal", {2.75, 2.75}, 0.0},
      {"one value", {7.0}, QNAN},
      {"one value among NaNs", {QNAN, 7.0, NEG_PAYLOAD_NAN}, QNAN},
      {"all NaN", {QNAN, SIGNALLING_NAN}, QNAN},
      {"only +inf", {INF}, QNAN},
      {"a value and +inf", {1.0, INF}, ANY_NAN},
      {"-inf first", {-INF, 1.0, 2.0}, ANY_NAN},
      {"both infinities", {INF, -INF}, ANY_NAN},
      {"inf in the middle", {1.0, INF, 2.0}, ANY_NAN},
  };
  for (const auto& c : one_pass) {
    const double sd = is_nan(c.var) ? c.var : std::sqrt(c.var);
    expect_f64(finalize(fold<VarAggF64>(c.values)), c.var, std::string("var ") + c.name);
    expect_f64(finalize(fold<StdAggF64>(c.values)), sd, std::string("std ") + c.name);
    expect_f64(finalize(fold_from_first<VarAggF64>(c.values)), c.var,
               std::string("var from first ") + c.name);
  }
  expect_f64(finalize(fold_merged<VarAggF64>({0.1}, {0.2, 0.3})), 0.009999999999999998,
             "0.1 | 0.2 0.3");
  expect_f64(finalize(fold_merged<VarAggF64>({5.0, 4.5}, {6.5, 7.9})), 2.369166666666667,
             "5 4.5 | 6.5 7.9");
  expect_f64(finalize(fold_merged<VarAggF64>({INF}, {1.0})), ANY_NAN, "inf | 1");
}

// Ten values one pass, and cut into chunks of 3, 2, 1 and 4 values merged as
// the deterministic tree does ((0,1), (2,3), then the two results). The
// expected values come from a separate implementation of the same steps;
// each sequence tells apart a reordering of the division or the weight in
// the Welford step or in the pairwise combination.
TEST(Welford, GoldenSequencesFixTheOperandOrder) {
  struct Case {
    std::vector<double> values;
    double one_pass, tree;
  };
  const std::vector<Case> cases{
      {{40.476, 61.954, 134.842, 43.13, 51.568, 67.477, -13.068, 52.382, 75.977, 108.595},
       1595.243658011111, 1595.243658011111},
      {{-18.501, -47.0, 55.676, -38.09, -11.958, -1.611, -43.983, 42.787, 38.106, 118.485},
       2846.8452987666665, 2846.8452987666665},
      {{75.993, 81.009, 111.477, 141.692, 86.899, -10.132, 45.028, -14.263, -47.847, 44.44},
       3615.5997276000007, 3615.5997276000003},
  };
  for (const auto& c : cases) {
    const auto& v = c.values;
    expect_f64(finalize(fold<VarAggF64>(v)), c.one_pass, "one pass");
    auto chunk = [&](std::size_t b, std::size_t e) {
      return fold<VarAggF64>(std::vector<double>(v.begin() + b, v.begin() + e));
    };
    VarAggF64 first = chunk(0, 3);
    first.merge(chunk(3, 5));
    VarAggF64 second = chunk(5, 6);
    second.merge(chunk(6, 10));
    first.merge(std::move(second));
    expect_f64(finalize(first), c.tree, "tree");
  }
}

// i64 values enter as their f64 conversion: 2^53 + 1 and 2^53 are one value.
TEST(Welford, IntegerValuesAreConvertedFirst) {
  VarAggF64 s = VarAggF64::new_state();
  for (std::int64_t v : {(std::int64_t{1} << 53) + 1, std::int64_t{1} << 53}) {
    s.update(static_cast<VarAggF64::In>(v));
  }
  expect_f64(finalize(s), 0.0, "var");
  StdAggF64 big = StdAggF64::new_state();
  for (std::int64_t v : {IMAX, IMIN}) big.update(static_cast<StdAggF64::In>(v));
  expect_f64(finalize(big), std::sqrt(2.0 * 9223372036854775808.0 * 9223372036854775808.0),
             "std of the i64 extremes");
}

// A state without values is an identity of merge on either side.
TEST(Welford, MergeWithAnEmptyState) {
  const auto full = fold<VarAggF64>(std::vector<double>{0.1, 0.2, 0.3});
  VarAggF64 left = full;
  left.merge(VarAggF64::new_state());
  EXPECT_EQ(fields(left), fields(full));
  left.merge(fold<VarAggF64>(std::vector<double>{QNAN}));
  EXPECT_EQ(fields(left), fields(full));
  VarAggF64 empty = VarAggF64::new_state();
  empty.merge(VarAggF64(full));
  EXPECT_EQ(fields(empty), fields(full));
  // Also an infinite mean and a NaN m2 are copied exactly.
  const auto inf_state = fold<VarAggF64>(std::vector<double>{-INF});
  VarAggF64 into_empty = VarAggF64::new_state();
  into_empty.merge(VarAggF64(inf_state));
  EXPECT_EQ(fields(into_empty), fields(inf_state));
}

// The form with an f64 count that the few-key folds keep gives the state's
// own fields and results bit for bit, over one pass and over merges of
// parts, with NaN, infinities, overflowing deviations and empty parts.
TEST(Welford, FoldFormWithAnF64CountMatchesTheState) {
  using Form = WelfordFoldF64T<VarFinalize>;
  static_assert(std::is_same_v<slot_fold_form_t<VarAggF64>, Form>);
  static_assert(std::is_same_v<slot_fold_form_t<SumAggF64>, SumAggF64>);
  std::mt19937_64 rng(11);
  std::vector<std::vector<double>> inputs{
      {},
      {QNAN},
      {1.0, 2.0, 3.0, 4.0},
      {1e308, -1e308, 1e200},
      {INF, 1.0, -INF},
      {0.1, QNAN, 0.2, 0.3, -0.0},
  };
  for (int i = 0; i < 20; ++i) {
    std::vector<double> v(1 + rng() % 300);
    for (double& x : v) {
      x = static_cast<double>(static_cast<std::int64_t>(rng() >> 11)) * 0x1p-30 - 4096.0;
      if (rng() % 17 == 0) x = QNAN;
    }
    inputs.push_back(std::move(v));
  }
  for (const auto& v : inputs) {
    const VarAggF64 state = fold<VarAggF64>(v);
    const Form form = fold<Form>(v);
    EXPECT_EQ(fields(form.exact()), fields(state));
    expect_f64(Form(form).finalize_owned(), finalize(state), "one pass");
    // Parts cut at three places, merged left to right.
    const std::size_t a = v.size() / 3, b = v.size() / 2;
    const auto part = [&](std::size_t lo, std::size_t hi) {
      return std::vector<double>(v.begin() + lo, v.begin() + hi);
    };
    VarAggF64 s = fold<VarAggF64>(part(0, a));
    Form f = fold<Form>(part(0, a));
    for (const auto& [lo, hi] : {std::pair{a, b}, std::pair{b, v.size()}}) {
      s.merge(fold<VarAggF64>(part(lo, hi)));
      f.merge(fold<Form>(part(lo, hi)));
      EXPECT_EQ(fields(f.exact()), fields(s));
    }
    expect_f64(std::move(f).finalize_owned(), finalize(s), "merged");
  }
}

// A variance whose squared deviations overflowed (m2 = -inf in one pass) is
// +inf, as the pairwise combination of the same values gives; the two paths
// agree. The clamp of a negative quotient to +0.0 stays for everything else.
TEST(Welford, OverflowedVarianceIsInfinite) {
  for (const auto& values : {std::vector<double>{1e308, -1e308}, std::vector<double>{-1e308, 1e308},
                             std::vector<double>{DMAX, -DMAX}}) {
    const auto one_pass = fold<VarAggF64>(values);
    EXPECT_EQ(one_pass.m2, -INF);  // the overflow this rule is about
    expect_f64(finalize(one_pass), INF, "var one pass");
    expect_f64(finalize(fold<StdAggF64>(values)), INF, "std one pass");
    expect_f64(finalize(fold_merged<VarAggF64>({values[0]}, {values[1]})), INF, "var merged");
    expect_f64(finalize(fold_merged<StdAggF64>({values[0]}, {values[1]})), INF, "std merged");
  }
  // Finite large values whose deviations overflow without -inf: +inf too.
  expect_f64(finalize(fold<VarAggF64>(std::vector<double>{1e200, -1e200, 1e200})), INF,
             "var 1e200 -1e200 1e200");
}

TEST(Welford, FinalizerClampsOnlyNegativeFiniteQuotients) {
  struct Case {
    std::uint64_t count;
    double m2, var, sd;
  };
  for (const auto& c : {Case{3, -1e-300, 0.0, 0.0}, Case{2, -DMAX, 0.0, 0.0},
                        Case{3, -0.0, -0.0, -0.0}, Case{5, 8.0, 2.0, std::sqrt(2.0)},
                        Case{2, INF, INF, INF}, Case{2, -INF, INF, INF},
                        Case{1, -1.0, QNAN, QNAN}, Case{0, 0.0, QNAN, QNAN}}) {
    const std::string ctx = "count " + std::to_string(c.count) + ", m2 " + hex(c.m2);
    expect_f64(finalize(VarAggF64{c.count, 0.5, c.m2}), c.var, "var " + ctx);
    expect_f64(finalize(StdAggF64{c.count, 0.5, c.m2}), c.sd, "std " + ctx);
  }
  // A NaN m2 stays that NaN through std.
  const double nan_m2 = NEG_PAYLOAD_NAN;
  EXPECT_TRUE(is_nan(finalize(StdAggF64{4, 0.0, nan_m2})));
}

// -------------------------------------------------------------------- median

// Every permutation of a group, and every split of it merged back, gives the
// same bits: the median depends only on the multiset of values.
template <class S>
void expect_median_everywhere(std::vector<typename S::In> values, double expected,
                              const std::string& name) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    std::vector<typename S::In> perm;
    for (std::size_t i : order) perm.push_back(values[i]);
    expect_f64(finalize(fold<S>(perm)), expected, name + " one pass");
    if (!perm.empty()) expect_f64(finalize(fold_from_first<S>(perm)), expected, name + " first");
    for (std::size_t cut = 0; cut <= perm.size(); ++cut) {
      std::vector<typename S::In> left(perm.begin(), perm.begin() + cut);
      std::vector<typename S::In> right(perm.begin() + cut, perm.end());
      expect_f64(finalize(fold_merged<S>(left, right)), expected, name + " merged");
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Median, F64WorkedValues) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double median;
  };
  const std::vector<Case> cases{
      {"3 1 2 4", {3.0, 1.0, 2.0, 4.0}, 2.5},
      {"1 2 3", {1.0, 2.0, 3.0}, 2.0},
      {"1 2", {1.0, 2.0}, 1.5},
      {"single", {7.25}, 7.25},
      {"empty", {}, QNAN},
      {"all NaN", {QNAN, NEG_PAYLOAD_NAN, SIGNALLING_NAN}, QNAN},
      {"NaN ignored", {3.0, QNAN, 1.0}, 2.0},
      {"-0 +0", {-0.0, 0.0}, 0.0},
      {"+0 -0 -0", {0.0, -0.0, -0.0}, -0.0},
      {"-0 -0", {-0.0, -0.0}, -0.0},
      {"two of each zero", {0.0, -0.0, -0.0, 0.0}, 0.0},
      {"three -0 one +0", {-0.0, 0.0, -0.0, -0.0}, -0.0},
      {"-0 +0 +0", {-0.0, 0.0, 0.0}, 0.0},
      {"-inf +inf", {-INF, INF}, ANY_NAN},
      {"-inf 1 +inf", {-INF, 1.0, INF}, 1.0},
      {"+inf +inf", {INF, INF}, INF},
      {"finite and +inf", {1.7e308, INF}, INF},
      {"opposite extremes", {-DMAX, DMAX}, 0.0},
      {"subnormals", {DMIN_SUB, -DMIN_SUB}, 0.0},
      {"halved subnormal", {0.0, DMIN_SUB}, 0.0},
      {"five, first on the heap", {5.0, 1.0, 4.0, 2.0, 3.0}, 3.0},
      {"six", {6.0, 1.0, 5.0, 2.0, 4.0, 3.0}, 3.5},
      {"duplicates", {2.0, 2.0, 1.0, 2.0, 9.0, 2.0}, 2.0},
  };
  for (const auto& c : cases) expect_median_everywhere<MedianAggF64>(c.values, c.median, c.name);
}

// Two finite middle values whose sum overflows: each is halved first, so the
// median stays finite. Infinite middle values keep (lo + hi) * 0.5.
TEST(Median, F64OverflowingMiddlePairIsHalvedFirst) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  // The extended format's range holds the sum; lo + hi needs 54 bits at most,
  // so the one rounding to f64 is the correctly rounded mean.
  auto mean_of = [](double a, double b) {
    return static_cast<double>((static_cast<long double>(a) + b) / 2);
  };
  const std::vector<Case> cases{
      {{1.7e308, 1.7e308}, 1.7e308},
      {{DMAX, DMAX}, DMAX},
      {{-1.7e308, -1.7e308}, -1.7e308},
      {{1e308, 1.7e308}, mean_of(1e308, 1.7e308)},
      {{std::nextafter(DMAX, 0.0), DMAX}, mean_of(std::nextafter(DMAX, 0.0), DMAX)},
      {{-DMAX, -1e308, 5.0, 7.0}, mean_of(-1e308, 5.0)},
      {{-DMAX, -1.5e308, 5.0}, -1.5e308},
      {{1.2e308, 1.6e308, 0.0, INF}, mean_of(1.2e308, 1.6e308)},
  };
  for (const auto& c : cases) expect_median_everywhere<MedianAggF64>(c.values, c.median, "overflow");
  EXPECT_EQ(mean_of(1e308, 1.7e308), 1.35e308);
}

TEST(Median, I64WorkedValues) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> values;
    double median;
  };
  const std::vector<Case> cases{
      {"-3 4", {-3, 4}, 0.5},
      {"max and max - 1", {IMAX, IMAX - 1}, 9223372036854775808.0},
      {"2^53 + 1", {(std::int64_t{1} << 53) + 1}, 9007199254740992.0},
      {"min and max", {IMIN, IMAX}, 0.0},
      {"two min", {IMIN, IMIN}, -9223372036854775808.0},
      {"empty", {}, QNAN},
      {"five", {5, 1, 4, 2, 3}, 3.0},
      {"six", {-6, 1, 5, 2, 4, 3}, 2.5},
  };
  for (const auto& c : cases) expect_median_everywhere<MedianAggI64>(c.values, c.median, c.name);
}

// Against a full sort, written apart from the selection code: random groups
// full of duplicates, signed zeros and infinities, fed one pass, from the
// first value and as two merged runs.
TEST(Median, MatchesAFullSort) {
  std::mt19937_64 rng(20240611);
  const std::vector<double> pool{-0.0, 0.0, 0.0, -0.0, 1.0, -1.0, 2.5, 3.0, -INF, INF,
                                 DMIN_SUB, -DMIN_SUB, 1e300, -1e300, QNAN, NEG_PAYLOAD_NAN};
  auto total_less = [](double a, double b) {
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = rng() % 41;
    std::vector<double> values(n);
    for (auto& v : values) v = pool[rng() % pool.size()];
    std::vector<double> kept;
    for (double v : values) {
      if (!is_nan(v)) kept.push_back(v);
    }
    std::sort(kept.begin(), kept.end(), total_less);
    double expected = QNAN;
    if (!kept.empty()) {
      const std::size_t k = kept.size() / 2;
      expected = kept.size() % 2 ? kept[k] : (kept[k - 1] + kept[k]) * 0.5;
      if (is_nan(expected)) expected = ANY_NAN;
    }
    const std::string ctx = "trial " + std::to_string(trial);
    expect_f64(finalize(fold<MedianAggF64>(values)), expected, ctx);
    if (n > 0) expect_f64(finalize(fold_from_first<MedianAggF64>(values)), expected, ctx);
    const std::size_t cut = n == 0 ? 0 : rng() % (n + 1);
    expect_f64(finalize(fold_merged<MedianAggF64>(
                   std::vector<double>(values.begin(), values.begin() + cut),
                   std::vector<double>(values.begin() + cut, values.end()))),
               expected, ctx + " merged");
  }
  const std::vector<std::int64_t> ipool{IMIN, IMIN + 1, -7, -1, 0, 0, 1, 2, 3,
                                        (std::int64_t{1} << 53) + 1, IMAX - 1, IMAX};
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + rng() % 40;
    std::vector<std::int64_t> values(n);
    for (auto& v : values) v = ipool[rng() % ipool.size()];
    std::vector<std::int64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t k = n / 2;
    const double expected =
        n % 2 ? static_cast<double>(sorted[k])
              : (static_cast<double>(sorted[k]) + static_cast<double>(sorted[k - 1])) * 0.5;
    const std::size_t cut = rng() % (n + 1);
    const std::string ctx = "i64 trial " + std::to_string(trial);
    expect_f64(finalize(fold<MedianAggI64>(values)), expected, ctx);
    expect_f64(finalize(fold_merged<MedianAggI64>(
                   std::vector<std::int64_t>(values.begin(), values.begin() + cut),
                   std::vector<std::int64_t>(values.begin() + cut, values.end()))),
               expected, ctx + " merged");
  }
}

// merge appends the later values after the earlier ones and consumes the
// right-hand state, inline or on the heap.
TEST(Median, MergeKeepsEveryValueInRowOrder) {
  for (std::size_t left_n : {0u, 1u, 4u, 5u, 9u}) {
    for (std::size_t right_n : {0u, 1u, 4u, 5u, 9u}) {
      std::vector<double> left, right;
      for (std::size_t i = 0; i < left_n; ++i) left.push_back(static_cast<double>(i));
      for (std::size_t i = 0; i < right_n; ++i) right.push_back(100.0 + static_cast<double>(i));
      std::vector<double> all = left;
      all.insert(all.end(), right.begin(), right.end());
      EXPECT_EQ(fields(fold_merged<MedianAggF64>(left, right)), fields(fold<MedianAggF64>(all)))
          << left_n << " + " << right_n;
    }
  }
}

// ------------------------------------------------------- allocation failure

static_assert(!noexcept(std::declval<MedianAggF64&>().update(1.0)));
static_assert(!noexcept(std::declval<MedianAggI64&>().merge(std::declval<MedianAggI64>())));
static_assert(!noexcept(MedianAggF64::from_first(1.0)));

#if !defined(NATIVE_SANITIZED)
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void cap_address_space(std::size_t extra) {
  rlimit lim{};
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = address_space_in_use() + extra;
  setrlimit(RLIMIT_AS, &lim);
}
#endif

// In a child process with a capped address space, a growing median state
// (update and merge) throws std::bad_alloc to its caller; the process lives on.
TEST(MedianDeathTest, AllocationFailurePropagatesAsBadAlloc) {
#if defined(NATIVE_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than any cap allows";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures_seen = 0;
        {
          cap_address_space(std::size_t{256} << 20);
          MedianAggF64 s = MedianAggF64::new_state();
          try {
            for (;;) s.update(1.0);
          } catch (const std::bad_alloc&) {
            ++failures_seen;
          }
        }
        {
          MedianAggI64 left = MedianAggI64::new_state();
          MedianAggI64 right = MedianAggI64::new_state();
          for (int i = 0; i < (1 << 23); ++i) {
            left.update(i);
            right.update(-i);
          }
          cap_address_space(std::size_t{16} << 20);
          try {
            left.merge(std::move(right));
          } catch (const std::bad_alloc&) {
            ++failures_seen;
          }
          // The state that failed to grow still holds its values.
          if (left.kept_values.size() == (std::size_t{1} << 23)) ++failures_seen;
        }
        std::fflush(nullptr);
        _exit(failures_seen == 3 ? 0 : 10 + failures_seen);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace native
