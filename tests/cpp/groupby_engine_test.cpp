// The single-key paths of every aggregation, value type and order against
// independent references: a sequential pass in row order for the exact
// aggregations, the product and the median (and for var and std where the
// router picks the partitioned engine), and the model of the chunk plan and
// pairwise tree for the f64 sum and mean (and var and std otherwise).
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/api.hpp"
#include "groupby/contract.hpp"
#include "groupby/engines.hpp"
#include "groupby/partitioned.hpp"
#include "groupby/routing.hpp"
#include "radix_groupby/keys.hpp"
#include "groupby_reference.hpp"

namespace gb = native::groupby;
using gb::Order;
using groupby_test::same_bits;
using groupby_test::show;
using native::Agg;
using native::ResultType;
using native::StateFor;

namespace {

#ifdef NATIVE_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

template <class V>
struct Data {
  std::vector<std::int64_t> keys;
  std::vector<V> values;
};

// n rows over `distinct` keys (spread over the whole i64 range, the extremes
// included), values with NaN, signed zeros, infinities and, for i64, values
// near the ends of the range.
template <class V>
Data<V> make_data(std::size_t n, std::size_t distinct, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> pool(std::max<std::size_t>(distinct, 1));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i] = static_cast<std::int64_t>(rng());
  }
  pool[0] = std::numeric_limits<std::int64_t>::min();
  if (pool.size() > 1) {
    pool[1] = std::numeric_limits<std::int64_t>::max();
  }
  if (pool.size() > 2) {
    pool[2] = 0;
  }
  Data<V> d;
  d.keys.resize(n);
  d.values.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    d.keys[r] = pool[rng() % pool.size()];
    const std::uint64_t pick = rng() % 64;
    if constexpr (std::is_same_v<V, double>) {
      double x;
      switch (pick) {
        case 0:
          x = std::numeric_limits<double>::quiet_NaN();
          break;
        case 1:
          x = 0.0;
          break;
        case 2:
          x = -0.0;
          break;
        case 3:
          x = (rng() % 16 == 0) ? std::numeric_limits<double>::infinity() : 1.0;
          break;
        default: {
          // Wide magnitudes, so that the grouping of a sum shows in its bits.
          const double mant = std::ldexp(static_cast<double>(rng() >> 11), -53) * 2.0 - 1.0;
          x = std::ldexp(mant, static_cast<int>(rng() % 60) - 30);
        }
      }
      d.values[r] = x;
    } else {
      std::int64_t x;
      switch (pick) {
        case 0:
          x = std::numeric_limits<std::int64_t>::max();
          break;
        case 1:
          x = std::numeric_limits<std::int64_t>::min();
          break;
        case 2:
          x = static_cast<std::int64_t>(rng());
          break;
        default:
          x = static_cast<std::int64_t>(rng() % 2001) - 1000;
      }
      d.values[r] = x;
    }
  }
  return d;
}

template <Agg A, class V>
groupby_test::Expected<ResultType<A, V>> expected_for(const Data<V>& d) {
  using State = StateFor<A, V>;
  const std::span<const std::int64_t> keys(d.keys);
  const std::span<const V> values(d.values);
  if constexpr (std::is_same_v<V, double> && (A == Agg::Sum || A == Agg::Mean)) {
    return groupby_test::deterministic_model<State, V>(keys, values);
  } else if constexpr (A == Agg::Var || A == Agg::Std) {
    if (!gb::should_use_partitioned_std_var_engine(keys)) {
      return groupby_test::deterministic_model<State, V>(keys, values);
    }
  }
  return groupby_test::sequential_reference<State, V>(keys, values);
}

template <Agg A, class V, Order O>
gb::SingleGroupByResult<ResultType<A, V>> run_ok(const Data<V>& d) {
  auto r =
      gb::run_single<A, V, O>(std::span<const std::int64_t>(d.keys), std::span<const V>(d.values));
  if (r.index() != 0) {
    ADD_FAILURE() << "unexpected error: " << std::get<1>(r);
    return {};
  }
  return std::move(std::get<0>(r));
}

// Checks one result against the reference: the same groups with bit-equal
// values, in the order that O fixes.
template <Agg A, class V, Order O>
void check_against(const gb::SingleGroupByResult<ResultType<A, V>>& got,
                   const groupby_test::Expected<ResultType<A, V>>& want, const std::string& label) {
  ASSERT_EQ(got.keys.size(), got.values.size()) << label;
  ASSERT_EQ(got.keys.size(), want.groups.size()) << label;
  for (std::size_t i = 0; i < got.keys.size(); ++i) {
    auto it = want.groups.find(got.keys[i]);
    ASSERT_NE(it, want.groups.end()) << label << " unexpected key " << got.keys[i];
    ASSERT_TRUE(same_bits(got.values[i], it->second.first))
        << label << " key " << got.keys[i] << ": got " << show(got.values[i]) << ", want "
        << show(it->second.first);
  }
  if constexpr (O == Order::Sorted) {
    EXPECT_TRUE(std::is_sorted(got.keys.begin(), got.keys.end())) << label;
  } else if constexpr (O == Order::FirstSeenU32 || O == Order::FirstSeenU64) {
    for (std::size_t i = 1; i < got.keys.size(); ++i) {
      ASSERT_LT(want.groups.at(got.keys[i - 1]).second, want.groups.at(got.keys[i]).second)
          << label << " first-seen order broken at " << i;
    }
  } else {
    std::set<std::int64_t> distinct(got.keys.begin(), got.keys.end());
    EXPECT_EQ(distinct.size(), got.keys.size()) << label;
  }
}

