// The multi-key dispatchers in first-seen order, 32- and 64-bit first rows,
// end to end: groups, values and their order against a sequential reference
// that lists the tuples as they first occur, for every aggregation and
// value type and every key arm; many groups, as a result and written into
// column buffers; the length check and the 32-bit row limit with
// their precedence; tiny inputs; independence of the thread count. (Zero
// rows: beside partition order in the dispatcher tests.)
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/engine.hpp"

namespace {

using namespace multi_test;

#ifdef NATIVE_SANITIZED
constexpr std::size_t kRows = 1500;
#else
constexpr std::size_t kRows = 6000;
#endif

using Ordered = std::vector<std::pair<Tuple, std::uint64_t>>;

// The groups in the order of their first rows, each with its value's bits,
// folded one row at a time in row order. (Growing the states vector moves
// median states: GCC's false -Wstringop-overread inside the small vector,
// as in the kernels.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
template <Agg A, class V>
Ordered first_seen_reference(const Columns& c, std::span<const V> values) {
  using State = native::StateFor<A, V>;
  std::map<Tuple, std::size_t> index;
  std::vector<Tuple> tuples;
  std::vector<State> states;
  for (std::size_t r = 0; r < values.size(); ++r) {
    Tuple t;
    for (const auto& col : c.cols) {
      t.push_back(col[r]);
    }
    const auto [it, fresh] = index.try_emplace(t, states.size());
    if (fresh) {
      tuples.push_back(std::move(t));
      states.push_back(State::new_state());
    }
    states[it->second].update(static_cast<typename State::In>(values[r]));
  }
  Ordered out;
  for (std::size_t g = 0; g < states.size(); ++g) {
    out.emplace_back(tuples[g], bits(std::move(states[g]).finalize_owned()));
  }
  return out;
}
#pragma GCC diagnostic pop

// A result's groups in their final order (a pending permutation, which the
// first-seen dispatchers never leave, would be applied as the conversion
// applies it: place i takes stored group order[i]).
template <class Out>
Ordered final_order(const native::MultiGroupByResult<Out>& r, std::size_t n_keys) {
  Ordered out;
  EXPECT_EQ(r.n_keys, n_keys);
  EXPECT_EQ(r.keys_flat.size(), r.values.size() * n_keys);
  if (r.order) {
    EXPECT_EQ(r.order->size(), r.values.size());
  }
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    const std::size_t g = r.order ? static_cast<std::size_t>((*r.order)[i]) : i;
    out.emplace_back(Tuple(r.keys_flat.begin() + static_cast<std::ptrdiff_t>(g * n_keys),
                           r.keys_flat.begin() + static_cast<std::ptrdiff_t>((g + 1) * n_keys)),
                     bits(r.values[g]));
  }
  return out;
}

enum class Width { U32, U64 };

template <Agg A, class V>
auto dispatch(Width w, const Columns& c, std::span<const V> values) {
  return w == Width::U32 ? native::radix_groupby_dispatch_firstseen_u32<A, V>(c.spans(), values)
                         : native::radix_groupby_dispatch_firstseen_u64<A, V>(c.spans(), values);
}

template <Agg A, class V>
native::MultiGroupByResult<native::ResultType<A, V>> run(Width w, const Columns& c,
                                                         const std::vector<V>& values) {
  auto r = dispatch<A, V>(w, c, std::span<const V>(values));
  if (const auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "unexpected error: " << *e;
    return {};
  }
  return std::get<0>(std::move(r));
}

const char* width_name(Width w) { return w == Width::U32 ? "u32" : "u64"; }

TEST(MultiFirstSeen, MatchesTheReferenceInFirstSeenOrderForEveryPairAndKeyArm) {
  // 0 and 11 key columns take the variable-length arm, 1 to 10 the
  // fixed-width arms; a small domain for many columns keeps groups
  // repeating, and the group of row 0 always comes first.
  for (std::size_t k = 0; k <= 11; ++k) {
    const std::size_t domain = k <= 2 ? 40 : (k <= 5 ? 4 : 2);
    const Columns cols = random_columns(kRows, k, domain, 2000 + k);
    for (Width w : {Width::U32, Width::U64}) {
      for_each_pair([&]<Agg A, class V>() {
        const auto values = random_values<V>(kRows, 55 + k);
        const auto res = run<A, V>(w, cols, values);
        EXPECT_FALSE(res.order.has_value());
        const Ordered got = final_order(res, k);
        const Ordered want = first_seen_reference<A, V>(cols, std::span<const V>(values));
        EXPECT_EQ(got, want) << agg_name(A) << (std::is_same_v<V, double> ? " f64 " : " i64 ")
                             << width_name(w) << " with " << k << " key columns";
      });
    }
  }
}

