// The median of a value list (median_of_values and its parallel form)
// against a full sort written here apart from the selection code: inputs
// that stress a selection over digits of the values' order (all equal,
// signed zeros, infinities, the i64 ends, one far outlier beside a tight
// cluster, values a few units in the last place apart), at sizes on both
// sides of every size where the selection changes method, and a whole
// few-key call with fewer keys than threads.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "aggregation/median_agg.hpp"
#include "groupby/api.hpp"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DMAX = std::numeric_limits<double>::max();
constexpr double DSUB = std::numeric_limits<double>::denorm_min();
constexpr std::int64_t IMAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t IMIN = std::numeric_limits<std::int64_t>::min();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// IEEE totalOrder on non-NaN values: numeric order, -0.0 before +0.0.
bool total_less(double a, double b) {
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

double sorted_median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end(), total_less);
  const std::size_t k = v.size() / 2;
  if (v.size() % 2 == 1) return v[k];
  const double lo = v[k - 1];
  const double hi = v[k];
  const double sum = lo + hi;
  if (std::isinf(sum) && std::isfinite(lo) && std::isfinite(hi)) return lo * 0.5 + hi * 0.5;
  return sum * 0.5;
}

double sorted_median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  if (v.size() % 2 == 1) return static_cast<double>(v[k]);
  return (static_cast<double>(v[k]) + static_cast<double>(v[k - 1])) * 0.5;
}

// Sizes around the switch to the digit selection (8192 values), the finish
// by comparison (1024 candidates) and the rounds in pieces (2^18); and
// sizes of the selection of a few thousand values (48 to 8191), which counts
// digits over the list in place.
const std::vector<std::size_t> SIZES = {1,    2,    3,    4,      1023,   1024,   1025,   8191,
                                        8192, 8193, 9000, 9001, 262143, 262144, 262145, 1000001};
const std::vector<std::size_t> FEW_SIZES = {46,  47,  48,   49,   50,   63,   64,   65,  100,
                                            255, 256, 257, 1000, 1001, 4095, 4096, 8190, 8191};

// C values in a tight cluster around 1.0, the others at the two ends of the
// f64 range in turn: the first round keeps just the cluster (when n > C).
template <std::size_t C>
double cluster_of(std::size_t i, std::size_t, std::mt19937_64& rng) {
  if (i < C) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.0) + rng() % 100000);
  return i % 2 == 0 ? -DMAX : DMAX;
}

template <class T>
using Gen = std::function<T(std::size_t i, std::size_t n, std::mt19937_64& rng)>;

template <class T>
void expect_selection_matches(const std::string& name, const Gen<T>& gen,
                              const std::vector<std::size_t>& sizes = SIZES) {
  std::uint64_t seed = 7;
  for (std::size_t n : sizes) {
    std::mt19937_64 rng(seed++);
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = gen(i, n, rng);
    const double want = sorted_median(v);
    std::vector<T> a = v;
    std::vector<T> b = v;
    const double got = native::median_of_values(a.data(), n);
    const double got_parallel = native::median_of_values_parallel(b.data(), n);
    EXPECT_EQ(bits(got), bits(want)) << name << " n=" << n << ": got " << got << ", want " << want;
    EXPECT_EQ(bits(got_parallel), bits(want))
        << name << " n=" << n << " parallel: got " << got_parallel << ", want " << want;
  }
}

double ulps_above(double x, std::uint64_t k) { return std::bit_cast<double>(bits(x) + k); }

}  // namespace

