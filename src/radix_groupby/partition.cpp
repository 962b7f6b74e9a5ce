#include "radix_groupby/partition.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"

namespace native {
namespace {

constexpr std::size_t P = NUM_PARTITIONS;

// Counts the partitions of rows [lo, hi) into hist (added to it). Four
// interleaved 32-bit sub-histograms keep consecutive rows of one partition
// from serialising on a single counter; blocks of at most 2^31 rows keep
// every sub-count within 32 bits.
template <class PartOf>
void count_partitions(const PartOf& part_of, std::size_t lo, std::size_t hi,
                      std::uint64_t* hist) noexcept {
  alignas(64) std::uint32_t sub[4][P];
  constexpr std::size_t BLOCK = std::size_t{1} << 31;
  std::size_t r = lo;
  while (r < hi) {
    const std::size_t block_end = hi - r > BLOCK ? r + BLOCK : hi;
    std::memset(sub, 0, sizeof sub);
    for (; r + 4 <= block_end; r += 4) {
      ++sub[0][part_of(r)];
      ++sub[1][part_of(r + 1)];
      ++sub[2][part_of(r + 2)];
      ++sub[3][part_of(r + 3)];
    }
    for (; r < block_end; ++r) {
      ++sub[0][part_of(r)];
    }
    for (std::size_t p = 0; p < P; ++p) {
      hist[p] += std::uint64_t{sub[0][p]} + sub[1][p] + sub[2][p] + sub[3][p];
    }
  }
}

// Places rows [lo, hi) at their partitions' running positions, one store
// per row. For short chunks.
template <class PartOf>
void place_rows_direct(const PartOf& part_of, std::size_t lo, std::size_t hi,
                       const PartitionHistogram& starts, std::uint64_t* row_ids) noexcept {
  alignas(64) std::uint64_t cursor[P];
  std::memcpy(cursor, starts.data(), sizeof cursor);
  for (std::size_t r = lo; r < hi; ++r) {
    row_ids[cursor[part_of(r)]++] = r;
  }
}

// The staged row ids of one 64-byte line of row_ids (eight entries), kept
// as offsets from the chunk's first row so that the staging area of all
// partitions (32 KiB) stays in the first-level cache.
struct alignas(32) StagedLine {
  std::uint32_t offsets[8];
};

// Writes staged entries [from, to) (positions of row_ids within one line)
// with ordinary stores.
inline void store_part_of_line(const StagedLine& line, std::uint64_t base, std::uint64_t from,
                               std::uint64_t to, std::uint64_t* row_ids) noexcept {
  for (std::uint64_t q = from; q < to; ++q) {
    row_ids[q] = base + line.offsets[q & 7];
  }
}

// Writes a complete staged line to row_ids[first, first + 8) with
// non-temporal stores (first is a multiple of 8; row_ids 16-byte aligned).
inline void stream_line(const StagedLine& line, std::uint64_t base, std::uint64_t* dst) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_set1_epi64x(static_cast<long long>(base));
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(line.offsets));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(line.offsets) + 1);
  auto* d = reinterpret_cast<__m128i*>(dst);
  _mm_stream_si128(d, _mm_add_epi64(_mm_unpacklo_epi32(lo, zero), b));
  _mm_stream_si128(d + 1, _mm_add_epi64(_mm_unpackhi_epi32(lo, zero), b));
  _mm_stream_si128(d + 2, _mm_add_epi64(_mm_unpacklo_epi32(hi, zero), b));
  _mm_stream_si128(d + 3, _mm_add_epi64(_mm_unpackhi_epi32(hi, zero), b));
}

