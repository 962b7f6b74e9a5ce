// The rows of one call, grouped by hash partition: each row's key and value
// (and its row id) copied into its partition's range, partitions in
// ascending order and each partition's rows in ascending row order. It is
// the layout of the stable scatter by partition with the payload carried
// along, so that folding a partition reads its rows sequentially instead of
// gathering them from all over the input.
//
// The three columns are either buffers of the scratch cache, so that
// repeated calls do not pay for fresh pages, or arrays the caller hands in:
// the engines scatter straight into the result's own arrays, which have one
// place per row, and write each partition's groups back over the front of
// its range once it is folded (partitioned.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "groupby/contract.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/prefetch.hpp"
#include "platform/scratch.hpp"
#include "radix_groupby/keys.hpp"

namespace native::groupby {

// Values are stored as `Slot`, a type of the same width whose bits they are
// (the result's value type when the scatter writes into the result).
template <class V, class RowId, class Slot = V>
struct PartitionedRows {
  static_assert(sizeof(Slot) == sizeof(V) && std::is_trivially_copyable_v<Slot>);
  std::span<std::int64_t> keys;   // n keys, grouped by partition
  std::span<Slot> value_slots;    // the values at the same positions
  std::span<RowId> row_ids;       // the input row of each position; empty for NoRowId
  std::vector<std::uint64_t>
      offsets;  // NUM_PARTITIONS + 1; partition p is [offsets[p], offsets[p + 1])
  // Storage of the columns the caller did not hand in.
  platform::ScratchVector<std::int64_t> own_keys;
  platform::ScratchVector<Slot> own_values;
  platform::ScratchVector<RowId> own_row_ids;

  std::size_t num_partitions() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  V value(std::size_t i) const { return std::bit_cast<V>(value_slots[i]); }
};

namespace detail {

// Rows per scatter block: enough blocks for every thread, not so many that
// the per-block tables dominate.
inline std::size_t scatter_block_rows(std::size_t n) {
  const std::size_t threads = platform::thread_count();
  return std::max<std::size_t>(n / (threads * 2), 16384);
}

}  // namespace detail

// The partition of row r is the row hash of keys[r] (the one-column row
// hash, this process's seeds) AND 1023. Row ids are narrowed to RowId, which
// the caller has chosen wide enough for keys.size() rows; with NoRowId no row
// id is kept (a fold that needs no first row needs none: a partition's rows
// still come in row order). Null destinations are taken from the scratch
// cache; a destination handed in has room for keys.size() entries.
template <class V, class RowId, class Slot = V>
PartitionedRows<V, RowId, Slot> scatter_rows_by_partition_into(std::span<const std::int64_t> keys,
                                                               std::span<const V> values,
                                                               std::int64_t* key_dst,
                                                               Slot* value_dst, RowId* id_dst) {
  constexpr std::size_t P = NUM_PARTITIONS;
  const std::size_t n = keys.size();
  platform::check_invariant(values.size() >= n,
                            "values shorter than keys in the partition scatter");
  PartitionedRows<V, RowId, Slot> out;
  out.offsets.assign(P + 1, 0);
  if (n == 0) {
    return out;
  }
  const RowHashSeeds seeds = row_hash_seeds();
  const std::size_t block = detail::scatter_block_rows(n);
  const std::size_t n_blocks = n / block + (n % block != 0 ? 1 : 0);
  platform::ScratchVector<std::uint16_t> part(n);
  std::vector<std::array<std::uint64_t, P>> tables(n_blocks);
  const std::int64_t* k = keys.data();

  platform::parallel_for_each_index(0, n_blocks, [&](std::size_t b) {
    const std::size_t lo = b * block;
    const std::size_t hi = std::min(n, lo + block);
    alignas(64) std::uint32_t sub[2][P];
    std::memset(sub, 0, sizeof sub);
    std::size_t r = lo;
    for (; r + 2 <= hi; r += 2) {
      platform::prefetch_ahead(k + r);
      const auto p0 =
          static_cast<std::uint16_t>(row_hash_of_values({k + r, 1}, seeds) & PARTITION_MASK);
      const auto p1 =
          static_cast<std::uint16_t>(row_hash_of_values({k + r + 1, 1}, seeds) & PARTITION_MASK);
      part[r] = p0;
      part[r + 1] = p1;
      ++sub[0][p0];
      ++sub[1][p1];
    }
    for (; r < hi; ++r) {
      const auto p0 =
          static_cast<std::uint16_t>(row_hash_of_values({k + r, 1}, seeds) & PARTITION_MASK);
      part[r] = p0;
      ++sub[0][p0];
    }
    for (std::size_t p = 0; p < P; ++p) {
      tables[b][p] = std::uint64_t{sub[0][p]} + sub[1][p];
    }
  });

  // Partition offsets, and in place of each block's counts its start table.
  for (std::size_t p = 0; p < P; ++p) {
    std::uint64_t running = out.offsets[p];
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const std::uint64_t c = tables[b][p];
      tables[b][p] = running;
      running += c;
    }
    out.offsets[p + 1] = running;
  }
  platform::check_invariant(out.offsets[P] == n, "partition scatter lost rows");

  if (key_dst == nullptr) {
    out.own_keys.resize(n);
    key_dst = out.own_keys.data();
  }
  if (value_dst == nullptr) {
    out.own_values.resize(n);
    value_dst = out.own_values.data();
  }
  out.keys = {key_dst, n};
  out.value_slots = {value_dst, n};
  if constexpr (tracks_first_row<RowId>) {
    if (id_dst == nullptr) {
      out.own_row_ids.resize(n);
      id_dst = out.own_row_ids.data();
    }
    out.row_ids = {id_dst, n};
  }
  const V* v = values.data();
  platform::parallel_for_each_index(0, n_blocks, [&](std::size_t b) {
    const std::size_t lo = b * block;
    const std::size_t hi = std::min(n, lo + block);
    alignas(64) std::uint64_t cursor[P];
    std::memcpy(cursor, tables[b].data(), sizeof cursor);
    const std::uint16_t* part_of = part.data();
    for (std::size_t r = lo; r < hi; ++r) {
      platform::prefetch_ahead(k + r);
      platform::prefetch_ahead(v + r);
      platform::prefetch_ahead(part_of + r);
      const std::uint64_t pos = cursor[part_of[r]]++;
      key_dst[pos] = k[r];
      value_dst[pos] = std::bit_cast<Slot>(v[r]);
      if constexpr (tracks_first_row<RowId>) {
        id_dst[pos] = static_cast<RowId>(r);
      }
    }
  });
  return out;
}

// The same layout in buffers of the scratch cache.
template <class V, class RowId>
PartitionedRows<V, RowId> scatter_rows_by_partition(std::span<const std::int64_t> keys,
                                                    std::span<const V> values) {
  return scatter_rows_by_partition_into<V, RowId, V>(keys, values, nullptr, nullptr, nullptr);
}

}  // namespace native::groupby