TEST(MedianSelect, F64MatchesAFullSort) {
  struct Case {
    const char* name;
    Gen<double> gen;
  };
  const std::vector<Case> cases = {
      {"all equal", [](auto, auto, auto&) { return 5.0; }},
      {"all -0.0", [](auto, auto, auto&) { return -0.0; }},
      {"zeros, half each sign", [](auto i, auto, auto&) { return i % 2 == 0 ? -0.0 : 0.0; }},
      {"zeros, random signs", [](auto, auto, auto& r) { return r() % 2 == 0 ? -0.0 : 0.0; }},
      {"zeros and subnormals",
       [](auto, auto, auto& r) {
         const double pick[] = {-0.0, 0.0, DSUB, -DSUB};
         return pick[r() % 4];
       }},
      {"infinities and a few finite",
       [](auto, auto, auto& r) {
         const auto p = r() % 5;
         return p < 2 ? -INF : p < 4 ? INF : 1.5;
       }},
      {"infinities, half each", [](auto i, auto, auto&) { return i % 2 == 0 ? -INF : INF; }},
      {"huge finite pairs (overflow rule)",
       [](auto i, auto, auto& r) {
         const double pick[] = {1.7e308, DMAX, std::nextafter(DMAX, 0.0), 1e308};
         return i % 7 == 0 ? -DMAX : pick[r() % 4];
       }},
      {"one far outlier, tight cluster",
       [](auto i, auto, auto& r) { return i == 3 ? -DMAX : ulps_above(1.0, r() % 4096); }},
      {"a few ulps apart", [](auto, auto, auto& r) { return ulps_above(-2.0, r() % 3); }},
      {"random bit patterns",
       [](auto, auto, auto& r) {
         double x;
         do x = std::bit_cast<double>(static_cast<std::uint64_t>(r()));
         while (std::isnan(x));
         return x;
       }},
      {"uniform, ascending", [](auto i, auto n, auto&) { return double(i) - double(n) / 2; }},
      {"uniform, descending", [](auto i, auto, auto&) { return -double(i) * 0.25; }},
      {"two values, middle between",
       [](auto i, auto n, auto&) { return i < n / 2 ? -3.0 : 8.0; }},
      {"mostly one value", [](auto, auto, auto& r) { return r() % 64 == 0 ? r() * 1.0 : 0.5; }},
      {"cluster of 1024 between the ends", cluster_of<1024>},
      {"cluster of 1025 between the ends", cluster_of<1025>},
  };
  for (const auto& c : cases) expect_selection_matches<double>(c.name, c.gen);
}

// The selection of a few thousand values: windows that end on one key of
// many copies (the wanted copy first among them or not), a middle pair split
// across windows, candidates narrowing to about the number compared.
TEST(MedianSelect, FewThousandValuesMatchAFullSort) {
  const std::vector<std::pair<const char*, Gen<double>>> f64_cases = {
      {"uniform", [](auto, auto, auto& r) { return std::uniform_real_distribution(0.5, 1.5)(r); }},
      {"uniform over both signs",
       [](auto, auto, auto& r) { return std::uniform_real_distribution(-4096.0, 4096.0)(r); }},
      {"signed zeros", [](auto, auto, auto& r) { return r() % 2 == 0 ? -0.0 : 0.0; }},
      {"zeros then ones", [](auto i, auto n, auto&) { return i < n / 2 ? -0.0 : 1.0; }},
      {"one key up to the middle, spread above",
       [](auto i, auto n, auto&) { return i <= n / 2 ? 2.0 : 3.0 + double(i); }},
      {"one key from the middle, spread below",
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
         return i % 3 == 0 ? (i % 2 == 0 ? -DMAX : DMAX) : ulps_above(-4.0, r() % 64);
       }},
      // A fifth of the values as candidates after the first round, which
      // the later rounds take from a copy of their keys.
      {"a fifth in a cluster between the ends",
       [](auto i, auto, auto& r) {
         return i % 5 == 0 ? ulps_above(1.0, r() % 5000) : (i % 2 == 0 ? -DMAX : DMAX);
       }},
      // The same with the middle pair split: for an even count the lower
      // one lies below the copied candidates.
      {"the lower half at one end, a cluster above",
       [](auto i, auto n, auto& r) {
         return i < n / 2 ? -DMAX : i < n / 2 + n / 5 ? ulps_above(3.0, r() % 5000) : DMAX;
       }},
      {"the lower half at one key, a cluster of copies above",
       [](auto i, auto n, auto& r) {
         return i < n / 2 ? -1.0 : i < n / 2 + n / 5 ? ulps_above(3.0, r() % 3) : INF;
       }},
  };
  for (const auto& [name, gen] : f64_cases) expect_selection_matches<double>(name, gen, FEW_SIZES);
  const std::vector<std::pair<const char*, Gen<std::int64_t>>> i64_cases = {
      {"small range",
       [](auto, auto, auto& r) { return static_cast<std::int64_t>(r() % 2001) - 1000; }},
      {"full range", [](auto, auto, auto& r) { return static_cast<std::int64_t>(r()); }},
      {"the two ends", [](auto i, auto, auto&) { return i % 2 == 0 ? IMIN : IMAX; }},
      {"one key, the ends beside it",
       [](auto, auto, auto& r) { return r() % 8 == 0 ? (r() % 2 == 0 ? IMIN : IMAX) : -3; }},
      {"a fifth clustered between the ends",
       [](auto i, auto, auto& r) {
         return i % 5 == 0 ? 1000 + static_cast<std::int64_t>(r() % 3000) : i % 2 == 0 ? IMIN : IMAX;
       }},
  };
  for (const auto& [name, gen] : i64_cases) {
    expect_selection_matches<std::int64_t>(name, gen, FEW_SIZES);
  }
}

