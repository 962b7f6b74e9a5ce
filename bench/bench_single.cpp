// Single-key group-by throughput: every aggregation and value type in each
// of the four orders, on 10^7 rows with 10^3 and 10^6 distinct keys and on
// 10^8 rows with 10^3 keys. Prints rows per second (millions) per engine,
// aggregation and order; var, std and median are also run on the engine
// that the router does not choose for the data set.
//
//   bench_single [--quick]      (--quick: the 10^7-row sets only)
//
// The few-key table: every aggregation and value type in the four orders
// on few distinct keys (the keys 1..100, 100 and 10^4 keys spread over the
// whole i64 range), each call's best time beside the best time of a plain
// parallel read of the same 16 bytes per row, measured right before it in
// the same process, and the fraction of the read rate the slowest order
// reaches. Small calls (10^5 and 10^6 rows) also print the time allowed to
// them: twice the read plus 100 us at 10^6 rows, 200 us at 10^5.
//
//   bench_single --few [--full]  (10^5, 10^6 and 10^7 rows; --full adds 10^8)
//   bench_single --few --rows N [--keys "10000 keys"]  (one size, one key set)
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/api.hpp"
#include "groupby/routing.hpp"
#include "groupby/single_paths.hpp"
#include "platform/pool.hpp"

namespace gb = native::groupby;
using gb::Order;
using native::Agg;

namespace {

struct DataSet {
  std::string name;
  std::vector<std::int64_t> keys;
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
  int reps;
};

DataSet make(std::size_t n, std::size_t distinct, int reps) {
  DataSet d;
  d.name = std::to_string(n) + " rows, " + std::to_string(distinct) + " keys";
  d.reps = reps;
  d.keys.resize(n);
  d.f64.resize(n);
  d.i64.resize(n);
  std::vector<std::int64_t> pool(distinct);
  std::mt19937_64 rng(42);
  for (auto& k : pool) {
    k = static_cast<std::int64_t>(rng());
  }
  native::platform::parallel_for_ranges(0, n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    std::mt19937_64 local(lo * 0x9e3779b97f4a7c15ULL + 1);
    for (std::size_t r = lo; r < hi; ++r) {
      d.keys[r] = pool[local() % distinct];
      d.f64[r] = static_cast<double>(local() >> 11) * 0x1p-40 - 4096.0;
      d.i64[r] = static_cast<std::int64_t>(local() % 2000001) - 1000000;
    }
  });
  return d;
}

