// Shared helpers of the multi-key group-by tests: input generation, a
// sequential reference keyed by tuple, and bit-exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "radix_groupby/dispatch.hpp"

namespace multi_test {

using native::Agg;
using Tuple = std::vector<std::int64_t>;

// Key columns as owned vectors, with the views the dispatcher takes.
struct Columns {
  std::vector<std::vector<std::int64_t>> cols;
  std::vector<std::span<const std::int64_t>> views;

  explicit Columns(std::vector<std::vector<std::int64_t>> c) : cols(std::move(c)) {
    for (const auto& col : cols) {
      views.emplace_back(col);
    }
  }
  std::span<const std::span<const std::int64_t>> spans() const { return views; }
};

// The bits of a value, so that NaN payloads and signed zeros compare exactly.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
inline std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

inline double f64_from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
inline constexpr std::uint64_t QUIET_NAN_BITS = 0x7ff8000000000000ULL;

// Groups as tuple -> value bits, from a result; checks the record's shape.
template <class Out>
std::map<Tuple, std::uint64_t> groups_of(const native::MultiGroupByResult<Out>& r,
                                         std::size_t n_keys) {
  std::map<Tuple, std::uint64_t> out;
  EXPECT_EQ(r.n_keys, n_keys);
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.keys_flat.size(), r.values.size() * n_keys);
  if (r.keys_flat.size() != r.values.size() * n_keys) {
    return out;
  }
  for (std::size_t g = 0; g < r.values.size(); ++g) {
    Tuple t(r.keys_flat.begin() + static_cast<std::ptrdiff_t>(g * n_keys),
            r.keys_flat.begin() + static_cast<std::ptrdiff_t>((g + 1) * n_keys));
    const bool fresh = out.emplace(std::move(t), bits(r.values[g])).second;
    EXPECT_TRUE(fresh) << "a key tuple occurs twice, group " << g;
  }
  return out;
}

// The sequential reference: one state per tuple, folded in ascending row
// order with the same aggregator state.
template <Agg A, class V>
std::map<Tuple, std::uint64_t> reference(const Columns& c, std::span<const V> values) {
  using State = native::StateFor<A, V>;
  std::map<Tuple, State> states;
  for (std::size_t r = 0; r < values.size(); ++r) {
    Tuple t;
    for (const auto& col : c.cols) {
      t.push_back(col[r]);
    }
    auto it = states.try_emplace(std::move(t), State::new_state()).first;
    it->second.update(static_cast<typename State::In>(values[r]));
  }
  std::map<Tuple, std::uint64_t> out;
  for (auto& [t, s] : states) {
    out.emplace(t, bits(std::move(s).finalize_owned()));
  }
  return out;
}

template <Agg A, class V>
std::map<Tuple, std::uint64_t> run_groups(const Columns& c, const std::vector<V>& values) {
  auto r = native::radix_groupby_dispatch<A, V>(c.spans(), std::span<const V>(values));
  if (const auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "unexpected error: " << *e;
    return {};
  }
  return groups_of(std::get<0>(r), c.cols.size());
}

// Calls f.template operator()<A, V>() for all 18 aggregation and value-type
// pairs.
template <class F>
void for_each_pair(F&& f) {
#define MULTI_TEST_PAIR(A)                          \
  f.template operator()<Agg::A, double>();          \
  f.template operator()<Agg::A, std::int64_t>();
  MULTI_TEST_PAIR(Sum)
  MULTI_TEST_PAIR(Mean)
  MULTI_TEST_PAIR(Count)
  MULTI_TEST_PAIR(Prod)
  MULTI_TEST_PAIR(Min)
  MULTI_TEST_PAIR(Max)
  MULTI_TEST_PAIR(Var)
  MULTI_TEST_PAIR(Std)
  MULTI_TEST_PAIR(Median)
#undef MULTI_TEST_PAIR
}

inline const char* agg_name(Agg a) {
  static const char* names[] = {"sum", "mean", "count", "prod", "min", "max", "var", "std", "median"};
  return names[static_cast<int>(a)];
}

// k key columns over n rows; column values drawn from a small domain that
// includes the extremes of i64, so tuples repeat and many groups have
// several rows.
inline Columns random_columns(std::size_t n, std::size_t k, std::size_t domain, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::int64_t specials[] = {std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), -1, 0};
  std::vector<std::vector<std::int64_t>> cols(k, std::vector<std::int64_t>(n));
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t x = rng() % (domain + 4);
      cols[c][r] = x < 4 ? specials[x] : static_cast<std::int64_t>(x) * 7919 - 40;
    }
  }
  return Columns(std::move(cols));
}

// f64 values with NaNs of several payloads, both zeros, infinities now and
// then, and values whose sums depend on the order of addition.
inline std::vector<double> random_f64(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n);
  for (auto& x : v) {
    const std::uint64_t pick = rng() % 100;
    if (pick < 8) {
      x = f64_from_bits(0x7ff8000000000000ULL | (rng() & 0xffff));
      if (pick < 2) {
        x = -x;
      }
    } else if (pick < 11) {
      x = (pick & 1) ? -0.0 : 0.0;
    } else if (pick == 11) {
      x = (rng() & 1) ? INFINITY : -INFINITY;
    } else {
      x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() >> 11)) - 0x1p52,
                     static_cast<int>(rng() % 40) - 30);
    }
  }
  return v;
}

// i64 values over the whole range, so sums exceed 64 bits and products wrap.
inline std::vector<std::int64_t> random_i64(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> v(n);
  for (auto& x : v) {
    const std::uint64_t pick = rng() % 10;
    x = pick < 6 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 201) - 100;
  }
  return v;
}

template <class V>
std::vector<V> random_values(std::size_t n, std::uint64_t seed) {
  if constexpr (std::is_same_v<V, double>) {
    return random_f64(n, seed);
  } else {
    return random_i64(n, seed);
  }
}

}  // namespace multi_test