template <Agg A, class V>
void check_every_order(const Data<V>& d, const std::string& label) {
  const auto want = expected_for<A, V>(d);
  check_against<A, V, Order::Engine>(run_ok<A, V, Order::Engine>(d), want, label + " engine");
  check_against<A, V, Order::Sorted>(run_ok<A, V, Order::Sorted>(d), want, label + " sorted");
  check_against<A, V, Order::FirstSeenU32>(run_ok<A, V, Order::FirstSeenU32>(d), want,
                                           label + " u32");
  check_against<A, V, Order::FirstSeenU64>(run_ok<A, V, Order::FirstSeenU64>(d), want,
                                           label + " u64");
}

#define FOR_EVERY_AGGREGATION(F) \
  F(Agg::Sum, double)            \
  F(Agg::Mean, double)           \
  F(Agg::Count, double)          \
  F(Agg::Prod, double)           \
  F(Agg::Min, double)            \
  F(Agg::Max, double)            \
  F(Agg::Var, double)            \
  F(Agg::Std, double)            \
  F(Agg::Median, double)         \
  F(Agg::Sum, std::int64_t)      \
  F(Agg::Mean, std::int64_t)     \
  F(Agg::Count, std::int64_t)    \
  F(Agg::Prod, std::int64_t)     \
  F(Agg::Min, std::int64_t)      \
  F(Agg::Max, std::int64_t)      \
  F(Agg::Var, std::int64_t)      \
  F(Agg::Std, std::int64_t)      \
  F(Agg::Median, std::int64_t)

template <class V>
std::span<const V> pick(const std::vector<double>& f, const std::vector<std::int64_t>& i) {
  if constexpr (std::is_same_v<V, double>) {
    return f;
  } else {
    return i;
  }
}

template <class V>
const Data<V>& pick_data(const Data<double>& f, const Data<std::int64_t>& i) {
  if constexpr (std::is_same_v<V, double>) {
    return f;
  } else {
    return i;
  }
}

struct Shape {
  std::size_t n;
  std::size_t distinct;
};

// Shapes: tiny inputs (chunk plans below 13 rows), one key, few keys, many
// keys (the router's partitioned branch for var, std and median), and row
// counts around the deterministic plan's bounds.
std::vector<Shape> shapes() {
  std::vector<Shape> s = {{0, 1},       {1, 1},      {5, 3},       {13, 4},
                          {4097, 4097}, {100000, 1}, {100000, 37}, {100000, 30000}};
  if (!kSanitized) {
    s.push_back({524289, 7});
    s.push_back({300000, 200000});
  }
  return s;
}

}  // namespace

