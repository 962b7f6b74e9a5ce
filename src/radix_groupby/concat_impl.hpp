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

// Buffers below this size are sized in the plain way.
inline constexpr std::size_t PARALLEL_TOUCH_MIN_BYTES = std::size_t{1} << 20;

// Sizes `v` to n elements that the caller then overwrites in full. A vector
// whose allocator leaves elements unwritten needs nothing more. A plain
// vector zero-fills on the calling thread, and for a large buffer the cost
// is the first touch of every page; the reserved storage is therefore
// touched by parallel tasks first, so that the zero-fill runs over resident
// pages.
template <class T, class Alloc>
void size_for_overwrite(std::vector<T, Alloc>& v, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (!std::is_same_v<Alloc, DefaultInitAllocator<T>>) {
    if (n * sizeof(T) >= PARALLEL_TOUCH_MIN_BYTES) {
      v.reserve(n);
      unsigned char* storage = reinterpret_cast<unsigned char*>(v.data());
      const std::size_t bytes = n * sizeof(T);
      platform::parallel_for_ranges(0, bytes, PARALLEL_TOUCH_MIN_BYTES,
                                    [storage](std::size_t lo, std::size_t hi) {
                                      std::memset(storage + lo, 0, hi - lo);
                                    });
    }
  }
  v.resize(n);
}

template <class Part>
auto& groups_of(Part& part) {
  if constexpr (requires { part.groups; }) {
    return part.groups;
  } else {
    return part;
  }
}

}  // namespace concat_detail

// Partition p's groups go to the disjoint range that starts at the sum of the
// group counts of partitions 0..p-1, so the copies run in parallel and give
// exactly the sequential concatenation.
template <class Key, class Out, class RowId>
CollectedGroups<Out, RowId> concat_partition_groups(
    std::vector<KernelOutput<Key, Out, RowId>>&& parts_in, std::uint64_t n_keys) {
  using namespace concat_detail;
  std::vector<KernelOutput<Key, Out, RowId>> parts = std::move(parts_in);
  if (parts.size() != NUM_PARTITIONS) {
    platform::fatal(platform::format_message("expected {} partition results, but got {}",
                                             NUM_PARTITIONS, parts.size()));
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
    const std::size_t g = groups_of(parts[p]).size();
    if constexpr (tracks_first_rows<RowId>) {
      if (parts[p].first_seen.size() != g) {
        platform::fatal(platform::format_message(
            "partition {} holds {} groups but {} first rows", p, g, parts[p].first_seen.size()));
      }
    }
    starts[p + 1] = starts[p] + g;
  }
  const std::uint64_t total = starts.back();

  const std::size_t cells = checked_elements(total, n_keys, sizeof(std::int64_t));
  const std::size_t n_values = checked_elements(total, 1, sizeof(Out));

  CollectedGroups<Out, RowId> out;
  size_for_overwrite(out.result.keys_flat, cells);
  size_for_overwrite(out.result.values, n_values);
  if constexpr (tracks_first_rows<RowId>) {
    size_for_overwrite(out.first_seen_rows, n_values);
  }
  std::int64_t* const keys_dst = out.result.keys_flat.data();
  Out* const values_dst = out.result.values.data();

  platform::parallel_for_each_index(0, parts.size(), [&](std::size_t p) {
    auto& part = parts[p];
    auto& groups = groups_of(part);
    std::int64_t* kd = keys_dst + starts[p] * n_keys;
    Out* vd = values_dst + starts[p];
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto& words = key_words(groups[i].first);
      if constexpr (is_fixed_key_v<Key>) {
        for (std::size_t c = 0; c < FIXED_WIDTH; ++c) {
          kd[c] = words[c];
        }
        kd += FIXED_WIDTH;
      } else {
        if (words.size() != n_keys) {
          platform::fatal(platform::format_message(
              "a key of {} words in partition {} concatenated as {} key columns", words.size(), p,
              n_keys));
        }
        for (std::size_t c = 0; c < n_keys; ++c) {
          kd[c] = words[c];
        }
        kd += n_keys;
      }
      vd[i] = groups[i].second;
    }
    if constexpr (tracks_first_rows<RowId>) {
      std::copy(part.first_seen.begin(), part.first_seen.end(),
                out.first_seen_rows.begin() + static_cast<std::ptrdiff_t>(starts[p]));
    }
    // Release the partition's storage (and any key heap storage) at once.
    part = KernelOutput<Key, Out, RowId>{};
  });

  out.result.order = std::nullopt;
  out.result.n_keys = n_keys;
  return out;
}

}  // namespace native
