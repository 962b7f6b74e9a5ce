// The distinct keys of a sample, for the samples that choose a call's layout
// and engine (buckets.cpp, routing.cpp): an open-addressing set of i64 keys
// with linear probing, that starts at a few cache lines
// and doubles as keys arrive, so that a sample of few distinct keys stays in
// the first-level cache. The set is kept at most a quarter full: a key then
// nearly always meets its own place at the first probe, and the branch on it
// is rarely mispredicted. The distinct keys are also listed in the order
// they came, so that joining or growing a set reads them alone.
//
// One key value marks an empty place; that key itself, when inserted, is
// only noted by a flag. The hash is seeded per set (next_map_seed), so no
// input can be tuned against it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/hash_map.hpp"

namespace native::groupby {

class DistinctKeys {
 public:
  DistinctKeys() : seed_(platform::next_map_seed()) {
    listed_.reserve(INITIAL_PLACES / 4);
    rebuild(INITIAL_PLACES);
  }

  // The number of distinct keys inserted so far.
  std::size_t size() const { return listed_.size() + (has_empty_key_ ? 1 : 0); }

  // The key whose value marks an empty place; the set lists it last.
  static constexpr std::int64_t MARKER_KEY = std::numeric_limits<std::int64_t>::min();

  // Inserts the key; true when it was not in the set yet.
  bool insert(std::int64_t key) {
    if (key == EMPTY) [[unlikely]] {
      const bool fresh = !has_empty_key_;
      has_empty_key_ = true;
      return fresh;
    }
    std::uint64_t i = place_of(key);
    while (true) {
      const std::int64_t held = places_[i];
      if (held == key) {
        return false;
      }
      if (held == EMPTY) {
        places_[i] = key;
        listed_.push_back(key);
        if (4 * listed_.size() > places_.size()) [[unlikely]] {
          rebuild(2 * places_.size());
        }
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

  // The distinct keys in the order they first came, the marker key last when
  // it was inserted; the set is spent.
  std::vector<std::int64_t> keys() && {
    std::vector<std::int64_t> out = std::move(listed_);
    if (has_empty_key_) {
      out.push_back(EMPTY);
    }
    return out;
  }

  // Every distinct key inserted into `other` inserted here.
  void absorb(const DistinctKeys& other) {
    for (const std::int64_t k : other.listed_) {
      insert(k);
    }
    if (other.has_empty_key_) {
      has_empty_key_ = true;
    }
  }

 private:
  static constexpr std::int64_t EMPTY = MARKER_KEY;
  static constexpr std::size_t INITIAL_PLACES = 512;

  std::uint64_t place_of(std::int64_t key) const {
    const std::uint64_t h =
        platform::fold_multiply(static_cast<std::uint64_t>(key) ^ seed_.mix, seed_.finish);
    return h >> shift_;
  }

  // A table of `places` (a power of two) holding the listed keys.
  void rebuild(std::size_t places) {
    places_.assign(places, EMPTY);
    mask_ = places - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(places));
    for (const std::int64_t k : listed_) {
      std::uint64_t i = place_of(k);
      while (places_[i] != EMPTY) {
        i = (i + 1) & mask_;
      }
      places_[i] = k;
    }
  }

  platform::MapSeed seed_;
  std::vector<std::int64_t> places_;
  std::vector<std::int64_t> listed_;  // the keys held in places_, as they came
  std::uint64_t mask_ = 0;
  unsigned shift_ = 64;
  bool has_empty_key_ = false;
};

}  // namespace native::groupby