TEST(SingleKeyEngine, EveryPathMatchesItsReference) {
  std::uint64_t seed = 1;
  for (const Shape& shape : shapes()) {
#define CHECK_ONE(A, V)                                                                 \
  {                                                                                     \
    const auto d = make_data<V>(shape.n, shape.distinct, seed++);                       \
    check_every_order<A, V>(d, std::string(#A " " #V " n=") + std::to_string(shape.n) + \
                                   " g=" + std::to_string(shape.distinct));             \
  }
    FOR_EVERY_AGGREGATION(CHECK_ONE)
#undef CHECK_ONE
  }
}

TEST(SingleKeyEngine, TreeAndSequentialSumsDifferAndTheTreeIsKept) {
  // One key, values whose grouping shows: the engine follows the chunk tree,
  // not a sequential pass, and the test data really tells the two apart.
  for (std::size_t n : {std::size_t{100000}, std::size_t{524289}}) {
    if (kSanitized && n > 100000) {
      continue;
    }
    auto d = make_data<double>(n, 1, 99 + n);
    for (auto& x : d.values) {
      if (std::isnan(x) || std::isinf(x)) {
        x = 1e-3;
      }
    }
    const auto tree =
        groupby_test::deterministic_model<native::SumAggF64, double>(d.keys, d.values);
    const auto seq =
        groupby_test::sequential_reference<native::SumAggF64, double>(d.keys, d.values);
    ASSERT_FALSE(same_bits(tree.groups.begin()->second.first, seq.groups.begin()->second.first))
        << "test data does not separate the tree from a sequential sum";
    check_every_order<Agg::Sum, double>(d, "one-key sum n=" + std::to_string(n));
    check_every_order<Agg::Mean, double>(d, "one-key mean n=" + std::to_string(n));
    check_every_order<Agg::Var, double>(d, "one-key var n=" + std::to_string(n));
    check_every_order<Agg::Std, double>(d, "one-key std n=" + std::to_string(n));
  }
}

TEST(SingleKeyEngine, ZeroRowsGiveEmptyResultsOnEveryPath){
#define CHECK_EMPTY(A, V)                                               \
  {                                                                     \
    const Data<V> d;                                                    \
    EXPECT_TRUE((run_ok<A, V, Order::Engine>(d).keys.empty()));         \
    EXPECT_TRUE((run_ok<A, V, Order::Sorted>(d).values.empty()));       \
    EXPECT_TRUE((run_ok<A, V, Order::FirstSeenU32>(d).keys.empty()));   \
    EXPECT_TRUE((run_ok<A, V, Order::FirstSeenU64>(d).values.empty())); \
  }
    FOR_EVERY_AGGREGATION(CHECK_EMPTY)
#undef CHECK_EMPTY
}

TEST(SingleKeyEngine, EveryPathRefusesUnequalLengths) {
  // Including the paths that rely on the caller in the original design (the
  // chunked merge engine in engine order and the 64-bit first-seen branch of
  // var, std and median): without the test they would read past the shorter
  // input.
  for (const auto& [nk, nv] :
       std::vector<std::pair<std::size_t, std::size_t>>{{10, 9}, {9, 10}, {5000, 4999}, {0, 1}}) {
    std::vector<std::int64_t> keys(nk);
    for (std::size_t i = 0; i < nk; ++i) {
      keys[i] = static_cast<std::int64_t>(
          i);  // all distinct: the router's partitioned branch from 4097 on
    }
    std::vector<double> vf(nv, 1.0);
    std::vector<std::int64_t> vi(nv, 1);
#define CHECK_LEN(A, V)                                                               \
  {                                                                                   \
    const std::span<const V> values = pick<V>(vf, vi);                                \
    const auto check = [&](auto r, const char* o) {                                   \
      ASSERT_EQ(r.index(), 1u) << #A " " #V " " << o << " nk=" << nk << " nv=" << nv; \
      EXPECT_EQ(std::get<1>(r), "keys and values must have same length");             \
    };                                                                                \
    check(gb::run_single<A, V, Order::Engine>(keys, values), "engine");               \
    check(gb::run_single<A, V, Order::Sorted>(keys, values), "sorted");               \
    check(gb::run_single<A, V, Order::FirstSeenU32>(keys, values), "u32");            \
    check(gb::run_single<A, V, Order::FirstSeenU64>(keys, values), "u64");            \
  }
    FOR_EVERY_AGGREGATION(CHECK_LEN)
#undef CHECK_LEN
  }
}

namespace {

template <class F>
void in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  arena.execute(f);
}

// Sorted by key, so engine-order results of different runs can be compared.
template <class V>
std::vector<std::pair<std::int64_t, std::uint64_t>> by_key(const gb::SingleGroupByResult<V>& r) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < r.keys.size(); ++i) {
    out.emplace_back(r.keys[i], groupby_test::bits_of(r.values[i]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class V>
std::vector<std::pair<std::int64_t, std::uint64_t>> as_is(const gb::SingleGroupByResult<V>& r) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < r.keys.size(); ++i) {
    out.emplace_back(r.keys[i], groupby_test::bits_of(r.values[i]));
  }
  return out;
}

// Whether the engine-order result comes from the partitioned engine, whose
// partition order is fixed within a process.
template <Agg A, class V>
bool partition_ordered(const std::vector<std::int64_t>& keys) {
  if (A == Agg::Prod && std::is_same_v<V, double>) {
    return true;
  }
  return (A == Agg::Var || A == Agg::Std || A == Agg::Median) &&
         gb::should_use_partitioned_std_var_engine(keys);
}

}  // namespace

