// Chunk plans, input checks, the router and the exact shape of the pairwise
// merge tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "groupby/buckets.hpp"
#include "groupby/chunks.hpp"
#include "groupby/contract.hpp"
#include "groupby/legacy.hpp"
#include "groupby/reduce.hpp"
#include "groupby/routing.hpp"

namespace gb = native::groupby;

namespace {

// Checks the ranges while collecting their lengths: they start at 0, touch without gaps and are
// never empty. The end of the last range is not compared with the row count here; it follows when
// the lengths match a list that sums to n. EXPECT is used because ASSERT cannot return from a
// function with a result.
std::vector<std::size_t> sizes_of(const std::vector<gb::ChunkRange>& ranges) {
  std::vector<std::size_t> out;
  std::size_t expect_start = 0;
  for (const auto& r : ranges) {
    EXPECT_EQ(r.start, expect_start);
    EXPECT_LT(r.start, r.end);
    out.push_back(r.end - r.start);
    expect_start = r.end;
  }
  return out;
}

}  // namespace

TEST(ChunkPlan, DeterministicPlanOfSmallInputs) {
  // The rows fit a chunk size of n / 4 rounded up. For n = 9 that is 3, so three chunks cover the
  // input and no empty fourth one is added; for n = 13 it is 4, leaving a last chunk of 1.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {1, {1}},           {2, {1, 1}},        {3, {1, 1, 1}},     {4, {1, 1, 1, 1}},
      {5, {2, 2, 1}},     {6, {2, 2, 2}},     {7, {2, 2, 2, 1}},  {8, {2, 2, 2, 2}},
      {9, {3, 3, 3}},     {10, {3, 3, 3, 1}}, {11, {3, 3, 3, 2}}, {12, {3, 3, 3, 3}},
      {13, {4, 4, 4, 1}},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(sizes_of(gb::plan_deterministic_chunks(n)), want) << "n=" << n;
  }
  EXPECT_TRUE(gb::plan_deterministic_chunks(0).empty());
  // Zero rows give no ranges, even when the second argument is zero as well.
  EXPECT_TRUE(gb::build_chunk_ranges(0, 0).empty());
  EXPECT_TRUE(gb::build_chunk_ranges(0, 7).empty());
}

TEST(ChunkPlan, DeterministicPlanOfLargeInputs) {
  // Here size is the length of the first chunk and last that of the final one, which may be
  // shorter.
  struct Case {
    std::size_t n, chunks, size, last;
  };
  // The rows sit around two turning points. 524288 rows still make 4 chunks of 131072; one row
  // more makes 5 chunks of 104858, the last with 524289 - 4 * 104858 = 104857. At 268435456 rows
  // the count reaches 2048 and stays there, so one more row raises the size to 131073 and the last
  // chunk takes up the shortfall.
  const std::vector<Case> cases = {
      {100000, 4, 25000, 25000},
      {524288, 4, 131072, 131072},
      {524289, 5, 104858, 104857},
      {1000000, 8, 125000, 125000},
      {268435456, 2048, 131072, 131072},
      {268435457, 2048, 131073, 131072 - 2046},
      {4294967295ULL, 2048, 2097152, 2097151},
      {4294967296ULL * 3, 2048, 4294967296ULL * 3 / 2048, 4294967296ULL * 3 / 2048},
  };
  for (const Case& c : cases) {
    const auto ranges = gb::plan_deterministic_chunks(c.n);
    // Stops the test on a wrong count, since front() and back() below need a plan that is not
    // empty.
    ASSERT_EQ(ranges.size(), c.chunks) << c.n;
    EXPECT_EQ(gb::deterministic_chunk_size(c.n), c.size) << c.n;
    EXPECT_EQ(ranges.front().end - ranges.front().start, c.size) << c.n;
    EXPECT_EQ(ranges.back().end - ranges.back().start, c.last) << c.n;
    EXPECT_EQ(ranges.back().end, c.n);
  }
}

