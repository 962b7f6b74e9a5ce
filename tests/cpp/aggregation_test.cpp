// The accumulator states: first-value construction, empty and all-NaN groups,
// merge direction and split invariance, sums, means, counts, products, and
// minima and maxima.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "aggregation_test_support.hpp"

namespace native {
namespace {

using namespace native::test;


// ---------------------------------------------------------------- interface

static_assert(std::is_same_v<StateFor<Agg::Sum, double>, SumAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Sum, std::int64_t>, SumAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Mean, double>, MeanAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Mean, std::int64_t>, MeanAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Count, double>, CountAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Count, std::int64_t>, CountAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Prod, double>, ProdAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Prod, std::int64_t>, ProdAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Min, double>, MinAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Min, std::int64_t>, MinAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Max, double>, MaxAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Max, std::int64_t>, MaxAggI64>);
static_assert(std::is_same_v<StateFor<Agg::Var, double>, VarAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Var, std::int64_t>, VarAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Std, double>, StdAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Std, std::int64_t>, StdAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Median, double>, MedianAggF64>);
static_assert(std::is_same_v<StateFor<Agg::Median, std::int64_t>, MedianAggI64>);

// A product of f64 values is always folded in one place: no merge to call.
static_assert(!MergeableAggregator<ProdAggF64>);
static_assert(MergeableAggregator<ProdAggI64> && MergeableAggregator<StdAggF64> &&
              MergeableAggregator<VarAggF64> && MergeableAggregator<MedianAggF64> &&
              MergeableAggregator<MedianAggI64> && MergeableAggregator<MinAggF64>);

// Engines keep states in hash maps and vectors that relocate them on growth:
// moves must not throw (else a growing vector copies every median buffer).
static_assert(std::is_nothrow_move_constructible_v<MedianAggF64> &&
              std::is_nothrow_move_constructible_v<MedianAggI64>);
static_assert(std::is_trivially_copyable_v<SumAggI64> && std::is_trivially_copyable_v<MeanAggI64> &&
              std::is_trivially_copyable_v<StdAggF64> && std::is_trivially_copyable_v<MaxAggI64>);

// Var and std share one update and merge; only the finalizer differs.
TEST(AggregatorInterface, VarAndStdShareTheirStateAndDifferInTheFinalizer) {
  const std::vector<double> values{1.0, 2.0, 3.0, 4.0};
  const auto var = fold<VarAggF64>(values);
  const auto sd = fold<StdAggF64>(values);
  EXPECT_EQ(fields(var), fields(sd));
  EXPECT_EQ(bits(VarAggF64(var).finalize_owned()), bits(1.6666666666666667));
  EXPECT_EQ(bits(StdAggF64(sd).finalize_owned()), bits(1.2909944487358056));
}

// ---------------------------------------------------- first-value construction

std::vector<double> f64_first_values() {
  return {QNAN, NEG_PAYLOAD_NAN, SIGNALLING_NAN, NEG_DEFAULT_NAN, 0.0, -0.0, INF, -INF,
          DMIN_SUB, -DMIN_SUB, DMIN_NORMAL, DMAX, -DMAX, 1.5, -2.25, 0.1, 9007199254740993.0};
}

std::vector<std::int64_t> i64_first_values() {
  return {0, 1, -1, IMAX, IMIN, IMAX - 1, IMIN + 1, (std::int64_t{1} << 53) + 1, 4294967296};
}

template <class S>
class FirstValue : public ::testing::Test {};

using AllStates =
    ::testing::Types<SumAggF64, SumAggI64, MeanAggF64, MeanAggI64, CountAggF64, CountAggI64,
                     ProdAggF64, ProdAggI64, MinAggF64, MinAggI64, MaxAggF64, MaxAggI64,
                     VarAggF64, StdAggF64, MedianAggF64, MedianAggI64>;
TYPED_TEST_SUITE(FirstValue, AllStates);

// from_first(x) is bit for bit the state of new_state() followed by
// update(x), and the two stay equal under further updates.
TYPED_TEST(FirstValue, EqualsNewThenUpdate) {
  using S = TypeParam;
  using In = typename S::In;
  std::vector<In> values;
  if constexpr (std::is_same_v<In, double>) {
    values = f64_first_values();
  } else {
    values = i64_first_values();
  }
  for (In x : values) {
    S direct = S::from_first(x);
    S stepped = S::new_state();
    stepped.update(x);
    EXPECT_EQ(fields(direct), fields(stepped)) << "first value " << x;
    for (In y : values) {
      S a = S::from_first(x);
      S b = S::new_state();
      b.update(x);
      a.update(y);
      b.update(y);
      EXPECT_EQ(fields(a), fields(b)) << "first value " << x << ", then " << y;
    }
  }
}

// ---------------------------------------------------- empty and all-NaN groups

// A group whose f64 values are all NaN, whatever their sign and payload:
// sum +0.0, prod 1.0, count 0, and the canonical quiet NaN for the others.
TEST(AllNaNGroup, GivesTheFixedFinals) {
  const std::vector<std::vector<double>> groups{
      {QNAN}, {NEG_PAYLOAD_NAN, SIGNALLING_NAN}, {NEG_DEFAULT_NAN, QNAN, NEG_PAYLOAD_NAN}};
  for (const auto& g : groups) {
    for (bool from_first : {false, true}) {
      auto run = [&]<class S>() {
        return from_first ? fold_from_first<S>(g).finalize_owned() : fold<S>(g).finalize_owned();
      };
      const std::string ctx = std::to_string(g.size()) + " NaNs, from_first=" +
                              std::to_string(from_first);
      expect_f64(run.template operator()<SumAggF64>(), 0.0, "sum " + ctx);
      expect_f64(run.template operator()<MeanAggF64>(), QNAN, "mean " + ctx);
      EXPECT_EQ(run.template operator()<CountAggF64>(), 0) << ctx;
      expect_f64(run.template operator()<ProdAggF64>(), 1.0, "prod " + ctx);
      expect_f64(run.template operator()<MinAggF64>(), QNAN, "min " + ctx);
      expect_f64(run.template operator()<MaxAggF64>(), QNAN, "max " + ctx);
      expect_f64(run.template operator()<VarAggF64>(), QNAN, "var " + ctx);
      expect_f64(run.template operator()<StdAggF64>(), QNAN, "std " + ctx);
      expect_f64(run.template operator()<MedianAggF64>(), QNAN, "median " + ctx);
    }
  }
}

TEST(EmptyState, FinalsOfStatesThatSawNothing) {
  expect_f64(SumAggF64::new_state().finalize_owned(), 0.0, "sum");
  expect_f64(MeanAggF64::new_state().finalize_owned(), QNAN, "mean");
  EXPECT_EQ(CountAggF64::new_state().finalize_owned(), 0);
  EXPECT_EQ(CountAggI64::new_state().finalize_owned(), 0);
  expect_f64(ProdAggF64::new_state().finalize_owned(), 1.0, "prod");
  EXPECT_EQ(SumAggI64::new_state().finalize_owned(), 0);
  EXPECT_EQ(ProdAggI64::new_state().finalize_owned(), 1);
  expect_f64(MeanAggI64::new_state().finalize_owned(), QNAN, "mean i64");
  expect_f64(MedianAggI64::new_state().finalize_owned(), QNAN, "median i64");
  expect_f64(VarAggF64::new_state().finalize_owned(), QNAN, "var");
}

TEST(EmptyStateDeathTest, IntegerExtremesWithoutValuesAreFatal) {
  EXPECT_DEATH(MaxAggI64::new_state().finalize_owned(), "MaxAggI64 finalized without values");
  EXPECT_DEATH(MinAggI64::new_state().finalize_owned(), "MinAggI64 finalized without values");
}

// ------------------------------------------------------ merge split invariance

// For the states whose merge is exact, cutting a sequence into three runs at
// any two points and merging them in either association gives the state of
// one pass: later runs always merge into earlier ones.
template <class S>
void expect_split_invariant(const std::vector<typename S::In>& seq, const char* name) {
  using In = typename S::In;
  const auto whole = fields(fold<S>(seq));
  const std::size_t n = seq.size();
  auto part = [&](std::size_t b, std::size_t e) {
    return fold<S>(std::span<const In>(seq.data() + b, e - b));
  };
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = i; j <= n; ++j) {
      S left_first = part(0, i);
      left_first.merge(part(i, j));
      left_first.merge(part(j, n));
      EXPECT_EQ(fields(left_first), whole) << name << ": (A+B)+C split at " << i << ", " << j;

      S right_first = part(i, j);
      right_first.merge(part(j, n));
      S all = part(0, i);
      all.merge(std::move(right_first));
      EXPECT_EQ(fields(all), whole) << name << ": A+(B+C) split at " << i << ", " << j;
    }
  }
}

