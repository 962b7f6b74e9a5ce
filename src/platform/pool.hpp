// The process-wide thread pool and the parallel helpers every pass uses.
//
// One oneTBB arena, created on first use and sized to the usable processors
// (CPU affinity, capped by the cgroup CPU quota, at least 1). A call from a
// thread outside any arena (a Python thread) runs its parallel work inside
// that arena; a call from inside an arena (a worker, or a test that set up
// an arena of its own) stays in it. Either way the work is isolated, so
// concurrent callers never run each other's tasks. The passes of a thread
// outside any arena run on the pool's kept threads (run_kept_pass), which
// wait between passes instead of falling asleep.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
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

namespace detail {
// Set on a thread outside the pool while it runs work inside the pool's
// arena (run_in_pool).
inline thread_local int in_pool_execute = 0;
}  // namespace detail

// Whether the caller runs inside an arena: a pool thread (a worker of any
// arena), a thread inside run_in_pool, or a thread inside an arena it
// entered itself (a test's). A thread outside any arena still reports a
// slot once it has been in one: oneTBB keeps it in an implicit arena of its
// own, of the default concurrency, so such a slot counts as outside unless
// its arena's size says otherwise (an arena of the default size entered by
// a test runs on the pool instead, with as many threads).
inline bool inside_arena() noexcept {
  const int i = tbb::this_task_arena::current_thread_index();
  if (i == tbb::task_arena::not_initialized) {
    return false;
  }
  return i > 0 || detail::in_pool_execute > 0 ||
         tbb::this_task_arena::max_concurrency() != tbb::info::default_concurrency();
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
  return process_pool().execute([&]() -> decltype(auto) {
    struct Depth {
      Depth() { ++detail::in_pool_execute; }
      ~Depth() { --detail::in_pool_execute; }
    } depth;
    return tbb::this_task_arena::isolate(std::forward<F>(f));
  });
}

namespace detail {

// The pool's kept threads. A pass run through them calls serve(ctx, j) on
// the calling thread (j = 0) and on each of the pool's threads that comes
// to it (j its slot in the pool, 1 .. thread_count() - 1); serve claims the
// pass's work from ctx until none is left, so the pass is done once every
// serve called has returned. Between passes the pool's threads stay in a
// spin-wait for the next one, for up to KEPT_LINGER_NS after the last:
// woken from their sleep for each pass, they came tens of microseconds
// into it, and a pass of one block per thread took half a block longer.
// Returns false, running nothing, when the caller runs inside an arena
// already, or another pass is running (another caller, or a pass inside
// this one): the caller then runs the pass on oneTBB.
bool run_kept_pass(void (*serve)(void*, std::size_t), void* ctx);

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

// The first exception of a pass's work, kept for its caller; once one is
// kept, stopped() tells the pass to take no more work.
struct FirstError {
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  bool stopped() const { return failed.load(std::memory_order_relaxed); }

  template <class G>
  void run(G&& g) {
    try {
      g();
    } catch (...) {
      if (!failed.exchange(true, std::memory_order_acq_rel)) {
        error = std::current_exception();
      }
    }
  }

  void rethrow() const {
    if (error) {
      std::rethrow_exception(error);
    }
  }
};

// Ranges of at least `grain` indices of [begin, end) claimed in turn, each
// about a 2t-th of what is left (t threads), so that the first claims are
// large and the last small; with an exception from f the pass ends after
// the ranges already begun.
template <class F>
struct GuidedPass {
  std::size_t end;
  std::size_t grain;
  std::size_t threads;
  F* f;
  alignas(64) std::atomic<std::size_t> next;
  alignas(64) FirstError first_error;

  GuidedPass(std::size_t b, std::size_t e, std::size_t g, std::size_t t, F* fn)
      : end(e), grain(g > 0 ? g : 1), threads(t), f(fn), next(b) {}

