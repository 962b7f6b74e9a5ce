// The partitioned engine: every key is hashed with the row hash, the rows
// are scattered stably into the 1024 hash partitions, each partition folds
// its rows in ascending row order into one state per key, and the
// partitions are concatenated in partition order.
//
// The same partitions also serve the deterministic chunk engine when the
// keys are many (fold_partition_with_chunk_tree): a partition walks each
// key's rows in row order, keeps the key's state per chunk of the
// deterministic plan, and combines the chunk states through the very tree of
// the pairwise reduce, so its values are those of that engine bit for bit.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "groupby/contract.hpp"
#include "groupby/partition_rows.hpp"
#include "platform/expected.hpp"
#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

// The groups of one partition in the order of their first rows: keys[s],
// states[s] and first_seen[s] describe slot s; `index` maps a key to its slot.
//
// With NoRowId (runs that drop the first rows) `first_seen` stays empty; the
// slots still stand in first-row order.
template <class State, class RowId>
struct SingleKeyPartitionState {
  using Slot = std::conditional_t<tracks_first_row<RowId>, RowId, std::uint64_t>;
  std::vector<std::int64_t> keys;
  std::vector<State> states;
  std::vector<RowId> first_seen;
  platform::HashMap<std::int64_t, Slot> index;
  // Chunk-tree folds only: the number of (chunk, key) pairs met, that is the
  // entries the per-chunk partial maps of this partition's keys would hold.
  std::uint64_t chunk_partials = 0;
};

// A thread's share of the values the groups of all parts hold, `held`
// counting each part's: the size from which finalize_group picks a median
// on the pool.
inline std::size_t held_share(const std::vector<std::size_t>& held) {
  return std::accumulate(held.begin(), held.end(), std::size_t{0}) / platform::thread_count();
}

namespace detail {

template <class V, class RowId, class Slot>
std::pair<std::size_t, std::size_t> partition_bounds(const PartitionedRows<V, RowId, Slot>& rows,
                                                     std::size_t p) {
  platform::check_invariant(p + 1 < rows.offsets.size(), "partition outside the layout offsets");
  const std::size_t start = rows.offsets[p];
  const std::size_t end = rows.offsets[p + 1];
  platform::check_invariant(start <= end && end <= rows.keys.size(),
                            "partition rows outside the layout");
  return {start, end};
}

}  // namespace detail

// Positions [start, end) of a partition folded in ascending row order: a
// key met first gets its slot, its state built from that row's value and
// that row as its first row; later rows update the state. Rows of one key
// that follow each other (sorted keys, a key of most rows) skip the
// lookup, and a plain state is held apart for them, out of memory: through
// the array each update of a running mean would wait for the store of the
// one before (var over a key of half of 10^7 rows 58 -> 36 ms). It goes
// back to its slot when another key comes. A median's state stays in its
// slot: moving its values in and out at every change of key cost more than
// the lookups saved.
template <class State, class V, class RowId, class Slot>
SingleKeyPartitionState<State, RowId> fold_partition_rows(
    const PartitionedRows<V, RowId, Slot>& rows, std::size_t start, std::size_t end) {
  using In = typename State::In;
  using Part = SingleKeyPartitionState<State, RowId>;
  constexpr bool HELD_APART = !finalize_is_heavy<State>;
  constexpr std::size_t NO_SLOT = ~std::size_t{0};
  Part part;
  std::size_t held_slot = NO_SLOT;
  std::int64_t held_key = 0;
  State held = State::new_state();
  for (std::size_t i = start; i < end; ++i) {
    const std::int64_t key = rows.keys[i];
    const In x = static_cast<In>(rows.value(i));
    std::size_t s = held_slot;
    if (key != held_key || held_slot == NO_SLOT) {
      if constexpr (HELD_APART) {
        if (held_slot != NO_SLOT) {
          part.states[held_slot] = held;
        }
      }
      auto [it, inserted] =
          part.index.try_emplace(key, static_cast<typename Part::Slot>(part.states.size()));
      s = it->second;
      held_slot = s;
      held_key = key;
      if (inserted) {
        part.keys.push_back(key);
        part.states.push_back(State::from_first(x));
        if constexpr (tracks_first_row<RowId>) {
          part.first_seen.push_back(rows.row_ids[i]);
        }
        if constexpr (HELD_APART) {
          held = part.states.back();
        }
        continue;
      }
      platform::check_invariant(s < part.states.size(), "partition slot outside its states");
      if constexpr (HELD_APART) {
        held = part.states[s];
      }
    }
    if constexpr (tracks_first_row<RowId>) {
      const RowId row = rows.row_ids[i];
      if (row < part.first_seen[s]) {
        part.first_seen[s] = row;
      }
    }
    if constexpr (HELD_APART) {
      held.update(x);
    } else {
      part.states[s].update(x);
    }
  }
  if constexpr (HELD_APART) {
    if (held_slot != NO_SLOT) {
      part.states[held_slot] = held;
    }
  }
  return part;
}