TEST(Merge, ExactStatesGiveTheOnePassStateForAnySplit) {
  const std::vector<std::vector<double>> f64_seqs{
      {0.0, -0.0, QNAN, -0.0, 0.0, 3.0, NEG_PAYLOAD_NAN, -INF, INF, 3.0, -2.5, DMIN_SUB, DMAX},
      {-0.0, 0.0, 0.0, -0.0, SIGNALLING_NAN, -0.0},
      {QNAN, QNAN, -INF, QNAN, 1.0, INF, QNAN},
      {QNAN, NEG_PAYLOAD_NAN}};
  for (const auto& seq : f64_seqs) {
    expect_split_invariant<CountAggF64>(seq, "CountAggF64");
    expect_split_invariant<MinAggF64>(seq, "MinAggF64");
    expect_split_invariant<MaxAggF64>(seq, "MaxAggF64");
    expect_split_invariant<MedianAggF64>(seq, "MedianAggF64");
  }
  const std::vector<std::vector<std::int64_t>> i64_seqs{
      {IMAX, IMAX, IMIN, -1, 0, 4294967296, 4294967296, 3, IMIN, 7},
      {IMIN, IMIN, IMIN, IMIN, IMAX, -3},
      {5, 5, 5}};
  for (const auto& seq : i64_seqs) {
    expect_split_invariant<SumAggI64>(seq, "SumAggI64");
    expect_split_invariant<MeanAggI64>(seq, "MeanAggI64");
    expect_split_invariant<CountAggI64>(seq, "CountAggI64");
    expect_split_invariant<ProdAggI64>(seq, "ProdAggI64");
    expect_split_invariant<MinAggI64>(seq, "MinAggI64");
    expect_split_invariant<MaxAggI64>(seq, "MaxAggI64");
    expect_split_invariant<MedianAggI64>(seq, "MedianAggI64");
  }
}