TEST(MultiFirstSeen, BothValueKindsAndBothWidthsGiveOneKeyOrder) {
  const Columns cols = random_columns(kRows, 3, 12, 17);
  const auto f64 = random_f64(kRows, 1);
  const auto i64 = random_i64(kRows, 2);
  auto keys_of = [](const auto& res) {
    return std::vector<std::int64_t>(res.keys_flat.begin(), res.keys_flat.end());
  };
  const auto mean = keys_of(run<Agg::Mean, double>(Width::U32, cols, f64));
  EXPECT_EQ(mean, keys_of(run<Agg::Count, double>(Width::U32, cols, f64)));
  EXPECT_EQ(mean, keys_of(run<Agg::Sum, std::int64_t>(Width::U64, cols, i64)));
  EXPECT_EQ(mean, keys_of(run<Agg::Median, std::int64_t>(Width::U64, cols, i64)));
  EXPECT_EQ(Tuple(mean.begin(), mean.begin() + 3),
            (Tuple{cols.cols[0][0], cols.cols[1][0], cols.cols[2][0]}));
}

// n_groups distinct tuples of k columns over n_rows rows, every tuple at a
// random first row.
Columns distinct_tuples(std::size_t n_groups, std::size_t k, std::size_t n_rows,
                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::size_t> which(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    which[r] = r < n_groups ? r : rng() % n_groups;
  }
  std::shuffle(which.begin(), which.end(), rng);
  std::vector<std::vector<std::int64_t>> cols(k, std::vector<std::int64_t>(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      cols[c][r] = static_cast<std::int64_t>(which[r] * 2654435761u) * (c % 2 ? -1 : 1) +
                   static_cast<std::int64_t>(c);
    }
  }
  return Columns(std::move(cols));
}

TEST(MultiFirstSeen, ManyGroupsOnBothSidesOfTheSmallResultLimit) {
  // Up to 200000 key values the entry points hand the result over as it
  // is, above they write it into new arrays: both come from the same
  // groups, sorted by first row, and written column by column they are the
  // same as the result.
  struct Case {
    std::size_t n_groups, n_keys;
  };
#ifdef NATIVE_SANITIZED
  const std::vector<Case> cases = {{100000, 2}, {200001, 1}};
#else
  const std::vector<Case> cases = {{100000, 2}, {20000, 10}, {200001, 1}, {20001, 10}};
#endif
  for (const Case& c : cases) {
    const std::size_t n_rows = c.n_groups + 20000;
    const Columns cols = distinct_tuples(c.n_groups, c.n_keys, n_rows, c.n_groups + c.n_keys);
    const auto values = random_f64(n_rows, 8);
    const Ordered want = first_seen_reference<Agg::Sum, double>(cols, std::span<const double>(values));
    ASSERT_EQ(want.size(), c.n_groups);
    for (Width w : {Width::U32, Width::U64}) {
      const auto res = run<Agg::Sum, double>(w, cols, values);
      EXPECT_FALSE(res.order.has_value());
      EXPECT_EQ(final_order(res, c.n_keys), want) << c.n_groups << " x " << c.n_keys;
    }
    auto deferred = native::radix_groupby_dispatch_firstseen_deferred_u64<Agg::Sum, double>(
        cols.spans(), std::span<const double>(values));
    ASSERT_EQ(deferred.index(), 0u);
    const auto& groups = std::get<0>(deferred);
    std::vector<std::vector<std::int64_t>> key_out(c.n_keys, std::vector<std::int64_t>(c.n_groups));
    std::vector<std::int64_t*> key_ptrs;
    for (auto& k : key_out) {
      key_ptrs.push_back(k.data());
    }
    std::vector<double> values_out(c.n_groups);
    native::write_first_seen_groups(groups, cols.spans(), key_ptrs, values_out.data());
    for (std::size_t i = 0; i < c.n_groups; ++i) {
      Tuple t;
      for (std::size_t k = 0; k < c.n_keys; ++k) {
        t.push_back(key_out[k][i]);
      }
      ASSERT_EQ(t, want[i].first) << i;
      ASSERT_EQ(bits(values_out[i]), want[i].second) << i;
    }
  }
}

