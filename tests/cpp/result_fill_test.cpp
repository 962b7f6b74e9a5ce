// The fill of large multi-key results into output buffers: the pending
// permutation applied, the key rows split into columns, the same buffers
// whether the fill runs on one thread or in parallel pieces.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "python_wrappers/multi_fill.hpp"

namespace {

using native::MultiGroupByResult;
using native::python::CONVERT_PARALLEL_MIN_GROUPS;
using native::python::fill_multi_result;
using native::python::fill_multi_result_arrays;

// The same seed rebuilds the same result, because keys, values and the shuffle draw from one
// generator in that fixed sequence. Keys are stored row by row: group g owns keys_flat[g * n_keys]
// up to, but not including, keys_flat[(g + 1) * n_keys].
template <class V>
MultiGroupByResult<V> random_result(std::size_t n_groups, std::uint64_t n_keys, bool with_order,
                                    std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  MultiGroupByResult<V> r;
  r.n_keys = n_keys;
  r.keys_flat.resize(n_groups * n_keys);
  for (auto& k : r.keys_flat) k = static_cast<std::int64_t>(rng());
  r.values.resize(n_groups);
  for (auto& v : r.values) {
    if constexpr (std::is_same_v<V, double>) {
      v = std::bit_cast<double>(rng());  // any bits: NaN payloads, -0.0, subnormals
    } else {
      v = static_cast<std::int64_t>(rng());
    }
  }
  if (with_order) {
    std::vector<std::uint64_t> order(n_groups);
    // Starting from 0..n-1 and only shuffling keeps this a permutation, so each stored group is
    // the source of exactly one output position.
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    r.order = std::move(order);
  }
  return r;
}

// Output split by column: keys[c][g] is key column c at output position g, next to values[g].
template <class V>
struct Filled {
  std::vector<std::vector<std::int64_t>> keys;
  std::vector<V> values;
};

template <class V>
Filled<V> fill(const MultiGroupByResult<V>& r) {
  const std::size_t n = r.values.size();
  Filled<V> out{std::vector<std::vector<std::int64_t>>(r.n_keys, std::vector<std::int64_t>(n, -1)),
                std::vector<V>(n)};
  std::vector<std::int64_t*> key_buffers;
  // The raw pointers are taken once all columns have their final size; resizing a column after
  // this could leave its pointer dangling.
  for (auto& column : out.keys) key_buffers.push_back(column.data());
  fill_multi_result<V>(r, key_buffers, out.values.data());
  return out;
}

// Output position g holds stored group order[g] (or g) in every buffer.
template <class V>
void expect_permuted_copy(const MultiGroupByResult<V>& r, const Filled<V>& f) {
  const std::size_t n = r.values.size();
  for (std::size_t g = 0; g < n; ++g) {
    // With n_keys = 3 and order[0] = 2, position 0 reads the row starting at keys_flat[6], so its
    // column 1 must equal keys_flat[7].
    const std::size_t src = r.order ? (*r.order)[g] : g;
    // Compared as bits, since a NaN never equals itself and -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(f.values[g]), std::bit_cast<std::uint64_t>(r.values[src]))
        << "position " << g;
    for (std::size_t c = 0; c < r.n_keys; ++c) {
      ASSERT_EQ(f.keys[c][g], r.keys_flat[src * r.n_keys + c]) << "position " << g << " column " << c;
    }
  }
}

struct FillCase {
  std::size_t n_groups;
  std::uint64_t n_keys;
  bool with_order;
};

class FillCases : public ::testing::TestWithParam<FillCase> {};

// The reference fills run outside the arenas below and are checked against the stored groups
// first. The fills inside the arenas then need only match the reference.
TEST_P(FillCases, EveryPositionTakesItsSourceGroupOnAnyThreadCount) {
  const FillCase c = GetParam();
  const auto r64 = random_result<double>(c.n_groups, c.n_keys, c.with_order, 7);
  const auto ri64 = random_result<std::int64_t>(c.n_groups, c.n_keys, c.with_order, 8);
  const Filled<double> reference64 = fill(r64);
  const Filled<std::int64_t> referencei64 = fill(ri64);
  expect_permuted_copy(r64, reference64);
  expect_permuted_copy(ri64, referencei64);
  for (int threads : {1, 2, 7}) {
    // The arena caps how many threads can join TBB work started inside execute, so 1 gives a
    // serial run.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const Filled<double> f64 = fill(r64);
      const Filled<std::int64_t> fi64 = fill(ri64);
      EXPECT_EQ(f64.keys, reference64.keys) << threads << " threads";
      // The four-iterator form also fails when the lengths differ.
      EXPECT_TRUE(std::equal(f64.values.begin(), f64.values.end(), reference64.values.begin(),
                             reference64.values.end(), [](double a, double b) {
                               return std::bit_cast<std::uint64_t>(a) ==
                                      std::bit_cast<std::uint64_t>(b);
                             }))
          << threads << " threads";
      EXPECT_EQ(fi64.keys, referencei64.keys);
      EXPECT_EQ(fi64.values, referencei64.values);
    });
  }
}