// The folds of consecutive pieces of a partition's positions (median
// states), joined in row order into the first: a key new to the earlier
// pieces takes the next slot, so the slots stay in first-row order, and
// every key's values are its pieces' values one piece after the other. Each
// joined state is sized once and the pieces copy their values into it side
// by side: appended piece by piece, a key of most rows would be copied over
// and over by one task as it grew.
template <class State, class RowId>
SingleKeyPartitionState<State, RowId> join_piece_folds(
    std::vector<SingleKeyPartitionState<State, RowId>> folds) {
  using Part = SingleKeyPartitionState<State, RowId>;
  using Slot = typename Part::Slot;
  Part& part = folds[0];
  const std::size_t pieces = folds.size();
  // Per later piece and key: its slot in the joined fold and the place of
  // its values in that slot's.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> to(pieces);
  std::vector<std::size_t> held;
  held.reserve(part.states.size());
  for (const State& state : part.states) {
    held.push_back(state.kept_values.size());
  }
  for (std::size_t i = 1; i < pieces; ++i) {
    Part& later = folds[i];
    to[i].reserve(later.keys.size());
    for (std::size_t j = 0; j < later.keys.size(); ++j) {
      const std::int64_t key = later.keys[j];
      auto [it, inserted] = part.index.try_emplace(key, static_cast<Slot>(part.states.size()));
      const std::size_t s = it->second;
      if (inserted) {
        part.keys.push_back(key);
        part.states.push_back(State::new_state());
        held.push_back(0);
        if constexpr (tracks_first_row<RowId>) {
          part.first_seen.push_back(later.first_seen[j]);
        }
      } else if constexpr (tracks_first_row<RowId>) {
        part.first_seen[s] = std::min(part.first_seen[s], later.first_seen[j]);
      }
      to[i].emplace_back(s, held[s]);
      held[s] += later.states[j].kept_values.size();
    }
  }
  for (std::size_t s = 0; s < part.states.size(); ++s) {
    part.states[s].kept_values.resize(held[s], platform::UNINITIALIZED);
  }
  platform::parallel_for_each_index(1, pieces, [&](std::size_t i) {
    Part later(std::move(folds[i]));
    for (std::size_t j = 0; j < later.keys.size(); ++j) {
      const auto [s, at] = to[i][j];
      const auto& values = later.states[j].kept_values;
      std::copy(values.begin(), values.end(), part.states[s].kept_values.begin() + at);
    }
  });
  return std::move(part);
}

// Partition p folded in ascending row order. A median's partition of more
// than a thread's share of the rows (a key of most rows lands in one) is
// folded in pieces of about half a share on the pool and the pieces joined
// in row order: the same groups in the same order, each holding the same
// values. The other states fold each key in one pass, in row order.
template <class State, class V, class RowId, class Slot>
SingleKeyPartitionState<State, RowId> fold_partition(const PartitionedRows<V, RowId, Slot>& rows,
                                                     std::size_t p) {
  const auto [start, end] = detail::partition_bounds(rows, p);
  if constexpr (finalize_is_heavy<State>) {
    const std::size_t threads = platform::thread_count();
    const std::size_t share = rows.keys.size() / threads;
    if (threads > 1 && end - start > share) {
      const std::size_t len = end - start;
      const std::size_t pieces =
          std::min(2 * threads, len / std::max<std::size_t>(share / 2, 1) + 1);
      const auto piece_lo = [&](std::size_t i) {
        return start + len / pieces * i + std::min(i, len % pieces);
      };
      auto folds = platform::collect_exactly(pieces, [&](std::size_t i) {
        return fold_partition_rows<State>(rows, piece_lo(i), piece_lo(i + 1));
      });
      return join_piece_folds(std::move(folds));
    }
  }
  return fold_partition_rows<State>(rows, start, end);
}