// On equal values the left (earlier rows) state wins, and in one pass the
// value met first stays, so the zero met first in row order is the result,
// wherever the rows were split.
TEST(Merge, SignedZeroTieKeepsTheEarlierRows) {
  struct Case {
    double left, right, expected;
  };
  for (const Case c : {Case{0.0, -0.0, 0.0}, Case{-0.0, 0.0, -0.0}}) {
    MinAggF64 mn = MinAggF64::from_first(c.left);
    mn.merge(MinAggF64::from_first(c.right));
    MaxAggF64 mx = MaxAggF64::from_first(c.left);
    mx.merge(MaxAggF64::from_first(c.right));
    expect_f64(std::move(mn).finalize_owned(), c.expected, "min");
    expect_f64(std::move(mx).finalize_owned(), c.expected, "max");
    // The same rows through update, a NaN between them skipped.
    MinAggF64 un = MinAggF64::new_state();
    MaxAggF64 ux = MaxAggF64::new_state();
    for (const double x : {c.left, QNAN, c.right}) {
      un.update(x);
      ux.update(x);
    }
    expect_f64(std::move(un).finalize_owned(), c.expected, "min by update");
    expect_f64(std::move(ux).finalize_owned(), c.expected, "max by update");
    // The few-key fold forms, with absent and NaN-only states on either
    // side of the merges.
    const auto merged = [&]<class F>() {
      F f = F::new_state();
      f.merge(F::from_first(QNAN));
      f.merge(F::from_first(c.left));
      f.merge(F::new_state());
      f.merge(F::from_first(c.right));
      f.merge(F::from_first(NEG_PAYLOAD_NAN));
      return std::move(f).finalize_owned();
    };
    expect_f64(merged.template operator()<ExtremeFoldF64<true>>(), c.expected, "min fold form");
    expect_f64(merged.template operator()<ExtremeFoldF64<false>>(), c.expected, "max fold form");
  }
  // NaN-only and absent states merge into the empty group's NaN.
  ExtremeFoldF64<true> none = ExtremeFoldF64<true>::from_first(NEG_PAYLOAD_NAN);
  none.merge(ExtremeFoldF64<true>::new_state());
  expect_f64(std::move(none).finalize_owned(), QNAN, "min fold form of NaNs");
}