TEST(SingleKeyEngine, ResultsAreBitIdenticalForEveryThreadCount) {
  // Values, and every order that is specified, do not depend on the pool:
  // arenas of 1, 2, 3 and many threads. The partition order of the
  // partitioned engine repeats too.
  const std::vector<Shape> cases =
      kSanitized ? std::vector<Shape>{{100000, 3000}, {120000, 20}}
                 : std::vector<Shape>{{100000, 3000}, {700001, 20}, {400000, 100000}};
  const int many = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::uint64_t seed = 500;
  for (const Shape& shape : cases) {
#define CHECK_THREADS(A, V)                                                              \
  {                                                                                      \
    const auto d = make_data<V>(shape.n, shape.distinct, seed++);                        \
    std::vector<std::pair<std::int64_t, std::uint64_t>> e0, s0, f0, g0;                  \
    bool first = true;                                                                   \
    for (int threads : {1, 2, 3, many}) {                                                \
      in_arena(threads, [&] {                                                            \
        auto engine = run_ok<A, V, Order::Engine>(d);                                    \
        const auto e = partition_ordered<A, V>(d.keys) ? as_is(engine) : by_key(engine); \
        const auto s = as_is(run_ok<A, V, Order::Sorted>(d));                            \
        const auto f = as_is(run_ok<A, V, Order::FirstSeenU32>(d));                      \
        const auto g = as_is(run_ok<A, V, Order::FirstSeenU64>(d));                      \
        if (first) {                                                                     \
          e0 = e;                                                                        \
          s0 = s;                                                                        \
          f0 = f;                                                                        \
          g0 = g;                                                                        \
          first = false;                                                                 \
        } else {                                                                         \
          EXPECT_EQ(e, e0) << #A " " #V " engine, threads " << threads;                  \
          EXPECT_EQ(s, s0) << #A " " #V " sorted, threads " << threads;                  \
          EXPECT_EQ(f, f0) << #A " " #V " u32, threads " << threads;                     \
          EXPECT_EQ(g, g0) << #A " " #V " u64, threads " << threads;                     \
        }                                                                                \
      });                                                                                \
    }                                                                                    \
    EXPECT_EQ(f0, g0) << #A " " #V " first-seen widths differ";                          \
  }
    FOR_EVERY_AGGREGATION(CHECK_THREADS)
#undef CHECK_THREADS
  }
}

TEST(SingleKeyEngine, FirstSeenOrderFollowsTheFirstOccurrence) {
  // Keys 5, 3, 5, 7, 3, then only those three keys: 5, 3, 7 in every
  // first-seen path and for every thread count; a key first met at a NaN
  // value is placed by that row.
  const std::size_t n = 100000;
  Data<double> df;
  Data<std::int64_t> di;
  const std::int64_t head[] = {5, 3, 5, 7, 3};
  std::mt19937_64 rng(3);
  for (std::size_t r = 0; r < n; ++r) {
    const std::int64_t k = r < 5 ? head[r] : head[rng() % 5];
    df.keys.push_back(k);
    di.keys.push_back(k);
    df.values.push_back(r == 1 ? std::numeric_limits<double>::quiet_NaN()
                               : static_cast<double>(r % 17));
    di.values.push_back(static_cast<std::int64_t>(r % 17));
  }
  const std::vector<std::int64_t> want = {5, 3, 7};
  for (int threads : {1, 4}) {
    in_arena(threads, [&] {
#define CHECK_FIRST(A, V)                                                      \
  {                                                                            \
    const Data<V>& d = pick_data<V>(df, di);                                   \
    EXPECT_EQ((run_ok<A, V, Order::FirstSeenU32>(d).keys), want) << #A " " #V; \
    EXPECT_EQ((run_ok<A, V, Order::FirstSeenU64>(d).keys), want) << #A " " #V; \
  }
      FOR_EVERY_AGGREGATION(CHECK_FIRST)
#undef CHECK_FIRST
    });
  }
}

TEST(SingleKeyEngine, FirstSeenOrderWithKeysFirstMetInLaterChunks) {
  // Many keys, each first met at a known row spread over every chunk of
  // both plans: the first-seen order is the order of those rows.
  const std::size_t n = kSanitized ? 150000 : 1000003;
  Data<double> d;
  std::mt19937_64 rng(17);
  std::vector<std::int64_t> order;
  for (std::size_t r = 0; r < n; ++r) {
    std::int64_t k;
    if (r % 97 == 0 || order.empty()) {
      k = static_cast<std::int64_t>(rng());
      order.push_back(k);
    } else {
      k = order[rng() % order.size()];
    }
    d.keys.push_back(k);
    d.values.push_back(static_cast<double>(r % 7));
  }
  for (int threads : {1, 3, 8}) {
    in_arena(threads, [&] {
      EXPECT_EQ((run_ok<Agg::Sum, double, Order::FirstSeenU32>(d).keys), order);
      EXPECT_EQ((run_ok<Agg::Min, double, Order::FirstSeenU64>(d).keys), order);
      EXPECT_EQ((run_ok<Agg::Prod, double, Order::FirstSeenU32>(d).keys), order);
      EXPECT_EQ((run_ok<Agg::Median, double, Order::FirstSeenU64>(d).keys), order);
      EXPECT_EQ((run_ok<Agg::Var, double, Order::FirstSeenU32>(d).keys), order);
    });
  }
}

