#include "groupby/slots.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/column_ranges.hpp"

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
// Sparser shared tables from this many slots (a few hundred keys, which the
// multiplier's trials still place in their home buckets), at 8 buckets a
// slot from SPARSE_ROWS_PER_SLOT rows a slot, 16 from SPARSEST_ROWS_PER_SLOT.
constexpr std::uint64_t SPARSE_MIN_SLOTS = 512;
constexpr std::uint64_t SPARSE_ROWS_PER_SLOT = 256;
constexpr std::uint64_t SPARSEST_ROWS_PER_SLOT = 2048;
}  // namespace

std::uint64_t SharedSlots::checked_buckets(std::uint64_t max_slots, std::uint64_t rows) {
  platform::check_invariant(max_slots > 0 && max_slots <= SLOTS_LIMIT,
                            "slot table size out of range");
  return buckets_for(max_slots, rows);
}

std::uint64_t SharedSlots::buckets_for(std::uint64_t max_slots, std::uint64_t rows) {
  // At most max_slots keys get a slot, and each task inserts at most one
  // more key after the table is full: four times max_slots plus the tasks
  // keeps the table at most about a quarter full. A key outside its home
  // bucket costs a mispredicted branch on each of its rows; at half full
  // (10^4 spread keys) that made the lookups a third slower (sum of f64
  // over 10^7 rows on one core: 37 ms, 24 ms at a quarter).
  //
  // Thousands of keys no multiplier places all in their home buckets (10^4
  // keys at a quarter full: about 8% elsewhere, 2000 keys about 5%), and
  // over many rows per key a sparser table pays for its larger start: with
  // 8 or 16 buckets a slot, 10^4 spread keys over 10^7 rows, sum of f64
  // 2.30 -> 2.03 ms; over 10^8 rows 15.7 -> 13.1 (8) and 12.9 (16); 2000
  // keys over 10^7 rows 1.50 -> 1.21 (16). Over 2 * 10^2 rows a slot or
  // fewer (10^4 keys over 10^6 rows) the larger start lost, and so did 32
  // buckets a slot everywhere.
  std::uint64_t per_slot = 4;
  if (max_slots >= SPARSE_MIN_SLOTS) {
    if (rows >= SPARSEST_ROWS_PER_SLOT * max_slots) {
      per_slot = 16;
    } else if (rows >= SPARSE_ROWS_PER_SLOT * max_slots) {
      per_slot = 8;
    }
  }
  return std::bit_ceil(per_slot * max_slots +
                       2 * static_cast<std::uint64_t>(platform::thread_count()));
}

SharedSlots::SharedSlots(std::uint64_t max_slots, std::uint64_t rows)
    : max_slots_(max_slots),
      mask_(checked_buckets(max_slots, rows) - 1),
      buckets_(mask_ + 1),
      slots_(mask_ + 1) {
  const std::uint64_t buckets = mask_ + 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(buckets));
  const platform::MapSeed seed = platform::next_map_seed();
  mix_ = seed.mix;
  multiplier_ = seed.finish | 1;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    ::new (static_cast<void*>(buckets_.data + b)) std::atomic<std::int64_t>(VACANT_KEY);
    ::new (static_cast<void*>(slots_.data + b)) std::atomic<std::uint16_t>(PENDING);
  }
  // A slot's key is written before its slot is published or counted.
  keys_of_slots_ = std::make_unique_for_overwrite<std::int64_t[]>(max_slots);
}

