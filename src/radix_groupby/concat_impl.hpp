// The concatenation of the partition results, which depends only on the key
// type, the result type and the row-id tracking. Definitions, included by
// the unit that instantiates them.
#pragma once

#include <algorithm>
#include <bit>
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
#include "platform/scratch.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/radix_sort.hpp"
#include "radix_sort/rows.hpp"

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

// The checked frame of one concatenation: where each partition's groups
// start in the output, their total, and the partitioned key columns.
struct ConcatFrame {
  std::vector<std::uint64_t> starts;  // NUM_PARTITIONS + 1
  std::size_t covered = 0;            // positions every column covers
  platform::SmallVector<const std::int64_t*, 16> cols;

  std::uint64_t total() const noexcept { return starts.back(); }
};

template <class Key, class Out>
ConcatFrame concat_frame(const std::vector<PartitionGroups<Out>>& parts,
                         std::span<const std::uint64_t> offsets, KeyColumns keys,
                         std::uint64_t n_keys, const KeyPacking* packing,
                         std::size_t value_size, bool keys_compacted = false) {
  if (parts.size() != NUM_PARTITIONS) {
    platform::fatal(platform::format_message("expected {} partition results, but got {}",
                                             NUM_PARTITIONS, parts.size()));
  }
  if (offsets.size() != NUM_PARTITIONS + 1) {
    platform::fatal(platform::format_message("expected {} partition offsets, but got {}",
                                             NUM_PARTITIONS + 1, offsets.size()));
  }
  if constexpr (is_fixed_key_v<Key>) {
    if (n_keys != fixed_key_width_v<Key>) {
      platform::fatal(platform::format_message(
          "fixed-width keys of {} words concatenated as {} key columns", fixed_key_width_v<Key>,
          n_keys));
    }
  }
  ConcatFrame frame;
  frame.starts.assign(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::size_t g = parts[p].values.size();
    if (parts[p].first.size() != (keys_compacted ? 0 : g)) {
      platform::fatal(platform::format_message(
          "partition {} holds {} groups but {} first rows", p, g, parts[p].first.size()));
    }
    frame.starts[p + 1] = frame.starts[p] + g;
  }
  // The output sizes, before anything is allocated.
  checked_elements(frame.total(), n_keys, sizeof(std::int64_t));
  checked_elements(frame.total(), 1, value_size);
  if (packing != nullptr) {
    if (keys.size() != packing->words() || packing->width() != n_keys) {
      platform::fatal(platform::format_message(
          "{} columns of packed keys of {} words concatenated as {} key columns", keys.size(),
          packing->width(), n_keys));
    }
  } else if (keys.size() != n_keys) {
    platform::fatal(platform::format_message("{} key columns concatenated as {} key columns",
                                             keys.size(), n_keys));
  }
  frame.covered = offsets[NUM_PARTITIONS];
  for (const auto& col : keys) {
    frame.covered = std::min(frame.covered, col.size());
    frame.cols.push_back(col.data());
  }
  return frame;
}

// Sinks that declare `columnar` (one buffer per key column) may be handed a
// partition's keys column by column; the others get each group's keys
// together, column 0 first.
template <class Sink>
inline constexpr bool columnar_sink = requires { requires Sink::columnar; };