TEST(SingleKeyEngine, PartitionedEngineOrderIsPartitionThenFirstRow) {
  // The f64 product always, var/std/median when routed: ascending partition
  // number (row hash & 1023), then ascending first row within a partition.
  const std::size_t n = 120000;
  const auto d = make_data<double>(n, 20000, 77);
  ASSERT_TRUE(gb::should_use_partitioned_std_var_engine(d.keys));
  std::vector<std::uint64_t> hashes(n);
  const native::KeyColumn column = d.keys;
  native::compute_row_hashes<native::FixedKey<1>>(hashes, native::KeyColumns(&column, 1));
  std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> place;
  for (std::size_t r = 0; r < n; ++r) {
    place.try_emplace(d.keys[r], hashes[r] & 1023, r);
  }
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>> want;
  for (const auto& [k, p] : place) {
    want.push_back({p, k});
  }
  std::sort(want.begin(), want.end());
  std::vector<std::int64_t> want_keys;
  for (const auto& w : want) {
    want_keys.push_back(w.second);
  }
  EXPECT_EQ((run_ok<Agg::Prod, double, Order::Engine>(d).keys), want_keys);
  EXPECT_EQ((run_ok<Agg::Var, double, Order::Engine>(d).keys), want_keys);
  EXPECT_EQ((run_ok<Agg::Std, double, Order::Engine>(d).keys), want_keys);
  EXPECT_EQ((run_ok<Agg::Median, double, Order::Engine>(d).keys), want_keys);
  auto di = make_data<std::int64_t>(n, 20000, 78);
  di.keys = d.keys;
  EXPECT_EQ((run_ok<Agg::Median, std::int64_t, Order::Engine>(di).keys), want_keys);
}

TEST(SingleKeyEngine, SpecialValuesAcrossChunkAndTaskBoundaries) {
  // Pairs of rows straddling the bounds of the deterministic plan (25000
  // rows per chunk) and of the chunked merge plan for several thread counts
  // (10000, 12500, 33333, 50000 rows per chunk).
  const std::size_t n = 100000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  Data<double> df;
  Data<std::int64_t> di;
  df.keys.assign(n, 100);
  df.values.assign(n, 1.0);
  di.keys.assign(n, 100);
  di.values.assign(n, 1);
  const auto put = [&](std::size_t r, std::int64_t k, double x, std::int64_t xi) {
    df.keys[r] = k;
    df.values[r] = x;
    di.keys[r] = k;
    di.values[r] = xi;
  };
  put(24999, 1, 0.0, big);  // key 1: 0.0 then -0.0; i64 max twice
  put(25000, 1, -0.0, big);
  put(12499, 2, -0.0, 4294967296);  // key 2: -0.0 then 0.0; 2^32 twice
  put(12500, 2, 0.0, 4294967296);
  put(9999, 3, nan, 5);  // key 3: all NaN
  put(10000, 3, nan, 5);
  put(50000, 3, nan, 5);
  put(33332, 4, nan, 0);  // key 4: NaN, -inf, NaN
  put(33333, 4, -inf, 0);
  put(66666, 4, nan, 0);
  put(49999, 5, -0.0, 0);  // key 5: one -0.0
  put(74999, 6, inf, 0);   // key 6: +inf, -inf
  put(75000, 6, -inf, 0);

  const auto value_of = [](const auto& r, std::int64_t key) {
    for (std::size_t i = 0; i < r.keys.size(); ++i) {
      if (r.keys[i] == key) {
        return r.values[i];
      }
    }
    ADD_FAILURE() << "key " << key << " missing";
    return decltype(r.values[0]){};
  };
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const std::uint64_t pz = bits(0.0);
  const std::uint64_t nz = bits(-0.0);
  const int many = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  for (int threads : {1, 3, 8, many}) {
    in_arena(threads, [&] {
#define EACH_ORDER(A, V, D, BODY)                         \
  {                                                       \
    const auto r0 = run_ok<A, V, Order::Engine>(D);       \
    const auto r1 = run_ok<A, V, Order::Sorted>(D);       \
    const auto r2 = run_ok<A, V, Order::FirstSeenU32>(D); \
    const auto r3 = run_ok<A, V, Order::FirstSeenU64>(D); \
    for (const auto* rp : {&r0, &r1, &r2, &r3}) {         \
      const auto& r = *rp;                                \
      BODY                                                \
    }                                                     \
  }
      EACH_ORDER(Agg::Max, double, df, {
        EXPECT_EQ(bits(value_of(r, 1)), pz);
        EXPECT_EQ(bits(value_of(r, 2)), nz);
        EXPECT_TRUE(std::isnan(value_of(r, 3)));
        EXPECT_EQ(value_of(r, 4), -inf);
        EXPECT_EQ(value_of(r, 6), inf);
      })
      EACH_ORDER(Agg::Min, double, df, {
        EXPECT_EQ(bits(value_of(r, 1)), pz);
        EXPECT_EQ(bits(value_of(r, 2)), nz);
        EXPECT_TRUE(std::isnan(value_of(r, 3)));
        EXPECT_EQ(value_of(r, 6), -inf);
      })
      EACH_ORDER(Agg::Count, double, df, {
        EXPECT_EQ(value_of(r, 3), 0);
        EXPECT_EQ(value_of(r, 4), 1);
        EXPECT_EQ(value_of(r, 100), static_cast<std::int64_t>(n - 13));
      })
      EACH_ORDER(Agg::Sum, double, df, {
        EXPECT_EQ(bits(value_of(r, 3)), pz);
        EXPECT_EQ(bits(value_of(r, 5)), pz);
        EXPECT_TRUE(std::isnan(value_of(r, 6)));
      })
      EACH_ORDER(Agg::Mean, double, df, { EXPECT_TRUE(std::isnan(value_of(r, 3))); })
      EACH_ORDER(Agg::Prod, double, df, {
        EXPECT_EQ(value_of(r, 3), 1.0);
        EXPECT_EQ(value_of(r, 4), -inf);
      })
      EACH_ORDER(Agg::Var, double, df, {
        EXPECT_TRUE(std::isnan(value_of(r, 3)));
        EXPECT_TRUE(std::isnan(value_of(r, 4)));
        EXPECT_TRUE(std::isnan(value_of(r, 6)));
        EXPECT_EQ(value_of(r, 1), 0.0);
        EXPECT_EQ(value_of(r, 100), 0.0);
      })
      EACH_ORDER(Agg::Median, double, df, {
        EXPECT_TRUE(std::isnan(value_of(r, 3)));
        EXPECT_EQ(value_of(r, 4), -inf);
        EXPECT_TRUE(std::isnan(value_of(r, 6)));
        EXPECT_EQ(bits(value_of(r, 5)), nz);
      })
      EACH_ORDER(Agg::Sum, std::int64_t, di, {
        EXPECT_EQ(value_of(r, 1), -2);
        EXPECT_EQ(value_of(r, 2), std::int64_t{1} << 33);
      })
      EACH_ORDER(Agg::Mean, std::int64_t, di, { EXPECT_EQ(value_of(r, 1), 9223372036854775808.0); })
      EACH_ORDER(Agg::Prod, std::int64_t, di, {
        EXPECT_EQ(value_of(r, 2), 0);
        EXPECT_EQ(value_of(r, 1), 1);  // (2^63 - 1)^2 mod 2^64
      })
      EACH_ORDER(Agg::Median, std::int64_t, di,
                 { EXPECT_EQ(value_of(r, 1), 9223372036854775808.0); })
      EACH_ORDER(Agg::Max, std::int64_t, di, { EXPECT_EQ(value_of(r, 1), big); })
      EACH_ORDER(Agg::Var, std::int64_t, di, { EXPECT_EQ(value_of(r, 2), 0.0); })
#undef EACH_ORDER
    });
  }
}