namespace detail {

// Exact row / chunk_rows by a multiply-high and a correction, since a
// division per row would dominate the chunk-tree fold.
struct ChunkDivider {
  std::uint64_t d;
  std::uint64_t m;  // floor((2^64 - 1) / d)

  explicit ChunkDivider(std::uint64_t divisor) : d(divisor), m(~std::uint64_t{0} / divisor) {}

  std::uint64_t operator()(std::uint64_t r) const {
    auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * m) >> 64);
    while (r - q * d >= d) {
      ++q;
    }
    return q;
  }
};

// A node of a key's stack of complete subtrees: their combined state, the
// node it joins below it on the stack, and the tree level of that join.
template <class State>
struct TreeNode {
  State state;
  std::uint32_t below;
  std::uint8_t left_level;
};

inline constexpr std::uint32_t NO_NODE = std::numeric_limits<std::uint32_t>::max();

// The nodes of one partition's stacks. A node joined into the one below it
// is dead and taken again by the next push, so the live nodes are at most
// about log2(2048) + 1 per key whatever the number of rows.
template <class State>
struct NodePool {
  std::vector<TreeNode<State>> nodes;
  std::uint32_t free = NO_NODE;

  TreeNode<State>& operator[](std::uint32_t i) { return nodes[i]; }

  std::uint32_t take(State&& state, std::uint32_t below, std::uint8_t left_level) {
    if (free != NO_NODE) {
      const std::uint32_t i = free;
      free = nodes[i].below;
      nodes[i] = TreeNode<State>{std::move(state), below, left_level};
      return i;
    }
    platform::check_invariant(nodes.size() < NO_NODE, "chunk tree of a partition too large");
    nodes.push_back(TreeNode<State>{std::move(state), below, left_level});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  void give_back(std::uint32_t i) {
    nodes[i].below = free;
    free = i;
  }
};

// The pending state of a key: its state in its current chunk, that chunk,
// the level at which it joins the stack's top, and the top.
template <class State>
struct KeyTree {
  State partial;
  std::uint64_t chunk;
  std::uint32_t top;
  std::uint8_t level;
};

// The pairwise reduce pairs maps (0, 1), (2, 3), ... level after level, an
// odd last map carried: map i sits at position i >> l on level l, so two
// neighbouring chunk states of a key meet at the level of the highest bit in
// which their chunk indices differ, and a run of them forms a subtree as
// long as the levels inside it stay below the levels at its ends. Chunk
// states arrive in ascending chunk order. When the key's next chunk arrives,
// the joins below the level between its current chunk and that next chunk
// are complete and happen now, innermost first; the others wait on the
// stack. Every join is left.merge(right), left holding the earlier chunks,
// as in the map merge.
template <class State>
void close_chunk(NodePool<State>& pool, KeyTree<State>& key, std::uint8_t next_level) {
  if (key.top != NO_NODE && key.level < next_level) {
    pool[key.top].state.merge(std::move(key.partial));
    while (pool[key.top].below != NO_NODE && pool[key.top].left_level < next_level) {
      const std::uint32_t done = key.top;
      key.top = pool[done].below;
      pool[key.top].state.merge(std::move(pool[done].state));
      pool.give_back(done);
    }
  } else {
    key.top = pool.take(std::move(key.partial), key.top, key.level);
  }
}

// The key's value: every pending join, innermost first.
template <class State>
State finish_chunk_tree(NodePool<State>& pool, KeyTree<State>& key) {
  if (key.top == NO_NODE) {
    return std::move(key.partial);
  }
  pool[key.top].state.merge(std::move(key.partial));
  while (pool[key.top].below != NO_NODE) {
    const std::uint32_t done = key.top;
    key.top = pool[done].below;
    pool[key.top].state.merge(std::move(pool[done].state));
    pool.give_back(done);
  }
  State value = std::move(pool[key.top].state);
  pool.give_back(key.top);
  return value;
}

}  // namespace detail

