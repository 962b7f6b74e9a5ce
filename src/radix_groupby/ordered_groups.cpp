// Groups already in their final order (first-seen, or sorted by key tuple)
// into their final arrays: the values as they stand, the keys read from
// the input key columns at each group's first row (first-seen) or decoded
// from each group's order code (sorted). Also the collection and sort of
// partition-order groups by order code.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/key_runs.hpp"
#include "radix_groupby/result.hpp"
#include "radix_sort/radix_sort.hpp"
#include "radix_sort/rows.hpp"

namespace native {
namespace {

// From this many groups on, the copies run in parallel.
constexpr std::size_t PARALLEL_MIN_GROUPS = 32768;
constexpr std::size_t GRAIN = 16384;

template <class F>
void for_groups(std::size_t n_groups, const F& body) {
  if (n_groups >= PARALLEL_MIN_GROUPS) {
    platform::parallel_for_ranges(0, n_groups, GRAIN, body);
  } else {
    body(0, n_groups);
  }
}

// Places lo..hi-1 of n_keys columns: the values' bits into values_out, and
// key_of(c, i) handed to put_key(c, i, word), column by column.
template <class Out, class KeyOf, class PutKey>
void write_range(std::span<const std::uint64_t> value_bits, std::size_t n_keys,
                 Out* values_out, std::size_t lo, std::size_t hi, const KeyOf& key_of,
                 const PutKey& put_key) {
  static_assert(sizeof(Out) == sizeof(std::uint64_t));
  if (lo >= hi) {
    return;  // no group: the buffers may be null
  }
  std::memcpy(values_out + lo, value_bits.data() + lo, (hi - lo) * sizeof(Out));
  for (std::size_t c = 0; c < n_keys; ++c) {
    for (std::size_t i = lo; i < hi; ++i) {
      put_key(c, i, key_of(c, i));
    }
  }
}

// Every group into column buffers, in parallel for many groups.
template <class Out, class KeyOf>
void write_columns(std::span<const std::uint64_t> value_bits, std::uint64_t n_keys,
                   std::span<std::int64_t* const> keys_out, Out* values_out,
                   const KeyOf& key_of) {
  if (keys_out.size() != n_keys) {
    platform::fatal(platform::format_message("{} key buffers for {} key columns",
                                             keys_out.size(), n_keys));
  }
  for_groups(value_bits.size(), [&](std::size_t lo, std::size_t hi) {
    write_range(value_bits, keys_out.size(), values_out, lo, hi, key_of,
                [&](std::size_t c, std::size_t i, std::int64_t w) { keys_out[c][i] = w; });
  });
}

// Every group into a result's key rows and values.
template <class Out, class KeyOf>
MultiGroupByResult<Out> rows_result(std::span<const std::uint64_t> value_bits,
                                    std::uint64_t n_keys, const KeyOf& key_of) {
  const std::size_t n_groups = value_bits.size();
  MultiGroupByResult<Out> result;
  result.n_keys = n_keys;
  const std::optional<std::uint64_t> cells = key_cell_count(n_groups, n_keys);
  std::uint64_t bytes = 0;
  if (!cells || __builtin_mul_overflow(*cells, sizeof(std::int64_t), &bytes) ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    throw std::bad_alloc();
  }
  result.keys_flat.resize(static_cast<std::size_t>(*cells));
  result.values.resize(n_groups);
  // Key rows: column c of group i at keys_flat[i * n_keys + c].
  std::int64_t* keys = result.keys_flat.data();
  const std::size_t width = static_cast<std::size_t>(n_keys);
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    write_range(value_bits, width, result.values.data(), lo, hi, key_of,
                [&](std::size_t c, std::size_t i, std::int64_t w) { keys[i * width + c] = w; });
  });
  return result;
}

