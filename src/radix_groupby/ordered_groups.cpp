// Groups already in their final order (first-seen, or sorted by key tuple)
// into their final arrays: the values as they stand, the keys read from
// the input key columns at each group's first row (first-seen) or decoded
// from each group's order code (sorted). Also the collection and sort of
// partition-order groups by order code.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/compact.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/result.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/key_pairs.hpp"
#include "radix_sort/radix_sort.hpp"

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

// Ahead of a gather through the group order, the entry this many places
// further on is asked for.
constexpr std::size_t GATHER_PREFETCH = 16;

// dst[i] = src[order[i]] (its bits) for every place i; every index must lie
// below src_len (fatal otherwise).
template <class Src, class Dst, class Index>
void gather_by_order(const Src* src, std::size_t src_len, std::span<const Index> order,
                     Dst* dst) {
  static_assert(sizeof(Src) == sizeof(Dst));
  const std::size_t n = order.size();
  const Index* at = order.data();
  for_groups(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (i + GATHER_PREFETCH < hi) {
        __builtin_prefetch(src + at[i + GATHER_PREFETCH]);
      }
      if (at[i] >= src_len) [[unlikely]] {
        platform::fatal(platform::format_message(
            "group {} of the sorted order outside {} groups", at[i], src_len));
      }
      dst[i] = std::bit_cast<Dst>(src[at[i]]);
    }
  });
}

// One mark per sorted place: place i (i >= 1) is tied when its group shares
// the key prefix sorted so far with the group at place i - 1. Runs of tied
// places, with the untied place before them, still need the next column.
class TieMarks {
 public:
  explicit TieMarks(std::size_t n) : n_(n), words_((n + 63) / 64, 0) {}

  bool tied(std::size_t i) const noexcept { return ((words_[i >> 6] >> (i & 63)) & 1) != 0; }

  // Marks the places whose key equals the previous place's (`keys` in
  // sorted order); with `refine` only those tied already stay candidates.
  // Returns the number of tied places.
  std::size_t mark(const std::int64_t* keys, bool refine) {
    std::atomic<std::size_t> total{0};
    for_words([&](std::size_t w_lo, std::size_t w_hi) {
      std::size_t count = 0;
      for (std::size_t w = w_lo; w < w_hi; ++w) {
        std::uint64_t bits = 0;
        const std::size_t lo = std::max<std::size_t>(w * 64, 1);
        const std::size_t hi = std::min(n_, w * 64 + 64);
        for (std::size_t i = lo; i < hi; ++i) {
          bits |= static_cast<std::uint64_t>(keys[i] == keys[i - 1]) << (i & 63);
        }
        if (refine) {
          bits &= words_[w];
        }
        words_[w] = bits;
        count += static_cast<std::size_t>(std::popcount(bits));
      }
      total.fetch_add(count, std::memory_order_relaxed);
    });
    return total.load();
  }

  // run(local, j, end) for every run [j, end) of an untied place followed
  // by tied ones, in parallel over ranges of places (a run may reach past
  // its range; the marks are only read), `local` a Local of the range's
  // own.
  template <class Local, class Run>
  void for_each_run(const Run& run) const {
    for_words([&](std::size_t w_lo, std::size_t w_hi) {
      Local local;
      const std::size_t hi = std::min(n_, w_hi * 64);
      for (std::size_t j = w_lo * 64; j < hi; ++j) {
        if (tied(j) || j + 1 >= n_ || !tied(j + 1)) {
          continue;
        }
        std::size_t end = j + 2;
        while (end < n_ && tied(end)) {
          ++end;
        }
        run(local, j, end);
        j = end - 1;
      }
    });
  }

 private:
  template <class Body>
  void for_words(const Body& body) const {
    if (n_ >= PARALLEL_MIN_GROUPS) {
      platform::parallel_for_ranges(0, words_.size(), GRAIN / 64, body);
    } else {
      body(std::size_t{0}, words_.size());
    }
  }

  std::size_t n_;
  std::vector<std::uint64_t> words_;
};

// Sorts every run of tied places by (key, group): `keys` holds the next
// column in the current sorted order. Runs that fit a core's cache are
// sorted by one thread each, the others afterwards, one by one, in
// parallel.
template <class Index>
void sort_tied_runs(std::int64_t* keys, Index* order, const TieMarks& ties) {
  std::mutex large_mutex;
  std::vector<std::pair<std::size_t, std::size_t>> large;
  // Room for the sorts of one range's runs.
  struct Local {
    UninitVector<std::int64_t> tk;
    UninitVector<Index> ti;
  };
  ties.template for_each_run<Local>([&](Local& local, std::size_t j, std::size_t end) {
    const std::size_t len = end - j;
    if (len > pair_sort_detail::LOCAL_MAX) {
      const std::lock_guard<std::mutex> lock(large_mutex);
      large.emplace_back(j, len);
      return;
    }
    if (local.tk.size() < len) {
      local.tk.resize(len);
      local.ti.resize(len);
    }
    sort_key_index_pairs_local(keys + j, order + j, local.tk.data(), local.ti.data(), len);
  });
  for (const auto& [j, len] : large) {
    sort_key_index_pairs(std::span<std::int64_t>(keys + j, len), std::span<Index>(order + j, len),
                         false);
  }
}