// Partition p's groups go to the disjoint range of output positions that
// starts at the sum of the group counts of partitions 0..p-1, so the copies
// run in parallel and give exactly the sequential concatenation. Each
// group's key words are read at its first position in the partitioned
// columns (a partition's first positions ascend, so the reads sweep forward
// through the partition), or with `keys_compacted` at the position of its
// number, and handed to the sink: sink.key(pos, c, word), sink.value(pos,
// value), sink.first_row(pos, position). Every partition's storage is
// released once copied.
template <class Key, class Out, class Sink>
void copy_groups(std::vector<PartitionGroups<Out>>& parts, std::span<const std::uint64_t> offsets,
                 const ConcatFrame& frame, std::uint64_t n_keys, const KeyPacking* packing,
                 const Sink& sink, bool keys_compacted = false) {
  constexpr std::size_t FIXED_WIDTH = fixed_key_width_v<Key>;
  const std::size_t width = FIXED_WIDTH > 0 ? FIXED_WIDTH : static_cast<std::size_t>(n_keys);
  const std::int64_t* const* col = frame.cols.data();
  platform::parallel_for_each_index(0, parts.size(), [&](std::size_t p) {
    PartitionGroups<Out>& part = parts[p];
    const std::size_t g_count = part.values.size();
    if (g_count == 0) {
      return;
    }
    const std::uint64_t lo = offsets[p];
    const std::uint64_t hi = offsets[p + 1];
    if (lo > hi || hi > frame.covered) {
      platform::fatal(platform::format_message(
          "partition {} spans positions {} to {} of {} partitioned rows", p, lo, hi,
          frame.covered));
    }
    platform::SmallVector<std::int64_t, 16> unpacked(packing != nullptr ? width : 0);
    platform::SmallVector<std::uint64_t, 16> words(packing != nullptr ? packing->words() : 0);
    const std::uint64_t* first = part.first.data();
    const Out* values = part.values.data();
    const std::uint64_t base = frame.starts[p];
    if (keys_compacted && g_count > hi - lo) [[unlikely]] {
      platform::fatal(platform::format_message("{} groups in partition {} of {} rows", g_count,
                                               p, hi - lo));
    }
    const auto source_of = [&](std::size_t i) {
      const std::uint64_t at = keys_compacted ? i : first[i];
      if (at >= hi - lo) [[unlikely]] {
        platform::fatal(platform::format_message(
            "first row {} of a group outside partition {} of {} rows", at, p, hi - lo));
      }
      return lo + at;
    };
    if constexpr (columnar_sink<Sink>) {
      if (packing == nullptr || packing->words() == 1) {
        // Into column buffers, one key column after another, so that each
        // pass reads one partitioned column and writes one buffer. Packed
        // keys: the words gathered once, then each column decoded with its
        // decoder taken once.
        UninitVector<std::uint64_t> sources(g_count);
        for (std::size_t i = 0; i < g_count; ++i) {
          sources[i] = source_of(i);
          sink.value(base + i, values[i]);
          sink.first_row(base + i, sources[i]);
        }
        if (packing == nullptr) {
          for (std::size_t c = 0; c < width; ++c) {
            const std::int64_t* in = col[c];
            for (std::size_t i = 0; i < g_count; ++i) {
              sink.key(base + i, c, in[sources[i]]);
            }
          }
        } else {
          std::uint64_t* group_words = sources.data();
          for (std::size_t i = 0; i < g_count; ++i) {
            group_words[i] = static_cast<std::uint64_t>(col[0][sources[i]]);
          }
          for (std::size_t c = 0; c < width; ++c) {
            const KeyPacking::ColumnDecoder decode = packing->column_decoder(c);
            for (std::size_t i = 0; i < g_count; ++i) {
              sink.key(base + i, c, decode(group_words[i]));
            }
          }
        }
        part = PartitionGroups<Out>{};
        return;
      }
    }
    for (std::size_t i = 0; i < g_count; ++i) {
      const std::uint64_t src = source_of(i);
      const std::uint64_t pos = base + i;
      if (packing != nullptr) {
        for (std::size_t w = 0; w < words.size(); ++w) {
          words[w] = static_cast<std::uint64_t>(col[w][src]);
        }
        packing->unpack_words(words.data(), unpacked.data());
        for (std::size_t c = 0; c < width; ++c) {
          sink.key(pos, c, unpacked[c]);
        }
      } else if constexpr (FIXED_WIDTH > 0) {
        for (std::size_t c = 0; c < FIXED_WIDTH; ++c) {
          sink.key(pos, c, col[c][src]);
        }
      } else {
        for (std::size_t c = 0; c < width; ++c) {
          sink.key(pos, c, col[c][src]);
        }
      }
      sink.value(pos, values[i]);
      sink.first_row(pos, src);
    }
    part = PartitionGroups<Out>{};
  });
}

// Key rows one after another, values beside them, and with row-id tracking
// each group's first row.
template <class Key, class Out, class RowId>
struct RowMajorSink {
  std::int64_t* keys;
  Out* values;
  RowId* first_rows;
  const std::uint64_t* row_ids;
  void key(std::uint64_t pos, std::size_t c, std::int64_t w) const noexcept {
    constexpr std::size_t FIXED_WIDTH = fixed_key_width_v<Key>;
    keys[pos * (FIXED_WIDTH > 0 ? FIXED_WIDTH : width) + c] = w;
  }
  void value(std::uint64_t pos, Out v) const noexcept { values[pos] = v; }
  void first_row(std::uint64_t pos, std::uint64_t src) const noexcept {
    if constexpr (tracks_first_rows<RowId>) {
      first_rows[pos] = static_cast<RowId>(row_ids[src]);
    }
  }
  std::size_t width;
};

