#include "radix_groupby/partition.hpp"

#include <algorithm>
#include <cstring>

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

// Places rows [lo, hi) at their partitions' running positions.
template <class PartOf>
void place_rows(const PartOf& part_of, std::size_t lo, std::size_t hi,
                const PartitionHistogram& starts, std::uint64_t* row_ids) noexcept {
  alignas(64) std::uint64_t cursor[P];
  std::memcpy(cursor, starts.data(), sizeof cursor);
  for (std::size_t r = lo; r < hi; ++r) {
    row_ids[cursor[part_of(r)]++] = r;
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
                       std::span<std::uint64_t> row_ids) noexcept {
  const std::uint64_t* h = chunk_hashes.data() - first_row;
  place_rows([h](std::size_t r) { return h[r] & PARTITION_MASK; }, first_row,
             first_row + chunk_hashes.size(), chunk_starts, row_ids.data());
}

PartitionLayout stable_scatter_by_partition(std::span<const std::uint64_t> hashes) {
  const std::size_t n = hashes.size();
  const ChunkPlan plan = parallel_chunk_plan(n, platform::thread_count());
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

// Chunks of the fused pass: more than one per thread, so that a slow
// worker does not hold up the pass, but long enough that each chunk's 1024
// runs of row ids stay long.
constexpr std::size_t FUSED_CHUNKS_PER_THREAD = 4;
constexpr std::size_t FUSED_MIN_CHUNK = 65536;

ChunkPlan fused_chunk_plan(std::size_t n) noexcept {
  ChunkPlan plan;
  const std::size_t pieces = platform::thread_count() * FUSED_CHUNKS_PER_THREAD;
  plan.chunk = std::max(n / pieces, FUSED_MIN_CHUNK);
  plan.count = n / plan.chunk + (n % plan.chunk != 0 ? 1 : 0);
  return plan;
}

}  // namespace

template <class Key>
PartitionLayout partition_rows_by_hash(KeyColumns key_cols, std::size_t n, RowHashSeeds seeds) {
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
  UninitVector<std::uint16_t> parts(n);
  std::uint16_t* part = parts.data();
  const ChunkPlan plan = fused_chunk_plan(n);

  return scatter_in_chunks(
      n, plan,
      [&](std::size_t c) {
        const std::size_t lo = plan.begin(c);
        const std::size_t hi = plan.end(c, n);
        for (std::size_t r = lo; r < hi; ++r) {
          std::uint64_t s = seeds.k1;
          if constexpr (FIXED_WIDTH > 0) {
            for (std::size_t k = 0; k < FIXED_WIDTH; ++k) {
              s = row_hash_mix(s, col[k][r]);
            }
          } else {
            for (std::size_t k = 0; k < width; ++k) {
              s = row_hash_mix(s, col[k][r]);
            }
          }
          part[r] = static_cast<std::uint16_t>(row_hash_finish(s, seeds.k0) & PARTITION_MASK);
        }
        PartitionHistogram hist{};
        count_partitions([part](std::size_t r) { return part[r]; }, lo, hi, hist.data());
        return hist;
      },
      [&](std::size_t c, const PartitionHistogram& starts, std::uint64_t* row_ids) {
        place_rows([part](std::size_t r) { return part[r]; }, plan.begin(c), plan.end(c, n),
                   starts, row_ids);
      });
}

#define NATIVE_DEFINE_PARTITION_ROWS(K)                                                    \
  template PartitionLayout partition_rows_by_hash<K>(KeyColumns, std::size_t, RowHashSeeds);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_DEFINE_PARTITION_ROWS)
#undef NATIVE_DEFINE_PARTITION_ROWS

}  // namespace native