// The same placement through one staged line per partition: a row goes to
// the slot of its destination position within its 64-byte line of
// row_ids, and a line is written out once complete, with non-temporal
// stores when all of it belongs to this chunk. A thousand scattered single
// stores become one full-line write per eight rows, without reading the
// line first. The first and last line of each of the chunk's stretches may
// be shared with a neighbouring stretch; those are written entry by entry
// with ordinary stores. Needs hi - lo < 2^32.
template <class PartOf>
void place_rows_staged(const PartOf& part_of, std::size_t lo, std::size_t hi,
                       const PartitionHistogram& starts, std::uint64_t* row_ids) {
  std::unique_ptr<StagedLine[]> lines(new StagedLine[P]);
  alignas(64) std::uint64_t cursor[P];
  std::memcpy(cursor, starts.data(), sizeof cursor);
  const std::uint64_t base = lo;
  for (std::size_t r = lo; r < hi; ++r) {
    const std::size_t p = part_of(r);
    const std::uint64_t pos = cursor[p]++;
    StagedLine& line = lines[p];
    line.offsets[pos & 7] = static_cast<std::uint32_t>(r - base);
    if ((pos & 7) == 7) [[unlikely]] {
      const std::uint64_t first = pos - 7;
      if (first >= starts[p]) [[likely]] {
        stream_line(line, base, row_ids + first);
      } else {
        store_part_of_line(line, base, starts[p], pos + 1, row_ids);
      }
    }
  }
  // The incomplete last line of every stretch.
  for (std::size_t p = 0; p < P; ++p) {
    const std::uint64_t end = cursor[p];
    const std::uint64_t line_start = end & ~std::uint64_t{7};
    store_part_of_line(lines[p], base, std::max(line_start, starts[p]), end, row_ids);
  }
  // Non-temporal stores are weakly ordered: make them visible before the
  // task reports completion to the thread that joins it.
  _mm_sfence();
}

// Chunks from this length on stage their row ids per line.
constexpr std::size_t STAGED_MIN_CHUNK = 32768;

template <class PartOf>
void place_rows(const PartOf& part_of, std::size_t lo, std::size_t hi,
                const PartitionHistogram& starts, std::uint64_t* row_ids) {
  // Staging needs 16-byte aligned lines of row_ids, which every allocation
  // of 8-byte elements aligned to 16 bytes gives.
  if (hi - lo >= STAGED_MIN_CHUNK && hi - lo <= 0xFFFFFFFFULL &&
      reinterpret_cast<std::uintptr_t>(row_ids) % 16 == 0) {
    place_rows_staged(part_of, lo, hi, starts, row_ids);
  } else {
    place_rows_direct(part_of, lo, hi, starts, row_ids);
  }
}

// From the chunk histograms, in chunk order: the partition offsets, and in
// place of each histogram its chunk's start table (offsets[p] plus the rows
// of partition p in the earlier chunks).
std::vector<std::uint64_t> offsets_and_starts(std::vector<PartitionHistogram>& tables) {
  std::vector<std::uint64_t> offsets(P + 1, 0);
  for (const PartitionHistogram& h : tables) {
    for (std::size_t p = 0; p < P; ++p) {
      offsets[p + 1] += h[p];
    }
  }
  for (std::size_t k = 1; k <= P; ++k) {
    offsets[k] += offsets[k - 1];
  }
  std::uint64_t running[P];
  std::memcpy(running, offsets.data(), sizeof running);
  for (PartitionHistogram& h : tables) {
    for (std::size_t p = 0; p < P; ++p) {
      const std::uint64_t count = h[p];
      h[p] = running[p];
      running[p] += count;
    }
  }
  return offsets;
}

ChunkPlan scatter_chunk_plan(std::size_t n) {
  return pass_chunk_plan(n, platform::thread_count());
}

// The two chunked passes around a per-row partition function. `count(c)`
// returns chunk c's histogram (it may do more, such as noting partitions);
// `place(c, starts, row_ids)` writes chunk c's rows.
template <class Count, class Place>
PartitionLayout scatter_in_chunks(std::size_t n, const ChunkPlan& plan, const Count& count,
                                  const Place& place) {
  PartitionLayout layout;
  std::vector<PartitionHistogram> tables =
      platform::collect_exactly(plan.count, [&](std::size_t c) { return count(c); });
  layout.offsets = offsets_and_starts(tables);
  // Every position is written by exactly one chunk: no zero-fill first.
  layout.row_ids.resize(n);
  std::uint64_t* row_ids = layout.row_ids.data();
  platform::parallel_for_each_index(0, plan.count, [&](std::size_t c) {
    place(c, tables[c], row_ids);
  });
  return layout;
}

}  // namespace