// One buffer per key column, and one for the values.
template <class Out>
struct ColumnSink {
  // One buffer per key column: copy_groups may fill them column by column.
  static constexpr bool columnar = true;
  std::int64_t* const* keys;
  Out* values;
  void key(std::uint64_t pos, std::size_t c, std::int64_t w) const noexcept { keys[c][pos] = w; }
  void value(std::uint64_t pos, Out v) const noexcept { values[pos] = v; }
  void first_row(std::uint64_t, std::uint64_t) const noexcept {}
};

}  // namespace concat_detail

template <class Key, class Out, class RowId>
CollectedGroups<Out, RowId> concat_partition_groups(std::vector<PartitionGroups<Out>>&& parts_in,
                                                    std::span<const std::uint64_t> offsets,
                                                    KeyColumns keys,
                                                    std::span<const std::uint64_t> row_ids,
                                                    std::uint64_t n_keys,
                                                    const KeyPacking* packing,
                                                    bool keys_compacted) {
  using namespace concat_detail;
  std::vector<PartitionGroups<Out>> parts = std::move(parts_in);
  ConcatFrame frame =
      concat_frame<Key, Out>(parts, offsets, keys, n_keys, packing, sizeof(Out), keys_compacted);
  if constexpr (tracks_first_rows<RowId>) {
    frame.covered = std::min(frame.covered, row_ids.size());
  }
  const std::uint64_t total = frame.total();
  CollectedGroups<Out, RowId> out;
  out.result.keys_flat.resize(static_cast<std::size_t>(total * n_keys));
  out.result.values.resize(static_cast<std::size_t>(total));
  RowId* first_rows = nullptr;
  if constexpr (tracks_first_rows<RowId>) {
    out.first_seen_rows.resize(static_cast<std::size_t>(total));
    first_rows = out.first_seen_rows.data();
  }
  const RowMajorSink<Key, Out, RowId> sink{out.result.keys_flat.data(), out.result.values.data(),
                                           first_rows, row_ids.data(),
                                           static_cast<std::size_t>(n_keys)};
  copy_groups<Key, Out>(parts, offsets, frame, n_keys, packing, sink, keys_compacted);
  out.result.order = std::nullopt;
  out.result.n_keys = n_keys;
  return out;
}

template <class Key, class Out>
void write_partition_groups(std::vector<PartitionGroups<Out>>&& parts_in,
                            std::span<const std::uint64_t> offsets, KeyColumns keys,
                            std::uint64_t n_keys, const KeyPacking* packing,
                            std::span<std::int64_t* const> keys_out, Out* values_out,
                            bool keys_compacted) {
  using namespace concat_detail;
  std::vector<PartitionGroups<Out>> parts = std::move(parts_in);
  const ConcatFrame frame = concat_frame<Key, Out>(parts, offsets, keys, n_keys, packing,
                                                   sizeof(Out), keys_compacted);
  if (keys_out.size() != n_keys) {
    platform::fatal(platform::format_message("{} key buffers for {} key columns",
                                             keys_out.size(), n_keys));
  }
  const ColumnSink<Out> sink{keys_out.data(), values_out};
  copy_groups<Key, Out>(parts, offsets, frame, n_keys, packing, sink, keys_compacted);
}

