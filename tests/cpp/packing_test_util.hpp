// Inputs and the packed-against-plain check shared by the key-packing
// tests. The check runs the partition stages of the packed and of the
// unpacked form of one input; its uses are spread over several test files,
// as each one instantiates the whole pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace packing_test {

using namespace multi_test;

// Columns whose value at row r of column c is lo[c] + off(rng, span), span
// being hi[c] - lo[c] (wrapping), from one generator of the given seed.
template <class Offset>
Columns offset_columns(std::size_t n, const std::vector<std::int64_t>& lo,
                       const std::vector<std::int64_t>& hi, std::uint64_t seed, Offset off) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::int64_t>> cols(lo.size(), std::vector<std::int64_t>(n));
  for (std::size_t c = 0; c < lo.size(); ++c) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi[c]) - static_cast<std::uint64_t>(lo[c]);
    for (std::size_t r = 0; r < n; ++r) {
      cols[c][r] = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo[c]) + off(rng, span));
    }
  }
  return Columns(std::move(cols));
}

// Columns whose values span [lo[c], hi[c]] (both ends present), random in
// between, so that some tuples repeat.
inline Columns ranged_columns(std::size_t n, const std::vector<std::int64_t>& lo,
                              const std::vector<std::int64_t>& hi, std::uint64_t seed) {
  Columns cols = offset_columns(n, lo, hi, seed, [](std::mt19937_64& rng, std::uint64_t span) {
    std::uint64_t off = rng();
    if (span != ~std::uint64_t{0}) {
      // A few distinct offsets near both ends and in between.
      const std::uint64_t pick = rng() % 8;
      off = pick == 0 ? 0 : pick == 1 ? span : (off % (span + 1)) & ~std::uint64_t{0x3f0};
      off = std::min(off, span);
    }
    return off;
  });
  for (std::size_t c = 0; c < lo.size(); ++c) {
    cols.cols[c][0] = lo[c];
    cols.cols[c][n - 1] = hi[c];
  }
  return cols;
}

// Columns with values in [lo[c], hi[c]], both ends present, a few hundred
// distinct values each so that tuples repeat.
inline Columns spread_columns(std::size_t n, const std::vector<std::int64_t>& lo,
                              const std::vector<std::int64_t>& hi, std::uint64_t seed) {
  return offset_columns(n, lo, hi, seed, [](std::mt19937_64& rng, std::uint64_t span) {
    const std::uint64_t pick = rng() % 300;
    return pick == 0 ? 0 : pick == 1 ? span : span / 300 * pick;
  });
}

// The stages run over the packed and the unpacked form of the same input:
// the same groups in the same order, the same value bits, the same first
// rows.
template <class Key, Agg A, class V>
void expect_packed_equals_unpacked(const Columns& cols, const std::vector<V>& values) {
  using State = native::StateFor<A, V>;
  using Out = typename State::Out;
  const std::span<const V> vals(values);
  auto run = [&](bool allow_packing) {
    const auto rows = native::partition_columns<Key, V>(
        cols.spans(), vals, native::state_reads_value<State>, true, allow_packing);
    EXPECT_EQ(rows.packing.has_value(), allow_packing);
    const auto keys = rows.key_views();
    const native::PartitionContext<V> ctx{rows.offsets, keys, rows.values};
    auto parts = native::run_partitions_of<Key, State, V>(ctx, rows.packing);
    return native::concat_partition_groups<Key, Out, std::uint64_t>(
        std::move(parts), rows.offsets, keys, rows.row_ids, cols.cols.size(),
        rows.packing ? &*rows.packing : nullptr);
  };
  const auto packed = run(true);
  const auto plain = run(false);
  ASSERT_EQ(packed.result.keys_flat, plain.result.keys_flat) << agg_name(A);
  ASSERT_EQ(packed.result.values.size(), plain.result.values.size());
  for (std::size_t g = 0; g < plain.result.values.size(); ++g) {
    ASSERT_EQ(bits(packed.result.values[g]), bits(plain.result.values[g])) << agg_name(A) << g;
  }
  ASSERT_EQ(packed.first_seen_rows, plain.first_seen_rows);
  EXPECT_EQ(groups_of(packed.result, cols.cols.size()), (reference<A, V>(cols, vals)));
}

}  // namespace packing_test
