#pragma once
// Moving a partition's group keys to the partition's first positions.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fatal.hpp"
#include "radix_groupby/engine.hpp"

namespace native {

// Moves the key words of partition `partition`'s groups, which starts at
// position `start` of the columns and holds `rows` positions, to positions
// start + i in group order, and releases the first positions. The first
// positions must ascend from at least the group number (the kernels number
// groups by their first position), so every word is read before anything
// is written over it; anything else is a broken invariant. Groups already in
// place (first[i] == i, the rule when every key is distinct) are skipped.
template <class Out>
void compact_group_keys(PartitionGroups<Out>& part, std::size_t partition, std::uint64_t start,
                        std::uint64_t rows, std::span<std::int64_t* const> key_words) {
  const std::uint64_t* first = part.first.data();
  const std::size_t groups = part.first.size();
  if (groups > rows) {
    platform::fatal(platform::format_message("{} groups in partition {} of {} rows", groups,
                                             partition, rows));
  }
  std::size_t moved_from = 0;
  while (moved_from < groups && first[moved_from] == moved_from) {
    ++moved_from;
  }
  for (std::size_t i = moved_from; i < groups; ++i) {
    if (first[i] < i || first[i] >= rows || (i > 0 && first[i] <= first[i - 1])) [[unlikely]] {
      platform::fatal(platform::format_message(
          "first position {} of group {} in partition {} of {} rows", first[i], i, partition,
          rows));
    }
  }
  if (moved_from < groups) {
    for (std::int64_t* column : key_words) {
      std::int64_t* words = column + start;
      for (std::size_t i = moved_from; i < groups; ++i) {
        words[i] = words[first[i]];
      }
    }
  }
  UninitVector<std::uint64_t>().swap(part.first);
}

}  // namespace native