template <class Out>
FirstSeenGroups<Out> collect_first_seen_groups(std::span<const std::uint64_t> counts,
                                               std::span<const std::uint64_t> offsets,
                                               std::span<const std::int64_t> value_words,
                                               std::span<const std::uint64_t> row_ids,
                                               std::uint64_t n_keys) {
  using namespace concat_detail;
  if (counts.size() != NUM_PARTITIONS || offsets.size() != NUM_PARTITIONS + 1) {
    platform::fatal(platform::format_message("{} group counts and {} offsets for {} partitions",
                                             counts.size(), offsets.size(), NUM_PARTITIONS));
  }
  const std::uint64_t n_rows = offsets[NUM_PARTITIONS];
  if (value_words.size() < n_rows || row_ids.size() < n_rows) {
    platform::fatal(platform::format_message(
        "{} value words and {} row ids for {} partitioned rows", value_words.size(),
        row_ids.size(), n_rows));
  }
  std::vector<std::uint64_t> starts(NUM_PARTITIONS + 1, 0);
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    if (offsets[p] > offsets[p + 1] || counts[p] > offsets[p + 1] - offsets[p]) {
      platform::fatal(platform::format_message("{} groups in partition {} of positions {} to {}",
                                               counts[p], p, offsets[p], offsets[p + 1]));
    }
    starts[p + 1] = starts[p] + counts[p];
  }
  const std::size_t total = checked_elements(starts.back(), 1, sizeof(Out));
  FirstSeenGroups<Out> out;
  out.n_keys = n_keys;
  out.value_bits.resize(total);
  out.first_rows.resize(total);
  // Partition p's groups go to the disjoint range from starts[p], so the
  // copies run in parallel and give exactly the sequential concatenation.
  platform::parallel_for_each_index(0, NUM_PARTITIONS, [&](std::size_t p) {
    const std::size_t g = static_cast<std::size_t>(counts[p]);
    const std::size_t from = static_cast<std::size_t>(offsets[p]);
    const std::size_t to = static_cast<std::size_t>(starts[p]);
    for (std::size_t i = 0; i < g; ++i) {
      out.value_bits[to + i] = static_cast<std::uint64_t>(value_words[from + i]);
      out.first_rows[to + i] = row_ids[from + i];
    }
  });
  // Rows and values sorted together in place by first row (distinct, so
  // the one ascending order).
  radix_sort_distinct_rows_par([](std::uint64_t row) { return row; },
                               std::span<std::uint64_t>(out.first_rows),
                               std::span<std::uint64_t>(out.value_bits));
  return out;
}

template <class Out>
MultiGroupByResult<Out> collect_partitioned_groups(PartitionedGroups<Out>&& groups_in) {
  PartitionedGroups<Out> groups = std::move(groups_in);
  if (groups.n_groups() == 0) {
    MultiGroupByResult<Out> empty;
    empty.n_keys = groups.n_keys;
    return empty;
  }
  const auto keys = groups.key_views();
  return with_key_type(groups.n_keys, [&]<class Key>() {
    return concat_partition_groups<Key, Out, NoRowIds>(
               std::move(groups.parts), groups.offsets, keys, {}, groups.n_keys,
               groups.packing ? &*groups.packing : nullptr, groups.keys_compacted)
        .result;
  });
}

template <class Out>
void write_partitioned_groups(PartitionedGroups<Out>&& groups_in,
                              std::span<std::int64_t* const> keys_out, Out* values_out) {
  PartitionedGroups<Out> groups = std::move(groups_in);
  if (groups.n_groups() == 0) {
    return;
  }
  const auto keys = groups.key_views();
  with_key_type(groups.n_keys, [&]<class Key>() {
    write_partition_groups<Key, Out>(std::move(groups.parts), groups.offsets, keys,
                                     groups.n_keys, groups.packing ? &*groups.packing : nullptr,
                                     keys_out, values_out, groups.keys_compacted);
  });
}

namespace concat_detail {

// Groups per task of the in-place decoding.
inline constexpr std::size_t DECODE_GRAIN = 65536;

}  // namespace concat_detail