// Partition p with every key's value combined as the deterministic chunk
// engine combines it: chunk c holds rows [c * chunk_rows, (c + 1) * chunk_rows),
// each chunk's rows of the key folded in row order from the state of its first
// value, the chunk states joined through the pairwise tree.
template <class State, class V, class RowId, class Slot>
SingleKeyPartitionState<State, RowId> fold_partition_with_chunk_tree(
    const PartitionedRows<V, RowId, Slot>& rows, std::size_t p, std::size_t chunk_rows) {
  static_assert(tracks_first_row<RowId>, "the chunk of a row follows from its row id");
  using In = typename State::In;
  using Tree = detail::KeyTree<State>;
  const auto [start, end] = detail::partition_bounds(rows, p);
  const detail::ChunkDivider chunk_of(chunk_rows);
  SingleKeyPartitionState<State, RowId> part;
  std::vector<Tree> trees;
  detail::NodePool<State> nodes;
  for (std::size_t i = start; i < end; ++i) {
    const std::int64_t key = rows.keys[i];
    const In x = static_cast<In>(rows.value(i));
    const RowId row = rows.row_ids[i];
    const std::uint64_t chunk = chunk_of(row);
    auto [it, inserted] = part.index.try_emplace(
        key, static_cast<typename SingleKeyPartitionState<State, RowId>::Slot>(trees.size()));
    if (inserted) {
      part.keys.push_back(key);
      part.first_seen.push_back(row);
      trees.push_back(Tree{State::from_first(x), chunk, detail::NO_NODE, 0});
      ++part.chunk_partials;
    } else {
      Tree& t = trees[it->second];
      if (chunk == t.chunk) {
        t.partial.update(x);
      } else {
        // Rows ascend, so the key's current chunk is complete.
        const auto level = static_cast<std::uint8_t>(std::bit_width(t.chunk ^ chunk));
        detail::close_chunk(nodes, t, level);
        t.partial = State::from_first(x);
        t.chunk = chunk;
        t.level = level;
        ++part.chunk_partials;
      }
    }
  }
  part.states.reserve(trees.size());
  for (Tree& t : trees) {
    part.states.push_back(detail::finish_chunk_tree(nodes, t));
  }
  return part;
}

// Partitions of the rows, then one parallel fold per partition.
template <class State, class V, class RowId, class Fold>
std::vector<SingleKeyPartitionState<State, RowId>> fold_partitions(
    std::span<const std::int64_t> keys, std::span<const V> values, Fold&& fold) {
  const PartitionedRows<V, RowId> rows = scatter_rows_by_partition<V, RowId>(keys, values);
  return platform::collect_exactly(rows.num_partitions(),
                                   [&](std::size_t p) { return fold(rows, p); });
}

// Checks (unequal lengths; with 32-bit row ids more than 4294967295 rows),
// then the scatter into the partitions and one parallel fold per partition.
// Zero rows give no partition state at all.
template <class State, class V, class RowId>
platform::Expected<std::vector<SingleKeyPartitionState<State, RowId>>>
build_partitioned_deterministic_firstseen_states(std::span<const std::int64_t> keys,
                                                 std::span<const V> values) {
  using Part = SingleKeyPartitionState<State, RowId>;
  if (auto e = check_inputs<RowId>(keys.size(), values.size())) {
    return std::move(*e);
  }
  if (keys.empty()) {
    return std::vector<Part>{};
  }
  return fold_partitions<State, V, RowId>(keys, values,
                                          [](const PartitionedRows<V, RowId>& rows, std::size_t p) {
                                            return fold_partition<State, V, RowId>(rows, p);
                                          });
}

// The same partitions folded with every key's chunk tree of the
// deterministic plan of chunk_rows rows per chunk (inputs already checked).
template <class State, class V, class RowId>
std::vector<SingleKeyPartitionState<State, RowId>> build_partition_states_with_chunk_tree(
    std::span<const std::int64_t> keys, std::span<const V> values, std::size_t chunk_rows) {
  if (keys.empty()) {
    return {};
  }
  platform::check_invariant(chunk_rows > 0, "chunk size must be non-zero");
  return fold_partitions<State, V, RowId>(
      keys, values, [chunk_rows](const PartitionedRows<V, RowId>& rows, std::size_t p) {
        return fold_partition_with_chunk_tree<State, V, RowId>(rows, p, chunk_rows);
      });
}

// What a fold into the result met, for the profiled runs: the (chunk, key)
// pairs of the chunk-tree folds and the groups.
struct PartitionFoldCounts {
  std::uint64_t chunk_partials = 0;
  std::uint64_t groups = 0;
};