TEST(ChunkPlan, ChunkedMergePlanFollowsTheThreadCount) {
  struct Case {
    std::size_t n, threads, chunks, last;
  };
  // The rows fit a size of n / threads rounded down, but at least 10000. 100000 rows on 16 threads
  // would give 6250, so 10000 is used and 10 chunks result. Rounding down can add a chunk beyond
  // the thread count: 1000001 / 16 is 62500, and the one row left over becomes chunk 17.
  const std::vector<Case> cases = {
      {100000, 8, 8, 12500},    {100000, 16, 10, 10000},  {160000, 16, 16, 10000},
      {1000000, 16, 16, 62500}, {1000001, 16, 17, 1},     {100000, 3, 4, 1},
      {100000, 4, 4, 25000},    {5000000, 1, 1, 5000000}, {5000, 1, 1, 5000},
  };
  for (const Case& c : cases) {
    const auto ranges = gb::plan_legacy_chunks(c.n, c.threads);
    ASSERT_EQ(ranges.size(), c.chunks) << c.n << "/" << c.threads;
    EXPECT_EQ(ranges.back().end - ranges.back().start, c.last) << c.n << "/" << c.threads;
    EXPECT_EQ(ranges.back().end, c.n);
  }
  EXPECT_TRUE(gb::plan_legacy_chunks(0, 8).empty());
  // Bounds beyond 2^32 rows stay exact (no 32-bit wrap).
  const auto big = gb::plan_legacy_chunks(4294967296ULL * 2 + 5, 4);
  ASSERT_EQ(big.size(), 5u);
  // The size is (2^33 + 5) / 4 = 2^31 + 1, so the fifth chunk starts at 2^33 + 4 and holds one
  // row. In 32 bits that start would wrap to 4.
  EXPECT_EQ(big[4].start, 4 * ((4294967296ULL * 2 + 5) / 4));
}

TEST(InputChecks, LengthsThenThe32BitRowLimit) {
  const std::string len = "keys and values must have same length";
  const std::string lim = "idx32 kernel requires n_rows <= u32::MAX";
  // A false result means the input is accepted; otherwise the result holds the message. 2^32 - 1
  // rows is the largest count that 32-bit row ids accept.
  EXPECT_FALSE(gb::check_inputs<std::uint32_t>(4294967295ULL, 4294967295ULL));
  EXPECT_EQ(gb::check_inputs<std::uint32_t>(4294967296ULL, 4294967296ULL), lim);
  EXPECT_FALSE(gb::check_inputs<std::uint64_t>(4294967296ULL, 4294967296ULL));
  // Both rules are broken here, and the length message wins, which pins the order of the checks.
  EXPECT_EQ(gb::check_inputs<std::uint32_t>(4294967296ULL, 4294967295ULL), len);
  EXPECT_EQ(gb::check_inputs<std::uint64_t>(3, 4), len);
  // Without row ids there is no row limit.
  EXPECT_FALSE(gb::check_inputs<gb::NoRowId>(4294967296ULL * 5, 4294967296ULL * 5));

  // Only counts are passed, so billions of rows cost no memory here. Alternative 0 holds the
  // ranges and alternative 1 the message.
  auto ok = gb::prepare_firstseen_deterministic_ranges(4294967295ULL, 4294967295ULL);
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok).size(), 2048u);
  EXPECT_EQ(std::get<0>(ok).back().end, 4294967295ULL);
  auto over = gb::prepare_firstseen_deterministic_ranges(4294967296ULL, 4294967296ULL);
  ASSERT_EQ(over.index(), 1u);
  EXPECT_EQ(std::get<1>(over), lim);
  auto both = gb::prepare_firstseen_deterministic_ranges(4294967297ULL, 4294967296ULL);
  ASSERT_EQ(both.index(), 1u);
  EXPECT_EQ(std::get<1>(both), len);
  // Zero rows count as success with an empty plan, not as an error.
  auto empty = gb::prepare_firstseen_deterministic_ranges(0, 0);
  ASSERT_EQ(empty.index(), 0u);
  EXPECT_TRUE(std::get<0>(empty).empty());
}