// One first row per group, a key column per key, every first row within
// the columns (the rows ascend, so the last is the largest).
template <class Out>
void check_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols) {
  const std::size_t n_groups = groups.value_bits.size();
  if (groups.first_rows.size() != n_groups) {
    platform::fatal(platform::format_message("first-seen groups: {} values but {} first rows",
                                             n_groups, groups.first_rows.size()));
  }
  if (key_cols.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key columns for groups of {} keys",
                                             key_cols.size(), groups.n_keys));
  }
  if (n_groups == 0) {
    return;
  }
  const std::uint64_t last = groups.first_rows.back();
  for (const auto& column : key_cols) {
    if (last >= column.size()) {
      platform::fatal(platform::format_message(
          "index out of bounds: the len is {} but the index is {} (first row of a group)",
          column.size(), last));
    }
  }
}

// Column c of group i: the input key column at the group's first row.
struct FirstRowKeys {
  const std::uint64_t* rows;
  KeyColumns key_cols;
  std::int64_t operator()(std::size_t c, std::size_t i) const noexcept {
    return key_cols[c].data()[rows[i]];
  }
};

template <class Out>
void check_groups(const SortedGroups<Out>& groups) {
  if (groups.codes.size() != groups.value_bits.size() || groups.code.width() != groups.n_keys) {
    platform::fatal(platform::format_message(
        "sorted groups: {} values, {} codes, codes of {} columns for {} keys",
        groups.value_bits.size(), groups.codes.size(), groups.code.width(), groups.n_keys));
  }
}

// Column c of group i: decoded from its order code.
struct CodedKeys {
  const std::uint64_t* codes;
  const KeyOrderCode* code;
  std::int64_t operator()(std::size_t c, std::size_t i) const noexcept {
    return code->column(codes[i], c);
  }
};

// Each group's value bits and its key's order code, built from the key's
// columns as copy_groups hands them over (column 0 first).
struct CodeSink {
  std::uint64_t* value_bits;
  std::uint64_t* codes;
  const KeyOrderCode* code;
  void key(std::uint64_t pos, std::size_t c, std::int64_t w) const noexcept {
    const std::uint64_t part =
        code->bits[c] == 0
            ? 0
            : (static_cast<std::uint64_t>(w) - static_cast<std::uint64_t>(code->min[c]))
                  << code->shift[c];
    codes[pos] = c == 0 ? part : codes[pos] | part;
  }
  template <class Out>
  void value(std::uint64_t pos, Out v) const noexcept {
    value_bits[pos] = std::bit_cast<std::uint64_t>(v);
  }
  void first_row(std::uint64_t, std::uint64_t) const noexcept {}
};

// Each group's value bits and the position of its key words in the
// partitioned columns (copy_groups hands the position on as the first row).
struct PositionSink {
  std::uint64_t* value_bits;
  std::uint64_t* positions;
  void key(std::uint64_t, std::size_t, std::int64_t) const noexcept {}
  template <class Out>
  void value(std::uint64_t pos, Out v) const noexcept {
    value_bits[pos] = std::bit_cast<std::uint64_t>(v);
  }
  void first_row(std::uint64_t pos, std::uint64_t src) const noexcept { positions[pos] = src; }
};

// The rows every key column covers.
std::uint64_t covered_rows(const std::vector<platform::ScratchVector<std::int64_t>>& keys) {
  std::uint64_t covered = keys.empty() ? 0 : keys.front().size();
  for (const auto& col : keys) {
    covered = std::min<std::uint64_t>(covered, col.size());
  }
  return covered;
}

// Column c of group i: the key column at the group's position.
struct PositionKeys {
  const std::uint64_t* positions;
  const std::vector<platform::ScratchVector<std::int64_t>>* keys;
  std::uint64_t covered;
  std::int64_t operator()(std::size_t c, std::size_t i) const noexcept {
    const std::uint64_t at = positions[i];
    if (at >= covered) [[unlikely]] {
      platform::fatal(platform::format_message(
          "key position {} of a sorted group outside {} partitioned rows", at, covered));
    }
    return (*keys)[c][at];
  }
};

