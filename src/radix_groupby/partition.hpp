// Stable scatter of row ids into the NUM_PARTITIONS hash partitions.
//
// The partition of row r is its row hash AND 0x3FF. The layout lists the
// rows of partition 0, then of partition 1, and so on, each partition's
// rows ascending, so a kernel that walks a partition folds every group's
// rows in row order. The layout is the unique stable order of the rows by
// partition: the thread count moves chunk boundaries, never the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/scratch.hpp"
#include "radix_groupby/keys.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/chunking.hpp"

namespace native {

struct PartitionLayout {
  // The n row ids grouped by partition 0 to 1023, ascending within each.
  UninitVector<std::uint64_t> row_ids;
  // NUM_PARTITIONS + 1 positions into row_ids: offsets[0] = 0, never
  // decreasing, offsets[NUM_PARTITIONS] = n. Partition p is
  // row_ids[offsets[p], offsets[p + 1]).
  std::vector<std::uint64_t> offsets;

  std::size_t num_partitions() const noexcept {
    return offsets.empty() ? 0 : offsets.size() - 1;
  }

  // The row ids of partition p (p < num_partitions(), checked).
  std::span<const std::uint64_t> rows_of(std::size_t p) const noexcept;
};

// Per-chunk counts (or positions), one per partition.
using PartitionHistogram = std::array<std::uint64_t, NUM_PARTITIONS>;

// The chunk histogram of a stretch of row hashes: entry p counts the
// hashes whose low 10 bits are p.
PartitionHistogram partition_histogram(std::span<const std::uint64_t> chunk_hashes) noexcept;

// Writes the rows first_row, first_row + 1, ... of one chunk (whose hashes
// are `chunk_hashes`) into row_ids, row r of partition p at the chunk's
// running position for p, starting from `chunk_starts` (copied).
void partition_scatter(std::span<const std::uint64_t> chunk_hashes, std::uint64_t first_row,
                       const PartitionHistogram& chunk_starts,
                       std::span<std::uint64_t> row_ids);

// The layout of the n = hashes.size() rows. Counting and placing run in
// parallel over chunks of consecutive rows (pass_chunk_plan of the caller's
// pool thread count; the layout does not depend on the cut). n = 0 gives
// no row ids and 1025 zero offsets.
// Allocation failure throws std::bad_alloc.
PartitionLayout stable_scatter_by_partition(std::span<const std::uint64_t> hashes);

// The row-hash pass and the stable scatter in one: the layout that
// compute_row_hashes<Key> over n rows followed by stable_scatter_by_partition
// gives, for the given or this process's seeds, without materialising the
// hash array (only each row's 10-bit partition is kept between the passes).
// Every hashed column must hold at least n values (checked; fatal).
template <class Key>
PartitionLayout partition_rows_by_hash(KeyColumns key_cols, std::size_t n, RowHashSeeds seeds);

template <class Key>
PartitionLayout partition_rows_by_hash(KeyColumns key_cols, std::size_t n) {
  return partition_rows_by_hash<Key>(key_cols, n, row_hash_seeds());
}

// ---------------------------------------------------------------------------
// The same partitions with the rows' payload carried along.
//
// A kernel that folds one partition through row ids gathers every key word
// and value from all over the input: one cache miss per column and row. The
// plan below keeps the partition of every row and the start tables of the
// chunks, so that any number of columns can then be copied into partition
// order (partitions ascending, each partition's rows ascending, the same
// order as the row ids of the layout) and read back sequentially.

struct PartitionPlan {
  // As in PartitionLayout: partition p holds positions [offsets[p], offsets[p + 1]).
  std::vector<std::uint64_t> offsets;
  // The partition of every row (scratch: read by the placing pass only).
  platform::ScratchVector<std::uint16_t> parts;
  // The chunks of the placing pass, and for each the position of its first
  // row of every partition.
  ChunkPlan chunks;
  std::vector<PartitionHistogram> chunk_starts;
  // When asked for (and n > 0): each hashed column's smallest and largest
  // value; empty otherwise.
  std::vector<std::int64_t> key_min;
  std::vector<std::int64_t> key_max;