TEST(MultiFirstSeen, OneToThreeRowsOfVarStdMedian) {
  const Columns cols({{4, -1, 4}, {0, 0, 0}});
  const std::vector<double> f64 = {1.0, 2.0, 4.0};
  const std::vector<std::int64_t> i64 = {-3, 8, 5};
  const Tuple a{4, 0}, b{-1, 0};
  for (Width w : {Width::U32, Width::U64}) {
    EXPECT_EQ(final_order(run<Agg::Var, double>(w, cols, f64), 2),
              (Ordered{{a, bits(4.5)}, {b, QUIET_NAN_BITS}}));
    EXPECT_EQ(final_order(run<Agg::Std, std::int64_t>(w, cols, i64), 2),
              (Ordered{{a, bits(std::sqrt(32.0))}, {b, QUIET_NAN_BITS}}));
    EXPECT_EQ(final_order(run<Agg::Median, std::int64_t>(w, cols, i64), 2),
              (Ordered{{a, bits(1.0)}, {b, bits(8.0)}}));
    const Columns one(std::vector<std::vector<std::int64_t>>{{7}});
    EXPECT_EQ(final_order(run<Agg::Median, double>(w, one, std::vector<double>{-0.0}), 1),
              (Ordered{{Tuple{7}, bits(-0.0)}}));
  }
}

TEST(MultiFirstSeen, LengthCheckComesFirstOnBothWidths) {
  const Columns cols({{1, 2, 3}, {1, 2}});
  const std::vector<double> values(3);
  for (Width w : {Width::U32, Width::U64}) {
    auto r = dispatch<Agg::Median, double>(w, cols, std::span<const double>(values));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Key column 1 has length 2, expected 3");
  }
}

TEST(MultiFirstSeen, RowLimitOfThirtyTwoBitFirstRows) {
  // The largest u32 value is the last row count that passes; the other
  // trackings have no limit.
  const std::string text = "idx32 kernel requires n_rows <= u32::MAX";
  EXPECT_EQ(native::row_limit_error<std::uint32_t>(4294967295ULL), std::nullopt);
  EXPECT_EQ(native::row_limit_error<std::uint32_t>(4294967296ULL), text);
  EXPECT_EQ(native::row_limit_error<std::uint32_t>(std::numeric_limits<std::uint64_t>::max()),
            text);
  EXPECT_EQ(native::row_limit_error<std::uint64_t>(4294967296ULL), std::nullopt);
  EXPECT_EQ(native::row_limit_error<native::NoRowIds>(4294967296ULL), std::nullopt);
}

TEST(MultiFirstSeen, RowLimitIsTestedAfterTheLengthsAndBeforeAnyWork) {
  // 2^32 + 1 rows of untouched, unreserved memory: the checks read only
  // the lengths, so nothing is ever committed.
  const std::size_t n = (std::size_t{1} << 32) + 1;
  void* memory = mmap(nullptr, n * 8, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto* words = static_cast<const std::int64_t*>(memory);
  const std::span<const std::int64_t> over(words, n - 1);
  const std::span<const std::int64_t> longer(words, n);
  const std::span<const double> values(reinterpret_cast<const double*>(memory), n - 1);
  const std::vector<std::span<const std::int64_t>> ok_cols = {over, over};
  const std::vector<std::span<const std::int64_t>> bad_cols = {over, longer};
  auto error_of = [](auto&& r) { return r.index() == 1 ? std::get<1>(r) : std::string("<none>"); };
  EXPECT_EQ(error_of(native::radix_groupby_dispatch_firstseen_u32<Agg::Sum, double>(ok_cols, values)),
            "idx32 kernel requires n_rows <= u32::MAX");
  EXPECT_EQ(error_of(native::radix_groupby_dispatch_firstseen_u32<Agg::Var, double>(ok_cols, values)),
            "idx32 kernel requires n_rows <= u32::MAX");
  EXPECT_EQ(
      error_of(native::radix_groupby_dispatch_firstseen_u32<Agg::Count, double>(bad_cols, values)),
      "Key column 1 has length 4294967297, expected 4294967296");
  EXPECT_EQ(
      error_of(native::radix_groupby_dispatch_firstseen_u64<Agg::Count, double>(bad_cols, values)),
      "Key column 1 has length 4294967297, expected 4294967296");
  munmap(memory, n * 8);
}

TEST(MultiFirstSeen, ResultsAreBitIdenticalForOneTwoAndManyThreads) {
  const std::size_t n = 30000;
  for (std::size_t k : {2u, 11u}) {
    const Columns cols = random_columns(n, k, k == 2 ? 300 : 3, 41 + k);
    for (Width w : {Width::U32, Width::U64}) {
      for_each_pair([&]<Agg A, class V>() {
        const auto values = random_values<V>(n, 19 + k);
        std::vector<Ordered> runs;
        for (int threads : {1, 2, 16}) {
          tbb::task_arena arena(threads);
          arena.execute([&] { runs.push_back(final_order(run<A, V>(w, cols, values), k)); });
        }
        const Ordered want = first_seen_reference<A, V>(cols, std::span<const V>(values));
        for (const auto& got : runs) {
          EXPECT_EQ(got, want) << agg_name(A) << " " << width_name(w) << " with " << k
                               << " key columns";
        }
      });
    }
  }
}

}  // namespace