// From bucket b on (the first vacant one slot_of met), one bucket at a time:
// every task inserting the key meets the same buckets in the same order, so
// one of them claims a bucket for it and the others find it there.
std::uint64_t SharedSlots::insert(std::int64_t key, std::uint64_t b) {
  for (std::uint64_t probes = 0; probes <= mask_; ++probes) {
    std::int64_t x = buckets_[b].load(std::memory_order_acquire);
    if (x == VACANT_KEY) {
      if (buckets_[b].compare_exchange_strong(x, key, std::memory_order_acq_rel)) {
        const std::uint64_t s = draw_slot(key);
        slots_[b].store(static_cast<std::uint16_t>(s), std::memory_order_release);
        return s;
      }
      // x is now the key that claimed the bucket first.
    }
    if (x == key) {
      return slot_at(b);
    }
    b = (b + 1) & mask_;
  }
  return max_slots_;  // every bucket taken by other keys
}

// Candidate multipliers follow from the drawn one; the first under which
// no two keys share a home bucket, else the one with the fewest keys whose
// home bucket an earlier key has as home too, is kept (with no such key
// every key sits in its home bucket). Trials stop at about
// MULTIPLIER_TRIAL_KEYS hashed keys, so few keys get many trials and many
// keys one.
void SharedSlots::choose_multiplier(std::span<const std::int64_t> keys) {
  const std::uint64_t buckets = mask_ + 1;
  const std::size_t n = std::min<std::size_t>(keys.size(), max_slots_);
  if (n < 2) {
    return;
  }
  const std::size_t tries =
      std::clamp<std::size_t>(MULTIPLIER_TRIAL_KEYS / n, 1, MULTIPLIER_TRIALS);
  std::vector<std::uint64_t> taken(buckets / 64 + 1);
  std::size_t best_shared = n + 1;
  std::uint64_t best = multiplier_;
  std::uint64_t candidate = multiplier_;
  for (std::size_t t = 0; t < tries && best_shared > 0; ++t) {
    std::fill(taken.begin(), taken.end(), 0);
    std::size_t shared = 0;
    for (std::size_t i = 0; i < n && shared < best_shared; ++i) {
      const std::uint64_t b = home_bucket(keys[i], mix_, candidate, shift_);
      const std::uint64_t bit = std::uint64_t{1} << (b % 64);
      shared += (taken[b / 64] & bit) != 0;
      taken[b / 64] |= bit;
    }
    if (shared < best_shared) {
      best_shared = shared;
      best = candidate;
    }
    candidate = (candidate + 0x9e3779b97f4a7c16ULL) | 1;
  }
  multiplier_ = best;
}

void SharedSlots::number_first(std::span<const std::int64_t> keys) {
  std::uint64_t n = next_.load(std::memory_order_relaxed);
  if (n == 0) {
    choose_multiplier(keys);
  }
  for (const std::int64_t key : keys) {
    if (n >= max_slots_) {
      break;
    }
    if (key == VACANT_KEY) [[unlikely]] {
      next_.store(n, std::memory_order_relaxed);
      slot_of_vacant_key();
      n = next_.load(std::memory_order_relaxed);
      continue;
    }
    std::uint64_t b = home_of(key);
    std::int64_t x = buckets_[b].load(std::memory_order_relaxed);
    while (x != VACANT_KEY && x != key) {
      b = (b + 1) & mask_;
      x = buckets_[b].load(std::memory_order_relaxed);
    }
    if (x == key) {
      continue;
    }
    buckets_[b].store(key, std::memory_order_relaxed);
    slots_[b].store(static_cast<std::uint16_t>(n), std::memory_order_relaxed);
    keys_of_slots_[n] = key;
    ++n;
  }
  next_.store(n, std::memory_order_release);
}

std::uint64_t SharedSlots::keys_off_home() const {
  std::uint64_t off = 0;
  for (std::uint64_t b = 0; b <= mask_; ++b) {
    const std::int64_t x = buckets_[b].load(std::memory_order_relaxed);
    off += x != VACANT_KEY && home_of(x) != b;
  }
  return off;
}