// The key columns of `total` groups whose packed words stand at the front
// of `words` (one column per word): each word's column becomes the last key
// column packed into it, decoded in place after the word's other columns
// have been decoded from it into new columns. `words` is consumed; `keys`
// gets one column per key column, each of at least `total` entries.
inline void decode_words_in_place(const KeyPacking& packing,
                                  std::vector<platform::ScratchVector<std::int64_t>>& words,
                                  std::size_t total,
                                  std::vector<platform::ScratchVector<std::int64_t>>& keys) {
  const std::size_t width = packing.width();
  std::vector<std::size_t> owner(words.size(), width);
  for (std::size_t c = 0; c < width; ++c) {
    owner[packing.word_of_column(c)] = c;
  }
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (owner[w] == width || words[w].size() < total) {
      platform::fatal(platform::format_message(
          "packed word {} of {} entries, for {} groups, holds no key column", w, words[w].size(),
          total));
    }
  }
  keys.clear();
  keys.resize(width);
  std::vector<std::int64_t*> out(width);
  for (std::size_t c = 0; c < width; ++c) {
    const std::uint32_t w = packing.word_of_column(c);
    if (owner[w] == c) {
      out[c] = words[w].data();
    } else {
      keys[c].resize(total);
      out[c] = keys[c].data();
    }
  }
  const auto decode = [&](std::size_t c, std::size_t a, std::size_t b) {
    const KeyPacking::ColumnDecoder column = packing.column_decoder(c);
    const std::int64_t* in = words[packing.word_of_column(c)].data();
    std::int64_t* dst = out[c];
    for (std::size_t i = a; i < b; ++i) {
      dst[i] = column(static_cast<std::uint64_t>(in[i]));
    }
  };
  platform::parallel_for_ranges(0, total, concat_detail::DECODE_GRAIN,
                                [&](std::size_t a, std::size_t b) {
                                  for (std::size_t c = 0; c < width; ++c) {
                                    if (owner[packing.word_of_column(c)] != c) {
                                      decode(c, a, b);
                                    }
                                  }
                                  // Last, over the words they read.
                                  for (std::size_t w = 0; w < words.size(); ++w) {
                                    decode(owner[w], a, b);
                                  }
                                });
  for (std::size_t w = 0; w < words.size(); ++w) {
    keys[owner[w]] = std::move(words[w]);
  }
}

template <class Out>
PartitionOrderColumns<Out> partition_order_columns(PartitionedGroups<Out>&& groups_in) {
  PartitionedGroups<Out> groups = std::move(groups_in);
  const std::size_t n_keys = static_cast<std::size_t>(groups.n_keys);
  const std::size_t total = static_cast<std::size_t>(groups.n_groups());
  PartitionOrderColumns<Out> out;
  out.values.resize(total);
  const std::uint64_t rows = groups.offsets.empty() ? 0 : groups.offsets.back();
  const bool unpacked = !groups.packing && groups.keys.size() == n_keys;
  const bool packed = groups.packing && groups.packing->width() == n_keys &&
                      groups.keys.size() == groups.packing->words();
  const bool hand_over = total > 0 && (unpacked || packed) && groups.keys_compacted &&
                         groups.parts.size() == NUM_PARTITIONS &&
                         groups.offsets.size() == NUM_PARTITIONS + 1 && 2 * total >= rows;
  if (!hand_over) {
    out.keys.resize(n_keys);
    std::vector<std::int64_t*> key_buffers;
    for (auto& column : out.keys) {
      column.resize(total);
      key_buffers.push_back(column.data());
    }
    write_partitioned_groups(std::move(groups), key_buffers, out.values.data());
    return out;
  }
  std::vector<std::uint64_t> starts(NUM_PARTITIONS + 1, 0);
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    starts[p + 1] = starts[p] + groups.parts[p].values.size();
  }
  for (const auto& column : groups.keys) {
    if (column.size() < rows) {
      platform::fatal(platform::format_message("a partitioned key column of {} rows for {} rows",
                                               column.size(), rows));
    }
  }
  std::vector<std::int64_t*> columns;
  for (auto& column : groups.keys) {
    columns.push_back(column.data());
  }
  move_partitions_left(columns, groups.offsets, starts);
  Out* values = out.values.data();
  platform::parallel_for_each_index(0, NUM_PARTITIONS, [&](std::size_t p) {
    PartitionGroups<Out>& part = groups.parts[p];
    if (!part.values.empty()) {
      std::memcpy(values + starts[p], part.values.data(), part.values.size() * sizeof(Out));
    }
    part = PartitionGroups<Out>{};
  });
  if (unpacked) {
    out.keys = std::move(groups.keys);
  } else {
    decode_words_in_place(*groups.packing, groups.keys, total, out.keys);
  }
  for (auto& column : out.keys) {
    column.resize(total);
  }
  return out;
}

}  // namespace native

// Explicit instantiation of the concatenation for one key type, result type
// and row-id tracking.
#define NATIVE_CONCAT_STAGE(Key, Out, RowId)                                                  \
  template CollectedGroups<Out, RowId> concat_partition_groups<Key, Out, RowId>(              \
      std::vector<PartitionGroups<Out>>&&, std::span<const std::uint64_t>, KeyColumns,        \
      std::span<const std::uint64_t>, std::uint64_t, const KeyPacking*, bool);