template <class State, class RowId>
FirstSeenResult<typename State::Out, RowId> materialize_partitioned_deterministic_firstseen_states(
    std::vector<SingleKeyPartitionState<State, RowId>> parts);

// The partitioned engine writing its groups once, into the result's own
// arrays, when `into_result` (the caller expects about as many groups as
// rows; see groups_near_rows). Keys, values and, with RowId, row ids are scattered by partition
// into arrays of one place per row that are the result's (the values kept
// as the bits of the result type, which has their width); each partition is
// folded by fold(rows, p), which returns its SingleKeyPartitionState, and
// its groups are written in slot order over the front of its range, whose
// rows have all been read by then. When every key is distinct the groups
// already stand one after the other; otherwise they are gathered, in
// partition order, into arrays of the group count and the larger ones are
// freed. Either way the groups come out as
// materialize_partitioned_deterministic_firstseen_states puts them. Ids
// are the row ids the fold reads: RowId itself, or for a path that keeps no
// first rows but whose fold needs row ids, a type of their own, held in
// scratch storage. Beyond the result this holds the row ids, each row's
// 16-bit partition during the scatter and the states of the partitions
// being folded. Without `into_result` the rows are scattered into buffers of
// the scratch cache instead, every partition's states are kept, and the
// groups are written once their count is known: the same groups in the same
// order. Zero rows give no group.
template <class State, class V, class RowId, class Ids, class Fold>
FirstSeenResult<typename State::Out, RowId> fold_partitions_into_result(
    std::span<const std::int64_t> keys, std::span<const V> values, bool into_result, Fold&& fold,
    PartitionFoldCounts* counts = nullptr) {
  using Out = typename State::Out;
  static_assert(!tracks_first_row<RowId> || std::is_same_v<RowId, Ids>);
  static_assert(sizeof(Out) == sizeof(V), "values are scattered into the result's array");
  constexpr std::size_t P = NUM_PARTITIONS;
  const std::size_t n = keys.size();
  if (n == 0) {
    return {};
  }
  if (!into_result) {
    auto parts = fold_partitions<State, V, Ids>(keys, values, fold);
    if (counts != nullptr) {
      *counts = {};
      for (const auto& part : parts) {
        counts->chunk_partials += part.chunk_partials;
        counts->groups += part.states.size();
      }
    }
    auto fs = materialize_partitioned_deterministic_firstseen_states<State, Ids>(std::move(parts));
    if constexpr (tracks_first_row<RowId>) {
      return fs;
    } else {
      FirstSeenResult<Out, RowId> out;
      out.result = std::move(fs.result);
      return out;
    }
  }
  FirstSeenResult<Out, RowId> out = sized_first_seen_result<Out, RowId>(n);
  Ids* id_dst = nullptr;
  if constexpr (tracks_first_row<RowId>) {
    id_dst = out.first_rows.data();
  }
  std::int64_t* out_keys = out.result.keys.data();
  Out* out_values = out.result.values.data();
  RowId* out_rows = out.first_rows.data();
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> group_counts(P, 0);
  std::vector<std::uint64_t> partials(P, 0);
  {
    const auto rows =
        scatter_rows_by_partition_into<V, Ids, Out>(keys, values, out_keys, out_values, id_dst);
    platform::check_invariant(rows.num_partitions() == P, "partition count of the scatter");
    const std::size_t share = n / platform::thread_count();
    platform::parallel_for_each_index(0, P, [&](std::size_t p) {
      auto part = fold(rows, p);
      const std::size_t base = rows.offsets[p];
      const std::size_t len = part.states.size();
      platform::check_invariant(
          len <= rows.offsets[p + 1] - base && part.keys.size() == len &&
              (!tracks_first_row<RowId> || part.first_seen.size() == len),
          "partition groups do not fit its rows");
      for (std::size_t s = 0; s < len; ++s) {
        out_keys[base + s] = part.keys[s];
        out_values[base + s] = finalize_group(std::move(part.states[s]), share);
        if constexpr (tracks_first_row<RowId>) {
          out_rows[base + s] = part.first_seen[s];
        }
      }
      group_counts[p] = len;
      partials[p] = part.chunk_partials;
    });
    offsets = rows.offsets;
  }  // the scratch row ids go back here
  std::vector<std::uint64_t> starts(P + 1, 0);
  for (std::size_t p = 0; p < P; ++p) {
    starts[p + 1] = starts[p] + group_counts[p];
  }
  const std::uint64_t g = starts[P];
  if (counts != nullptr) {
    counts->groups = g;
    counts->chunk_partials = 0;
    for (const std::uint64_t c : partials) {
      counts->chunk_partials += c;
    }
  }
  if (g == n) {
    return out;  // every partition holds as many groups as rows: all in place
  }
  FirstSeenResult<Out, RowId> packed = sized_first_seen_result<Out, RowId>(g);
  platform::parallel_for_each_index(0, P, [&](std::size_t p) {
    const std::size_t from = offsets[p];
    const std::size_t to = starts[p];
    const std::size_t len = group_counts[p];
    std::copy_n(out_keys + from, len, packed.result.keys.data() + to);
    std::copy_n(out_values + from, len, packed.result.values.data() + to);
    if constexpr (tracks_first_row<RowId>) {
      std::copy_n(out_rows + from, len, packed.first_rows.data() + to);
    }
  });
  return packed;
}