double seconds_of(const std::function<void()>& f, int reps) {
  f();  // warm-up
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

template <class V>
const std::vector<V>& values_of(const DataSet& d) {
  if constexpr (std::is_same_v<V, double>) {
    return d.f64;
  } else {
    return d.i64;
  }
}

const char* engine_name(gb::Engine e, bool routed_partitioned) {
  switch (e) {
    case gb::Engine::ChunkedMerge:
      return "chunked merge";
    case gb::Engine::Deterministic:
      return "deterministic";
    case gb::Engine::Partitioned:
      return "partitioned";
    case gb::Engine::Routed:
      return routed_partitioned ? "partitioned (routed)" : "deterministic (routed)";
  }
  return "?";
}

template <Agg A, class V>
void row(const DataSet& d, const char* agg) {
  const auto& vals = values_of<V>(d);
  const std::span<const std::int64_t> keys(d.keys);
  const std::span<const V> values(vals);
  const double n = static_cast<double>(d.keys.size());
  double rate[4];
  int i = 0;
  std::size_t groups = 0;
  for (Order o : {Order::Engine, Order::Sorted, Order::FirstSeenU32, Order::FirstSeenU64}) {
    const double s = seconds_of(
        [&] {
          switch (o) {
            case Order::Engine:
              groups = std::get<0>(gb::run_single<A, V, Order::Engine>(keys, values)).keys.size();
              break;
            case Order::Sorted:
              (void)gb::run_single<A, V, Order::Sorted>(keys, values);
              break;
            case Order::FirstSeenU32:
              (void)gb::run_single<A, V, Order::FirstSeenU32>(keys, values);
              break;
            case Order::FirstSeenU64:
              (void)gb::run_single<A, V, Order::FirstSeenU64>(keys, values);
              break;
          }
        },
        d.reps);
    rate[i++] = n / s / 1e6;
  }
  const bool routed = gb::should_use_partitioned_std_var_engine(keys);
  std::printf("| %-23s | %-6s | %-3s | %8.0f | %8.0f | %8.0f | %8.0f |\n",
              engine_name(gb::engine_of<A, V>(), routed), agg,
              std::is_same_v<V, double> ? "f64" : "i64", rate[0], rate[1], rate[2], rate[3]);
  (void)groups;
}

// Var, std and median on the engine the router does not pick (engine order).
template <Agg A, class V>
void forced_row(const DataSet& d, const char* agg) {
  using State = native::StateFor<A, V>;
  const auto& vals = values_of<V>(d);
  const std::span<const std::int64_t> keys(d.keys);
  const std::span<const V> values(vals);
  const bool routed = gb::should_use_partitioned_std_var_engine(keys);
  const double s = seconds_of(
      [&] {
        if (routed) {
          (void)gb::deterministic_plain_run<State, V>(keys, values);
        } else {
          (void)gb::partitioned_plain_run<State, V>(keys, values);
        }
      },
      d.reps);
  std::printf("| %-23s | %-6s | %-3s | %8.0f | %8s | %8s | %8s |\n",
              routed ? "deterministic (forced)" : "partitioned (forced)", agg,
              std::is_same_v<V, double> ? "f64" : "i64",
              static_cast<double>(d.keys.size()) / s / 1e6, "", "", "");
}

void run(const DataSet& d) {
  std::printf("\n%s, %zu threads (million rows per second)\n\n", d.name.c_str(),
              native::platform::thread_count());
  std::printf("| %-23s | %-6s | %-3s | %8s | %8s | %8s | %8s |\n", "engine", "agg", "val", "engine",
              "sorted", "fs_u32", "fs_u64");
  std::printf(
      "|-------------------------|--------|-----|----------|----------|----------|----------|\n");
  row<Agg::Sum, double>(d, "sum");
  row<Agg::Mean, double>(d, "mean");
  row<Agg::Prod, double>(d, "prod");
  row<Agg::Min, double>(d, "min");
  row<Agg::Max, double>(d, "max");
  row<Agg::Count, double>(d, "count");
  row<Agg::Var, double>(d, "var");
  row<Agg::Std, double>(d, "std");
  row<Agg::Median, double>(d, "median");
  row<Agg::Sum, std::int64_t>(d, "sum");
  row<Agg::Mean, std::int64_t>(d, "mean");
  row<Agg::Prod, std::int64_t>(d, "prod");
  row<Agg::Min, std::int64_t>(d, "min");
  row<Agg::Max, std::int64_t>(d, "max");
  row<Agg::Count, std::int64_t>(d, "count");
  row<Agg::Var, std::int64_t>(d, "var");
  row<Agg::Std, std::int64_t>(d, "std");
  row<Agg::Median, std::int64_t>(d, "median");
  forced_row<Agg::Var, double>(d, "var");
  forced_row<Agg::Std, double>(d, "std");
  forced_row<Agg::Median, double>(d, "median");
  forced_row<Agg::Var, std::int64_t>(d, "var");
  forced_row<Agg::Median, std::int64_t>(d, "median");
  std::fflush(stdout);
}


// --- the few-key table --------------------------------------------------------

struct FewKeySet {
  std::string name;
  std::vector<std::int64_t> keys;
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
};

// n rows; `distinct` keys: 1..distinct when `small_range`, else drawn over
// the whole i64 range.
FewKeySet make_few(std::size_t n, std::size_t distinct, bool small_range) {
  FewKeySet d;
  d.name = small_range ? "keys 1.." + std::to_string(distinct)
                       : std::to_string(distinct) + " keys";
  d.keys.resize(n);
  d.f64.resize(n);
  d.i64.resize(n);
  std::vector<std::int64_t> pool(distinct);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < distinct; ++i) {
    pool[i] = small_range ? static_cast<std::int64_t>(i + 1) : static_cast<std::int64_t>(rng());
  }
  native::platform::parallel_for_ranges(0, n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    std::mt19937_64 local(lo * 0x9e3779b97f4a7c15ULL + 3);
    for (std::size_t r = lo; r < hi; ++r) {
      d.keys[r] = pool[local() % distinct];
      d.f64[r] = static_cast<double>(local() >> 11) * 0x1p-40 - 4096.0;
      d.i64[r] = static_cast<std::int64_t>(local() % 2000001) - 1000000;
    }
  });
  return d;
}