TEST(Router, DistinctSampledKeysDecide) {
  // Each index is multiplied by the same nonzero constant without overflow at these sizes, so the
  // n keys all differ.
  const auto distinct = [](std::size_t n) {
    std::vector<std::int64_t> k(n);
    for (std::size_t i = 0; i < n; ++i) {
      k[i] = static_cast<std::int64_t>(i * 2654435761ULL);
    }
    return k;
  };
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(std::vector<std::int64_t>{}));
  // 4096 rows are refused although all keys differ, while one row more is accepted.
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(distinct(4096)));
  EXPECT_TRUE(gb::should_use_partitioned_std_var_engine(distinct(4097)));
  auto repeated = distinct(4097);
  // Two overwritten rows leave 4097 - 2 = 4095 distinct keys: enough rows, but one key short.
  repeated[4095] = repeated[0];
  repeated[4096] = repeated[1];
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(repeated));  // 4095 distinct

  // 20000 rows, stride 2: only the even rows are seen.
  std::vector<std::int64_t> strided(20000);
  for (std::size_t i = 0; i < strided.size(); ++i) {
    // The odd rows hold 10000 distinct keys, yet the sampled even rows show just the key 0, so the
    // answer is false. The second fill swaps the roles and turns it to true.
    strided[i] = (i % 2 == 0) ? 0 : static_cast<std::int64_t>(i);
  }
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(strided));
  for (std::size_t i = 0; i < strided.size(); ++i) {
    strided[i] = (i % 2 == 0) ? static_cast<std::int64_t>(i) : 0;
  }
  EXPECT_TRUE(gb::should_use_partitioned_std_var_engine(strided));

  // 16385 rows: stride 2, samples at rows 0, 2, ..., 16384 (8193 of them).
  std::vector<std::int64_t> edge(16385, -1);
  // Fills the even rows 0 to 8190 with 4096 distinct keys. The even rows from 8192 to 16382 keep
  // -1, which adds one more key to the sample.
  for (std::size_t i = 0; i < 4096; ++i) {
    edge[2 * i] = static_cast<std::int64_t>(i);
  }
  edge[16384] = 0;  // the last sample; odd rows (-1 at most of them) are never seen
  EXPECT_TRUE(gb::should_use_partitioned_std_var_engine(edge));  // 0..4095 and -1
  // Row 8190 held the single sampled 4095, so overwriting it with 0 removes exactly one key. 4096
  // distinct keys are still enough; the next overwrite drops below that bound.
  edge[2 * 4095] = 0;
  EXPECT_TRUE(gb::should_use_partitioned_std_var_engine(edge));  // 0..4094 and -1: 4096
  edge[2 * 4094] = 0;
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(edge));  // 4095

  // 100000 rows: stride 7.
  std::vector<std::int64_t> seven(100000);
  // The multiples of 7 are 14286 rows. They first share the key 0 and then, after the second fill,
  // all differ.
  for (std::size_t i = 0; i < seven.size(); ++i) {
    seven[i] = (i % 7 == 0) ? 0 : static_cast<std::int64_t>(i);
  }
  EXPECT_FALSE(gb::should_use_partitioned_std_var_engine(seven));
  for (std::size_t i = 0; i < seven.size(); ++i) {
    seven[i] = (i % 7 == 0) ? static_cast<std::int64_t>(i) : 0;
  }
  EXPECT_TRUE(gb::should_use_partitioned_std_var_engine(seven));
}

namespace {

// A state that records how it was combined: "(a+b)" for b merged into a.
struct ExprState {
  using In = std::int64_t;
  using Out = std::string;
  // A leaf is the chunk number as text; the parentheses keep the grouping and order of merges that
  // a plain sum would hide.
  std::string expr;
  static ExprState new_state() { return {}; }
  static ExprState from_first(In x) { return ExprState{std::to_string(x)}; }
  // Rows leave no trace, so the text shows merges alone.
  void update(In) {}
  // The receiver is the left operand and the argument the right one: "0" merged with "1" becomes
  // "(0+1)". Swapped operands or another grouping change the text.
  void merge(ExprState&& other) { expr = "(" + expr + "+" + other.expr + ")"; }
  Out finalize_owned() && { return std::move(expr); }
};

using ExprMap = gb::PartialMap<ExprState, gb::NoRowId>;

// m chunk maps; key 1 in every chunk, key 2 only in chunk 3, key 3 in the
// chunks listed in `sparse`.
std::vector<ExprMap> chunk_maps(std::size_t m, const std::vector<std::size_t>& sparse = {}) {
  std::vector<ExprMap> maps(m);
  for (std::size_t c = 0; c < m; ++c) {
    maps[c].emplace(1, ExprState::from_first(static_cast<std::int64_t>(c)));
    // Key 2 exists only when there are at least four maps, which is why the tree test looks it up
    // only from m = 4 on.
    if (c == 3) {
      maps[c].emplace(2, ExprState::from_first(3));
    }
  }
  // The numbers in sparse must be below m, as they index maps without a check.
  for (std::size_t c : sparse) {
    maps[c].emplace(3, ExprState::from_first(static_cast<std::int64_t>(c)));
  }
  return maps;
}

}  // namespace

