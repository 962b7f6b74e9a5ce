// The concatenation of the partition results, which depends only on the key
// type, the result type and the row-id tracking. Definitions, included by
// the unit that instantiates them.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/small_vector.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_sort/buffer.hpp"

namespace native {
namespace concat_detail {

// count × size bytes as an element count that a vector can hold; a product
// that overflows, or one beyond the address space, throws std::bad_alloc.
inline std::size_t checked_elements(std::uint64_t count, std::uint64_t per, std::size_t size) {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, per, &elements) ||
      __builtin_mul_overflow(elements, static_cast<std::uint64_t>(size), &bytes) ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    throw std::bad_alloc();
  }
  return static_cast<std::size_t>(elements);
}

}  // namespace concat_detail

// Partition p's groups go to the disjoint range that starts at the sum of the
// group counts of partitions 0..p-1, so the copies run in parallel and give
// exactly the sequential concatenation. Each group's key words (and first
// row) are read at its first position in the partitioned columns; a
// partition's first positions ascend, so the reads sweep forward through
// the partition.
template <class Key, class Out, class RowId>
CollectedGroups<Out, RowId> concat_partition_groups(std::vector<PartitionGroups<Out>>&& parts_in,
                                                    std::span<const std::uint64_t> offsets,
                                                    KeyColumns keys,
                                                    std::span<const std::uint64_t> row_ids,
                                                    std::uint64_t n_keys,
                                                    const KeyPacking* packing) {
  using namespace concat_detail;
  std::vector<PartitionGroups<Out>> parts = std::move(parts_in);
  if (parts.size() != NUM_PARTITIONS) {
    platform::fatal(platform::format_message("expected {} partition results, but got {}",
                                             NUM_PARTITIONS, parts.size()));
  }
  if (offsets.size() != NUM_PARTITIONS + 1) {
    platform::fatal(platform::format_message("expected {} partition offsets, but got {}",
                                             NUM_PARTITIONS + 1, offsets.size()));
  }
  constexpr std::size_t FIXED_WIDTH = fixed_key_width_v<Key>;
  if constexpr (is_fixed_key_v<Key>) {
    if (n_keys != FIXED_WIDTH) {
      platform::fatal(platform::format_message(
          "fixed-width keys of {} words concatenated as {} key columns", FIXED_WIDTH, n_keys));
    }
  }
  std::vector<std::uint64_t> starts(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::size_t g = parts[p].values.size();
    if (parts[p].first.size() != g) {
      platform::fatal(platform::format_message(
          "partition {} holds {} groups but {} first rows", p, g, parts[p].first.size()));
    }
    starts[p + 1] = starts[p] + g;
  }
  const std::uint64_t total = starts.back();

  const std::size_t cells = checked_elements(total, n_keys, sizeof(std::int64_t));
  const std::size_t n_values = checked_elements(total, 1, sizeof(Out));
  if (packing != nullptr) {
    if (keys.size() != 1 || packing->width() != n_keys) {
      platform::fatal(platform::format_message(
          "{} columns of packed keys of {} words concatenated as {} key columns", keys.size(),
          packing->width(), n_keys));
    }
  } else if (keys.size() != n_keys) {
    platform::fatal(platform::format_message("{} key columns concatenated as {} key columns",
                                             keys.size(), n_keys));
  }

  // Every column must cover every partition's positions.
  std::size_t covered = offsets[NUM_PARTITIONS];
  for (const auto& col : keys) {
    covered = std::min(covered, col.size());
  }
  if constexpr (tracks_first_rows<RowId>) {
    covered = std::min(covered, row_ids.size());
  }

  CollectedGroups<Out, RowId> out;
  out.result.keys_flat.resize(cells);
  out.result.values.resize(n_values);
  if constexpr (tracks_first_rows<RowId>) {
    out.first_seen_rows.resize(n_values);
  }
  std::int64_t* const keys_dst = out.result.keys_flat.data();
  Out* const values_dst = out.result.values.data();

  platform::SmallVector<const std::int64_t*, 16> cols;
  for (const auto& col : keys) {
    cols.push_back(col.data());
  }
  const std::int64_t* const* col = cols.data();
  const std::size_t width = FIXED_WIDTH > 0 ? FIXED_WIDTH : static_cast<std::size_t>(n_keys);

  platform::parallel_for_each_index(0, parts.size(), [&](std::size_t p) {
    PartitionGroups<Out>& part = parts[p];
    const std::size_t g_count = part.values.size();
    if (g_count == 0) {
      return;
    }
    const std::uint64_t lo = offsets[p];
    const std::uint64_t hi = offsets[p + 1];
    if (lo > hi || hi > covered) {
      platform::fatal(platform::format_message(
          "partition {} spans positions {} to {} of {} partitioned rows", p, lo, hi, covered));
    }
    std::int64_t* kd = keys_dst + starts[p] * width;
    Out* vd = values_dst + starts[p];
    const std::uint64_t* first = part.first.data();
    const Out* values = part.values.data();
    for (std::size_t i = 0; i < g_count; ++i) {
      const std::uint64_t src = lo + first[i];
      if (first[i] >= hi - lo) [[unlikely]] {
        platform::fatal(platform::format_message(
            "first row {} of a group outside partition {} of {} rows", first[i], p, hi - lo));
      }
      if (packing != nullptr) {
        packing->unpack(static_cast<std::uint64_t>(col[0][src]), kd);
      } else if constexpr (FIXED_WIDTH > 0) {
        for (std::size_t c = 0; c < FIXED_WIDTH; ++c) {
          kd[c] = col[c][src];
        }
      } else {
        for (std::size_t c = 0; c < width; ++c) {
          kd[c] = col[c][src];
        }
      }
      kd += width;
      vd[i] = values[i];
      if constexpr (tracks_first_rows<RowId>) {
        out.first_seen_rows[starts[p] + i] = static_cast<RowId>(row_ids[src]);
      }
    }
    // Release the partition's storage at once.
    part = PartitionGroups<Out>{};
  });

  out.result.order = std::nullopt;
  out.result.n_keys = n_keys;
  return out;
}

}  // namespace native
