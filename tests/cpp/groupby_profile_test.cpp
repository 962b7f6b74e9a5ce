// Profiled var and std: the twin's keys and values, the group counts of each
// branch, and the duration arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "groupby/api.hpp"
#include "groupby/chunks.hpp"
#include "groupby/profile.hpp"
#include "groupby/routing.hpp"

namespace gb = native::groupby;
using gb::Order;
using native::Agg;

namespace {

struct Input {
  std::vector<std::int64_t> keys;
  std::vector<double> values;
};

// The same seed gives the same input. distinct must not be zero and is an upper bound: some of the
// possible keys may never be drawn.
Input make_input(std::size_t n, std::size_t distinct, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Input in;
  for (std::size_t r = 0; r < n; ++r) {
    // The cast comes before the arithmetic so that it is signed: a draw of 0 gives -100, a draw of
    // 1 gives 7819.
    in.keys.push_back(static_cast<std::int64_t>(rng() % distinct) * 7919 - 100);
    // About one value in fifty is NaN. The others are 53-bit integers, which a double holds
    // exactly, scaled by 2^-40 into [0, 8192).
    in.values.push_back(rng() % 50 == 0 ? NAN : std::ldexp(static_cast<double>(rng() >> 11), -40));
  }
  return in;
}

template <Agg A, Order O>
void check_twin(const Input& in, bool partitioned) {
  // Makes sure the router really picks the branch the caller means to test; otherwise the count
  // checks below would apply the wrong rule.
  ASSERT_EQ(gb::should_use_partitioned_std_var_engine(in.keys), partitioned);
  auto p = gb::profile_single<A, O>(in.keys, in.values);
  auto t = gb::run_single<A, double, O>(in.keys, in.values);
  ASSERT_EQ(p.index(), 0u);
  ASSERT_EQ(t.index(), 0u);
  const auto& pr = std::get<0>(p).result;
  const auto& tr = std::get<0>(t);
  const auto& tm = std::get<0>(p).timings;
  ASSERT_EQ(pr.keys, tr.keys);
  ASSERT_EQ(pr.values.size(), tr.values.size());
  for (std::size_t i = 0; i < pr.values.size(); ++i) {
    // Compares bit patterns, because a NaN result never equals itself and == would not tell 0.0
    // from -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(pr.values[i]),
              std::bit_cast<std::uint64_t>(tr.values[i]))
        << i;
  }
  EXPECT_GE(tm.local_build_s, 0.0);
  EXPECT_GE(tm.reorder_s, 0.0);
  EXPECT_GE(tm.materialize_s, 0.0);
  EXPECT_EQ(tm.final_group_count, pr.keys.size());
  // The partitioned branch reports a merge time of exactly zero, and its partial groups are
  // already the final ones.
  if (partitioned) {
    EXPECT_EQ(tm.merge_s, 0.0);
    EXPECT_EQ(tm.partial_group_total, tm.final_group_count);
  } else {
    EXPECT_GE(tm.merge_s, 0.0);
    // Groups summed over the chunks of the plan: a key counts once per chunk
    // that holds it.
    std::uint64_t partial = 0;
    for (const auto& c : gb::plan_deterministic_chunks(in.keys.size())) {
      // The set counts the distinct keys of one chunk, so a key held by three chunks adds three to
      // the sum but one to the final count.
      partial += std::set<std::int64_t>(in.keys.begin() + c.start, in.keys.begin() + c.end).size();
    }
    EXPECT_EQ(tm.partial_group_total, partial);
  }
}

// The router sees only the keys, so one expected branch holds for all three orders.
template <Agg A>
void check_all_orders(const Input& in, bool partitioned) {
  check_twin<A, Order::Sorted>(in, partitioned);
  check_twin<A, Order::FirstSeenU32>(in, partitioned);
  check_twin<A, Order::FirstSeenU64>(in, partitioned);
}

}  // namespace

TEST(ProfiledRun, DeterministicBranchMatchesTheTwin) {
  const Input in = make_input(300000, 300, 1);
  check_all_orders<Agg::Var>(in, false);
  check_all_orders<Agg::Std>(in, false);
  const Input small = make_input(4096, 4096, 2);  // at most 4096 rows: never partitioned
  check_all_orders<Agg::Var>(small, false);
}

TEST(ProfiledRun, PartitionedBranchMatchesTheTwin) {
  // With up to 100000 keys over 200000 rows, the sample holds far more than the 4096 distinct keys
  // the router asks for.
  const Input in = make_input(200000, 100000, 3);
  check_all_orders<Agg::Var>(in, true);
  check_all_orders<Agg::Std>(in, true);
}

TEST(ProfiledRun, ZeroRowsAndUnequalLengths) {
  const std::vector<std::int64_t> none;
  const std::vector<double> no_values;
  auto p = gb::profile_single<Agg::Std, Order::FirstSeenU32>(none, no_values);
  ASSERT_EQ(p.index(), 0u);
  EXPECT_TRUE(std::get<0>(p).result.keys.empty());
  EXPECT_EQ(std::get<0>(p).timings.partial_group_total, 0u);
  EXPECT_EQ(std::get<0>(p).timings.final_group_count, 0u);

  const std::vector<std::int64_t> keys = {1, 2, 3};
  const std::vector<double> values = {1.0, 2.0};
  auto e1 = gb::profile_single<Agg::Var, Order::Sorted>(keys, values);
  auto e2 = gb::profile_single<Agg::Var, Order::FirstSeenU32>(keys, values);
  auto e3 = gb::profile_single<Agg::Var, Order::FirstSeenU64>(keys, values);
  // One loop variable can serve all three only because the orders share a result type.
  for (const auto* e : {&e1, &e2, &e3}) {
    ASSERT_EQ(e->index(), 1u);
    EXPECT_EQ(std::get<1>(*e), "keys and values must have same length");
  }
}

TEST(ProfiledRun, DurationsOnTheMonotonicClock) {
  // An end before the start gives 0.0 rather than a negative duration.
  EXPECT_EQ(gb::seconds_between({5, 0}, {4, 999999999}), 0.0);
  EXPECT_EQ(gb::seconds_between({5, 10}, {5, 9}), 0.0);
  // The nanoseconds need a borrow: 2 s and 1 - 999999999 ns become 1 s and 2 ns.
  EXPECT_EQ(gb::seconds_between({5, 999999999}, {7, 1}), 1.0 + 2.0 / 1e9);
  EXPECT_EQ(gb::seconds_between({1, 0}, {3, 500000000}), 2.5);
  const timespec a = gb::monotonic_now();
  const timespec b = gb::monotonic_now();
  // Two readings in a row may be equal, so zero is allowed.
  EXPECT_GE(gb::seconds_between(a, b), 0.0);
}

TEST(ProfiledRun, DeterministicBranchWithManyKeys) {
  // The router answers false (every 32nd row, all key 0) although the keys
  // are many: the deterministic engine runs in its many-keys form, whose
  // merges happen inside the build. Values are the twin's; the partial count
  // is still one per (chunk, key) pair.
  const std::size_t n = std::size_t{1} << 19;
  // Only the values of this input are kept; the loop below replaces the keys.
  Input in = make_input(n, 1, 9);
  for (std::size_t r = 0; r < n; ++r) {
    // Three neighbouring rows share a key, which gives 174763 keys in all. Each row moved to key 0
    // leaves others of its trio behind, so no key vanishes.
    in.keys[r] = (r % 32 == 0) ? 0 : static_cast<std::int64_t>(r / 3);
  }
  check_all_orders<Agg::Var>(in, false);
  check_all_orders<Agg::Std>(in, false);
}