  std::size_t n_rows() const noexcept { return parts.size(); }
};

// The row-hash pass with the counting of the scatter: the plan of the n
// rows' partitions, with `with_ranges` also the value range of every hashed
// column (taken on the same sweep). Every hashed column must hold at least
// n values (checked; fatal). Allocation failure throws std::bad_alloc.
template <class Key>
PartitionPlan plan_partitions_by_hash(KeyColumns key_cols, std::size_t n, RowHashSeeds seeds,
                                      bool with_ranges);

template <class Key>
PartitionPlan plan_partitions_by_hash(KeyColumns key_cols, std::size_t n, bool with_ranges) {
  return plan_partitions_by_hash<Key>(key_cols, n, row_hash_seeds(), with_ranges);
}

// Key tuples packed into 64-bit words: column c contributes its value
// minus min[c] (as unsigned, at most bits[c] bits) at bit shift[c] of word
// word_of[c] (word 0 when word_of is empty). Two rows have equal words
// exactly when their tuples are equal, so a kernel can group by the words,
// and the tuple comes back from them.
struct KeyPacking {
  std::vector<std::int64_t> min;
  std::vector<std::uint32_t> shift;
  std::vector<std::uint32_t> bits;
  std::vector<std::uint32_t> word_of;  // empty: one word

  std::size_t width() const noexcept { return min.size(); }
  std::size_t words() const noexcept {
    return word_of.empty() ? 1 : static_cast<std::size_t>(word_of.back()) + 1;
  }
  std::uint32_t word_of_column(std::size_t c) const noexcept {
    return word_of.empty() ? 0 : word_of[c];
  }

  // The decoding of one column: its value from the word it lives in. Taken
  // once per column when many words are decoded.
  struct ColumnDecoder {
    std::uint64_t min;
    std::uint32_t shift;
    std::uint64_t mask;
    std::int64_t operator()(std::uint64_t word) const noexcept {
      return static_cast<std::int64_t>(min + ((word >> shift) & mask));
    }
  };
  ColumnDecoder column_decoder(std::size_t c) const noexcept {
    const std::uint32_t b = bits[c];
    return ColumnDecoder{static_cast<std::uint64_t>(min[c]), b > 0 ? shift[c] : 0,
                         b == 0 ? 0 : b == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1};
  }

  // The tuple of the packed words words_in[0 .. words()), into
  // out[0 .. width()).
  void unpack_words(const std::uint64_t* words_in, std::int64_t* out) const noexcept {
    for (std::size_t c = 0; c < min.size(); ++c) {
      out[c] = column_decoder(c)(words_in[word_of_column(c)]);
    }
  }

  // The tuple of a one-word packing's word.
  void unpack(std::uint64_t word, std::int64_t* out) const noexcept { unpack_words(&word, out); }
};

// The packing of columns with the given value ranges, when there are at
// least two of them and their ranges need 64 bits or fewer in all; nothing
// otherwise (also for an empty range).
std::optional<KeyPacking> key_packing(std::span<const std::int64_t> min,
                                      std::span<const std::int64_t> max);

// The packing into several words, when the ranges need more than one word
// but fewer words than there are columns: the columns fill the words in
// column order, a column that does not fit in what is left of a word
// starting the next one. Nothing otherwise.
std::optional<KeyPacking> key_packing_words(std::span<const std::int64_t> min,
                                            std::span<const std::int64_t> max);

// One column of 8-byte elements (any trivially copyable type, copied as its
// bit pattern): `src` holds the plan's n rows, `dst` room for n elements.
struct WordColumnCopy {
  const void* src;
  void* dst;
};

// The key columns of the packing, written as one column of packed words:
// the packing's word `word`.
struct PackedKeyCopy {
  const KeyPacking* packing;
  KeyColumns key_cols;
  void* dst;
  std::uint32_t word = 0;
};

// Copies every column's rows into partition order, and with `row_ids`
// non-null writes each position's row there (the row ids of the layout),
// and with `packed` non-null each position's packed key, in one parallel
// pass over the plan's chunks. The source columns may be unaligned; the
// destinations must be 16-byte aligned for the line-staged writes (every
// UninitVector is; others are written entry by entry).
void scatter_columns_by_plan(const PartitionPlan& plan, std::span<const WordColumnCopy> columns,
                             std::uint64_t* row_ids, const PackedKeyCopy* packed = nullptr);

// The same with any number of packed-key columns (one per word of a packing).
void scatter_columns_by_plan(const PartitionPlan& plan, std::span<const WordColumnCopy> columns,
                             std::uint64_t* row_ids, std::span<const PackedKeyCopy> packed);

#define NATIVE_DECLARE_PARTITION_ROWS(K)                                                   \
  extern template PartitionLayout partition_rows_by_hash<K>(KeyColumns, std::size_t,        \
                                                            RowHashSeeds);                  \
  extern template PartitionPlan plan_partitions_by_hash<K>(KeyColumns, std::size_t,         \
                                                           RowHashSeeds, bool);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_DECLARE_PARTITION_ROWS)
#undef NATIVE_DECLARE_PARTITION_ROWS

}  // namespace native