// A plain parallel read of keys and values: every word loaded once.
template <class V>
std::uint64_t plain_read(std::span<const std::int64_t> keys, std::span<const V> values) {
  return native::platform::run_in_pool([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, keys.size(), 1 << 15), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
          std::uint64_t a = 0;
          std::uint64_t b = 0;
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            std::uint64_t v;
            std::memcpy(&v, &values[i], sizeof v);
            a += static_cast<std::uint64_t>(keys[i]);
            b ^= v;
          }
          return acc + a + b;
        },
        [](std::uint64_t x, std::uint64_t y) { return x + y; });
  });
}

std::uint64_t g_sink = 0;

double best_of(const std::function<void()>& f, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

template <Agg A, class V, Order O>
double time_call(std::span<const std::int64_t> keys, std::span<const V> values, int reps) {
  return best_of(
      [&] {
        auto r = gb::run_single<A, V, O>(keys, values);
        g_sink += std::get<0>(r).keys.size();
      },
      reps);
}

template <class V>
const std::vector<V>& values_of_few(const FewKeySet& d) {
  if constexpr (std::is_same_v<V, double>) {
    return d.f64;
  } else {
    return d.i64;
  }
}

template <Agg A, class V>
void few_row(const FewKeySet& d, const char* agg, int reps) {
  const std::span<const std::int64_t> keys(d.keys);
  const std::span<const V> values(values_of_few<V>(d));
  const std::size_t n = keys.size();
  // Warm-up: pool threads, first touch of any scratch memory.
  (void)gb::run_single<A, V, Order::Engine>(keys, values);
  const double read = best_of([&] { g_sink += plain_read<V>(keys, values); }, reps + 2);
  const double t[4] = {time_call<A, V, Order::Engine>(keys, values, reps),
                       time_call<A, V, Order::Sorted>(keys, values, reps),
                       time_call<A, V, Order::FirstSeenU32>(keys, values, reps),
                       time_call<A, V, Order::FirstSeenU64>(keys, values, reps)};
  const double worst = *std::max_element(t, t + 4);
  std::printf("| %-12s | %-6s | %-3s | %9.3f | %9.3f | %9.3f | %9.3f | %9.3f | %5.0f%% | %6.2f |",
              d.name.c_str(), agg, std::is_same_v<V, double> ? "f64" : "i64", t[0] * 1e3,
              t[1] * 1e3, t[2] * 1e3, t[3] * 1e3, read * 1e3, 100.0 * read / worst,
              static_cast<double>(n) / worst / 1e9);
  if (n <= 1000000) {
    const double allowed = n <= 100000 ? 200e-6 : 2 * read + 100e-6;
    std::printf(" %7.3f %s", allowed * 1e3, worst <= allowed ? "ok" : "OVER");
  } else {
    // The goals of large calls: the median in rows per second, every other
    // aggregation as a share of the read (less for the f64 product, whose
    // rows are grouped by key before they are folded).
    const bool large = n >= 100000000;
    if (A == Agg::Median) {
      const double rate = static_cast<double>(n) / worst;
      std::printf(" %7s %s", "0.6 G/s", rate >= 0.6e9 ? "ok" : "UNDER");
    } else {
      const bool f64_prod = A == Agg::Prod && std::is_same_v<V, double>;
      const double goal = f64_prod ? (large ? 0.30 : 0.25) : (large ? 0.60 : 0.45);
      std::printf(" %6.0f%% %s", 100.0 * goal, read / worst >= goal ? "ok" : "UNDER");
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

const char* g_only_keys = nullptr;  // run only the key set of this name

void few_table(std::size_t n, int reps) {
  std::printf(
      "\n%zu rows, %zu threads: best ms per order, plain parallel read of the same bytes (ms), "
      "read / slowest order, slowest order in G rows/s, %s\n\n",
      n, native::platform::thread_count(),
      n <= 1000000 ? "time allowed (ms)" : "goal (share of the read, or rate)");
  std::printf("| %-12s | %-6s | %-3s | %9s | %9s | %9s | %9s | %9s | %6s | %6s |%s\n", "keys", "agg",
              "val", "engine", "sorted", "fs_u32", "fs_u64", "read", "frac", "G/s",
              n <= 1000000 ? " allowed" : " goal");
  std::printf(
      "|--------------|--------|-----|-----------|-----------|-----------|-----------|-----------|"
      "--------|--------|\n");
  for (const auto& [distinct, small] :
       {std::pair<std::size_t, bool>{100, true}, {100, false}, {10000, false}}) {
    const FewKeySet d = make_few(n, distinct, small);
    if (g_only_keys != nullptr && d.name != g_only_keys) {
      continue;
    }
    few_row<Agg::Sum, double>(d, "sum", reps);
    few_row<Agg::Mean, double>(d, "mean", reps);
    few_row<Agg::Count, double>(d, "count", reps);
    few_row<Agg::Min, double>(d, "min", reps);
    few_row<Agg::Max, double>(d, "max", reps);
    few_row<Agg::Var, double>(d, "var", reps);
    few_row<Agg::Std, double>(d, "std", reps);
    few_row<Agg::Prod, double>(d, "prod", reps);
    few_row<Agg::Median, double>(d, "median", reps);
    few_row<Agg::Sum, std::int64_t>(d, "sum", reps);
    few_row<Agg::Mean, std::int64_t>(d, "mean", reps);
    few_row<Agg::Count, std::int64_t>(d, "count", reps);
    few_row<Agg::Min, std::int64_t>(d, "min", reps);
    few_row<Agg::Max, std::int64_t>(d, "max", reps);
    few_row<Agg::Var, std::int64_t>(d, "var", reps);
    few_row<Agg::Std, std::int64_t>(d, "std", reps);
    few_row<Agg::Prod, std::int64_t>(d, "prod", reps);
    few_row<Agg::Median, std::int64_t>(d, "median", reps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--few") == 0) {
    bool full = false;
    std::size_t only_rows = 0;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--full") == 0) {
        full = true;
      } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
        only_rows = std::strtoull(argv[++i], nullptr, 10);
      } else if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
        g_only_keys = argv[++i];
      }
    }
    // Repetitions as in the whole table: more for the small calls, whose
    // best time a few repetitions catch poorly on a shared machine.
    const auto reps_for = [](std::size_t rows) {
      return rows <= 100000 ? 20 : rows <= 1000000 ? 10 : rows < 100000000 ? 5 : 3;
    };
    if (only_rows != 0) {
      few_table(only_rows, reps_for(only_rows));
      return g_sink == 42 ? 1 : 0;
    }
    few_table(100000, reps_for(100000));
    few_table(1000000, reps_for(1000000));
    few_table(10000000, reps_for(10000000));
    if (full) few_table(100000000, reps_for(100000000));
    return g_sink == 42 ? 1 : 0;
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const char* only = argc > 2 ? argv[2] : nullptr;
  const auto want = [&](const char* tag) { return only == nullptr || std::strcmp(only, tag) == 0; };
  if (want("1e3")) run(make(10000000, 1000, 5));
  if (want("1e6")) run(make(10000000, 1000000, 5));
  if (!quick && want("1e8")) run(make(100000000, 1000, 2));
  return 0;
}
