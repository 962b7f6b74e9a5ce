// Slots of a call's keys for the few-key folds: every distinct key of the
// call gets a small integer, and the folds keep their states in plain arrays
// indexed by it instead of hash maps.
//
// Two ways to number the keys, both chosen from the key sample and both
// able to refuse a key, in which case the fold gives up and the call takes
// the hash-map engines instead:
//   - DenseSlots: the keys' value range is small; a key's slot is its
//     distance from the smallest sampled key. A key outside the sampled range
//     is refused.
//   - SharedSlots: few keys spread anywhere; one table shared by all tasks
//     hands out slots in the order keys are first inserted. More keys than
//     its capacity are refused.
// Nothing here changes a value: the slot of a key only says where its state
// lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "groupby/buckets.hpp"
#include "platform/hash_map.hpp"
#include "platform/scratch.hpp"

namespace native::groupby {

inline constexpr std::uint64_t NO_SLOT = ~std::uint64_t{0};

struct DenseSlots {
  std::int64_t base = 0;
  std::uint64_t span = 0;

  std::uint64_t size() const { return span; }
  // A slot below span, or some value >= span for a key outside the range.
  std::uint64_t slot_of(std::int64_t key) const {
    return static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base);
  }
  std::int64_t key_of(std::uint64_t slot) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + slot);
  }
};

// A fixed-capacity open-addressing table, safe for concurrent insertion:
// a bucket is claimed by a compare-and-swap of its tag, its key written, and
// the tag then published with the slot, so that a reader that sees the slot
// also sees the key. The table is never more than half full.
class SharedSlots {
 public:
  explicit SharedSlots(std::uint64_t max_slots);

  std::uint64_t size() const {
    const std::uint64_t n = next_.load(std::memory_order_acquire);
    return n < max_slots_ ? n : max_slots_;
  }
  std::uint64_t max_slots() const { return max_slots_; }
  std::int64_t key_of(std::uint64_t slot) const { return keys_[slot]; }

  // The key's slot, inserted when new; max_slots or more once the table is
  // full.
  std::uint64_t slot_of(std::int64_t key) {
    std::uint64_t i = bucket_of(key);
    while (true) {
      Bucket& b = buckets_[i];
      std::uint32_t tag = b.tag.load(std::memory_order_acquire);
      if (tag >= READY) [[likely]] {
        if (b.key == key) {
          return tag - READY;
        }
        i = (i + 1) & mask_;
        continue;
      }
      if (tag == EMPTY) {
        if (!b.tag.compare_exchange_strong(tag, WRITING, std::memory_order_acq_rel)) {
          continue;  // someone else claimed it: look again
        }
        b.key = key;
        const std::uint64_t s = next_.fetch_add(1, std::memory_order_acq_rel);
        if (s < max_slots_) {
          keys_[s] = key;
        }
        b.tag.store(static_cast<std::uint32_t>(READY + (s < max_slots_ ? s : max_slots_)),
                    std::memory_order_release);
        return s < max_slots_ ? s : max_slots_;
      }
      // Being written by another task: wait for its slot.
      while (b.tag.load(std::memory_order_acquire) == WRITING) {
        __builtin_ia32_pause();
      }
    }
  }

 private:
  static constexpr std::uint32_t EMPTY = 0;
  static constexpr std::uint32_t WRITING = 1;
  static constexpr std::uint32_t READY = 2;

  struct Bucket {
    std::atomic<std::uint32_t> tag{EMPTY};
    std::int64_t key = 0;
  };

  std::uint64_t bucket_of(std::int64_t key) const {
    const std::uint64_t h =
        platform::fold_multiply(static_cast<std::uint64_t>(key) ^ seed_.mix, seed_.finish);
    return h >> shift_;
  }

  std::uint64_t max_slots_;
  std::uint64_t mask_;
  unsigned shift_;
  platform::MapSeed seed_;
  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<std::int64_t[]> keys_;
  std::atomic<std::uint64_t> next_{0};
};

// The numbering a few-key fold uses, from the key sample: dense when the
// sampled range is small, shared when the sampled keys are few, none
// otherwise (the hash-map engines serve the call).
struct SlotPlan {
  enum class Kind { None, Dense, Shared } kind = Kind::None;
  DenseSlots dense;
  std::uint64_t max_slots = 0;
};

SlotPlan plan_slots(const KeySample& sample);

}  // namespace native::groupby