// Sorts the groups by key tuple: the pairs (column 0's key, group) first,
// into a new column 0 and the order; then, while places stay tied, the next column
// read in sorted order (its partitioned column given back) and every run
// of tied places sorted by it. Every sort orders equal keys by group, so
// the groups of a run ascend and the order is the one by (tuple, group),
// the same on every route and thread count.
template <class Out, class Index>
void sort_by_key_columns(SortedPositionGroups<Out>& groups,
                         platform::ScratchVector<Index>& order_storage) {
  const std::size_t n = static_cast<std::size_t>(groups.n_groups());
  auto& keys = groups.keys;
  const std::size_t n_keys = keys.size();
  order_storage.resize(n);
  const std::span<Index> order(order_storage);
  {
    // Column 0 sorted into a column of its own, the partitioned one then
    // given back.
    platform::ScratchVector<std::int64_t> column(n);
    sort_key_index_pairs_into<Index>(std::span<const std::int64_t>(keys[0].data(), n), nullptr,
                                     column, order);
    keys[0] = std::move(column);
  }
  groups.sorted_columns = 1;
  TieMarks ties(n);
  std::size_t tied = ties.mark(keys[0].data(), false);
  for (std::size_t c = 1; c < n_keys && tied > 0; ++c) {
    platform::ScratchVector<std::int64_t> column(n);
    gather_by_order(keys[c].data(), n, std::span<const Index>(order), column.data());
    keys[c] = std::move(column);
    groups.sorted_columns = c + 1;
    sort_tied_runs(keys[c].data(), order.data(), ties);
    tied = ties.mark(keys[c].data(), true);
  }
  if (tied > 0) {
    platform::fatal(platform::format_message("{} sorted groups repeat the key tuple before them",
                                             tied));
  }
}

template <class Out>
void check_groups(const SortedPositionGroups<Out>& groups) {
  const std::size_t n = static_cast<std::size_t>(groups.n_groups());
  const std::size_t order_size =
      std::visit([](const auto& order) { return order.size(); }, groups.order);
  bool columns_cover = groups.keys.size() == groups.n_keys;
  for (const auto& column : groups.keys) {
    columns_cover = columns_cover && column.size() >= n;
  }
  if (order_size != n || groups.sorted_columns > groups.keys.size() ||
      (n > 0 && !columns_cover)) {
    platform::fatal(platform::format_message(
        "sorted groups: {} values, {} places, {} key columns ({} in sorted order) for {} keys",
        n, order_size, groups.keys.size(), groups.sorted_columns, groups.n_keys));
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
SortedPositionGroups<Out> sort_partitioned_groups_by_columns(PartitionedGroups<Out>&& groups_in,
                                                             bool narrow_order) {
  using namespace concat_detail;
  PartitionedGroups<Out> groups = std::move(groups_in);
  SortedPositionGroups<Out> out;
  out.n_keys = groups.n_keys;
  if (groups.n_groups() == 0) {
    return out;
  }
  if (groups.packing || groups.keys.size() != groups.n_keys || groups.n_keys == 0) {
    platform::fatal(platform::format_message(
        "{} columns of {} keys sorted column by column for {} keys", groups.keys.size(),
        groups.packing ? "packed" : "plain", groups.n_keys));
  }
  // Checks the partitions; no key words are taken.
  const ConcatFrame frame = concat_frame<CompositeKey, Out>(
      groups.parts, groups.offsets, {}, 0, nullptr, sizeof(Out), groups.keys_compacted);
  const std::size_t n = static_cast<std::size_t>(frame.total());
  std::vector<std::int64_t*> columns;
  for (auto& column : groups.keys) {
    if (column.size() < frame.covered) {
      platform::fatal("partitioned key columns shorter than their partitions");
    }
    columns.push_back(column.data());
  }
  if (!groups.keys_compacted) {
    // Each group's key words to the partition's position of its number
    // first, in place.
    platform::parallel_for_each_index(0, NUM_PARTITIONS, [&](std::size_t p) {
      const std::uint64_t lo = groups.offsets[p];
      compact_group_keys(groups.parts[p], p, lo, groups.offsets[p + 1] - lo, columns);
    });
  }
  move_partitions_left(columns, groups.offsets, frame.starts);
  out.value_bits.resize(n);
  std::uint64_t* value_bits = out.value_bits.data();
  platform::parallel_for_each_index(0, NUM_PARTITIONS, [&](std::size_t p) {
    PartitionGroups<Out>& part = groups.parts[p];
    if (!part.values.empty()) {
      std::memcpy(value_bits + frame.starts[p], part.values.data(),
                  part.values.size() * sizeof(Out));
    }
    part = PartitionGroups<Out>{};
  });
  std::vector<PartitionGroups<Out>>().swap(groups.parts);
  for (auto& column : groups.keys) {
    column.resize(n);
  }
  out.keys = std::move(groups.keys);
  if (narrow_order && n <= (std::uint64_t{1} << 32)) {
    sort_by_key_columns(out, out.order.template emplace<0>());
  } else {
    sort_by_key_columns(out, out.order.template emplace<1>());
  }
  return out;
}

template <class Out>
void write_sorted_position_groups(const SortedPositionGroups<Out>& groups,
                                  std::span<std::int64_t* const> keys_out, Out* values_out) {
  check_groups(groups);
  const std::size_t n = static_cast<std::size_t>(groups.n_groups());
  if (keys_out.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key buffers for {} key columns",
                                             keys_out.size(), groups.n_keys));
  }
  if (n == 0) {
    return;  // no group: the buffers may be null
  }
  std::visit(
      [&](const auto& order_storage) {
        using Index = typename std::decay_t<decltype(order_storage)>::value_type;
        const std::span<const Index> order(order_storage);
        static_assert(sizeof(Out) == sizeof(std::uint64_t));
        gather_by_order(groups.value_bits.data(), n, order, values_out);
        for (std::size_t c = 0; c < keys_out.size(); ++c) {
          if (c < groups.sorted_columns) {
            std::memcpy(keys_out[c], groups.keys[c].data(), n * sizeof(std::int64_t));
          } else {
            gather_by_order(groups.keys[c].data(), n, order, keys_out[c]);
          }
        }
      },
      groups.order);
}

