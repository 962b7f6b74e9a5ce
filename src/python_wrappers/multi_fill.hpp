// The fill of a large multi-key result into the buffers of its output
// arrays: the pending permutation (if any) applied while the key rows are
// split into columns. Plain C++ with no Python object, so it runs with the
// interpreter lock released and in parallel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/result.hpp"

namespace native::python {

// From this many groups the fill runs in parallel.
inline constexpr std::size_t CONVERT_PARALLEL_MIN_GROUPS = 50000;

// Fills output positions start .. end - 1, in ascending order: position g
// takes the stored group src = order[g] (or g without an order), its value
// into values_out[g] and its key in column c into keys_out[c][g]. Reads the
// result only; writes only its own positions of the outputs.
template <class V>
void fill_multi_result_arrays(std::size_t start, std::size_t end,
                              const MultiGroupByResult<V>& result,
                              std::span<std::int64_t* const> keys_out, V* values_out) noexcept {
  const std::size_t n_groups = result.values.size();
  const std::size_t n_keys = keys_out.size();
  const std::int64_t* keys_flat = result.keys_flat.data();
  const V* values = result.values.data();
  const std::uint64_t* order = result.order ? result.order->data() : nullptr;
  for (std::size_t g = start; g < end; ++g) {
    std::size_t src = g;
    if (order != nullptr) {
      src = static_cast<std::size_t>(order[g]);
      platform::check_invariant(src < n_groups, "result order index out of range");
    }
    values_out[g] = values[src];
    const std::int64_t* row = keys_flat + src * n_keys;
    for (std::size_t c = 0; c < n_keys; ++c) {
      keys_out[c][g] = row[c];
    }
  }
}

// Fills every output position: on the pool from CONVERT_PARALLEL_MIN_GROUPS
// groups on (pieces of at least max(n_groups / (8 T), 1) positions, T the
// pool's thread count), else on the calling thread. keys_out holds one
// buffer of n_groups entries per key column, values_out n_groups entries.
template <class V>
void fill_multi_result(const MultiGroupByResult<V>& result,
                       std::span<std::int64_t* const> keys_out, V* values_out) {
  const std::size_t n_groups = result.values.size();
  platform::check_invariant(keys_out.size() == result.n_keys,
                            "one output buffer per key column expected");
  std::uint64_t cells = 0;
  platform::check_invariant(!__builtin_mul_overflow(static_cast<std::uint64_t>(n_groups),
                                                    result.n_keys, &cells) &&
                                result.keys_flat.size() >= cells,
                            "result keys_flat shorter than n_groups * n_keys");
  platform::check_invariant(!result.order || result.order->size() >= n_groups,
                            "result order shorter than its groups");
  if (n_groups == 0) {
    return;
  }
  if (n_groups < CONVERT_PARALLEL_MIN_GROUPS) {
    fill_multi_result_arrays(0, n_groups, result, keys_out, values_out);
    return;
  }
  const std::size_t min_piece =
      std::max<std::size_t>(n_groups / (8 * platform::thread_count()), 1);
  // A range longer than its grain is split into halves, so a grain of
  // 2L - 1 keeps every piece at L positions or more.
  platform::parallel_for_ranges(0, n_groups, 2 * min_piece - 1,
                                [&](std::size_t start, std::size_t end) {
                                  fill_multi_result_arrays(start, end, result, keys_out,
                                                           values_out);
                                });
}

}  // namespace native::python