namespace {

template <class State, class V>
void check_chunk_tree_partitions(const Data<V>& d, std::size_t chunk_rows) {
  const std::span<const std::int64_t> keys(d.keys);
  const std::span<const V> values(d.values);
  const auto want = groupby_test::chunk_tree_model<State, V>(keys, values, chunk_rows);
  auto parts = gb::build_partition_states_with_chunk_tree<State, V, std::uint32_t>(keys, values,
                                                                                   chunk_rows);
  std::uint64_t partials = 0;
  for (const auto& p : parts) {
    partials += p.chunk_partials;
  }
  std::uint64_t want_partials = 0;
  for (std::size_t s = 0; s < d.keys.size(); s += chunk_rows) {
    const auto e = std::min(d.keys.size(), s + chunk_rows);
    want_partials += std::set<std::int64_t>(d.keys.begin() + s, d.keys.begin() + e).size();
  }
  EXPECT_EQ(partials, want_partials);
  const auto got = gb::materialize_partitioned_deterministic_firstseen_states<State, std::uint32_t>(
      std::move(parts));
  ASSERT_EQ(got.result.keys.size(), want.groups.size());
  for (std::size_t i = 0; i < got.result.keys.size(); ++i) {
    const auto& w = want.groups.at(got.result.keys[i]);
    ASSERT_TRUE(same_bits(got.result.values[i], w.first))
        << "chunk " << chunk_rows << " key " << got.result.keys[i] << ": "
        << show(got.result.values[i]) << " vs " << show(w.first);
    ASSERT_EQ(got.first_rows[i], w.second);
  }
}

}  // namespace

TEST(SingleKeyEngine, PartitionFoldReproducesTheChunkTree) {
  // The many-keys form of the deterministic engine: each key's chunk states
  // are combined inside its partition by the pairwise tree; every chunk
  // size, down to one row per chunk, gives the values of the tree model.
  const auto df = make_data<double>(6000, 400, 21);
  auto di = make_data<std::int64_t>(6000, 400, 22);
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u, 5999u, 6000u, 100000u}) {
    check_chunk_tree_partitions<native::SumAggF64, double>(df, chunk);
    check_chunk_tree_partitions<native::MeanAggF64, double>(df, chunk);
    check_chunk_tree_partitions<native::VarAggF64, double>(df, chunk);
    check_chunk_tree_partitions<native::StdAggF64, std::int64_t>(di, chunk);
  }
}