  static void serve(void* ctx, std::size_t) {
    auto& p = *static_cast<GuidedPass*>(ctx);
    while (!p.first_error.stopped()) {
      std::size_t lo = p.next.load(std::memory_order_relaxed);
      std::size_t hi;
      do {
        if (lo >= p.end) {
          return;
        }
        const std::size_t left = p.end - lo;
        const std::size_t take = std::max(p.grain, left / (2 * p.threads) / p.grain * p.grain);
        // A rest shorter than the grain goes with this range.
        hi = take >= left || left - take < p.grain ? p.end : lo + take;
      } while (!p.next.compare_exchange_weak(lo, hi, std::memory_order_relaxed));
      p.first_error.run([&] { (*p.f)(lo, hi); });
    }
  }
};

// f(lo, hi) over [begin, end) on the kept threads; false when the pass
// must run on oneTBB instead.
template <class F>
bool kept_ranges(std::size_t begin, std::size_t end, std::size_t grain, F& f) {
  GuidedPass<F> pass(begin, end, grain, thread_count(), &f);
  if (!run_kept_pass(&GuidedPass<F>::serve, &pass)) {
    return false;
  }
  pass.first_error.rethrow();
  return true;
}

}  // namespace detail

// f(i) for every i in [begin, end), pieces of at least one index, taken by
// whichever thread is free.
template <class F>
void parallel_for_each_index(std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) {
    return;
  }
  const auto each = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      f(i);
    }
  };
  if (end - begin > 1 && detail::kept_ranges(begin, end, 1, each)) {
    return;
  }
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
// A thread that finds no work goes to sleep within some tens of
// microseconds, and waking it for the call's next pass, or for the next
// call, took 50-100 us here (eight blocks of 100 us on 15 threads, passes
// back to back: 205 us a pass at the median with the idle threads left to
// sleep, 141 us with them held; the few-key folds at 10^6 rows over 100
// keys, 8 blocks: sum of f64 141 -> 82 us, var 220 -> 151). So a pass from
// a thread outside the pool runs on its kept threads, which wait for the
// next pass between passes (run_kept_pass); on oneTBB (a pass inside the
// pool, or beside another caller's) every thread stays in the pass until
// its last block is done, spinning once no block is left to take. A
// thread whose share is done, or empty, takes the blocks of the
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
  std::vector<std::atomic<bool>> taken(k);
  std::atomic<std::size_t> done{0};
  detail::FirstError first_error;
  const auto run_block = [&](std::size_t i) {
    if (taken[i].load(std::memory_order_relaxed) ||
        taken[i].exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    if (!first_error.stopped()) {
      first_error.run([&] { f(begin + i); });
    }
    done.fetch_add(1, std::memory_order_acq_rel);
  };
  // Thread j's part: its own share first, then the others' from their ends.
  const auto serve = [&](std::size_t j) {
    for (std::size_t i = share(j); i < share(j + 1); ++i) {
      run_block(i);
    }
    for (std::size_t o = 1; o < t && done.load(std::memory_order_acquire) < k; ++o) {
      const std::size_t v = (j + o) % t;
      for (std::size_t i = share(v + 1); i > share(v); --i) {
        run_block(i - 1);
      }
    }
  };
  using Serve = decltype(serve);
  const auto serve_kept = [](void* ctx, std::size_t j) { (*static_cast<const Serve*>(ctx))(j); };
  if (!detail::run_kept_pass(serve_kept, const_cast<void*>(static_cast<const void*>(&serve)))) {
    run_in_pool([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, t, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t j = r.begin(); j != r.end(); ++j) {
              serve(j);
              while (done.load(std::memory_order_acquire) < k) {
                spin_pause();
              }
            }
          },
          tbb::static_partitioner());
    });
  }
  first_error.rethrow();
}

// f(lo, hi) for consecutive sub-ranges covering [begin, end), each at least
// `grain` long unless the whole range is shorter.
template <class F>
void parallel_for_ranges(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (begin >= end) {
    return;
  }
  if (end - begin > grain && detail::kept_ranges(begin, end, grain, f)) {
    return;
  }
  // On oneTBB the range is cut in whole grains, the rest joined to the last
  // piece: its own halving would give pieces down to half the grain.
  const std::size_t g = grain > 0 ? grain : 1;
  const std::size_t pieces = std::max<std::size_t>((end - begin) / g, 1);
  run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        const std::size_t hi = r.end() == pieces ? end : begin + r.end() * g;
                        f(begin + r.begin() * g, hi);
                      });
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