template <class Out>
void check_groups(const SortedPositionGroups<Out>& groups) {
  if (groups.positions.size() != groups.value_bits.size() ||
      (!groups.value_bits.empty() && groups.keys.size() != groups.n_keys)) {
    platform::fatal(platform::format_message(
        "sorted groups: {} values, {} positions, {} key columns for {} keys",
        groups.value_bits.size(), groups.positions.size(), groups.keys.size(), groups.n_keys));
  }
}

// Ahead of a gather by position, the entry this many places further on is
// asked for.
constexpr std::size_t GATHER_PREFETCH = 16;
constexpr std::uint64_t SIGN_BIT = 0x8000000000000000ULL;

// The groups (ascending by the first key column, `first[j]` the first key
// of group j with its sign bit flipped) sorted within each run of equal
// first keys by the other columns, when such groups are rare
// (sort_rare_runs_of_equal_first_keys); false, with nothing changed,
// otherwise.
template <class Out>
bool sort_runs_of_equal_first_keys(SortedPositionGroups<Out>& groups,
                                   std::span<const std::uint64_t> first) {
  const auto& keys = groups.keys;
  const std::size_t n_keys = keys.size();
  std::uint64_t* positions = groups.positions.data();
  std::uint64_t* value_bits = groups.value_bits.data();
  return sort_rare_runs_of_equal_first_keys(
      first, PARALLEL_MIN_GROUPS, GRAIN, [&](std::size_t j, std::size_t end) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> run;
        run.reserve(end - j);
        for (std::size_t k = j; k < end; ++k) {
          run.emplace_back(positions[k], value_bits[k]);
        }
        // Distinct tuples: the positions only break ties that cannot occur.
        std::sort(run.begin(), run.end(), [&](const auto& a, const auto& b) {
          for (std::size_t c = 1; c < n_keys; ++c) {
            const std::int64_t ka = keys[c][a.first];
            const std::int64_t kb = keys[c][b.first];
            if (ka != kb) {
              return ka < kb;
            }
          }
          return a.first < b.first;
        });
        for (std::size_t k = j; k < end; ++k) {
          positions[k] = run[k - j].first;
          value_bits[k] = run[k - j].second;
        }
      });
}

// Sorts the groups by key tuple, values alongside (see
// sort_partitioned_groups_by_columns). Every position must lie within the
// key columns (fatal otherwise).
template <class Out>
void sort_by_key_columns(SortedPositionGroups<Out>& groups) {
  const std::size_t n = groups.positions.size();
  const std::size_t n_keys = groups.keys.size();
  if (n < 2 || n_keys == 0) {
    return;
  }
  const std::uint64_t covered = covered_rows(groups.keys);
  platform::ScratchVector<std::uint64_t> column(n);
  // Column c's key of every group (sign bit flipped onto unsigned order),
  // in the groups' current order.
  const auto gather = [&](std::size_t c) {
    const std::int64_t* in = groups.keys[c].data();
    const std::uint64_t* pos = groups.positions.data();
    std::uint64_t* out = column.data();
    for_groups(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        if (j + GATHER_PREFETCH < hi && pos[j + GATHER_PREFETCH] < covered) {
          __builtin_prefetch(in + pos[j + GATHER_PREFETCH]);
        }
        if (pos[j] >= covered) [[unlikely]] {
          platform::fatal(platform::format_message(
              "key position {} of a sorted group outside {} partitioned rows", pos[j], covered));
        }
        out[j] = static_cast<std::uint64_t>(in[pos[j]]) ^ SIGN_BIT;
      }
    });
  };
  // The gathered column, positions and values sorted together, stably by
  // the column.
  const auto sort_by_column = [&]() {
    radix_sort_rows_par([](std::uint64_t k) { return k; }, std::span<std::uint64_t>(column),
                        std::span<std::uint64_t>(groups.positions),
                        std::span<std::uint64_t>(groups.value_bits));
  };
  gather(0);
  sort_by_column();
  if (n_keys == 1 || sort_runs_of_equal_first_keys(groups, column)) {
    return;
  }
  // Column by column, least significant first: each stable pass keeps the
  // order of the later columns among equal keys of this one, so the order
  // left by the first pass does not matter.
  for (std::size_t c = n_keys; c-- > 0;) {
    gather(c);
    sort_by_column();
  }
}

}  // namespace