TEST(PairwiseReduce, TreeFollowsTheMapCountOnly) {
  // Neighbours are merged round by round, and an odd last map moves up as it is. For m = 7 the
  // first round gives (0+1), (2+3), (4+5) and 6, the second ((0+1)+(2+3)) and ((4+5)+6), and the
  // third joins the two.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "0"},
      {2, "(0+1)"},
      {3, "((0+1)+2)"},
      {4, "((0+1)+(2+3))"},
      {5, "(((0+1)+(2+3))+4)"},
      {6, "(((0+1)+(2+3))+(4+5))"},
      {7, "(((0+1)+(2+3))+((4+5)+6))"},
      {9, "((((0+1)+(2+3))+((4+5)+(6+7)))+8)"},
  };
  for (const auto& [m, want] : cases) {
    auto final_map = gb::reduce_partial_maps_pairwise<ExprState, gb::NoRowId>(chunk_maps(m));
    EXPECT_EQ(final_map.at(1).expr, want) << "m=" << m;
    if (m >= 4) {
      EXPECT_EQ(final_map.at(2).expr, "3") << "a key of one chunk moves up unchanged";
    }
  }
  // No maps reduce to an empty map. The extra parentheses keep the comma between the template
  // arguments from splitting the macro argument.
  EXPECT_TRUE((gb::reduce_partial_maps_pairwise<ExprState, gb::NoRowId>({}).empty()));
}

TEST(PairwiseReduce, AbsentKeysStandAside) {
  // Key 3 in chunks 1, 2 and 6 of 7: the tree over those leaves only.
  auto final_map =
      gb::reduce_partial_maps_pairwise<ExprState, gb::NoRowId>(chunk_maps(7, {1, 2, 6}));
  // The first round leaves 1, 2, nothing and 6 for this key. The second makes (1+2) and passes 6
  // through, and the third joins them.
  EXPECT_EQ(final_map.at(3).expr, "((1+2)+6)");
  final_map = gb::reduce_partial_maps_pairwise<ExprState, gb::NoRowId>(chunk_maps(8, {0, 5, 7}));
  // The first round leaves 0, nothing, 5 and 7, so 5 and 7 meet before 0 joins.
  EXPECT_EQ(final_map.at(3).expr, "(0+(5+7))");
}

TEST(PairwiseReduce, BucketedTreeGivesEveryKeyTheSameMerges) {
  // Many keys over 4 buckets, every key present in its own subset of 11
  // chunks: each bucket's tree yields the expression of the whole-map tree.
  const std::size_t m = 11;
  const std::size_t n_keys = 300;
  const gb::BucketSplit split = gb::make_bucket_split(2);
  std::vector<ExprMap> whole(m);
  gb::BucketedMaps<ExprState, gb::NoRowId> bucketed(m);
  for (auto& chunk : bucketed) {
    // Each chunk needs one map per bucket before split.of(key) can index it.
    chunk.resize(split.count());
  }
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t k = 0; k < n_keys; ++k) {
      // The first condition scatters keys over the chunks unevenly; the second puts each key in at
      // least one chunk, so all 300 occur.
      if ((k * 7 + c * 3) % 5 < 2 || k % m == c) {
        const auto key = static_cast<std::int64_t>(k * 1000003);
        whole[c].emplace(key, ExprState::from_first(static_cast<std::int64_t>(c)));
        bucketed[c][split.of(key)].emplace(key,
                                           ExprState::from_first(static_cast<std::int64_t>(c)));
      }
    }
  }
  auto want = gb::reduce_partial_maps_pairwise<ExprState, gb::NoRowId>(std::move(whole));
  auto got =
      gb::reduce_bucketed_maps_pairwise<ExprState, gb::NoRowId>(std::move(bucketed), split.count());
  ASSERT_EQ(got.size(), split.count());
  std::size_t total = 0;
  for (std::size_t b = 0; b < got.size(); ++b) {
    for (const auto& [key, state] : got[b]) {
      // A reduction must not carry a key into another bucket.
      EXPECT_EQ(split.of(key), b);
      EXPECT_EQ(state.expr, want.at(key).expr) << key;
      ++total;
    }
  }
  // Equal totals, together with the lookup of each key in want, show that no key was lost on the
  // bucketed side.
  EXPECT_EQ(total, want.size());
}

