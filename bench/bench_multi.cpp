// Throughput of the multi-key dispatcher in partition order: 10^7 rows (or
// the row count given as the first argument) with 2 and 6 key columns, at
// about 10^4 and about 10^7 distinct tuples (and one hot tuple, which one
// partition kernel folds alone), for a few aggregations over f64
// values. Prints the best of several runs in rows per second.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/pool.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace {

using native::Agg;

struct Data {
  std::vector<std::vector<std::int64_t>> cols;
  std::vector<std::span<const std::int64_t>> views;
  std::vector<double> values;
};

// NumPy asks for transparent huge pages on every large array it allocates;
// the benchmark's columns do the same (set NO_HUGE to leave them out).
template <class T>
void sized_like_numpy(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
  const auto p = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t b = (p + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t e = (p + n * sizeof(T)) & ~(HUGE_PAGE - 1);
  if (e > b && std::getenv("NO_HUGE") == nullptr) {
    madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  }
  v.resize(n);
}

// Tuples drawn from `distinct` candidates (all distinct when distinct >= n,
// then every row is its own tuple); each column is a different function of
// the tuple id, so no column alone decides the group.
Data make_data(std::size_t n, std::size_t k, std::size_t distinct, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Data d;
  d.cols.resize(k);
  for (auto& c : d.cols) {
    sized_like_numpy(c, n);
  }
  sized_like_numpy(d.values, n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t id = distinct >= n ? r : rng() % distinct;
    for (std::size_t c = 0; c < k; ++c) {
      // Two columns: id / 100 and id % 100. More: the id itself and
      // mixed functions of it.
      std::uint64_t w = c == 0 ? id : (id + c) * 0x9e3779b97f4a7c15ULL;
      if (k == 2) {
        w = c == 0 ? id / 100 : id % 100;
      } else if (c > 0) {
        w = (w ^ (w >> 29)) % 1000003;
      }
      d.cols[c][r] = static_cast<std::int64_t>(w);
    }
    d.values[r] = static_cast<double>(rng() % 1000000) * 0.001;
  }
  for (const auto& c : d.cols) {
    d.views.emplace_back(c);
  }
  return d;
}

template <Agg A>
double best_seconds(const Data& d, int reps, std::size_t* groups) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = native::radix_groupby_dispatch<A, double>(d.views, std::span<const double>(d.values));
    const auto t1 = std::chrono::steady_clock::now();
    if (r.index() != 0) {
      std::fprintf(stderr, "error: %s\n", std::get<1>(r).c_str());
      std::exit(1);
    }
    *groups = std::get<0>(r).values.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

template <Agg A>
void run(const char* name, const Data& d, std::size_t k, std::size_t distinct, int reps) {
  std::size_t groups = 0;
  const double s = best_seconds<A>(d, reps, &groups);
  std::printf("%-7s keys=%zu tuples~%-9zu groups=%-9zu %8.3f s  %8.1f Mrows/s\n", name, k,
              distinct, groups, s, static_cast<double>(d.values.size()) / s / 1e6);
  std::fflush(stdout);
}

// The stages of one sum on their own: row hashes with the scatter of the
// key columns and values, the partition run, the concatenation, the release
// of the partitioned columns.
template <class Key>
void phases(const Data& d, int reps) {
  using namespace std::chrono;
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  for (int i = 0; i < reps; ++i) {
    const auto t0 = steady_clock::now();
    auto rows = native::partition_columns<Key, double>(d.views, std::span<const double>(d.values),
                                                       true, false);
    const auto t1 = steady_clock::now();
    const auto keys = rows.key_views();
    const native::PartitionContext<double> ctx{rows.offsets, keys, rows.values};
    auto parts = native::run_partitions_of<Key, native::SumAggF64, double>(ctx, rows.packing);
    const auto t2 = steady_clock::now();
    auto out = native::concat_partition_groups<Key, double, native::NoRowIds>(
        std::move(parts), rows.offsets, keys, rows.row_ids, d.views.size(),
        rows.packing ? &*rows.packing : nullptr);
    const auto t3 = steady_clock::now();
    rows = {};
    const auto t4 = steady_clock::now();
    const double t[4] = {duration<double>(t1 - t0).count(), duration<double>(t2 - t1).count(),
                         duration<double>(t3 - t2).count(), duration<double>(t4 - t3).count()};
    for (int k = 0; k < 4; ++k) {
      best[k] = std::min(best[k], t[k]);
    }
  }
  std::printf("  phases (best of %d): hash+scatter %.3f s, kernels %.3f s, concat %.3f s, "
              "release %.3f s\n",
              reps, best[0], best[1], best[2], best[3]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("rows=%zu threads=%zu\n", n, native::platform::thread_count());
  for (std::size_t k : {2u, 6u}) {
    for (std::size_t distinct : {std::size_t{10000}, n, std::size_t{1}}) {
      const Data d = make_data(n, k, distinct, 42 + k);
      run<Agg::Sum>("sum", d, k, distinct, reps);
      if (k == 2) {
        phases<native::FixedKey<2>>(d, reps);
      } else {
        phases<native::FixedKey<6>>(d, reps);
      }
      run<Agg::Mean>("mean", d, k, distinct, reps);
      run<Agg::Count>("count", d, k, distinct, reps);
      run<Agg::Std>("std", d, k, distinct, reps);
      run<Agg::Median>("median", d, k, distinct, reps);
    }
  }
  return 0;
}