namespace {

// The values of the groups into a new column, then their bits released;
// each key column c into a new column by key_of(c, i), then
// release_source(c), so that every new column may take the block that the
// previous one's source gave back.
template <class Out, class KeyOf, class Release>
PartitionOrderColumns<Out> take_columns(platform::ScratchVector<std::uint64_t>& value_bits,
                                        std::size_t n_keys, const KeyOf& key_of,
                                        const Release& release_source) {
  static_assert(sizeof(Out) == sizeof(std::uint64_t));
  const std::size_t n = value_bits.size();
  PartitionOrderColumns<Out> out;
  out.values.resize(n);
  for_groups(n, [&](std::size_t lo, std::size_t hi) {
    std::memcpy(out.values.data() + lo, value_bits.data() + lo, (hi - lo) * sizeof(Out));
  });
  platform::ScratchVector<std::uint64_t>().swap(value_bits);
  out.keys.resize(n_keys);
  for (std::size_t c = 0; c < n_keys; ++c) {
    out.keys[c].resize(n);
    std::int64_t* column = out.keys[c].data();
    for_groups(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        column[i] = key_of(c, i);
      }
    });
    release_source(c);
  }
  return out;
}

}  // namespace

template <class Out>
PartitionOrderColumns<Out> first_seen_columns(FirstSeenGroups<Out>&& groups_in,
                                              KeyColumns key_cols) {
  FirstSeenGroups<Out> groups = std::move(groups_in);
  check_groups(groups, key_cols);
  const FirstRowKeys key_of{groups.first_rows.data(), key_cols};
  return take_columns<Out>(groups.value_bits, static_cast<std::size_t>(groups.n_keys), key_of,
                           [](std::size_t) {});
}

template <class Out>
PartitionOrderColumns<Out> sorted_position_columns(SortedPositionGroups<Out>&& groups_in) {
  static_assert(sizeof(Out) == sizeof(std::uint64_t));
  SortedPositionGroups<Out> groups = std::move(groups_in);
  check_groups(groups);
  const std::size_t n = static_cast<std::size_t>(groups.n_groups());
  const std::size_t n_keys = static_cast<std::size_t>(groups.n_keys);
  PartitionOrderColumns<Out> out;
  out.keys.resize(n_keys);
  if (n == 0) {
    return out;
  }
  std::visit(
      [&](auto& order_storage) {
        using Index = typename std::decay_t<decltype(order_storage)>::value_type;
        const std::span<const Index> order(order_storage);
        out.values.resize(n);
        gather_by_order(groups.value_bits.data(), n, order, out.values.data());
        platform::ScratchVector<std::uint64_t>().swap(groups.value_bits);
        for (std::size_t c = 0; c < n_keys; ++c) {
          if (c < groups.sorted_columns) {
            out.keys[c] = std::move(groups.keys[c]);
            continue;
          }
          out.keys[c].resize(n);
          gather_by_order(groups.keys[c].data(), n, order, out.keys[c].data());
          platform::ScratchVector<std::int64_t>().swap(groups.keys[c]);
        }
      },
      groups.order);
  return out;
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
      PartitionedGroups<Out>&&, bool);                                                     \
  template void write_sorted_position_groups<Out>(const SortedPositionGroups<Out>&,        \
                                                  std::span<std::int64_t* const>, Out*);   \
  template PartitionOrderColumns<Out> first_seen_columns<Out>(FirstSeenGroups<Out>&&,      \
                                                              KeyColumns);                 \
  template PartitionOrderColumns<Out> sorted_position_columns<Out>(                        \
      SortedPositionGroups<Out>&&);
NATIVE_ORDERED_GROUPS(double)
NATIVE_ORDERED_GROUPS(std::int64_t)
#undef NATIVE_ORDERED_GROUPS

}  // namespace native