std::optional<KeyOrderCode> key_order_code(std::uint64_t n_keys, const KeyPacking* packing) {
  KeyOrderCode code;
  if (packing != nullptr) {
    if (packing->width() != n_keys) {
      platform::fatal("packed keys of another width than their key columns");
    }
    // The code holds every column's offset in one word: only ranges that
    // need 64 bits or fewer in all have one.
    std::uint64_t total = 0;
    for (const std::uint32_t b : packing->bits) {
      total += b;
    }
    if (total > 64) {
      return std::nullopt;
    }
    // Column 0 takes the highest bits: shift[c] is the width of the later
    // columns.
    std::uint32_t below = 0;
    code.min = packing->min;
    code.bits = packing->bits;
    code.shift.assign(packing->width(), 0);
    for (std::size_t c = packing->width(); c-- > 0;) {
      code.shift[c] = below;
      below += packing->bits[c];
    }
    return code;
  }
  if (n_keys == 1) {
    code.min = {std::numeric_limits<std::int64_t>::min()};
    code.shift = {0};
    code.bits = {64};
    return code;
  }
  return std::nullopt;
}

template <class Out>
void write_first_seen_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols,
                             std::span<std::int64_t* const> keys_out, Out* values_out) {
  check_groups(groups, key_cols);
  write_columns(groups.value_bits, groups.n_keys, keys_out, values_out,
                FirstRowKeys{groups.first_rows.data(), key_cols});
}

template <class Out>
MultiGroupByResult<Out> first_seen_result(FirstSeenGroups<Out>&& groups_in, KeyColumns key_cols) {
  const FirstSeenGroups<Out> groups = std::move(groups_in);
  check_groups(groups, key_cols);
  return rows_result<Out>(groups.value_bits, groups.n_keys,
                          FirstRowKeys{groups.first_rows.data(), key_cols});
}

template <class Out>
SortedGroups<Out> sort_partitioned_groups(PartitionedGroups<Out>&& groups_in, KeyOrderCode code) {
  using namespace concat_detail;
  PartitionedGroups<Out> groups = std::move(groups_in);
  SortedGroups<Out> out;
  out.n_keys = groups.n_keys;
  out.code = std::move(code);
  if (out.code.width() != groups.n_keys) {
    platform::fatal("order code of another width than the key columns");
  }
  if (groups.n_groups() == 0) {
    return out;
  }
  const auto keys = groups.key_views();
  const KeyPacking* packing = groups.packing ? &*groups.packing : nullptr;
  platform::ScratchVector<std::uint64_t> value_bits;
  platform::ScratchVector<std::uint64_t> codes;
  with_key_type(groups.n_keys, [&]<class Key>() {
    const ConcatFrame frame =
        concat_frame<Key, Out>(groups.parts, groups.offsets, keys, groups.n_keys, packing,
                               sizeof(Out), groups.keys_compacted);
    value_bits.resize(static_cast<std::size_t>(frame.total()));
    codes.resize(static_cast<std::size_t>(frame.total()));
    const CodeSink sink{value_bits.data(), codes.data(), &out.code};
    copy_groups<Key, Out>(groups.parts, groups.offsets, frame, groups.n_keys, packing, sink,
                          groups.keys_compacted);
  });
  // The partitions and their key columns have been read for the last time.
  std::vector<PartitionGroups<Out>>().swap(groups.parts);
  groups.keys.clear();
  const std::span<const std::uint64_t> by(codes.data(), codes.size());
  out.value_bits = radix_sort_indices_by_aligned_keys_par(
      by, std::span<const std::uint64_t>(value_bits.data(), value_bits.size()));
  platform::ScratchVector<std::uint64_t>().swap(value_bits);
  out.codes = radix_sort_indices_by_aligned_keys_par(by, by);
  return out;
}

