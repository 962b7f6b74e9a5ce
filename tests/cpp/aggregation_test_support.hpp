// Shared helpers of the aggregation tests: folding a sequence into a state,
// and a state's fields as bit patterns so that states compare bit for bit
// (NaN payloads and signed zeros included).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "aggregation/aggregators.hpp"

namespace native::test {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double DMAX = std::numeric_limits<double>::max();
inline constexpr double DMIN_NORMAL = std::numeric_limits<double>::min();
inline constexpr double DMIN_SUB = std::numeric_limits<double>::denorm_min();
inline constexpr std::int64_t IMAX = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t IMIN = std::numeric_limits<std::int64_t>::min();

// NaNs of several kinds: the canonical quiet NaN, a negative quiet NaN with a
// payload, a signalling NaN and the negative default NaN of x86 arithmetic.
inline const double QNAN = from_bits(0x7FF8000000000000);
inline const double NEG_PAYLOAD_NAN = from_bits(0xFFF8000000000123);
inline const double SIGNALLING_NAN = from_bits(0x7FF0000000000001);
inline const double NEG_DEFAULT_NAN = from_bits(0xFFF8000000000000);

// In an expectation table: any NaN is accepted (NaNs that arithmetic makes,
// whose bits the aggregators do not fix).
inline const double ANY_NAN = from_bits(0x7FF4000000000000);

inline std::string hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (bits %016llx)", x, static_cast<unsigned long long>(bits(x)));
  return buf;
}

// Bit-exact comparison; ANY_NAN as the expectation accepts any NaN.
inline void expect_f64(double actual, double expected, const std::string& what) {
  if (bits(expected) == bits(ANY_NAN)) {
    EXPECT_TRUE(is_nan(actual)) << what << ": got " << hex(actual) << ", expected a NaN";
  } else {
    EXPECT_EQ(bits(actual), bits(expected))
        << what << ": got " << hex(actual) << ", expected " << hex(expected);
  }
}

// Folds `values` into a state made by new_state().
template <class S>
S fold(std::span<const typename S::In> values) {
  S s = S::new_state();
  for (auto x : values) s.update(x);
  return s;
}

template <class S>
S fold(const std::vector<typename S::In>& values) {
  return fold<S>(std::span<const typename S::In>(values));
}

// Folds `values` (at least one) into a state made from the first value.
template <class S>
S fold_from_first(const std::vector<typename S::In>& values) {
  S s = S::from_first(values.front());
  for (std::size_t i = 1; i < values.size(); ++i) s.update(values[i]);
  return s;
}

// The fields of each state as bit patterns.
inline std::vector<std::uint64_t> fields(const SumAggF64& s) { return {bits(s.sum)}; }
inline std::vector<std::uint64_t> fields(const SumAggI64& s) { return {s.sum.lo, s.sum.hi}; }
inline std::vector<std::uint64_t> fields(const MeanAggF64& s) { return {bits(s.sum), s.count}; }
inline std::vector<std::uint64_t> fields(const MeanAggI64& s) {
  return {s.sum.lo, s.sum.hi, s.count};
}
inline std::vector<std::uint64_t> fields(const CountAggF64& s) { return {s.count}; }
inline std::vector<std::uint64_t> fields(const CountAggI64& s) { return {s.count}; }
inline std::vector<std::uint64_t> fields(const ProdAggF64& s) { return {bits(s.product)}; }
inline std::vector<std::uint64_t> fields(const ProdAggI64& s) {
  return {static_cast<std::uint64_t>(s.product)};
}
inline std::vector<std::uint64_t> fields(const MinAggF64& s) { return {bits(s.value), s.seen}; }
inline std::vector<std::uint64_t> fields(const MaxAggF64& s) { return {bits(s.value), s.seen}; }
inline std::vector<std::uint64_t> fields(const MinAggI64& s) {
  return {s.value.has_value(), static_cast<std::uint64_t>(s.value.value_or(0))};
}
inline std::vector<std::uint64_t> fields(const MaxAggI64& s) {
  return {s.value.has_value(), static_cast<std::uint64_t>(s.value.value_or(0))};
}
template <class F>
std::vector<std::uint64_t> fields(const StdAggF64T<F>& s) {
  return {s.count, bits(s.mean), bits(s.m2)};
}
inline std::vector<std::uint64_t> fields(const MedianAggF64& s) {
  std::vector<std::uint64_t> out{s.kept_values.size()};
  for (double x : s.kept_values) out.push_back(bits(x));
  return out;
}
inline std::vector<std::uint64_t> fields(const MedianAggI64& s) {
  std::vector<std::uint64_t> out{s.kept_values.size()};
  for (std::int64_t x : s.kept_values) out.push_back(static_cast<std::uint64_t>(x));
  return out;
}

}  // namespace native::test
