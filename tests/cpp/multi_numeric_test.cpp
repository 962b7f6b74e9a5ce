// Numeric edge cases of the multi-key kernels, one group per case, checked
// bit for bit against hand-computed values: NaN skipping, signed zeros,
// operand order, 128-bit integer sums, wrapping products, the variance clamp
// and the median's total order. Every case runs through a fixed-width arm and
// the variable-length arm, with rows of another tuple interleaved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "multi_test_util.hpp"

namespace {

using namespace multi_test;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Any NaN: the result of inf - inf and the like is the FPU's own NaN.
constexpr std::uint64_t ANY_NAN = 0x0123456789abcdefULL;

// Values {a, b} become the rows a, 1, b, 1 with keys 7, 8, 7, 8, so a group that picks up a
// neighbour's row shows it in most results. vals must not be empty, since both groups are
// expected.
template <Agg A, class V>
std::uint64_t one_group(const std::vector<V>& vals, std::size_t k) {
  // The case's rows have tuple (7, 7, ...); every other row has (8, 8, ...).
  const std::size_t n = vals.size() * 2;
  std::vector<std::vector<std::int64_t>> c(k, std::vector<std::int64_t>(n));
  std::vector<V> values(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& col : c) {
      col[r] = (r % 2 == 0) ? 7 : 8;
    }
    values[r] = (r % 2 == 0) ? vals[r / 2] : V(1);
  }
  const Columns cols(std::move(c));
  const auto groups = run_groups<A, V>(cols, values);
  // A group whose values are all NaN must still appear. EXPECT is used because the fatal ASSERT
  // macros need a function that returns void.
  EXPECT_EQ(groups.size(), 2u);
  const auto it = groups.find(Tuple(k, 7));
  // The marker for a missing group equals no expected value in the tables, so the comparison in
  // check_cases fails as well.
  return it == groups.end() ? 0xdeadULL : it->second;
}

template <class V>
std::uint64_t run_case(Agg a, const std::vector<V>& vals, std::size_t k) {
  switch (a) {
    case Agg::Sum: return one_group<Agg::Sum, V>(vals, k);
    case Agg::Mean: return one_group<Agg::Mean, V>(vals, k);
    case Agg::Count: return one_group<Agg::Count, V>(vals, k);
    case Agg::Prod: return one_group<Agg::Prod, V>(vals, k);
    case Agg::Min: return one_group<Agg::Min, V>(vals, k);
    case Agg::Max: return one_group<Agg::Max, V>(vals, k);
    case Agg::Var: return one_group<Agg::Var, V>(vals, k);
    case Agg::Std: return one_group<Agg::Std, V>(vals, k);
    case Agg::Median: return one_group<Agg::Median, V>(vals, k);
  }
  return 0;
}

// V is the input type, not the result type: for int64 input, Sum is written with i() but Mean with
// f().
template <class V>
struct Case {
  Agg agg;
  std::vector<V> values;
  std::uint64_t want;  // result bits, or ANY_NAN
};

template <class V>
void check_cases(const std::vector<Case<V>>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two columns take the fixed-width arm, eleven the variable-length one; both must give the
    // same bits.
    for (std::size_t k : {2u, 11u}) {
      const std::uint64_t got = run_case<V>(cases[i].agg, cases[i].values, k);
      // The sign and payload of a computed NaN depend on the hardware, so only NaN-ness is checked
      // here. Cases that want QUIET_NAN_BITS are still compared exactly.
      if (cases[i].want == ANY_NAN) {
        EXPECT_TRUE(std::isnan(f64_from_bits(got)))
            << "case " << i << " (" << agg_name(cases[i].agg) << "), " << k << " key columns";
      } else {
        EXPECT_EQ(got, cases[i].want)
            << "case " << i << " (" << agg_name(cases[i].agg) << "), " << k << " key columns";
      }
    }
  }
}

std::uint64_t f(double v) { return bits(v); }
// The parameter type turns a literal such as 5 into a std::int64_t before bits sees it.
std::uint64_t i(std::int64_t v) { return bits(v); }

