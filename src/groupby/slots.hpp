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
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "groupby/buckets.hpp"
#include "platform/hash_map.hpp"
#include "platform/scratch.hpp"
#include "platform/spin.hpp"

namespace native::groupby {

inline constexpr std::uint64_t NO_SLOT = ~std::uint64_t{0};

// The smallest and the largest of the keys a dense numbering refused, as
// the folds of one run met them (any task, any order).
struct RefusedKeys {
  std::atomic<std::int64_t> min{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> max{std::numeric_limits<std::int64_t>::min()};

  bool any() const {
    return min.load(std::memory_order_relaxed) <= max.load(std::memory_order_relaxed);
  }
  void note(std::int64_t key) {
    std::int64_t m = min.load(std::memory_order_relaxed);
    while (key < m && !min.compare_exchange_weak(m, key, std::memory_order_relaxed)) {
    }
    m = max.load(std::memory_order_relaxed);
    while (key > m && !max.compare_exchange_weak(m, key, std::memory_order_relaxed)) {
    }
  }
};

struct DenseSlots {
  std::int64_t base = 0;
  std::uint64_t span = 0;
  // Where slot_of notes the keys it refuses, so that the caller can tell a
  // fold that gave up on the range from one that never started, and range
  // the keys again around them (null: not noted).
  RefusedKeys* refused = nullptr;

  std::uint64_t size() const { return span; }
  // A slot below span, or some value >= span for a key outside the range.
  std::uint64_t slot_of(std::int64_t key) const {
    const std::uint64_t s = quick_slot_of(key);
    if (s >= span && refused != nullptr) {
      refused->note(key);
    }
    return s;
  }
  std::int64_t key_of(std::uint64_t slot) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + slot);
  }
  // A key in the range may occur nowhere in the rows.
  static constexpr bool EVERY_SLOT_OCCURS = false;
  // The row loops take the numbering by value, so that its base stays in
  // a register.
  using Quick = DenseSlots;
  [[gnu::always_inline]] std::uint64_t quick_slot_of(std::int64_t key) const {
    return static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base);
  }
};

// A fixed-capacity open-addressing table, safe for concurrent insertion.
//
// The buckets hold only the keys, 8 bytes each, a reserved value marking a
// vacant one; a parallel array holds each bucket's slot in 16 bits. The
// table is at most about a quarter full (sparser for thousands of keys over
// many rows, see buckets_for), and its multiplier is chosen to place the
// keys numbered first in their home buckets, so a lookup almost always
// finds its key there: one load of 8 bytes and one of 2 bytes beside, half
// the lines of a bucket that also held a tag and the slot (for 10^4 keys at
// a quarter full 512 KiB and 128 KiB, beside the fold's states in a core's
// L2).
// Checking the key against a copy kept beside each state instead, so that
// a row reads the bucket's slot and then the one line of its state, was no
// faster in the folds (10^4 spread keys, sum of f64: 2 * 10^7 rows on one
// core, 10^8 rows on all), though a bare loop of that shape ran a fifth
// faster.
//
// Insertion claims a vacant bucket by a compare-and-swap of its key, draws
// the next slot and publishes it with a release store of the bucket's slot;
// a reader that finds the key waits for its slot. A claimed bucket never
// changes its key. The key equal to the vacant marker has a slot of its own
// outside the buckets.
class SharedSlots {
 public:
  // Marks a vacant bucket; a key of this value is numbered apart.
  static constexpr std::int64_t VACANT_KEY = static_cast<std::int64_t>(0x9b97f4a7c15e3779ULL);
  // Slots are 16-bit: the refusal value max_slots and the pending mark fit
  // beside them.
  static constexpr std::uint64_t SLOTS_LIMIT = 65534;

  // `rows`, the rows the table will serve, may ask for sparser buckets
  // (buckets_for); 0 keeps the densest table, a quarter full.
  explicit SharedSlots(std::uint64_t max_slots, std::uint64_t rows = 0);

  // The buckets of a table of max_slots serving `rows` rows: a power of
  // two, at least four per slot plus two per task.
  static std::uint64_t buckets_for(std::uint64_t max_slots, std::uint64_t rows);
  std::uint64_t buckets() const { return mask_ + 1; }

  // Every key numbered comes from the call's own rows (its sample, or a row
  // being folded), so every slot below size() is a key that occurs.
  static constexpr bool EVERY_SLOT_OCCURS = true;

