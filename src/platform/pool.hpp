// The process-wide thread pool and the parallel helpers every pass uses.
//
// One oneTBB arena, created on first use and sized to the usable processors
// (CPU affinity, capped by the cgroup CPU quota, at least 1). A call from a
// thread outside any arena (a Python thread) runs its parallel work inside
// that arena; a call from inside an arena (a worker, or a test that set up
// an arena of its own) stays in it. Either way the work is isolated, so
// concurrent callers never run each other's tasks.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/spin.hpp"

namespace native::platform {

// Usable processors of this process: the affinity mask's count, capped by a
// cgroup v2 `cpu.max` or v1 `cpu.cfs_quota_us` quota, at least 1.
std::size_t usable_processors() noexcept;

// The process-wide arena; created on the first call.
tbb::task_arena& process_pool();

inline bool inside_arena() noexcept {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

// T of the chunk plans: the thread count of the arena the caller runs in (the
// process-wide one for a thread outside any arena), at least 1.
inline std::size_t thread_count() {
  const int n = inside_arena() ? tbb::this_task_arena::max_concurrency()
                               : process_pool().max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Runs f() in the caller's arena, or in the process-wide one, isolated.
// Exceptions (std::bad_alloc among them) propagate to the caller.
template <class F>
decltype(auto) run_in_pool(F&& f) {
  if (inside_arena()) {
    return tbb::this_task_arena::isolate(std::forward<F>(f));
  }
  return process_pool().execute(
      [&]() -> decltype(auto) { return tbb::this_task_arena::isolate(std::forward<F>(f)); });
}

namespace detail {

// f(i) for every i in [begin, end), the range cut by `partitioner`.
template <class F, class Partitioner>
void for_each_index_with(std::size_t begin, std::size_t end, F& f, Partitioner partitioner) {
  if (begin >= end) {
    return;
  }
  run_in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(begin, end, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            f(i);
          }
        },
        partitioner);
  });
}

}  // namespace detail

// f(i) for every i in [begin, end), pieces of at least one index, taken by
// whichever thread is free.
template <class F>
void parallel_for_each_index(std::size_t begin, std::size_t end, F&& f) {
  detail::for_each_index_with(begin, end, f, tbb::auto_partitioner());
}

// f(i) for every i in [begin, end), for passes over blocks of equal cost
// whose data a later pass or call touches again block by block: the range
// is cut once into one share per thread, and each thread takes the same
// share every time, so a block's rows (and what the pass wrote of them)
// are still in that thread's caches when it comes back to them. Blocks
// taken by whichever thread is free land on another core's cache most of
// the time; for data that fits the caches that made each pass up to 2.5
// times slower.
//
// Every thread stays in the pass until its last block is done, spinning
// once no block is left to take: a thread that finds no work goes to sleep
// within some tens of microseconds, and waking it for the call's next
// pass, or for the next call, took 50-100 us here (eight blocks of 100 us
// on 15 threads, passes back to back: 205 us a pass at the median with the
// idle threads left to sleep, 141 us with them held; the few-key folds at
// 10^6 rows over 100 keys, 8 blocks: sum of f64 141 -> 82 us, var 220 ->
// 151). A thread whose share is done, or empty, takes the blocks of the
// other shares that their owners have not come to yet, each share from its
// end, so the pass never waits on a thread that is still waking, that the
// arena does not run, or whose core runs slower (on a shared machine a few
// cores at a time ran a third slower than the rest, and a pass of equal
// shares took as long as its slowest core). An exception from f ends the
// pass after the blocks already begun and is rethrown to the caller.
template <class F>
void parallel_for_each_block(std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) {
    return;
  }
  const std::size_t k = end - begin;
  const std::size_t t = thread_count();
  // Thread j's share: block j with fewer blocks than threads (none from
  // j = k on), else blocks [share(j), share(j + 1)).
  const auto share = [&](std::size_t j) {
    return k < t ? std::min(j, k) : k / t * j + std::min(j, k % t);
  };
  run_in_pool([&] {
    std::vector<std::atomic<bool>> taken(k);
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    const auto run_block = [&](std::size_t i) {
      if (taken[i].load(std::memory_order_relaxed) ||
          taken[i].exchange(true, std::memory_order_acq_rel)) {
        return;
      }
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          f(begin + i);
        } catch (...) {
          if (!failed.exchange(true, std::memory_order_acq_rel)) {
            error = std::current_exception();
          }
        }
      }
      done.fetch_add(1, std::memory_order_acq_rel);
    };
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, t, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t j = r.begin(); j != r.end(); ++j) {
            // Its own share first, then the others' from their ends.
            for (std::size_t i = share(j); i < share(j + 1); ++i) {
              run_block(i);
            }
            for (std::size_t o = 1; o < t && done.load(std::memory_order_acquire) < k; ++o) {
              const std::size_t v = (j + o) % t;
              for (std::size_t i = share(v + 1); i > share(v); --i) {
                run_block(i - 1);
              }
            }
            while (done.load(std::memory_order_acquire) < k) {
              spin_pause();
            }
          }
        },
        tbb::static_partitioner());
    if (error) {
      std::rethrow_exception(error);
    }
  });
}