std::span<const std::uint64_t> PartitionLayout::rows_of(std::size_t p) const noexcept {
  platform::check_invariant(p + 1 < offsets.size(), "partition index out of range");
  const std::uint64_t lo = offsets[p];
  const std::uint64_t hi = offsets[p + 1];
  platform::check_invariant(lo <= hi && hi <= row_ids.size(), "partition offsets out of range");
  return {row_ids.data() + lo, static_cast<std::size_t>(hi - lo)};
}

PartitionHistogram partition_histogram(std::span<const std::uint64_t> chunk_hashes) noexcept {
  PartitionHistogram hist{};
  const std::uint64_t* h = chunk_hashes.data();
  count_partitions([h](std::size_t r) { return h[r] & PARTITION_MASK; }, 0, chunk_hashes.size(),
                   hist.data());
  return hist;
}

void partition_scatter(std::span<const std::uint64_t> chunk_hashes, std::uint64_t first_row,
                       const PartitionHistogram& chunk_starts,
                       std::span<std::uint64_t> row_ids) {
  const std::uint64_t* h = chunk_hashes.data();
  place_rows([h, first_row](std::size_t r) { return h[r - first_row] & PARTITION_MASK; },
             first_row, first_row + chunk_hashes.size(), chunk_starts, row_ids.data());
}

PartitionLayout stable_scatter_by_partition(std::span<const std::uint64_t> hashes) {
  const std::size_t n = hashes.size();
  const ChunkPlan plan = scatter_chunk_plan(n);
  return scatter_in_chunks(
      n, plan,
      [&](std::size_t c) {
        return partition_histogram(hashes.subspan(plan.begin(c), plan.end(c, n) - plan.begin(c)));
      },
      [&](std::size_t c, const PartitionHistogram& starts, std::uint64_t* row_ids) {
        const std::uint64_t* h = hashes.data();
        place_rows([h](std::size_t r) { return h[r] & PARTITION_MASK; }, plan.begin(c),
                   plan.end(c, n), starts, row_ids);
      });
}