TEST(PairwiseReduce, MergeKeepsLeftFirstWhicheverMapIsWalked) {
  // The smaller map is walked; either way the earlier map's state is the
  // left operand, and the smaller first row wins.
  using FsMap = gb::PartialMap<ExprState, std::uint32_t>;
  // The 20 extra keys go to the other map, so the sizes are 1 and 21 or 21 and 1. Either way the
  // union holds 21 keys, and key 7 must come out the same.
  for (bool left_smaller : {true, false}) {
    FsMap left;
    FsMap right;
    left.emplace(7, gb::FirstSeenEntry<ExprState, std::uint32_t>{ExprState{"L"}, 5});
    right.emplace(7, gb::FirstSeenEntry<ExprState, std::uint32_t>{ExprState{"R"}, 9});
    for (int i = 0; i < 20; ++i) {
      (left_smaller ? right : left)
          .emplace(100 + i, gb::FirstSeenEntry<ExprState, std::uint32_t>{ExprState{"x"}, 50u});
    }
    gb::merge_partial_maps<ExprState, std::uint32_t>(left, std::move(right));
    EXPECT_EQ(left.at(7).state.expr, "(L+R)");
    EXPECT_EQ(left.at(7).first_row, 5u);
    EXPECT_EQ(left.size(), 21u);
  }
}

TEST(PairwiseReduce, ChainReduceFoldsLeftToRight) {
  gb::BucketedMaps<ExprState, gb::NoRowId> maps;
  // Each chunk becomes a list with a single bucket, matching the bucket count of 1 passed below.
  for (auto& m : chunk_maps(5)) {
    maps.emplace_back();
    maps.back().push_back(std::move(m));
  }
  auto finals = gb::reduce_bucketed_maps_in_chain<ExprState, gb::NoRowId>(std::move(maps), 1);
  // Five maps in a chain nest strictly to the left, whereas the pairwise tree gives
  // (((0+1)+(2+3))+4).
  EXPECT_EQ(finals[0].at(1).expr, "((((0+1)+2)+3)+4)");
}

TEST(KeySampleRouting, ResultArraysOfOnePlacePerRowOnlyForAboutAsManyGroupsAsRows) {
  // Keys drawn evenly from `values` values: the partitioned folds write
  // into arrays of one place per row only when about half the rows or more
  // are groups of their own (10^5 values over 10^6 rows are 9.5% groups:
  // such arrays would be ten times the result).
  const std::size_t n = 1'000'000;
  struct Case {
    std::uint64_t values;  // 0: every key distinct
    bool near_rows;
  };
  // Drawing n keys from 2n values leaves about 2n * (1 - e^-0.5), or 0.79n, distinct ones, well
  // above half. Drawing from n / 10 values can give at most a tenth.
  const Case cases[] = {{0, true}, {2 * n, true}, {n / 10, false}, {10'000, false}, {100, false}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.values + 1);
    std::vector<std::int64_t> keys(n);
    for (std::size_t r = 0; r < n; ++r) {
      // The multiplier is odd, so multiplication modulo 2^64 maps different rows to different
      // keys.
      keys[r] = c.values == 0 ? static_cast<std::int64_t>(r * 0x9E3779B97F4A7C15ULL)
                              : static_cast<std::int64_t>(rng() % c.values);
    }
    EXPECT_EQ(gb::groups_near_rows(gb::sample_keys(keys)), c.near_rows) << c.values << " values";
  }
  // Every row sampled: exactly the distinct share decides.
  EXPECT_TRUE(gb::groups_near_rows({1000, 1000, 500, 0, 0, {}}));
  // One distinct key fewer tips the answer, so exactly half, 500 of 1000, still counts as near.
  EXPECT_FALSE(gb::groups_near_rows({1000, 1000, 499, 0, 0, {}}));
}