// f(lo, hi) for consecutive sub-ranges covering [begin, end), each at least
// `grain` long (but the last).
template <class F>
void parallel_for_ranges(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (begin >= end) {
    return;
  }
  run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain > 0 ? grain : 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  });
}

enum class Split { Dynamic, SameShares };

// Collects exactly k results: slot i receives f(i), each computed in
// parallel, the indices taken as parallel_for_each_index takes them, or with
// Split::SameShares as parallel_for_each_block does. A slot count other than
// k is a broken invariant and aborts with "expected {} total writes, but got
// {}".
template <class F>
auto collect_exactly(std::size_t k, F&& f, Split split = Split::Dynamic)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using T = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<T>> slots(k);
  std::atomic<std::size_t> writes{0};
  const auto collect = [&](std::size_t i) {
    slots[i].emplace(f(i));
    writes.fetch_add(1, std::memory_order_relaxed);
  };
  if (split == Split::SameShares) {
    parallel_for_each_block(0, k, collect);
  } else {
    parallel_for_each_index(0, k, collect);
  }
  const std::size_t got = writes.load(std::memory_order_relaxed);
  if (got != k) {
    fatal(format_message("expected {} total writes, but got {}", k, got));
  }
  std::vector<T> out;
  out.reserve(k);
  for (auto& s : slots) {
    out.push_back(std::move(*s));
  }
  return out;
}

// Ordered fold-and-reduce over [begin, end). Each task starts from
// `identity()`, folds consecutive runs of indices in ascending order with
// fold(acc, lo, hi), and results are combined with join(left, right) where
// `right` always stands for the later indices. The range splits by halving
// (a run of m indices into its first m / 2 and the rest) and a single index
// is never split.
template <class T, class Identity, class Fold, class Join>
T ordered_fold_reduce(std::size_t begin, std::size_t end, Identity&& identity, Fold&& fold,
                      Join&& join) {
  struct Body {
    Identity* identity_;
    Fold* fold_;
    Join* join_;
    T acc;
    Body(Identity* i, Fold* f, Join* j) : identity_(i), fold_(f), join_(j), acc((*i)()) {}
    Body(Body& other, tbb::split)
        : identity_(other.identity_), fold_(other.fold_), join_(other.join_),
          acc((*identity_)()) {}
    void operator()(const tbb::blocked_range<std::size_t>& r) { (*fold_)(acc, r.begin(), r.end()); }
    void join(Body& right) { (*join_)(acc, std::move(right.acc)); }
  };
  Body body(&identity, &fold, &join);
  if (begin < end) {
    run_in_pool([&] {
      tbb::parallel_reduce(tbb::blocked_range<std::size_t>(begin, end, 1), body);
    });
  }
  return std::move(body.acc);
}

}  // namespace native::platform