// The f64 sum merges as (sum of later rows) + (sum of earlier rows); chunks
// associate the additions differently from one pass, repeatably.
TEST(Merge, FloatSumAssociatesAlongTheChunks) {
  const double big = 9007199254740992.0;  // 2^53
  const std::vector<double> values{big, 1.0, 1.0};
  EXPECT_EQ(fold<SumAggF64>(values).finalize_owned(), big);

  SumAggF64 sum = fold<SumAggF64>(std::vector<double>{big});
  sum.merge(fold<SumAggF64>(std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(std::move(sum).finalize_owned(), 9007199254740994.0);

  MeanAggF64 mean = fold<MeanAggF64>(std::vector<double>{big});
  mean.merge(fold<MeanAggF64>(std::vector<double>{1.0, QNAN, 1.0}));
  EXPECT_EQ(mean.count, 3u);
  EXPECT_EQ(std::move(mean).finalize_owned(), 9007199254740994.0 / 3.0);

  // Merging with a state of NaNs only, in either direction, changes nothing.
  SumAggF64 a = fold<SumAggF64>(std::vector<double>{-0.0, 2.5});
  a.merge(fold<SumAggF64>(std::vector<double>{QNAN}));
  expect_f64(a.sum, 2.5, "sum after merging a NaN-only state");
  MeanAggF64 m = fold<MeanAggF64>(std::vector<double>{QNAN});
  m.merge(fold<MeanAggF64>(std::vector<double>{-0.0}));
  expect_f64(std::move(m).finalize_owned(), 0.0, "mean of -0.0 merged into nothing");
}

// --------------------------------------------------- sum, mean, count, product

struct F64Case {
  const char* name;
  std::vector<double> values;
  double sum, mean;
  std::int64_t count;
  double prod;
};

TEST(SumMeanCountProd, F64Table) {
  const double two53 = 9007199254740992.0;
  const std::vector<F64Case> cases{
      {"single -0.0", {-0.0}, 0.0, 0.0, 1, -0.0},
      {"three -0.0", {-0.0, -0.0, -0.0}, 0.0, 0.0, 3, -0.0},
      {"two -0.0", {-0.0, -0.0}, 0.0, 0.0, 2, 0.0},
      {"+inf and -inf", {INF, -INF}, ANY_NAN, ANY_NAN, 2, -INF},
      {"0 times inf", {0.0, INF}, INF, INF, 2, ANY_NAN},
      {"NaN mixed in", {QNAN, 2.0, NEG_PAYLOAD_NAN, 3.0}, 5.0, 2.5, 2, 6.0},
      {"left-to-right sum", {two53, 1.0, 1.0}, two53, two53 / 3.0, 3, two53},
      {"left-to-right product", {1e308, 10.0, 0.1}, 1e308, 1e308 / 3.0, 3, INF},
      {"overflow", {DMAX, DMAX}, INF, INF, 2, INF},
      {"subnormals", {DMIN_SUB, DMIN_SUB}, 2 * DMIN_SUB, DMIN_SUB, 2, 0.0},
      {"negative product", {-2.0, QNAN, 3.0, -0.5, -1.0}, -0.5, -0.125, 4, -3.0},
  };
  for (const auto& c : cases) {
    for (bool from_first : {false, true}) {
      auto run = [&]<class S>() {
        return from_first ? fold_from_first<S>(c.values).finalize_owned()
                          : fold<S>(c.values).finalize_owned();
      };
      const std::string ctx = std::string(c.name) + (from_first ? " (from first)" : "");
      expect_f64(run.template operator()<SumAggF64>(), c.sum, "sum " + ctx);
      expect_f64(run.template operator()<MeanAggF64>(), c.mean, "mean " + ctx);
      EXPECT_EQ(run.template operator()<CountAggF64>(), c.count) << ctx;
      expect_f64(run.template operator()<ProdAggF64>(), c.prod, "prod " + ctx);
    }
  }
}

struct I64Case {
  const char* name;
  std::vector<std::int64_t> values;
  std::int64_t sum;
  double mean;
  std::int64_t prod;
};

// Sums are exact in 128 bits and wrap only when finalized; the mean divides
// the exact sum, rounded once to f64; products wrap at every step.
TEST(SumMeanCountProd, I64Table) {
  const std::vector<I64Case> cases{
      {"two max", {IMAX, IMAX}, -2, 9223372036854775808.0, 1},
      {"2^32 squared", {4294967296, 4294967296}, 8589934592, 4294967296.0, 0},
      {"sum wraps past the top", {IMAX, 1}, IMIN, 4611686018427387904.0, IMAX},
      {"two min", {IMIN, IMIN}, 0, -9223372036854775808.0, 0},
      {"min and -1", {IMIN, -1}, IMAX, -4611686018427387904.0, IMIN},
      // Exact sum 2^64 + 2049, which rounds to 2^64 + 4096 (not 2049).
      {"exact sum rounds once", {IMAX, IMAX, 2051}, 2049, 18446744073709555712.0 / 3.0, 2051},
      {"back into range", {IMAX, IMAX, IMIN, IMIN, 5}, 3, 0.6, 0},
      {"small", {-3, 4, -5}, -4, -4.0 / 3.0, 60},
      {"single zero", {0}, 0, 0.0, 0},
      // 3^41 mod 2^64 = 18026252303461234787, as two's complement:
      {"3^41 wraps", std::vector<std::int64_t>(41, 3), 123, 3.0, -420491770248316829},
  };
  for (const auto& c : cases) {
    for (bool from_first : {false, true}) {
      auto run = [&]<class S>() {
        return from_first ? fold_from_first<S>(c.values).finalize_owned()
                          : fold<S>(c.values).finalize_owned();
      };
      const std::string ctx = std::string(c.name) + (from_first ? " (from first)" : "");
      EXPECT_EQ(run.template operator()<SumAggI64>(), c.sum) << ctx;
      expect_f64(run.template operator()<MeanAggI64>(), c.mean, "mean " + ctx);
      // The forms the few-key folds keep give the same results.
      EXPECT_EQ(run.template operator()<WrappingSumI64>(), c.sum) << "fold form " << ctx;
      expect_f64(run.template operator()<MeanFoldI64>(), c.mean, "mean fold form " + ctx);
      EXPECT_EQ(run.template operator()<CountAggI64>(),
                static_cast<std::int64_t>(c.values.size()))
          << ctx;
      EXPECT_EQ(run.template operator()<ProdAggI64>(), c.prod) << ctx;
    }
  }
}

// The exact 128-bit sum survives any number of merges of wrapped-looking
// partial sums: 2^63 - 1 and -2^63 taken 2^10 times over many states, in
// the states and in the forms the few-key folds keep.
TEST(SumMeanCountProd, WideSumCarriesAcrossMerges) {
  static_assert(std::is_same_v<slot_fold_form_t<SumAggI64>, WrappingSumI64>);
  static_assert(std::is_same_v<slot_fold_form_t<MeanAggI64>, MeanFoldI64>);
  SumAggI64 total = SumAggI64::new_state();
  MeanAggI64 mean = MeanAggI64::new_state();
  WrappingSumI64 total_form = WrappingSumI64::new_state();
  MeanFoldI64 mean_form = MeanFoldI64::new_state();
  for (int chunk = 0; chunk < 32; ++chunk) {
    // IMAX, and IMIN in every fourth part, so that the high halves' sum
    // also goes down.
    const std::vector<std::int64_t> part(32, chunk % 4 == 3 ? IMIN : IMAX);
    total.merge(fold<SumAggI64>(part));
    mean.merge(fold<MeanAggI64>(part));
    total_form.merge(fold<WrappingSumI64>(part));
    mean_form.merge(fold<MeanFoldI64>(part));
  }
  // 768 * (2^63 - 1) - 256 * 2^63 = 2^72 - 768: low 64 bits -768, high
  // word 2^8 - 1.
  EXPECT_EQ(total.sum.hi, 255u);
  EXPECT_EQ(SumAggI64(total).finalize_owned(), -768);
  EXPECT_EQ(WrappingSumI64(total_form).finalize_owned(), -768);
  EXPECT_EQ(mean_form.exact().sum, mean.sum);
  EXPECT_EQ(mean_form.exact().count, mean.count);
  EXPECT_EQ(std::move(mean).finalize_owned(), 4611686018427387904.0);
  EXPECT_EQ(std::move(mean_form).finalize_owned(), 4611686018427387904.0);
}

// The narrow i64 mean takes exactly the values within 32 bits, and its
// states, widened at any point into MeanFoldI64 and folded on there with
// values of any size, give MeanAggI64's exact sum, count and mean.
TEST(SumMeanCountProd, NarrowMeanWidensExactly) {
  static_assert(std::is_same_v<bounded_slot_fold_form_t<MeanAggI64>, MeanNarrowFoldI64>);
  static_assert(std::is_same_v<widened_fold_form_t<MeanNarrowFoldI64>, MeanFoldI64>);
  static_assert(!bounds_values<MeanFoldI64>);
  constexpr std::int64_t B = std::int64_t{1} << 31;
  for (const std::int64_t x : {-B, B - 1, std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_TRUE(MeanNarrowFoldI64::takes(x)) << x;
  }
  for (const std::int64_t x : {B, -B - 1, IMAX, IMIN}) {
    EXPECT_FALSE(MeanNarrowFoldI64::takes(x)) << x;
  }
  struct Case {
    const char* name;
    std::vector<std::int64_t> narrow;  // within the bound
    std::vector<std::int64_t> after;   // any values, folded after widening
  };
  const std::vector<Case> cases{
      {"nothing yet", {}, {IMAX, IMAX, 7}},
      {"lowest sums", std::vector<std::int64_t>(1000, -B), {IMIN, -1}},
      {"highest sums", std::vector<std::int64_t>(1000, B - 1), {IMAX, IMAX, B}},
      {"low halves carry", {B - 1, B - 1, -3, B - 1}, {-B - 1, 5}},
      {"negative then back", {-B, -B, 17}, {B, B, B, -7}},
      {"nothing after", {-5, 9, B - 1}, {}},
  };
  for (const Case& c : cases) {
    MeanAggI64 want = MeanAggI64::new_state();
    MeanNarrowFoldI64 narrow = MeanNarrowFoldI64::new_state();
    for (const std::int64_t x : c.narrow) {
      want.update(x);
      narrow.update(x);
    }
    EXPECT_EQ(narrow.exact().sum, want.sum) << c.name;
    MeanFoldI64 wide = narrow.widened();
    for (const std::int64_t x : c.after) {
      want.update(x);
      wide.update(x);
    }
    // Merged with another widened state, as pieces of a fold are.
    MeanFoldI64 merged = MeanNarrowFoldI64{3, 1}.widened();
    merged.merge(std::move(wide));
    want = [&] {
      MeanAggI64 w = MeanAggI64::from_first(3);
      w.merge(std::move(want));
      return w;
    }();
    EXPECT_EQ(merged.exact().sum, want.sum) << c.name;
    EXPECT_EQ(merged.exact().count, want.count) << c.name;
    expect_f64(std::move(merged).finalize_owned(), std::move(want).finalize_owned(), c.name);
  }
}

// ------------------------------------------------------------ min and max

TEST(MinMax, F64Table) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double min, max;
  };
  const std::vector<Case> cases{
      {"NaNs skipped", {QNAN, 3.0, NEG_PAYLOAD_NAN, 1.0}, 1.0, 3.0},
      {"+0 then -0", {0.0, -0.0}, 0.0, 0.0},
      {"-0 then +0", {-0.0, 0.0}, -0.0, -0.0},
      {"only -inf", {-INF}, -INF, -INF},
      {"only +inf", {INF}, INF, INF},
      {"NaN then -inf", {QNAN, -INF}, -INF, -INF},
      {"NaN then +inf", {SIGNALLING_NAN, INF}, INF, INF},
      {"subnormals", {DMIN_SUB, -DMIN_SUB, 0.0}, -DMIN_SUB, DMIN_SUB},
      {"first zero wins the min", {2.0, -0.0, 0.0, -0.0, 5.0, 5.0}, -0.0, 5.0},
      {"extremes", {-DMAX, DMAX, -INF, INF}, -INF, INF},
      {"all NaN", {NEG_PAYLOAD_NAN, SIGNALLING_NAN}, QNAN, QNAN},
  };
  for (const auto& c : cases) {
    expect_f64(fold<MinAggF64>(c.values).finalize_owned(), c.min, std::string("min ") + c.name);
    expect_f64(fold<MaxAggF64>(c.values).finalize_owned(), c.max, std::string("max ") + c.name);
    expect_f64(fold_from_first<MinAggF64>(c.values).finalize_owned(), c.min,
               std::string("min from first ") + c.name);
    expect_f64(fold_from_first<MaxAggF64>(c.values).finalize_owned(), c.max,
               std::string("max from first ") + c.name);
    // The forms the few-key folds keep, a NaN standing for no value yet.
    expect_f64(fold<ExtremeFoldF64<true>>(c.values).finalize_owned(), c.min,
               std::string("min fold form ") + c.name);
    expect_f64(fold<ExtremeFoldF64<false>>(c.values).finalize_owned(), c.max,
               std::string("max fold form ") + c.name);
    expect_f64(fold_from_first<ExtremeFoldF64<true>>(c.values).finalize_owned(), c.min,
               std::string("min fold form from first ") + c.name);
    expect_f64(fold_from_first<ExtremeFoldF64<false>>(c.values).finalize_owned(), c.max,
               std::string("max fold form from first ") + c.name);
  }
  static_assert(std::is_same_v<slot_fold_form_t<MinAggF64>, ExtremeFoldF64<true>>);
  static_assert(std::is_same_v<slot_fold_form_t<MaxAggF64>, ExtremeFoldF64<false>>);
}

// No sentinel: the i64 extremes are ordinary values.
TEST(MinMax, I64ExtremesAreOrdinaryValues) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t min, max;
  };
  for (const auto& c : {Case{{IMIN}, IMIN, IMIN}, Case{{IMAX}, IMAX, IMAX},
                        Case{{3, IMIN, IMAX, 0}, IMIN, IMAX}, Case{{-1, -7, -2}, -7, -1}}) {
    EXPECT_EQ(fold<MinAggI64>(c.values).finalize_owned(), c.min);
    EXPECT_EQ(fold<MaxAggI64>(c.values).finalize_owned(), c.max);
    EXPECT_EQ(fold_from_first<MinAggI64>(c.values).finalize_owned(), c.min);
    EXPECT_EQ(fold_from_first<MaxAggI64>(c.values).finalize_owned(), c.max);
    // The forms the few-key folds keep, whose empty state is the far end.
    EXPECT_EQ(fold<ExtremeFoldI64<true>>(c.values).finalize_owned(), c.min);
    EXPECT_EQ(fold<ExtremeFoldI64<false>>(c.values).finalize_owned(), c.max);
    EXPECT_EQ(fold_from_first<ExtremeFoldI64<true>>(c.values).finalize_owned(), c.min);
    EXPECT_EQ(fold_from_first<ExtremeFoldI64<false>>(c.values).finalize_owned(), c.max);
    // Their select forms, for tables of few rows a slot.
    EXPECT_EQ((fold<ExtremeFoldI64<true, true>>(c.values).finalize_owned()), c.min);
    EXPECT_EQ((fold<ExtremeFoldI64<false, true>>(c.values).finalize_owned()), c.max);
    EXPECT_EQ((fold_from_first<ExtremeFoldI64<true, true>>(c.values).finalize_owned()), c.min);
    EXPECT_EQ((fold_from_first<ExtremeFoldI64<false, true>>(c.values).finalize_owned()), c.max);
  }
  static_assert(std::is_same_v<slot_fold_form_t<MinAggI64>, ExtremeFoldI64<true>>);
  static_assert(std::is_same_v<slot_fold_form_t<MaxAggI64>, ExtremeFoldI64<false>>);
  static_assert(std::is_same_v<sparse_slot_fold_form_t<MinAggI64>, ExtremeFoldI64<true, true>>);
  static_assert(std::is_same_v<sparse_slot_fold_form_t<MaxAggI64>, ExtremeFoldI64<false, true>>);
  // An absent left state takes the right one unchanged, and an absent right
  // one leaves the left as it is, the extremes of i64 included.
  MaxAggI64 mx = MaxAggI64::new_state();
  mx.merge(MaxAggI64::from_first(IMIN));
  EXPECT_EQ(std::move(mx).finalize_owned(), IMIN);
  MinAggI64 mn = MinAggI64::from_first(IMAX);
  mn.merge(MinAggI64::new_state());
  EXPECT_EQ(std::move(mn).finalize_owned(), IMAX);
  for (const std::int64_t x : {IMIN, IMAX, std::int64_t{0}}) {
    ExtremeFoldI64<false> fmx = ExtremeFoldI64<false>::new_state();
    fmx.merge(ExtremeFoldI64<false>::from_first(x));
    EXPECT_EQ(std::move(fmx).finalize_owned(), x);
    ExtremeFoldI64<true> fmn = ExtremeFoldI64<true>::from_first(x);
    fmn.merge(ExtremeFoldI64<true>::new_state());
    EXPECT_EQ(std::move(fmn).finalize_owned(), x);
  }
}

}  // namespace
}  // namespace native