TEST(MedianSelect, I64MatchesAFullSort) {
  struct Case {
    const char* name;
    Gen<std::int64_t> gen;
  };
  const std::vector<Case> cases = {
      {"all min", [](auto, auto, auto&) { return IMIN; }},
      {"all max", [](auto, auto, auto&) { return IMAX; }},
      {"ends of the range",
       [](auto, auto, auto& r) {
         const std::int64_t pick[] = {IMIN, IMIN + 1, IMAX - 1, IMAX, 0, -1};
         return pick[r() % 6];
       }},
      {"min and max, half each", [](auto i, auto, auto&) { return i % 2 == 0 ? IMIN : IMAX; }},
      {"full range", [](auto, auto, auto& r) { return static_cast<std::int64_t>(r()); }},
      {"small range",
       [](auto, auto, auto& r) { return static_cast<std::int64_t>(r() % 2001) - 1000; }},
      {"one far outlier, tight cluster",
       [](auto i, auto, auto& r) {
         return i == 0 ? IMIN : IMAX - static_cast<std::int64_t>(r() % 5);
       }},
      {"ascending", [](auto i, auto, auto&) { return static_cast<std::int64_t>(i) - 77; }},
  };
  for (const auto& c : cases) expect_selection_matches<std::int64_t>(c.name, c.gen);
}

// A whole call over fewer keys than threads, whose medians are taken with
// the pool's help, and the same call on one thread: every key's median is the
// sorted one.
TEST(MedianSelect, FewKeyCallsMatchAFullSortOnEveryThreadCount) {
  const std::size_t n = 700000;
  std::mt19937_64 rng(99);
  for (std::size_t distinct : {1, 3}) {
    std::vector<std::int64_t> keys(n);
    std::vector<double> f(n);
    std::vector<std::int64_t> i64(n);
    for (std::size_t r = 0; r < n; ++r) {
      keys[r] = static_cast<std::int64_t>(10 + rng() % distinct);
      const auto p = rng() % 16;
      f[r] = p == 0   ? std::numeric_limits<double>::quiet_NaN()
             : p == 1 ? -0.0
             : p == 2 ? 0.0
                      : static_cast<double>(static_cast<std::int64_t>(rng() % 1001) - 500) * 0.125;
      i64[r] = static_cast<std::int64_t>(rng() % 3) - 1 + (p == 3 ? IMIN / 2 : 0);
    }
    std::vector<std::vector<double>> fk(distinct);
    std::vector<std::vector<std::int64_t>> ik(distinct);
    for (std::size_t r = 0; r < n; ++r) {
      const auto s = static_cast<std::size_t>(keys[r] - 10);
      if (!std::isnan(f[r])) fk[s].push_back(f[r]);
      ik[s].push_back(i64[r]);
    }
    for (int threads : {1, 2, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string label =
            std::to_string(distinct) + " keys T=" + std::to_string(threads);
        namespace gb = native::groupby;
        const auto rf = gb::run_single<native::Agg::Median, double, gb::Order::Sorted>(
            std::span<const std::int64_t>(keys), std::span<const double>(f));
        const auto ri = gb::run_single<native::Agg::Median, std::int64_t, gb::Order::FirstSeenU64>(
            std::span<const std::int64_t>(keys), std::span<const std::int64_t>(i64));
        ASSERT_EQ(rf.index(), 0u) << label;
        ASSERT_EQ(ri.index(), 0u) << label;
        const auto& gf = std::get<0>(rf);
        const auto& gi = std::get<0>(ri);
        ASSERT_EQ(gf.keys.size(), distinct) << label;
        ASSERT_EQ(gi.keys.size(), distinct) << label;
        for (std::size_t g = 0; g < distinct; ++g) {
          const auto sf = static_cast<std::size_t>(gf.keys[g] - 10);
          const auto si = static_cast<std::size_t>(gi.keys[g] - 10);
          EXPECT_EQ(bits(gf.values[g]), bits(sorted_median(fk[sf]))) << label << " f64";
          EXPECT_EQ(bits(gi.values[g]), bits(sorted_median(ik[si]))) << label << " i64";
        }
      });
    }
  }
}
