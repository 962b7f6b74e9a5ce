#include "platform/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <oneapi/tbb/task_scheduler_observer.h>

namespace native::platform {
namespace {

// cgroup v2: "<quota> <period>" or "max <period>".
std::size_t cgroup_v2_limit() {
  std::ifstream f("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(f >> quota >> period) || quota == "max" || period <= 0) {
    return 0;
  }
  const long long q = std::stoll(quota);
  if (q <= 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::max<long long>(1, (q + period - 1) / period));
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::size_t cgroup_v1_limit() {
  std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long q = 0;
  long long p = 0;
  if (!(fq >> q) || !(fp >> p) || q <= 0 || p <= 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::max<long long>(1, (q + p - 1) / p));
}

// The C++ runtime creates a thread's exception record on the thread's first
// throw, from dynamically allocated thread-local storage; a thread whose
// first throw is the std::bad_alloc of exhausted memory cannot create it and
// the process aborts. Every thread that joins the pool therefore throws and
// catches once on entry, so that allocation failure inside parallel work
// reaches the caller as std::bad_alloc.
class ExceptionRecordOnEntry final : public tbb::task_scheduler_observer {
 public:
  explicit ExceptionRecordOnEntry(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  void on_scheduler_entry(bool) override {
    try {
      throw 0;
    } catch (int) {
    }
  }
};

}  // namespace

std::size_t usable_processors() noexcept {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (n == 0) {
    n = static_cast<std::size_t>(tbb::info::default_concurrency());
  }
  try {
    std::size_t quota = cgroup_v2_limit();
    if (quota == 0) {
      quota = cgroup_v1_limit();
    }
    if (quota > 0 && quota < n) {
      n = quota;
    }
  } catch (...) {
    // An unreadable or malformed quota file means no quota.
  }
  return n > 0 ? n : 1;
}

namespace {

// The arena and the observer of its threads, held together so that the one
// pointer to them keeps both reachable for the process's lifetime.
struct ProcessPool {
  tbb::task_arena arena;
  std::unique_ptr<ExceptionRecordOnEntry> observer;

  explicit ProcessPool(int threads) : arena(threads) {
    arena.initialize();
    observer = std::make_unique<ExceptionRecordOnEntry>(arena);
  }
};

// How long the pool's threads wait for the next pass in a spin before they
// leave it to oneTBB, which puts them to sleep.
constexpr std::int64_t KEPT_LINGER_NS = 500000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pass the kept threads serve. `epoch` is odd while a pass is open;
// a thread joins a pass by counting itself in `joined` and then finding the
// epoch unchanged, and the caller, once its own part is done, closes the
// epoch and waits until `joined` is back to zero before its pass's state
// goes (both sequentially consistent, so that of a joining thread and a
// closing caller at least one sees the other).
struct Kept {
  alignas(64) std::atomic<std::uint64_t> epoch{0};
  alignas(64) std::atomic<std::size_t> joined{0};
  alignas(64) std::atomic<bool> busy{false};
  // Threads in the keeping loop or asked to come to it.
  std::atomic<std::size_t> keepers{0};
  void (*serve)(void*, std::size_t) = nullptr;
  void* ctx = nullptr;
};

Kept& kept() {
  static Kept* const k = new Kept();
  return *k;
}

void keep(Kept& d) {
  const int slot = tbb::this_task_arena::current_thread_index();
  const std::size_t j = slot > 0 ? static_cast<std::size_t>(slot) : 0;
  std::uint64_t served = 0;
  std::int64_t idle_since = now_ns();
  for (std::uint32_t spins = 0;; ++spins) {
    const std::uint64_t e = d.epoch.load(std::memory_order_acquire);
    if ((e & 1) != 0 && e != served) {
      served = e;
      d.joined.fetch_add(1, std::memory_order_seq_cst);
      if (d.epoch.load(std::memory_order_seq_cst) == e && j != 0) {
        d.serve(d.ctx, j);
      }
      d.joined.fetch_sub(1, std::memory_order_seq_cst);
      idle_since = now_ns();
      continue;
    }
    if (spins % 64 == 0 && now_ns() - idle_since > KEPT_LINGER_NS) {
      d.keepers.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    spin_pause();
  }
}

// Set on the thread that runs a kept pass, for the pass's duration.
thread_local bool running_kept_pass = false;

}  // namespace

namespace detail {

bool run_kept_pass(void (*serve)(void*, std::size_t), void* ctx) {
  if (inside_arena() || running_kept_pass) {
    return false;
  }
  Kept& d = kept();
  bool expected = false;
  if (!d.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    return false;
  }
  tbb::task_arena& arena = process_pool();
  const std::size_t want = thread_count() - 1;
  const std::size_t have = d.keepers.load(std::memory_order_acquire);
  if (have < want) {
    d.keepers.fetch_add(want - have, std::memory_order_acq_rel);
    for (std::size_t i = have; i < want; ++i) {
      try {
        arena.enqueue([&d] { keep(d); });
      } catch (...) {
        // Out of memory for the task: the pass goes on with the threads
        // that came already (the caller alone, at worst).
        d.keepers.fetch_sub(want - i, std::memory_order_acq_rel);
        break;
      }
    }
  }
  d.serve = serve;
  d.ctx = ctx;
  const std::uint64_t open = d.epoch.load(std::memory_order_relaxed) + 1;
  d.epoch.store(open, std::memory_order_seq_cst);
  running_kept_pass = true;
  struct Close {
    Kept& d;
    std::uint64_t open;
    ~Close() {
      d.epoch.store(open + 1, std::memory_order_seq_cst);
      while (d.joined.load(std::memory_order_seq_cst) != 0) {
        spin_pause();
      }
      running_kept_pass = false;
      d.busy.store(false, std::memory_order_release);
    }
  } close{d, open};
  serve(ctx, 0);
  return true;
}

}  // namespace detail

tbb::task_arena& process_pool() {
  // Created once, never destroyed: worker threads may outlive static
  // destruction at interpreter exit.
  static ProcessPool* const pool = new ProcessPool(static_cast<int>(usable_processors()));
  return pool->arena;
}

}  // namespace native::platform