namespace {

// The partition of row r over `width` columns (FIXED > 0: exactly FIXED).
// With RANGES, each column's smallest and largest value so far are kept in
// lo[k] and hi[k] on the way.
template <std::size_t FIXED, bool RANGES>
inline std::uint16_t partition_of_row(const std::int64_t* const* col, std::size_t width,
                                      std::size_t r, RowHashSeeds seeds, std::int64_t* lo,
                                      std::int64_t* hi) noexcept {
  std::uint64_t s = seeds.k1;
  const std::size_t w = FIXED > 0 ? FIXED : width;
  for (std::size_t k = 0; k < w; ++k) {
    const std::int64_t v = col[k][r];
    s = row_hash_mix(s, v);
    if constexpr (RANGES) {
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
    }
  }
  return static_cast<std::uint16_t>(row_hash_finish(s, seeds.k0) & PARTITION_MASK);
}

// Hashes rows [lo, hi), notes each row's partition in part[r] and adds the
// partition counts to hist, in one sweep (the counting as in
// count_partitions, four interleaved sub-histograms). With RANGES it also
// narrows min_out[k] / max_out[k] to the rows' values of column k.
template <std::size_t FIXED, bool RANGES>
void hash_and_count(const std::int64_t* const* col, std::size_t width, std::size_t lo,
                    std::size_t hi, RowHashSeeds seeds, std::uint16_t* part, std::uint64_t* hist,
                    std::int64_t* min_out, std::int64_t* max_out) noexcept {
  alignas(64) std::uint32_t sub[4][P];
  // The running ranges live in small local arrays that the compiler can
  // keep close; fixed widths know their size.
  constexpr std::size_t LOCAL = FIXED > 0 ? FIXED : 1;
  std::int64_t local_min[LOCAL];
  std::int64_t local_max[LOCAL];
  std::int64_t* mn = FIXED > 0 ? local_min : min_out;
  std::int64_t* mx = FIXED > 0 ? local_max : max_out;
  if constexpr (RANGES && FIXED > 0) {
    for (std::size_t k = 0; k < FIXED; ++k) {
      local_min[k] = min_out[k];
      local_max[k] = max_out[k];
    }
  }
  constexpr std::size_t BLOCK = std::size_t{1} << 31;
  std::size_t r = lo;
  while (r < hi) {
    const std::size_t block_end = hi - r > BLOCK ? r + BLOCK : hi;
    std::memset(sub, 0, sizeof sub);
    for (; r + 4 <= block_end; r += 4) {
      const std::uint16_t p0 = partition_of_row<FIXED, RANGES>(col, width, r, seeds, mn, mx);
      const std::uint16_t p1 = partition_of_row<FIXED, RANGES>(col, width, r + 1, seeds, mn, mx);
      const std::uint16_t p2 = partition_of_row<FIXED, RANGES>(col, width, r + 2, seeds, mn, mx);
      const std::uint16_t p3 = partition_of_row<FIXED, RANGES>(col, width, r + 3, seeds, mn, mx);
      part[r] = p0;
      part[r + 1] = p1;
      part[r + 2] = p2;
      part[r + 3] = p3;
      ++sub[0][p0];
      ++sub[1][p1];
      ++sub[2][p2];
      ++sub[3][p3];
    }
    for (; r < block_end; ++r) {
      const std::uint16_t p0 = partition_of_row<FIXED, RANGES>(col, width, r, seeds, mn, mx);
      part[r] = p0;
      ++sub[0][p0];
    }
    for (std::size_t p = 0; p < P; ++p) {
      hist[p] += std::uint64_t{sub[0][p]} + sub[1][p] + sub[2][p] + sub[3][p];
    }
  }
  if constexpr (RANGES && FIXED > 0) {
    for (std::size_t k = 0; k < FIXED; ++k) {
      min_out[k] = local_min[k];
      max_out[k] = local_max[k];
    }
  }
}

}  // namespace

template <class Key>
PartitionPlan plan_partitions_by_hash(KeyColumns key_cols, std::size_t n, RowHashSeeds seeds,
                                      bool with_ranges) {
  detail::check_columns_cover<Key>(key_cols, n);
  constexpr std::size_t FIXED_WIDTH = fixed_key_width_v<Key>;
  const std::size_t width = FIXED_WIDTH > 0 ? FIXED_WIDTH : key_cols.size();
  platform::SmallVector<const std::int64_t*, 16> cols;
  for (std::size_t c = 0; c < width; ++c) {
    cols.push_back(key_cols[c].data());
  }
  const std::int64_t* const* col = cols.data();

  // Only the partition survives between the passes: 2 bytes per row
  // instead of the 8 of a hash.
  PartitionPlan plan;
  plan.parts.resize(n);
  plan.chunks = scatter_chunk_plan(n);
  std::uint16_t* part = plan.parts.data();
  const ChunkPlan& chunks = plan.chunks;
  const bool ranges = with_ranges && n > 0;
  // Chunk c's ranges at [c * width, (c + 1) * width).
  std::vector<std::int64_t> chunk_min;
  std::vector<std::int64_t> chunk_max;
  if (ranges) {
    chunk_min.assign(chunks.count * width, std::numeric_limits<std::int64_t>::max());
    chunk_max.assign(chunks.count * width, std::numeric_limits<std::int64_t>::min());
  }
  plan.chunk_starts = platform::collect_exactly(chunks.count, [&](std::size_t c) {
    PartitionHistogram hist{};
    if (ranges) {
      hash_and_count<FIXED_WIDTH, true>(col, width, chunks.begin(c), chunks.end(c, n), seeds,
                                        part, hist.data(), chunk_min.data() + c * width,
                                        chunk_max.data() + c * width);
    } else {
      hash_and_count<FIXED_WIDTH, false>(col, width, chunks.begin(c), chunks.end(c, n), seeds,
                                         part, hist.data(), nullptr, nullptr);
    }
    return hist;
  });
  plan.offsets = offsets_and_starts(plan.chunk_starts);
  if (ranges) {
    plan.key_min.assign(width, std::numeric_limits<std::int64_t>::max());
    plan.key_max.assign(width, std::numeric_limits<std::int64_t>::min());
    for (std::size_t c = 0; c < chunks.count; ++c) {
      for (std::size_t k = 0; k < width; ++k) {
        plan.key_min[k] = std::min(plan.key_min[k], chunk_min[c * width + k]);
        plan.key_max[k] = std::max(plan.key_max[k], chunk_max[c * width + k]);
      }
    }
  }
  return plan;
}

