#include "groupby/slots.hpp"

#include <algorithm>
#include <bit>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

namespace {
// Dense tables up to this many slots, and no sparser than one sampled key
// in DENSE_MAX_GAP slots (unless the table is small anyway).
constexpr std::uint64_t DENSE_MAX_SPAN = std::uint64_t{1} << 16;
constexpr std::uint64_t DENSE_SMALL_SPAN = 1024;
constexpr std::uint64_t DENSE_MAX_GAP = 16;
// The shared table serves calls whose sample met each key about twice or
// more, up to this many sampled keys (a table of 1 MiB at most).
constexpr std::uint64_t SHARED_MAX_SAMPLED = 16384;
}  // namespace

SharedSlots::SharedSlots(std::uint64_t max_slots) : max_slots_(max_slots) {
  platform::check_invariant(max_slots > 0 && max_slots < (std::uint64_t{1} << 30),
                            "slot table size out of range");
  // At most max_slots keys get a slot, and each task inserts at most one
  // more key after the table is full: twice max_slots plus the tasks keeps
  // the table at most about half full.
  const std::uint64_t buckets =
      std::bit_ceil(2 * max_slots + 2 * static_cast<std::uint64_t>(platform::thread_count()));
  mask_ = buckets - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(buckets));
  seed_ = platform::next_map_seed();
  buckets_ = std::make_unique<Bucket[]>(buckets);
  keys_ = std::make_unique<std::int64_t[]>(max_slots);
}

SlotPlan plan_slots(const KeySample& sample) {
  SlotPlan plan;
  if (sample.distinct == 0) {
    return plan;
  }
  const std::uint64_t width =
      static_cast<std::uint64_t>(sample.max_key) - static_cast<std::uint64_t>(sample.min_key);
  const std::uint64_t distinct = sample.distinct;
  if (width < DENSE_MAX_SPAN &&
      (width < DENSE_SMALL_SPAN || width < DENSE_MAX_GAP * distinct)) {
    plan.kind = SlotPlan::Kind::Dense;
    plan.dense = DenseSlots{sample.min_key, width + 1};
    return plan;
  }
  if (2 * distinct <= sample.samples && distinct <= SHARED_MAX_SAMPLED) {
    plan.kind = SlotPlan::Kind::Shared;
    plan.max_slots = std::max<std::uint64_t>(256, distinct + distinct / 2 + 64);
  }
  return plan;
}

}  // namespace native::groupby