  std::uint64_t size() const {
    const std::uint64_t n = next_.load(std::memory_order_acquire);
    return n < max_slots_ ? n : max_slots_;
  }
  std::uint64_t max_slots() const { return max_slots_; }
  std::int64_t key_of(std::uint64_t slot) const { return keys_of_slots_[slot]; }

  // A lookup that inserts nothing and makes no call: the key's slot once
  // published, else NO_SLOT (a new key, the vacant marker's value, or a slot
  // still being published); slot_of then serves the key.
  std::uint64_t find(std::int64_t key) const {
    const std::uint64_t s = Quick(*this).quick_slot_of(key);
    return s < max_slots_ ? s : NO_SLOT;
  }

  // The table as the row loops take it: its fields copied, so that they
  // stay in registers (through the table, every state store could have
  // changed them for all the compiler knows).
  struct Quick {
    std::uint64_t mix;
    std::uint64_t multiplier;
    std::uint64_t mask;
    unsigned shift;
    const std::atomic<std::int64_t>* buckets;
    const std::atomic<std::uint16_t>* slots;

    explicit Quick(const SharedSlots& t)
        : mix(t.mix_),
          multiplier(t.multiplier_),
          mask(t.mask_),
          shift(t.shift_),
          buckets(t.buckets_.data),
          slots(t.slots_.data) {}

    // The key's published slot, or a value of max_slots or more (PENDING,
    // max_slots itself for a refused key, NO_SLOT) that the caller leaves
    // to slot_of. The bucket's slot is loaded before its key: a slot other
    // than PENDING was published after its bucket was claimed, so the key
    // loaded after it is the bucket's own for good. The vacant marker then
    // needs no test of its own: at a vacant bucket it matches, and gets the
    // PENDING loaded before, however the bucket changed in between.
    // Always inlined: in a unit that instantiates many folds the compiler
    // left one call of it out of line, in the tail of a row loop, and then
    // kept this struct on the stack and reloaded its fields on every row of
    // the loop (one core, 100 spread keys: the sum of f64 3.3 ns a row
    // against 1.4 inlined).
    [[gnu::always_inline]] std::uint64_t quick_slot_of(std::int64_t key) const {
      std::uint64_t b = home_bucket(key, mix, multiplier, shift);
      for (std::uint64_t probes = 0; probes <= mask; ++probes) {
        const std::uint16_t s = slots[b].load(std::memory_order_acquire);
        const std::int64_t x = buckets[b].load(std::memory_order_relaxed);
        if (x == key) [[likely]] {
          return s;
        }
        if (x == VACANT_KEY) {
          return NO_SLOT;
        }
        b = (b + 1) & mask;
      }
      return NO_SLOT;
    }
  };

  // The key's slot, inserted when new; max_slots once the table is full.
  std::uint64_t slot_of(std::int64_t key) {
    if (key == VACANT_KEY) [[unlikely]] {
      return slot_of_vacant_key();
    }
    std::uint64_t b = home_of(key);
    for (std::uint64_t probes = 0; probes <= mask_; ++probes) {
      const std::int64_t x = buckets_[b].load(std::memory_order_relaxed);
      if (x == key) [[likely]] {
        return slot_at(b);
      }
      if (x == VACANT_KEY) {
        return insert(key, b);
      }
      b = (b + 1) & mask_;
    }
    return max_slots_;  // every bucket taken by other keys
  }

  // Numbers distinct keys in their order before any task uses the table (at
  // most max_slots of them), with plain stores. A call's tasks that find its
  // sampled keys numbered only read the buckets: inserted by the tasks
  // themselves, every claim would take from the other cores the lines they
  // are reading (10^4 keys over 10^6 rows: a fifth of the call's time).
  // On an empty table it first chooses the multiplier that places these
  // keys in their home buckets (every row of such a key then finds it with
  // one probe: 100 spread keys over 10^7 rows, 15-30% less time than under
  // a multiplier drawn at random).
  void number_first(std::span<const std::int64_t> keys);

  // Keys whose bucket is not their home bucket (a scan of the table, for
  // tests and diagnostics).
  std::uint64_t keys_off_home() const;

 private:
  static constexpr std::uint16_t PENDING = 0xffff;

  // A multiplicative hash: one 64-bit product, its top bits the bucket. The
  // seed is drawn per table, so no input can aim at its collisions.
  // The quick lookup and slot_of share it, so that both start from the same
  // bucket.
  static std::uint64_t home_bucket(std::int64_t key, std::uint64_t mix, std::uint64_t multiplier,
                                   unsigned shift) {
    return ((static_cast<std::uint64_t>(key) ^ mix) * multiplier) >> shift;
  }
  std::uint64_t home_of(std::int64_t key) const {
    return home_bucket(key, mix_, multiplier_, shift_);
  }