// Sums behave as if started at 0.0, so -0.0 + -0.0 gives 0.0, while products start at 1.0 and keep
// -0.0.
TEST(MultiNumeric, F64SumMeanCountProd) {
  const double denorm = std::numeric_limits<double>::denorm_min();
  // Plain addition in row order is expected: 1.0 + 1e16 rounds to 1e16, so adding -1e16 leaves
  // 0.0, while the order 1e16, -1e16, 1.0 gives 1.0. Compensated or reordered summation would
  // break these cases.
  check_cases<double>({
      {Agg::Sum, {NaN, NaN}, f(0.0)},
      {Agg::Sum, {-0.0, -0.0}, f(0.0)},
      {Agg::Sum, {NaN, 2.5, NaN}, f(2.5)},
      {Agg::Sum, {INF, -INF, 1.0}, ANY_NAN},
      {Agg::Sum, {1e308, 1e308, -1e308}, f(INF)},
      {Agg::Sum, {1e308, -1e308, 1e308}, f(1e308)},
      {Agg::Sum, {1.0, 1e16, -1e16}, f(0.0)},
      {Agg::Sum, {1e16, -1e16, 1.0}, f(1.0)},
      {Agg::Sum, {0.1, 0.2, 0.3}, f(0.6000000000000001)},
      {Agg::Mean, {0.1, 0.2, 0.3}, f(0.20000000000000004)},
      {Agg::Mean, {NaN, NaN}, QUIET_NAN_BITS},
      {Agg::Mean, {-0.0}, f(0.0)},
      {Agg::Mean, {NaN, 2.5, NaN}, f(2.5)},
      {Agg::Count, {NaN, 1.0, NaN}, i(1)},
      {Agg::Count, {-NaN, f64_from_bits(0x7ff0000000000001ULL)}, i(0)},
      {Agg::Count, {INF, -INF, -0.0, 0.0, denorm}, i(5)},
      {Agg::Prod, {NaN, NaN}, f(1.0)},
      {Agg::Prod, {-0.0}, f(-0.0)},
      {Agg::Prod, {0.0, INF, 2.0}, ANY_NAN},
      {Agg::Prod, {NaN, 2.0, 3.0}, f(6.0)},
  });
}

// The two zeros compare equal, so only a strictly smaller or larger value may replace the one
// held. {NaN, INF} must give INF, which keeps a real infinity apart from a group with no values.
TEST(MultiNumeric, F64MinMaxKeepTheFirstOfEqualValues) {
  check_cases<double>({
      {Agg::Min, {0.0, -0.0}, f(0.0)},
      {Agg::Min, {-0.0, 0.0}, f(-0.0)},
      {Agg::Max, {0.0, -0.0}, f(0.0)},
      {Agg::Max, {-0.0, 0.0}, f(-0.0)},
      {Agg::Min, {1.0, -0.0, 0.0}, f(-0.0)},
      {Agg::Max, {-1.0, 0.0, -0.0}, f(0.0)},
      {Agg::Min, {NaN, 3.0, NaN, 1.0, NaN}, f(1.0)},
      {Agg::Max, {NaN, 3.0, NaN, 1.0, NaN}, f(3.0)},
      {Agg::Min, {NaN, NaN}, QUIET_NAN_BITS},
      {Agg::Max, {NaN}, QUIET_NAN_BITS},
      {Agg::Min, {NaN, INF}, f(INF)},
      {Agg::Max, {-INF, -INF}, f(-INF)},
  });
}

TEST(MultiNumeric, F64VarStdMedian) {
  // Variance divides by n - 1: the mean of 4, 7, 13, 16 is 10, the squares add up to 90, and 90 /
  // 3 = 30. A single non-NaN value therefore gives NaN. The median sorts -0.0 before 0.0, so {0.0,
  // -0.0, -0.0} has -0.0 in the middle.
  check_cases<double>({
      {Agg::Var, {4.0, 7.0, 13.0, 16.0}, f(30.0)},
      {Agg::Std, {4.0, 7.0, 13.0, 16.0}, f(std::sqrt(30.0))},
      {Agg::Median, {4.0, 7.0, 13.0, 16.0}, f(10.0)},
      {Agg::Var, {1.0, 3.0}, f(2.0)},
      {Agg::Std, {1.0, 3.0}, f(std::sqrt(2.0))},
      {Agg::Var, {2.0, 2.0}, f(0.0)},
      {Agg::Var, {1.0, NaN}, QUIET_NAN_BITS},
      {Agg::Std, {NaN, NaN}, QUIET_NAN_BITS},
      {Agg::Median, {1.0, NaN}, f(1.0)},
      {Agg::Median, {NaN}, QUIET_NAN_BITS},
      {Agg::Var, {1.0, INF, 2.0}, ANY_NAN},
      {Agg::Median, {-INF, 1.0, INF}, f(1.0)},
      {Agg::Median, {0.0, -0.0, -0.0}, f(-0.0)},
      {Agg::Median, {5.0, 1.0, 4.0, 2.0, 3.0, 6.0, 0.5}, f(3.0)},
  });
}

