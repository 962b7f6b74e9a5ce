// Conversion of a multi-key result into what Python receives: one int64
// array per key column and one values array, all of length n_groups, with
// any pending permutation of the result applied.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "python_wrappers/pending_error.hpp"
#include "python_wrappers/py_ref.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/result.hpp"

namespace native::python {

struct MultiResultArrays {
  std::vector<PyRef> keys;  // one per key column, column 0 first
  PyRef values;
};

// Consumes `result`. Without a pending order and with at most
// EAGER_REORDER_MAX_CELLS key values, the key rows are split into one new
// vector per column, and NumPy adopts those and the values vector without a
// copy. Otherwise new NumPy arrays are filled from the result with the
// interpreter lock released (in parallel from CONVERT_PARALLEL_MIN_GROUPS
// groups), the order applied on the way. Called and returning with the lock
// held. A failed allocation (here or in NumPy) comes back as the error to
// raise, after everything taken has been given back.
Checked<MultiResultArrays> convert_multi_result_f64(MultiGroupByResult<double>&& result);
Checked<MultiResultArrays> convert_multi_result_i64(MultiGroupByResult<std::int64_t>&& result);

// Consumes groups that are still in their partitions (partition order):
// new NumPy arrays of n_groups entries are made with the lock held, then
// the groups are written straight into them, column by column and in
// parallel, with the lock released; the arrays are the large path's. Called
// and returning with the lock held; a failed allocation comes back as the
// error to raise.
Checked<MultiResultArrays> convert_partitioned_groups_f64(PartitionedGroups<double>&& groups);
Checked<MultiResultArrays> convert_partitioned_groups_i64(PartitionedGroups<std::int64_t>&& groups);

inline Checked<MultiResultArrays> convert_partitioned_groups(PartitionedGroups<double>&& groups) {
  return convert_partitioned_groups_f64(std::move(groups));
}
inline Checked<MultiResultArrays> convert_partitioned_groups(
    PartitionedGroups<std::int64_t>&& groups) {
  return convert_partitioned_groups_i64(std::move(groups));
}

// Consumes first-seen groups of more than EAGER_REORDER_MAX_CELLS key
// values: new NumPy arrays of n_groups entries are made with the lock held,
// then filled (the groups are in first-seen order already), each key read
// from `key_cols` (the call's input columns, still borrowed) at its
// group's first row, with the lock released; the arrays are the large path's. Called and returning
// with the lock held; a failed allocation comes back as the error to raise.
Checked<MultiResultArrays> convert_first_seen_groups_f64(FirstSeenGroups<double>&& groups,
                                                         native::KeyColumns key_cols);
Checked<MultiResultArrays> convert_first_seen_groups_i64(FirstSeenGroups<std::int64_t>&& groups,
                                                         native::KeyColumns key_cols);

inline Checked<MultiResultArrays> convert_first_seen_groups(FirstSeenGroups<double>&& groups,
                                                            native::KeyColumns key_cols) {
  return convert_first_seen_groups_f64(std::move(groups), key_cols);
}
inline Checked<MultiResultArrays> convert_first_seen_groups(FirstSeenGroups<std::int64_t>&& groups,
                                                            native::KeyColumns key_cols) {
  return convert_first_seen_groups_i64(std::move(groups), key_cols);
}

// The same for sorted groups of more than EAGER_REORDER_MAX_CELLS key
// values, each key decoded from its order code.
Checked<MultiResultArrays> convert_sorted_groups_f64(SortedGroups<double>&& groups);
Checked<MultiResultArrays> convert_sorted_groups_i64(SortedGroups<std::int64_t>&& groups);

inline Checked<MultiResultArrays> convert_sorted_groups(SortedGroups<double>&& groups) {
  return convert_sorted_groups_f64(std::move(groups));
}
inline Checked<MultiResultArrays> convert_sorted_groups(SortedGroups<std::int64_t>&& groups) {
  return convert_sorted_groups_i64(std::move(groups));
}

// The same for sorted groups whose keys are read from their partitioned key
// columns at each group's position.
Checked<MultiResultArrays> convert_sorted_position_groups_f64(
    SortedPositionGroups<double>&& groups);
Checked<MultiResultArrays> convert_sorted_position_groups_i64(
    SortedPositionGroups<std::int64_t>&& groups);

inline Checked<MultiResultArrays> convert_sorted_groups(SortedPositionGroups<double>&& groups) {
  return convert_sorted_position_groups_f64(std::move(groups));
}
inline Checked<MultiResultArrays> convert_sorted_groups(
    SortedPositionGroups<std::int64_t>&& groups) {
  return convert_sorted_position_groups_i64(std::move(groups));
}

inline Checked<MultiResultArrays> convert_multi_result(MultiGroupByResult<double>&& result) {
  return convert_multi_result_f64(std::move(result));
}
inline Checked<MultiResultArrays> convert_multi_result(MultiGroupByResult<std::int64_t>&& result) {
  return convert_multi_result_i64(std::move(result));
}

}  // namespace native::python