TEST(SingleKeyEngine, ManyKeysHiddenFromTheRouter) {
  // 2^19 rows: the router samples every 32nd row, where the key is always 0,
  // and answers false although nearly every other row has a key of its own.
  // Var, std and median then take the deterministic engine (here in its
  // many-keys form): values of the chunk tree, for every order.
  const std::size_t n = std::size_t{1} << 19;
  Data<double> d = make_data<double>(n, 1, 31);
  Data<std::int64_t> di = make_data<std::int64_t>(n, 1, 32);
  for (std::size_t r = 0; r < n; ++r) {
    d.keys[r] = (r % 32 == 0) ? 0 : static_cast<std::int64_t>(r * 7 / 3);
  }
  di.keys = d.keys;
  ASSERT_FALSE(gb::should_use_partitioned_std_var_engine(d.keys));
  check_every_order<Agg::Var, double>(d, "hidden var");
  check_every_order<Agg::Median, double>(d, "hidden median");
  if (!kSanitized) {
    check_every_order<Agg::Std, std::int64_t>(di, "hidden std i64");
  }
}

TEST(SingleKeyEngine, FewKeyFormsOverManyGroupsStillAskTheRouter) {
  // Var, std and median over few sampled keys skip the router: with fewer
  // than 4096 groups in all it could only keep them on the deterministic
  // engine. With more, it decides: here 4301 dense keys, once where the
  // router's rows (every 64th of 2^20) see all of them and choose the
  // partitioned engine, once where they see only 100 and keep the
  // deterministic one.
  const std::size_t n = std::size_t{1} << 20;
  Data<double> seen = make_data<double>(n, 1, 51);
  Data<double> hidden = make_data<double>(n, 1, 52);
  for (std::size_t r = 0; r < n; ++r) {
    seen.keys[r] = 1 + static_cast<std::int64_t>(r * 13 % 4301);
    hidden.keys[r] = r % 64 == 0 ? 1 + static_cast<std::int64_t>(r / 64 % 100)
                                : 1 + static_cast<std::int64_t>(r * 13 % 4301);
  }
  ASSERT_TRUE(gb::should_use_partitioned_std_var_engine(seen.keys));
  ASSERT_FALSE(gb::should_use_partitioned_std_var_engine(hidden.keys));
  for (const auto* d : {&seen, &hidden}) {
    const std::string label = d == &seen ? "seen" : "hidden";
    check_every_order<Agg::Var, double>(*d, label + " var");
    check_every_order<Agg::Median, double>(*d, label + " median");
  }
  if (!kSanitized) {
    Data<std::int64_t> di = make_data<std::int64_t>(n, 1, 53);
    di.keys = hidden.keys;
    check_every_order<Agg::Std, std::int64_t>(di, "hidden std i64");
  }
}

TEST(SingleKeyEngine, HotKeyAmongManyKeys) {
  // One key on every tenth row, nearly every other row a key of its own:
  // the many-keys layout, with one partition far larger than the others.
  const std::size_t n = 300000;
  Data<double> d = make_data<double>(n, 1, 41);
  for (std::size_t r = 0; r < n; ++r) {
    d.keys[r] = (r % 10 == 3) ? 42 : static_cast<std::int64_t>(r) * 1000003;
  }
  check_every_order<Agg::Sum, double>(d, "hot sum");
  check_every_order<Agg::Var, double>(d, "hot var");
  check_every_order<Agg::Min, double>(d, "hot min");
  check_every_order<Agg::Median, double>(d, "hot median");
}

TEST(SingleKeyEngine, RunsOfOneKeyAmongManyKeys) {
  // Rows in runs of one key, 1 to 40 rows long, the keys drawn again and
  // again from 30000 (so a key's runs are apart), and the same keys sorted:
  // the partitions' folds hold a run's state apart and give it back when the
  // key changes. Values and first rows against the sequential reference in
  // every order.
  const std::size_t n = 300000;
  Data<double> d = make_data<double>(n, 1, 46);
  Data<std::int64_t> di = make_data<std::int64_t>(n, 1, 47);
  std::mt19937_64 rng(48);
  for (std::size_t r = 0; r < n;) {
    const std::int64_t key = static_cast<std::int64_t>(rng() % 30000) * 7919 - 50000;
    for (std::size_t run = 1 + rng() % 40; run > 0 && r < n; --run, ++r) {
      d.keys[r] = key;
      di.keys[r] = key;
    }
  }
  for (const bool sorted : {false, true}) {
    if (sorted) {
      std::sort(d.keys.begin(), d.keys.end());
      di.keys = d.keys;
    }
    const std::string label = sorted ? "sorted keys" : "runs of keys";
    check_every_order<Agg::Var, double>(d, label + " var f64");
    check_every_order<Agg::Std, std::int64_t>(di, label + " std i64");
    check_every_order<Agg::Prod, double>(d, label + " prod f64");
    check_every_order<Agg::Median, double>(d, label + " median f64");
    check_every_order<Agg::Median, std::int64_t>(di, label + " median i64");
  }
}

