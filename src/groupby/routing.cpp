#include "groupby/routing.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "groupby/distinct_keys.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

namespace {
// Sampled keys per task of the sample: the sampled rows lie far apart, so
// most of a task's time waits on memory, and several tasks overlap the waits.
constexpr std::size_t ROUTING_SAMPLES_PER_TASK = 1024;
// Samples between two looks at whether another task has found enough keys.
constexpr std::size_t ROUTING_CHECK_SAMPLES = 256;
}  // namespace

bool should_use_partitioned_std_var_engine(std::span<const std::int64_t> keys) {
  const std::size_t n = keys.size();
  if (n <= ROUTING_MIN_ROWS) {
    return false;
  }
  const std::size_t samples = std::min(n, ROUTING_MAX_SAMPLES);
  const std::size_t stride = n / samples + (n % samples != 0 ? 1 : 0);
  // Rows 0, stride, 2 stride, ... below n, at most `samples` of them.
  const std::size_t taken = std::min(samples, (n - 1) / stride + 1);
  const std::size_t tasks = std::clamp<std::size_t>(taken / ROUTING_SAMPLES_PER_TASK, 1,
                                                    platform::thread_count());
  // Each task counts the distinct keys of its share of the samples; a task
  // that alone reaches the threshold answers for the call, else the shares'
  // keys are counted together.
  std::vector<std::optional<DistinctKeys>> shares(tasks);
  std::atomic<bool> enough{false};
  const std::int64_t* k = keys.data();
  const auto count_share = [&](std::size_t t) {
    const std::size_t lo = taken / tasks * t + std::min(t, taken % tasks);
    const std::size_t hi = lo + taken / tasks + (t < taken % tasks ? 1 : 0);
    // The task's own set, built by the task's thread and moved to its place
    // at the end: the shares lie side by side, and sets written there would
    // share cache lines.
    DistinctKeys seen;
    for (std::size_t a = lo; a < hi; a += ROUTING_CHECK_SAMPLES) {
      if (enough.load(std::memory_order_relaxed)) {
        break;
      }
      const std::size_t b = std::min(hi, a + ROUTING_CHECK_SAMPLES);
      for (std::size_t i = a; i < b; ++i) {
        seen.insert(k[i * stride]);
      }
      if (seen.size() >= ROUTING_MIN_DISTINCT) {
        enough.store(true, std::memory_order_relaxed);
        break;
      }
    }
    shares[t].emplace(std::move(seen));
  };
  if (tasks == 1) {
    count_share(0);
  } else {
    platform::parallel_for_each_index(0, tasks, count_share);
  }
  if (enough.load()) {
    return true;
  }
  // The keys of all shares are at most the sum of the shares' counts: below
  // the threshold that answers without joining them (few keys: no share's
  // keys read by another thread).
  std::size_t bound = 0;
  for (const auto& share : shares) {
    bound += share->size();
  }
  if (bound < ROUTING_MIN_DISTINCT) {
    return false;
  }
  DistinctKeys& all = *shares[0];
  for (std::size_t t = 1; t < tasks; ++t) {
    all.absorb(*shares[t]);
    if (all.size() >= ROUTING_MIN_DISTINCT) {
      return true;
    }
  }
  return all.size() >= ROUTING_MIN_DISTINCT;
}

}  // namespace native::groupby