// The sizes cover no groups, a single group and both sides of CONVERT_PARALLEL_MIN_GROUPS, with
// and without an order.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FillCases,
    ::testing::Values(FillCase{0, 3, false}, FillCase{1, 1, true}, FillCase{25000, 10, true},
                      FillCase{CONVERT_PARALLEL_MIN_GROUPS - 1, 5, false},
                      FillCase{CONVERT_PARALLEL_MIN_GROUPS, 5, false},
                      FillCase{CONVERT_PARALLEL_MIN_GROUPS, 2, true},
                      FillCase{200001, 1, false}, FillCase{300000, 3, true}),
    [](const ::testing::TestParamInfo<FillCase>& info) {
      // gtest needs unique names made of letters, digits and underscores, such as
      // groups25000_keys10_ordered.
      return "groups" + std::to_string(info.param.n_groups) + "_keys" +
             std::to_string(info.param.n_keys) + (info.param.with_order ? "_ordered" : "_plain");
    });

TEST(FillPiece, WritesOnlyItsOwnPositions) {
  const auto r = random_result<std::int64_t>(100, 2, true, 9);
  std::vector<std::int64_t> k0(100, -1), k1(100, -1), v(100, -1);
  std::int64_t* keys[] = {k0.data(), k1.data()};
  // The range is half-open: positions 10 to 19 are written, each from stored group order[g], which
  // may lie anywhere in 0..99. The buffers are passed from their start, not offset to the piece.
  fill_multi_result_arrays<std::int64_t>(10, 20, r, keys, v.data());
  for (std::size_t g = 0; g < 100; ++g) {
    const bool inside = g >= 10 && g < 20;
    const std::size_t src = (*r.order)[g];
    EXPECT_EQ(v[g], inside ? r.values[src] : -1);
    EXPECT_EQ(k0[g], inside ? r.keys_flat[2 * src] : -1);
    EXPECT_EQ(k1[g], inside ? r.keys_flat[2 * src + 1] : -1);
  }
}

using FillDeathTest = ::testing::Test;

TEST(FillDeathTest, BrokenResultsAbort) {
  // This style re-executes the test binary for the death check, which matters because earlier
  // tests may have left TBB worker threads running and a plain fork copies only the calling
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bad_order = random_result<double>(10, 2, true, 10);
  (*bad_order.order)[3] = 10;
  // Ten groups make 0..9 the valid indices, so 10 is the smallest one out of range.
  EXPECT_DEATH(fill(bad_order), "result order index out of range");
  auto short_keys = random_result<double>(10, 2, false, 11);
  // Ten groups of two keys need 20 entries; 19 leave the last row without its second key.
  short_keys.keys_flat.pop_back();
  EXPECT_DEATH(fill(short_keys), "keys_flat shorter");
}

}  // namespace