std::uint64_t SharedSlots::slot_of_vacant_key() {
  std::uint64_t state = vacant_key_slot_.load(std::memory_order_acquire);
  while (true) {
    if (state >= 2) {
      return state - 2;
    }
    if (state == 0 &&
        vacant_key_slot_.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
      const std::uint64_t s = draw_slot(VACANT_KEY);
      vacant_key_slot_.store(2 + s, std::memory_order_release);
      return s;
    }
    if (state == 1) {
      platform::spin_pause();
      state = vacant_key_slot_.load(std::memory_order_acquire);
    }
  }
}

SlotPlan plan_slots(const KeySample& sample) {
  return plan_slots(sample, sample.min_key, sample.max_key);
}

SlotPlan plan_slots(const KeySample& sample, std::int64_t min_key, std::int64_t max_key) {
  SlotPlan plan;
  if (sample.distinct == 0) {
    return plan;
  }
  const std::uint64_t width =
      static_cast<std::uint64_t>(max_key) - static_cast<std::uint64_t>(min_key);
  const std::uint64_t distinct = sample.distinct;
  if (width < DENSE_MAX_SPAN &&
      (width < DENSE_SMALL_SPAN || width < DENSE_MAX_GAP * distinct)) {
    plan.kind = SlotPlan::Kind::Dense;
    plan.dense = DenseSlots{min_key, width + 1};
    return plan;
  }
  if (2 * distinct <= sample.samples && distinct <= SHARED_MAX_SAMPLED) {
    plan.kind = SlotPlan::Kind::Shared;
    plan.max_slots = std::max<std::uint64_t>(256, distinct + distinct / 2 + 64);
    plan.rows = sample.rows;
  }
  return plan;
}

NearPlan near_plan(const KeySample& sample, const DenseSlots& sampled, const RefusedKeys& refused) {
  platform::check_invariant(refused.any(), "a near plan without refused keys");
  const std::int64_t lo = std::min(sampled.base, refused.min.load(std::memory_order_relaxed));
  const std::int64_t hi =
      std::max(sampled.key_of(sampled.span - 1), refused.max.load(std::memory_order_relaxed));
  NearPlan near;
  // The refused keys and the sampled ones all occur, so the true bounds lie
  // at or beyond lo and hi: a range that wide already rules out dense slots
  // for them too, and what the sample allows instead does not depend on
  // the bounds.
  near.plan = plan_slots(sample, lo, hi);
  if (near.plan.kind != SlotPlan::Kind::Dense) {
    near.exact = true;
    return near;
  }
  const std::uint64_t width = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const auto margin = static_cast<std::int64_t>(width / NEAR_MARGIN_DIVISOR + NEAR_MARGIN_KEYS);
  std::int64_t wide_lo;
  std::int64_t wide_hi;
  if (__builtin_sub_overflow(lo, margin, &wide_lo)) {
    wide_lo = std::numeric_limits<std::int64_t>::min();
  }
  if (__builtin_add_overflow(hi, margin, &wide_hi)) {
    wide_hi = std::numeric_limits<std::int64_t>::max();
  }
  near.plan = plan_slots(sample, wide_lo, wide_hi);
  if (near.plan.kind != SlotPlan::Kind::Dense) {
    near.plan = SlotPlan{};
  }
  return near;
}

SlotPlan widened_shared_plan(const SlotPlan& plan) {
  platform::check_invariant(plan.kind == SlotPlan::Kind::Shared, "widening a plan that is not shared");
  SlotPlan wider = plan;
  wider.max_slots = std::min(SharedSlots::SLOTS_LIMIT, plan.max_slots * SHARED_RETRY_GROWTH);
  return wider;
}

std::pair<std::int64_t, std::int64_t> key_bounds(std::span<const std::int64_t> keys) {
  platform::check_invariant(!keys.empty(), "bounds of an empty key column");
  const std::array<const std::int64_t*, 1> cols{keys.data()};
  const auto [mn, mx] =
      column_ranges<1>(cols, keys.size(), pass_chunk_plan(keys.size(), platform::thread_count()));
  return {mn[0], mx[0]};
}

}  // namespace native::groupby