template <class Key>
PartitionLayout partition_rows_by_hash(KeyColumns key_cols, std::size_t n, RowHashSeeds seeds) {
  const PartitionPlan plan = plan_partitions_by_hash<Key>(key_cols, n, seeds, false);
  PartitionLayout layout;
  // Every position is written by exactly one chunk: no zero-fill first.
  layout.row_ids.resize(n);
  scatter_columns_by_plan(plan, {}, layout.row_ids.data());
  layout.offsets = plan.offsets;
  return layout;
}

namespace {

// One 64-byte line of a destination column (eight 8-byte entries), staged
// until it is complete.
struct alignas(64) StagedWords {
  std::uint64_t words[8];
};

inline std::uint64_t load_word(const unsigned char* src, std::size_t r) noexcept {
  std::uint64_t w;
  std::memcpy(&w, src + r * 8, 8);
  return w;
}

// Writes staged entries [from, to) (positions within one line) with
// ordinary stores.
inline void store_words_of_line(const StagedWords& line, std::uint64_t from, std::uint64_t to,
                                unsigned char* dst) noexcept {
  for (std::uint64_t q = from; q < to; ++q) {
    std::memcpy(dst + q * 8, &line.words[q & 7], 8);
  }
}

// Writes a complete staged line to its 64 bytes of dst with non-temporal
// stores (16-byte aligned).
inline void stream_words(const StagedWords& line, unsigned char* dst_line) noexcept {
  const auto* s = reinterpret_cast<const __m128i*>(line.words);
  auto* d = reinterpret_cast<__m128i*>(dst_line);
  _mm_stream_si128(d, _mm_load_si128(s));
  _mm_stream_si128(d + 1, _mm_load_si128(s + 1));
  _mm_stream_si128(d + 2, _mm_load_si128(s + 2));
  _mm_stream_si128(d + 3, _mm_load_si128(s + 3));
}

// A plain column as a word source: row r's 8 bytes.
struct ColumnWords {
  const unsigned char* src;
  std::uint64_t operator()(std::size_t r) const noexcept { return load_word(src, r); }
};

// Key columns as a word source: row r's packed key, from the columns that
// take bits (at most 64 of them: each takes one bit or more). Held by value
// in the placing loop, so that its tables stay in registers or on the stack
// across the stores.
template <std::size_t MAX_COLUMNS>
struct PackedWords {
  std::array<const std::int64_t*, MAX_COLUMNS> cols{};
  std::array<std::uint64_t, MAX_COLUMNS> min{};
  std::array<std::uint32_t, MAX_COLUMNS> shift{};
  std::size_t count = 0;

  std::uint64_t operator()(std::size_t r) const noexcept {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < MAX_COLUMNS; ++k) {
      if (k == count) {
        break;
      }
      w |= (static_cast<std::uint64_t>(cols[k][r]) - min[k]) << shift[k];
    }
    return w;
  }
};

