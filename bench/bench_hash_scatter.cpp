// Throughput of the multi-key front end: the row-hash pass plus the stable
// scatter into 1024 partitions, beside a plain parallel read (sum) of the
// same key bytes on this machine.
//
// Usage: bench_hash_scatter [rows ...] [--reps R]
//   default rows: 10000000 100000000; key columns 1 and 3 for each.
//
// Three timings per case (best of R runs):
//   read   parallel sum of every key value (the memory-bandwidth yardstick)
//   fused  partition_rows_by_hash: hash pass and scatter in one
//   split  compute_row_hashes into a hash array, then stable_scatter_by_partition
//   touch  allocate the layout's row ids (8 bytes per row) and write them once
//          in parallel: the fresh-memory floor under any scatter
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_reduce.h>

#include "platform/pool.hpp"
#include "radix_groupby/keys.hpp"
#include "radix_groupby/partition.hpp"
#include "radix_sort/buffer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

volatile std::uint64_t g_sink = 0;

std::uint64_t parallel_sum(const std::vector<native::KeyColumn>& cols) {
  std::uint64_t total = 0;
  for (const native::KeyColumn& col : cols) {
    const std::int64_t* p = col.data();
    total += native::platform::run_in_pool([&] {
      return tbb::parallel_reduce(
          tbb::blocked_range<std::size_t>(0, col.size(), 1 << 16), std::uint64_t{0},
          [p](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
              acc += static_cast<std::uint64_t>(p[i]);
            }
            return acc;
          },
          [](std::uint64_t a, std::uint64_t b) { return a + b; });
    });
  }
  return total;
}

template <class Key>
void run_case(const std::vector<native::KeyColumn>& cols, std::size_t n, int reps) {
  const double key_bytes = 8.0 * static_cast<double>(n) * static_cast<double>(cols.size());
  const double t_read = best_of(reps, [&] { g_sink = g_sink + parallel_sum(cols); });
  const double t_fused = best_of(reps, [&] {
    native::PartitionLayout layout = native::partition_rows_by_hash<Key>(cols, n);
    g_sink = g_sink + layout.offsets[512];
  });
  const double t_split = best_of(reps, [&] {
    native::UninitVector<std::uint64_t> hashes(n);
    native::compute_row_hashes<Key>(std::span<std::uint64_t>(hashes.data(), n), cols);
    native::PartitionLayout layout =
        native::stable_scatter_by_partition(std::span<const std::uint64_t>(hashes.data(), n));
    g_sink = g_sink + layout.offsets[512];
  });
  const double t_touch = best_of(reps, [&] {
    native::UninitVector<std::uint64_t> ids(n);
    std::uint64_t* p = ids.data();
    native::platform::parallel_for_ranges(0, n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        p[i] = i;
      }
    });
    g_sink = g_sink + p[n / 2];
  });
  auto line = [&](const char* name, double t) {
    std::printf("  %-6s %9.2f ms  %8.1f Mrows/s  %7.2f GB/s  (%5.1f%% of read)\n", name, t * 1e3,
                static_cast<double>(n) / t / 1e6, key_bytes / t / 1e9, 100.0 * t_read / t);
  };
  std::printf("rows=%zu key_columns=%zu threads=%zu\n", n, cols.size(),
              native::platform::thread_count());
  line("read", t_read);
  line("fused", t_fused);
  line("split", t_split);
  line("touch", t_touch);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
  }
  if (sizes.empty()) {
    sizes = {10000000, 100000000};
  }
  for (std::size_t n : sizes) {
    std::vector<std::vector<std::int64_t>> data(3, std::vector<std::int64_t>(n));
    native::platform::parallel_for_ranges(0, n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
      std::mt19937_64 gen(lo);
      for (std::size_t i = lo; i < hi; ++i) {
        for (auto& col : data) {
          col[i] = static_cast<std::int64_t>(gen() % 1000000);
        }
      }
    });
    std::vector<native::KeyColumn> one = {data[0]};
    std::vector<native::KeyColumn> three = {data[0], data[1], data[2]};
    run_case<native::FixedKey<1>>(one, n, reps);
    run_case<native::FixedKey<3>>(three, n, reps);
  }
  return 0;
}