// The plain fold of every partition, into the result.
template <class State, class V, class RowId>
FirstSeenResult<typename State::Out, RowId> run_partitioned_into_result(
    std::span<const std::int64_t> keys, std::span<const V> values, bool into_result) {
  return fold_partitions_into_result<State, V, RowId, RowId>(
      keys, values, into_result, [](const auto& rows, std::size_t p) {
        return fold_partition<State, V, RowId>(rows, p);
      });
}

// Concatenates the partitions in partition order into keys, finalized values
// and first rows; partitions are copied out and finalized in parallel into
// disjoint ranges, each freed as soon as its groups are out.
template <class State, class RowId>
FirstSeenResult<typename State::Out, RowId> materialize_partitioned_deterministic_firstseen_states(
    std::vector<SingleKeyPartitionState<State, RowId>> parts) {
  using Out = typename State::Out;
  const std::size_t n_parts = parts.size();
  std::vector<std::size_t> offsets(n_parts + 1, 0);
  for (std::size_t p = 0; p < n_parts; ++p) {
    offsets[p + 1] = offsets[p] + parts[p].states.size();
  }
  const std::size_t g = offsets[n_parts];
  if (g >= (std::size_t{1} << 60)) {
    platform::fatal("capacity overflow");
  }
  if (g == 0) {
    return {};
  }
  FirstSeenResult<Out, RowId> out = sized_first_seen_result<Out, RowId>(g);
  std::int64_t* keys = out.result.keys.data();
  Out* values = out.result.values.data();
  RowId* first_rows = out.first_rows.data();
  const auto copy_out = [&](std::size_t p, auto&& finalize) {
    auto& part = parts[p];
    const std::size_t base = offsets[p];
    const std::size_t len = part.states.size();
    platform::check_invariant(
        part.keys.size() == len && (!tracks_first_row<RowId> || part.first_seen.size() == len),
        "partition vectors differ in length");
    for (std::size_t s = 0; s < len; ++s) {
      keys[base + s] = part.keys[s];
      finalize(base + s, part.states[s]);
      if constexpr (tracks_first_row<RowId>) {
        first_rows[base + s] = part.first_seen[s];
      }
    }
  };
  if constexpr (finalize_is_heavy<State>) {
    // Groups finalized one by one across the pool, however unevenly they
    // fill the partitions.
    std::vector<State*> states(g);
    std::vector<std::size_t> held(n_parts, 0);
    platform::parallel_for_each_index(0, n_parts, [&](std::size_t p) {
      copy_out(p, [&](std::size_t i, State& state) {
        states[i] = &state;
        held[p] += state.kept_values.size();
      });
    });
    const std::size_t share = held_share(held);
    platform::parallel_for_each_index(
        0, g, [&](std::size_t i) { values[i] = finalize_group(std::move(*states[i]), share); });
    platform::parallel_for_each_index(0, n_parts, [&](std::size_t p) {
      SingleKeyPartitionState<State, RowId> dropped(std::move(parts[p]));
    });
  } else {
    platform::parallel_for_each_index(0, n_parts, [&](std::size_t p) {
      copy_out(p,
               [&](std::size_t i, State& state) { values[i] = std::move(state).finalize_owned(); });
      SingleKeyPartitionState<State, RowId> dropped(std::move(parts[p]));
    });
  }
  return out;
}

}  // namespace native::groupby