TEST(SingleKeyEngine, KeyOfMostRowsAmongManyKeys) {
  // One key on three rows of five, the others nearly all distinct (the
  // many-keys layout writing into the result) or about four rows each
  // (gathered): the median folds the key's partition in pieces on the pool
  // and picks its median there. Values (NaN among them) and every order, the
  // engine's partition order included, stay what one thread gives.
  const std::size_t n = 300000;
  for (const std::size_t others : {n, n / 10}) {
    Data<double> d = make_data<double>(n, 1, 43);
    Data<std::int64_t> di = make_data<std::int64_t>(n, 1, 44);
    std::mt19937_64 rng(45);
    for (std::size_t r = 0; r < n; ++r) {
      const std::int64_t key =
          rng() % 5 < 3 ? 7 : static_cast<std::int64_t>(rng() % others) * 1000003 + 11;
      d.keys[r] = key;
      di.keys[r] = key;
    }
    const std::string label = others == n ? "distinct others" : "repeated others";
    std::vector<std::int64_t> engine_keys;
    std::vector<std::int64_t> engine_keys_i;
    for (int threads : {1, 2, 3, 16}) {
      in_arena(threads, [&] {
        const std::string at = label + ", threads " + std::to_string(threads);
        check_every_order<Agg::Median, double>(d, at + " median f64");
        check_every_order<Agg::Median, std::int64_t>(di, at + " median i64");
        auto keys = run_ok<Agg::Median, double, Order::Engine>(d).keys;
        auto keys_i = run_ok<Agg::Median, std::int64_t, Order::Engine>(di).keys;
        if (!partition_ordered<Agg::Median, double>(d.keys)) {
          // The deterministic engine fixes no order of its own.
          std::sort(keys.begin(), keys.end());
          std::sort(keys_i.begin(), keys_i.end());
        }
        if (threads == 1) {
          engine_keys = keys;
          engine_keys_i = keys_i;
        }
        EXPECT_EQ(keys, engine_keys) << at;
        EXPECT_EQ(keys_i, engine_keys_i) << at;
      });
    }
  }
}

TEST(SingleKeyEngine, ManyKeysWrittenIntoTheResultInPlaceOrGathered) {
  // The many-keys layout writes each partition's groups over the front of
  // its rows in the result's own arrays: with every key distinct they stand
  // there as they are, with a single repeated key (one group fewer than
  // rows) every partition is gathered. Both give the reference values in
  // every order, and the engine order is partition, then first row. Enough
  // rows for the layout of many keys on every path (from 2^18 rows on).
  const std::size_t n = 270000;
  Data<double> d = make_data<double>(n, 1, 51);
  Data<std::int64_t> di = make_data<std::int64_t>(n, 1, 52);
  for (const bool one_repeat : {false, true}) {
    for (std::size_t r = 0; r < n; ++r) {
      d.keys[r] = static_cast<std::int64_t>((r * 2654435761u) % 1000000007u) - 500000000;
    }
    if (one_repeat) {
      d.keys[n - 1] = d.keys[n / 3];
    }
    di.keys = d.keys;
    const std::string label = one_repeat ? "one repeat" : "all distinct";
    check_every_order<Agg::Sum, double>(d, label + " sum f64");
    check_every_order<Agg::Median, double>(d, label + " median f64");
    check_every_order<Agg::Sum, std::int64_t>(di, label + " sum i64");
    check_every_order<Agg::Count, double>(d, label + " count f64");

    std::vector<std::uint64_t> hashes(n);
    const native::KeyColumn column = d.keys;
    native::compute_row_hashes<native::FixedKey<1>>(hashes, native::KeyColumns(&column, 1));
    std::vector<std::tuple<std::uint64_t, std::size_t, std::int64_t>> first;
    std::set<std::int64_t> seen;
    for (std::size_t r = 0; r < n; ++r) {
      if (seen.insert(d.keys[r]).second) {
        first.emplace_back(hashes[r] & 1023, r, d.keys[r]);
      }
    }
    std::sort(first.begin(), first.end());
    std::vector<std::int64_t> want_keys;
    for (const auto& f : first) {
      want_keys.push_back(std::get<2>(f));
    }
    ASSERT_EQ(want_keys.size(), one_repeat ? n - 1 : n);
    EXPECT_EQ((run_ok<Agg::Sum, double, Order::Engine>(d).keys), want_keys) << label;
    EXPECT_EQ((run_ok<Agg::Sum, std::int64_t, Order::Engine>(di).keys), want_keys) << label;
    EXPECT_EQ((run_ok<Agg::Median, double, Order::Engine>(d).keys), want_keys) << label;
  }
}