// Sum keeps the low 64 bits, while Mean divides the full total. Three times 2^62 wraps to -2^62 as
// a sum, yet its mean is 2^62.
TEST(MultiNumeric, I64SumsAreExactIn128BitsAndWrap) {
  const std::int64_t p62 = std::int64_t{1} << 62;
  // Above 2^53 doubles hold only even integers and ties go to the even significand: 2^53 + 1
  // becomes 2^53, and 2^53 + 3 becomes 2^53 + 4.
  const std::int64_t p53 = std::int64_t{1} << 53;
  check_cases<std::int64_t>({
      {Agg::Sum, {p62, p62, p62}, i(-p62)},
      {Agg::Mean, {p62, p62, p62}, f(0x1p62)},
      {Agg::Sum, {I64_MAX, 1}, i(I64_MIN)},
      {Agg::Mean, {I64_MAX, 1}, f(0x1p62)},
      {Agg::Sum, {I64_MAX, I64_MAX}, i(-2)},
      {Agg::Mean, {I64_MAX, I64_MAX}, f(0x1p63)},
      {Agg::Sum, {I64_MAX, I64_MAX, I64_MAX}, i(I64_MAX - 2)},
      {Agg::Sum, {I64_MAX, 1, -1}, i(I64_MAX)},
      {Agg::Sum, {I64_MIN, I64_MIN}, i(0)},
      {Agg::Mean, {I64_MIN, I64_MIN}, f(-0x1p63)},
      {Agg::Sum, {I64_MIN, -1}, i(I64_MAX)},
      {Agg::Mean, {I64_MIN, -1}, f(-0x1p62)},
      {Agg::Mean, {p53 + 1}, f(0x1p53)},
      {Agg::Mean, {p53 + 3}, f(0x1p53 + 4)},
      {Agg::Mean, {5, -5}, f(0.0)},
  });
}

TEST(MultiNumeric, I64ProdCountMinMaxVarMedian) {
  const std::int64_t p32 = std::int64_t{1} << 32;
  const std::int64_t p53 = std::int64_t{1} << 53;
  // Products wrap modulo 2^64, so 2^32 * 2^32 is 0. Var sees 2^53 and 2^53 + 1 as the same double.
  // The median of two I64_MAX is 2^63, which a 64-bit integer sum of the middle pair would miss by
  // overflowing.
  check_cases<std::int64_t>({
      {Agg::Prod, {p32, p32}, i(0)},
      {Agg::Prod, {-1, I64_MIN}, i(I64_MIN)},
      {Agg::Prod, {3, -7, 11}, i(-231)},
      {Agg::Count, {I64_MIN, 0, I64_MAX}, i(3)},
      {Agg::Min, {5, -3, 7, -3, 0}, i(-3)},
      {Agg::Max, {5, -3, 7, -3, 0}, i(7)},
      {Agg::Min, {I64_MAX}, i(I64_MAX)},
      {Agg::Max, {I64_MIN}, i(I64_MIN)},
      {Agg::Min, {1, -1}, i(-1)},
      {Agg::Var, {p53, p53 + 1}, f(0.0)},
      {Agg::Std, {1, 3}, f(std::sqrt(2.0))},
      {Agg::Median, {I64_MAX, I64_MAX}, f(0x1p63)},
      {Agg::Median, {4, 1, 3, 2}, f(2.5)},
      {Agg::Median, {p53 + 1, 0, p53 + 3}, f(0x1p53)},
  });
}

}  // namespace
