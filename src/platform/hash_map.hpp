// Seeded hash maps and sets.
//
// Every map and set gets a fresh seed, derived from the process-wide random
// seed block and a process-wide counter advanced atomically once per map, so
// that no two maps iterate alike and no input can be tuned against a fixed
// hash. The map hash is never the row hash: all keys of one partition share
// the row hash's low bits, which would cluster them in the map.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace native::platform {

// Full 128-bit product of a and b, low 64 bits XOR high 64 bits.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// The process-wide block of 64 random bytes, as eight words in two sets of
// four. Drawn from the operating system at first use (any thread), published
// once, never drawn again and never released. Failure to draw it is fatal.
const std::array<std::uint64_t, 8>& hash_seeds() noexcept;

struct MapSeed {
  std::uint64_t mix;
  std::uint64_t finish;
};

// A fresh seed for one new map: the second set of the seed block combined
// with the next value of the process-wide map counter.
MapSeed next_map_seed() noexcept;

inline constexpr std::uint64_t MAP_HASH_MULTIPLIER = 0x5851f42d4c957f2dULL;

// Hashes a key's i64 words with a per-map seed. Integral keys are one word;
// other key types provide `key_words(key)` (found by argument-dependent
// lookup) returning a range of std::int64_t.
//
// Not marked avalanching: the map applies its own bit mixing on top, so the
// table's low bits never depend on a weak spot of this function.
template <class K>
struct SeededHasher {
  MapSeed seed{0, 0};

  SeededHasher() noexcept : seed(next_map_seed()) {}
  explicit SeededHasher(MapSeed s) noexcept : seed(s) {}

  std::size_t operator()(const K& key) const noexcept {
    std::uint64_t h = seed.mix;
    if constexpr (std::is_integral_v<K>) {
      h = fold_multiply(h ^ static_cast<std::uint64_t>(key), MAP_HASH_MULTIPLIER);
    } else {
      for (std::int64_t w : key_words(key)) {
        h = fold_multiply(h ^ static_cast<std::uint64_t>(w), MAP_HASH_MULTIPLIER);
      }
    }
    return static_cast<std::size_t>(fold_multiply(h, seed.finish));
  }
};

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V, SeededHasher<K>, std::equal_to<K>>;

template <class K>
using HashSet = boost::unordered_flat_set<K, SeededHasher<K>, std::equal_to<K>>;

// Both default constructors draw a fresh seed; these spell it out where a
// map is created with a capacity hint.
template <class K, class V>
HashMap<K, V> make_hash_map(std::size_t capacity = 0) {
  return HashMap<K, V>(capacity, SeededHasher<K>(next_map_seed()));
}

template <class K>
HashSet<K> make_hash_set(std::size_t capacity = 0) {
  return HashSet<K>(capacity, SeededHasher<K>(next_map_seed()));
}

}  // namespace native::platform
