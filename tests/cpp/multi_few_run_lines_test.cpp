// The rows of a chunk written into their runs' blocks a cache line at a
// time, with plain stores and with stores that bypass the cache: for row
// counts that end runs inside a line, on a line, on a block and past several
// blocks, every run's entries are its rows in row order with their values
// and numbers within the run, and no place outside the entries is written.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "radix_groupby/few_groups.hpp"

namespace {

using native::few_detail::DenseIndex;
using native::few_detail::MissedRows;
using native::few_detail::RunBlocks;
using native::few_detail::write_runs;

constexpr std::uint8_t kUntouched = 0x5A;

template <class V>
void check_runs(std::size_t lo, std::size_t hi, std::size_t runs, std::size_t block,
                std::uint64_t begin, bool stream) {
  const std::size_t n = hi;
  std::mt19937_64 rng(lo * 7919 + hi);
  std::vector<std::int64_t> keys(n);
  std::vector<V> in(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Slots 0..255, each run's share uneven.
    keys[r] = static_cast<std::int64_t>(rng() % 4 == 0 ? 3 : rng() % 256);
    in[r] = static_cast<V>(static_cast<std::int64_t>(rng() % 2001) - 1000);
  }
  DenseIndex<1> index;
  index.cols = {keys.data()};
  index.min = {0};
  index.span = {255};
  index.mult = {1};
  index.range = 256;

  const std::size_t rows = hi - lo;
  const std::size_t stretch = (rows + block - 1) / block * block + runs * block;
  // Buffers aligned as the scratch cache aligns them, `begin` places in.
  native::platform::ScratchArray<V> values(begin + stretch);
  native::platform::ScratchArray<std::uint16_t> locals(begin + stretch);
  std::memset(values.data, kUntouched, (begin + stretch) * sizeof(V));
  std::memset(locals.data, kUntouched, (begin + stretch) * sizeof(std::uint16_t));
  std::vector<std::vector<std::uint64_t>> lists(runs);
  std::vector<std::uint64_t> fill(runs);
  std::vector<std::uint8_t> seen(256, 0);
  std::vector<std::uint64_t> first(256);
  MissedRows<1, V> missed(1, 0, index.cols, in.data());
  const RunBlocks<V> out{values.data, locals.data, lists.data(), fill.data(),
                         begin,       stretch,     block,        runs, stream};
  ASSERT_TRUE(write_runs(index, in.data(), lo, hi, out, seen.data(), first.data(), missed, 0));

  const auto run_bits = static_cast<unsigned>(std::countr_zero(runs));
  std::vector<bool> used(begin + stretch, false);
  for (std::size_t b = 0; b < runs; ++b) {
    std::vector<std::pair<V, std::uint16_t>> want;
    for (std::size_t r = lo; r < hi; ++r) {
      const auto s = static_cast<std::uint64_t>(keys[r]);
      if ((s & (runs - 1)) == b) {
        want.emplace_back(in[r], static_cast<std::uint16_t>(s >> run_bits));
      }
    }
    std::vector<std::pair<V, std::uint16_t>> got;
    for (std::size_t i = 0; i < lists[b].size(); ++i) {
      const std::uint64_t start = lists[b][i];
      const std::uint64_t end = start + (i + 1 == lists[b].size() ? fill[b] : block);
      for (std::uint64_t j = start; j < end; ++j) {
        got.emplace_back(values[j], locals[j]);
        used[j] = true;
      }
    }
    EXPECT_EQ(got, want) << "run " << b << " of rows [" << lo << ", " << hi << ")"
                         << (stream ? " streamed" : "");
  }
  for (std::size_t j = 0; j < begin + stretch; ++j) {
    if (used[j]) {
      continue;
    }
    std::array<std::uint8_t, sizeof(V)> v;
    std::memcpy(v.data(), &values[j], sizeof(V));
    std::array<std::uint8_t, 2> l;
    std::memcpy(l.data(), &locals[j], 2);
    for (const std::uint8_t x : v) {
      ASSERT_EQ(x, kUntouched) << "value place " << j << " written";
    }
    for (const std::uint8_t x : l) {
      ASSERT_EQ(x, kUntouched) << "number place " << j << " written";
    }
  }
}

TEST(FewRunLines, EveryRunsEntriesAreItsRowsInOrderAndNothingElseIsWritten) {
  struct Case {
    std::size_t lo, hi, runs, block;
    std::uint64_t begin;
  };
  const Case cases[] = {
      {0, 1, 4, 64, 0},        // one row: a run's line never completes
      {0, 7, 2, 64, 0},        // within one line of 8 values
      {0, 8, 1, 64, 0},        // exactly one line of values
      {0, 9, 1, 64, 0},        // one line and one entry
      {0, 32, 1, 64, 0},       // one line of numbers
      {0, 64, 1, 64, 0},       // one whole block
      {0, 65, 1, 64, 0},       // into the second block
      {5, 1000, 4, 64, 128},   // rows and places not from the start
      {0, 20000, 8, 128, 0},   // many blocks per run
      {3, 4099, 64, 64, 64 * 64},  // the most runs
  };
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      check_runs<double>(c.lo, c.hi, c.runs, c.block, c.begin, stream);
      check_runs<std::int64_t>(c.lo, c.hi, c.runs, c.block, c.begin, stream);
    }
  }
}

}  // namespace