// The word-column form of place_rows_staged: the words of rows [lo, hi) to
// their partitions' running positions in `dst`, one staged line per
// partition, complete lines inside the chunk's stretch streamed out.
template <class Source>
void place_words_staged(const std::uint16_t* part, std::size_t lo, std::size_t hi,
                        const PartitionHistogram& starts, const Source src, unsigned char* dst,
                        StagedWords* lines) noexcept {
  alignas(64) std::uint64_t cursor[P];
  std::memcpy(cursor, starts.data(), sizeof cursor);
  for (std::size_t r = lo; r < hi; ++r) {
    const std::size_t p = part[r];
    const std::uint64_t pos = cursor[p]++;
    StagedWords& line = lines[p];
    line.words[pos & 7] = src(r);
    if ((pos & 7) == 7) [[unlikely]] {
      const std::uint64_t first = pos - 7;
      if (first >= starts[p]) [[likely]] {
        stream_words(line, dst + first * 8);
      } else {
        store_words_of_line(line, starts[p], pos + 1, dst);
      }
    }
  }
  for (std::size_t p = 0; p < P; ++p) {
    const std::uint64_t end = cursor[p];
    const std::uint64_t line_start = end & ~std::uint64_t{7};
    store_words_of_line(lines[p], std::max(line_start, starts[p]), end, dst);
  }
  _mm_sfence();
}

template <class Source>
void place_words_direct(const std::uint16_t* part, std::size_t lo, std::size_t hi,
                        const PartitionHistogram& starts, const Source src,
                        unsigned char* dst) noexcept {
  alignas(64) std::uint64_t cursor[P];
  std::memcpy(cursor, starts.data(), sizeof cursor);
  for (std::size_t r = lo; r < hi; ++r) {
    const std::uint64_t w = src(r);
    std::memcpy(dst + cursor[part[r]]++ * 8, &w, 8);
  }
}

template <class Source>
void place_words(const std::uint16_t* part, std::size_t lo, std::size_t hi,
                 const PartitionHistogram& starts, const Source& src, void* dst_column,
                 StagedWords* lines) noexcept {
  auto* dst = static_cast<unsigned char*>(dst_column);
  if (lines != nullptr && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    place_words_staged(part, lo, hi, starts, src, dst, lines);
  } else {
    place_words_direct(part, lo, hi, starts, src, dst);
  }
}

}  // namespace

namespace {

// The columns' offsets (bit_width(max - min) bits each) filling 64-bit
// words in column order. With `several_words` a column that does not fit
// in what is left of a word starts the next one (word_of records where
// each went); without, it ends the packing. Nothing for fewer than two
// columns or an empty range.
std::optional<KeyPacking> pack_ranges(std::span<const std::int64_t> min,
                                      std::span<const std::int64_t> max, bool several_words) {
  if (min.size() < 2 || max.size() != min.size()) {
    return std::nullopt;
  }
  KeyPacking packing;
  std::uint32_t word = 0;
  std::uint32_t used = 0;
  for (std::size_t c = 0; c < min.size(); ++c) {
    if (min[c] > max[c]) {
      return std::nullopt;
    }
    const std::uint64_t range = static_cast<std::uint64_t>(max[c]) - static_cast<std::uint64_t>(min[c]);
    const auto bits = static_cast<std::uint32_t>(std::bit_width(range));
    if (bits > 64 - used) {
      if (!several_words) {
        return std::nullopt;
      }
      ++word;
      used = 0;
    }
    packing.min.push_back(min[c]);
    packing.shift.push_back(used);
    packing.bits.push_back(bits);
    if (several_words) {
      packing.word_of.push_back(word);
    }
    used += bits;
  }
  return packing;
}

}  // namespace

std::optional<KeyPacking> key_packing(std::span<const std::int64_t> min,
                                      std::span<const std::int64_t> max) {
  return pack_ranges(min, max, false);
}

std::optional<KeyPacking> key_packing_words(std::span<const std::int64_t> min,
                                            std::span<const std::int64_t> max) {
  std::optional<KeyPacking> packing = pack_ranges(min, max, true);
  if (!packing || packing->words() < 2 || packing->words() >= min.size()) {
    return std::nullopt;
  }
  return packing;
}