  // The slot published for bucket b, whose key is set.
  std::uint64_t slot_at(std::uint64_t b) const {
    std::uint16_t s = slots_[b].load(std::memory_order_acquire);
    while (s == PENDING) [[unlikely]] {
      platform::spin_pause();
      s = slots_[b].load(std::memory_order_acquire);
    }
    return s;
  }

  // The next slot for a key just claimed, or max_slots when none is left.
  std::uint64_t draw_slot(std::int64_t key) {
    const std::uint64_t s = next_.fetch_add(1, std::memory_order_acq_rel);
    if (s < max_slots_) {
      keys_of_slots_[s] = key;
      return s;
    }
    return max_slots_;
  }

  std::uint64_t insert(std::int64_t key, std::uint64_t b);
  // buckets_for, once max_slots is checked to lie within SLOTS_LIMIT.
  static std::uint64_t checked_buckets(std::uint64_t max_slots, std::uint64_t rows);
  // At most this many candidate multipliers, and about this many keys
  // hashed over all trials (100 keys: 64 trials, a few microseconds).
  static constexpr std::size_t MULTIPLIER_TRIALS = 64;
  static constexpr std::size_t MULTIPLIER_TRIAL_KEYS = 8192;
  void choose_multiplier(std::span<const std::int64_t> keys);
  std::uint64_t slot_of_vacant_key();

  std::uint64_t max_slots_;
  std::uint64_t mask_;
  unsigned shift_;
  std::uint64_t mix_;
  std::uint64_t multiplier_;
  // From the scratch cache: a table of thousands of slots is megabytes,
  // whose fresh pages the kernel would zero on every call.
  platform::ScratchArray<std::atomic<std::int64_t>> buckets_;
  platform::ScratchArray<std::atomic<std::uint16_t>> slots_;
  std::unique_ptr<std::int64_t[]> keys_of_slots_;
  // The counters every insertion writes sit on a cache line of their own:
  // beside the fields above, each insertion would take from every other
  // core the line that each of its lookups reads.
  alignas(64) std::atomic<std::uint64_t> next_{0};
  // The vacant marker's own slot: 0 none yet, 1 being drawn, 2 + slot.
  std::atomic<std::uint64_t> vacant_key_slot_{0};
};

// The numbering a few-key fold uses, from the key sample: dense when the
// sampled range is small, shared when the sampled keys are few, none
// otherwise (the hash-map engines serve the call).
struct SlotPlan {
  enum class Kind { None, Dense, Shared } kind = Kind::None;
  DenseSlots dense;
  std::uint64_t max_slots = 0;
  // The rows of the call, for the shared table's size.
  std::uint64_t rows = 0;
};

SlotPlan plan_slots(const KeySample& sample);

// The same choice for keys whose smallest and largest are known to be
// min_key and max_key (the sample's own may lie inside them).
SlotPlan plan_slots(const KeySample& sample, std::int64_t min_key, std::int64_t max_key);

// The choice once more after a dense numbering refused keys: `sampled`'s
// range widened to take in the refused keys and a margin of
// NEAR_MARGIN_DIVISOR-th of the range (plus NEAR_MARGIN_KEYS) beyond each
// end, since keys the sample missed at one end lie near it, and the fold
// gave up after it met some of them, not all. `exact` is set when the plan
// is the one the keys' true bounds would give (a range too wide for dense
// slots already: wider bounds choose alike); otherwise a dense plan that
// may still refuse keys, or none.
struct NearPlan {
  SlotPlan plan;
  bool exact = false;
};
inline constexpr std::uint64_t NEAR_MARGIN_DIVISOR = 32;
inline constexpr std::uint64_t NEAR_MARGIN_KEYS = 32;
NearPlan near_plan(const KeySample& sample, const DenseSlots& sampled, const RefusedKeys& refused);

// A shared plan whose table filled up, SHARED_RETRY_GROWTH times larger (at
// most SLOTS_LIMIT slots).
inline constexpr std::uint64_t SHARED_RETRY_GROWTH = 8;
SlotPlan widened_shared_plan(const SlotPlan& plan);

// The smallest and the largest of a non-empty key column, in one pass on
// the pool.
std::pair<std::int64_t, std::int64_t> key_bounds(std::span<const std::int64_t> keys);

}  // namespace native::groupby