template <class Out>
void write_sorted_groups(const SortedGroups<Out>& groups, std::span<std::int64_t* const> keys_out,
                         Out* values_out) {
  check_groups(groups);
  write_columns(groups.value_bits, groups.n_keys, keys_out, values_out,
                CodedKeys{groups.codes.data(), &groups.code});
}

template <class Out>
MultiGroupByResult<Out> sorted_result(SortedGroups<Out>&& groups_in) {
  const SortedGroups<Out> groups = std::move(groups_in);
  check_groups(groups);
  return rows_result<Out>(groups.value_bits, groups.n_keys,
                          CodedKeys{groups.codes.data(), &groups.code});
}

template <class Out>
SortedPositionGroups<Out> sort_partitioned_groups_by_columns(PartitionedGroups<Out>&& groups_in) {
  using namespace concat_detail;
  PartitionedGroups<Out> groups = std::move(groups_in);
  SortedPositionGroups<Out> out;
  out.n_keys = groups.n_keys;
  if (groups.n_groups() == 0) {
    return out;
  }
  if (groups.packing || groups.keys.size() != groups.n_keys) {
    platform::fatal(platform::format_message(
        "{} columns of {} keys sorted column by column for {} keys", groups.keys.size(),
        groups.packing ? "packed" : "plain", groups.n_keys));
  }
  {
    // No key words are taken, only each group's position.
    const ConcatFrame frame = concat_frame<CompositeKey, Out>(
        groups.parts, groups.offsets, {}, 0, nullptr, sizeof(Out), groups.keys_compacted);
    if (covered_rows(groups.keys) < frame.covered) {
      platform::fatal("partitioned key columns shorter than their partitions");
    }
    out.value_bits.resize(static_cast<std::size_t>(frame.total()));
    out.positions.resize(static_cast<std::size_t>(frame.total()));
    const PositionSink sink{out.value_bits.data(), out.positions.data()};
    copy_groups<CompositeKey, Out>(groups.parts, groups.offsets, frame, 0, nullptr, sink,
                                   groups.keys_compacted);
  }
  std::vector<PartitionGroups<Out>>().swap(groups.parts);
  out.keys = std::move(groups.keys);
  sort_by_key_columns(out);
  return out;
}

template <class Out>
void write_sorted_position_groups(const SortedPositionGroups<Out>& groups,
                                  std::span<std::int64_t* const> keys_out, Out* values_out) {
  check_groups(groups);
  write_columns(groups.value_bits, groups.n_keys, keys_out, values_out,
                PositionKeys{groups.positions.data(), &groups.keys, covered_rows(groups.keys)});
}

#define NATIVE_ORDERED_GROUPS(Out)                                                          \
  template void write_first_seen_groups<Out>(const FirstSeenGroups<Out>&, KeyColumns,      \
                                             std::span<std::int64_t* const>, Out*);        \
  template MultiGroupByResult<Out> first_seen_result<Out>(FirstSeenGroups<Out>&&, KeyColumns); \
  template SortedGroups<Out> sort_partitioned_groups<Out>(PartitionedGroups<Out>&&,        \
                                                          KeyOrderCode);                   \
  template void write_sorted_groups<Out>(const SortedGroups<Out>&,                         \
                                         std::span<std::int64_t* const>, Out*);            \
  template MultiGroupByResult<Out> sorted_result<Out>(SortedGroups<Out>&&);                 \
  template SortedPositionGroups<Out> sort_partitioned_groups_by_columns<Out>(              \
      PartitionedGroups<Out>&&);                                                           \
  template void write_sorted_position_groups<Out>(const SortedPositionGroups<Out>&,        \
                                                  std::span<std::int64_t* const>, Out*);
NATIVE_ORDERED_GROUPS(double)
NATIVE_ORDERED_GROUPS(std::int64_t)
#undef NATIVE_ORDERED_GROUPS

}  // namespace native