void scatter_columns_by_plan(const PartitionPlan& plan, std::span<const WordColumnCopy> columns,
                             std::uint64_t* row_ids, const PackedKeyCopy* packed) {
  scatter_columns_by_plan(plan, columns, row_ids,
                          packed != nullptr ? std::span<const PackedKeyCopy>(packed, 1)
                                            : std::span<const PackedKeyCopy>());
}

namespace {

// The word sources of the packed-key copies: only the columns of each
// copy's word that take bits.
struct PackedSources {
  PackedWords<4> narrow;
  PackedWords<64> wide;
};

PackedSources packed_sources(const PackedKeyCopy& copy, std::size_t n) {
  PackedSources out;
  PackedWords<4>& narrow = out.narrow;
  PackedWords<64>& wide = out.wide;
  const KeyPacking& k = *copy.packing;
  platform::check_invariant(copy.key_cols.size() == k.width(),
                            "packed key of another width than its columns");
  for (std::size_t c = 0; c < k.width(); ++c) {
    platform::check_invariant(copy.key_cols[c].size() >= n, "packed key column too short");
    if (k.bits[c] > 0 && k.word_of_column(c) == copy.word) {
      platform::check_invariant(wide.count < 64 && k.shift[c] < 64, "packed key of over 64 bits");
      wide.cols[wide.count] = copy.key_cols[c].data();
      wide.min[wide.count] = static_cast<std::uint64_t>(k.min[c]);
      wide.shift[wide.count] = k.shift[c];
      if (wide.count < 4) {
        narrow.cols[wide.count] = wide.cols[wide.count];
        narrow.min[wide.count] = wide.min[wide.count];
        narrow.shift[wide.count] = wide.shift[wide.count];
      }
      ++wide.count;
    }
  }
  narrow.count = wide.count;
  return out;
}

}  // namespace

void scatter_columns_by_plan(const PartitionPlan& plan, std::span<const WordColumnCopy> columns,
                             std::uint64_t* row_ids, std::span<const PackedKeyCopy> packed) {
  const std::size_t n = plan.n_rows();
  const ChunkPlan& chunks = plan.chunks;
  platform::check_invariant(plan.chunk_starts.size() == chunks.count &&
                                plan.offsets.size() == P + 1 && plan.offsets[P] == n,
                            "partition plan of inconsistent size");
  if (n == 0) {
    return;
  }
  std::vector<PackedSources> sources;
  sources.reserve(packed.size());
  for (const PackedKeyCopy& copy : packed) {
    sources.push_back(packed_sources(copy, n));
  }
  const std::uint16_t* part = plan.parts.data();
  platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
    const std::size_t lo = chunks.begin(c);
    const std::size_t hi = chunks.end(c, n);
    const PartitionHistogram& starts = plan.chunk_starts[c];
    if (row_ids != nullptr) {
      place_rows([part](std::size_t r) { return part[r]; }, lo, hi, starts, row_ids);
    }
    if (columns.empty() && packed.empty()) {
      return;
    }
    std::unique_ptr<StagedWords[]> lines;
    if (hi - lo >= STAGED_MIN_CHUNK) {
      lines.reset(new StagedWords[P]);
    }
    for (std::size_t k = 0; k < packed.size(); ++k) {
      if (sources[k].wide.count <= 4) {
        place_words(part, lo, hi, starts, sources[k].narrow, packed[k].dst, lines.get());
      } else {
        place_words(part, lo, hi, starts, sources[k].wide, packed[k].dst, lines.get());
      }
    }
    for (const WordColumnCopy& column : columns) {
      place_words(part, lo, hi, starts, ColumnWords{static_cast<const unsigned char*>(column.src)},
                  column.dst, lines.get());
    }
  });
}

#define NATIVE_DEFINE_PARTITION_ROWS(K)                                                    \
  template PartitionLayout partition_rows_by_hash<K>(KeyColumns, std::size_t, RowHashSeeds); \
  template PartitionPlan plan_partitions_by_hash<K>(KeyColumns, std::size_t, RowHashSeeds, bool);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_DEFINE_PARTITION_ROWS)
#undef NATIVE_DEFINE_PARTITION_ROWS

}  // namespace native
