// Rows for the few-key tests: keys drawn from a pool, f64 values with NaN,
// signed zeros, infinities and wide magnitudes, i64 values near the ends of
// the range.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace few_keys_test {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

struct Rows {
  std::vector<std::int64_t> keys;
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
};

// n rows over the given key pool; values with NaN, signed zeros, infinities
// and wide magnitudes (f64), and values near the ends of the range (i64).
// The pool's first key holds only NaN values.
inline Rows make_rows(std::size_t n, const std::vector<std::int64_t>& pool, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Rows d;
  d.keys.resize(n);
  d.f64.resize(n);
  d.i64.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t k = rng() % pool.size();
    d.keys[r] = pool[k];
    const std::uint64_t pick = rng() % 32;
    double x;
    if (k == 0 || pick == 0) {
      x = std::numeric_limits<double>::quiet_NaN();
    } else if (pick == 1) {
      x = 0.0;
    } else if (pick == 2) {
      x = -0.0;
    } else if (pick == 3) {
      x = -std::numeric_limits<double>::infinity();
    } else {
      const double mant = std::ldexp(static_cast<double>(rng() >> 11), -53) * 2.0 - 1.0;
      x = std::ldexp(mant, static_cast<int>(rng() % 60) - 30);
    }
    d.f64[r] = x;
    d.i64[r] = pick == 4 ? I64_MAX : pick == 5 ? I64_MIN : static_cast<std::int64_t>(rng() % 2001) - 1000;
  }
  return d;
}

// Row r, or the row after it when the key sample reads r: below the
// partition layout's size the sample reads the first 409 rows and every
// stride-th row after them.
inline std::size_t unsampled_row(std::size_t r, std::size_t stride) {
  return r < 409 || (r - 409) % stride == 0 ? r + 1 : r;
}

inline std::vector<std::int64_t> range_pool(std::int64_t lo, std::size_t count) {
  std::vector<std::int64_t> pool;
  for (std::size_t i = 0; i < count; ++i) {
    pool.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + i));
  }
  return pool;
}

inline std::vector<std::int64_t> spread_pool(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> pool = {I64_MIN, I64_MAX, 0};
  while (pool.size() < count) {
    pool.push_back(static_cast<std::int64_t>(rng()));
  }
  return pool;
}

// n rows whose first `head` rows hold only `early` keys of a spread pool,
// the rows after them those keys and `late` more, `extra` among them (the
// caller's key of note, such as a table's vacant marker value).
inline Rows late_keys_rows(std::size_t n, std::size_t head, std::size_t early, std::size_t late,
                           std::int64_t extra, std::uint64_t seed) {
  const std::vector<std::int64_t> early_pool = spread_pool(early, seed);
  std::vector<std::int64_t> all = early_pool;
  const std::vector<std::int64_t> late_pool = spread_pool(late + 3, seed + 1);
  all.insert(all.end(), late_pool.begin() + 3, late_pool.end());  // past I64_MIN, I64_MAX and 0
  all.push_back(extra);
  const Rows first = make_rows(head, early_pool, seed + 2);
  Rows d = make_rows(n, all, seed + 3);
  std::copy(first.keys.begin(), first.keys.end(), d.keys.begin());
  return d;
}

}  // namespace few_keys_test
