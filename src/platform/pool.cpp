#include "platform/pool.hpp"

#include <sched.h>

#include <algorithm>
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

}  // namespace

tbb::task_arena& process_pool() {
  // Created once, never destroyed: worker threads may outlive static
  // destruction at interpreter exit.
  static ProcessPool* const pool = new ProcessPool(static_cast<int>(usable_processors()));
  return pool->arena;
}

}  // namespace native::platform
