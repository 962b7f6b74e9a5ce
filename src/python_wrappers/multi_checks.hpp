// Inputs of the multi-key entry points: conversion of `key_cols` into
// borrowed arrays, the views of the key columns and the checks of their
// number and lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "python_wrappers/borrow.hpp"
#include "python_wrappers/pending_error.hpp"

namespace native::python {

// The most key columns a multi-key call accepts.
inline constexpr std::uint64_t MAX_KEY_COLUMNS = 10;

// The converted key columns, column 0 first, each with a reference and a
// read borrow, given back in column order when released or destroyed.
class KeyColumns {
 public:
  KeyColumns() = default;
  KeyColumns(const KeyColumns&) = delete;
  KeyColumns& operator=(const KeyColumns&) = delete;
  KeyColumns(KeyColumns&&) noexcept = default;
  KeyColumns& operator=(KeyColumns&&) = delete;
  ~KeyColumns() { release(); }

  const std::vector<ReadonlyArray>& columns() const noexcept { return columns_; }
  void reserve(std::size_t n) { columns_.reserve(n); }
  void add(ReadonlyArray&& column) { columns_.push_back(std::move(column)); }
  // Gives back every borrow and reference in column order, then the list.
  void release() noexcept;

 private:
  std::vector<ReadonlyArray> columns_;
};

// Converts `key_cols`: any object of the sequence protocol except a str,
// whose elements, taken by iteration, are one-dimensional int64 arrays. A
// TypeError on the way (from a refused element or from the iteration
// itself) becomes "argument 'key_cols': <message>"; any other exception
// passes unchanged. On failure nothing stays borrowed.
Checked<KeyColumns> convert_key_columns(PyObject* key_cols);

// One key column as a view of its elements, by the contiguity rule.
Checked<std::span<const std::int64_t>> key_column_as_slice(const ReadonlyArray& column);

// The views of the key columns and their lengths, both in column order.
struct KeyColumnViews {
  std::vector<std::span<const std::int64_t>> views;
  std::vector<std::uint64_t> lengths;
};

// Applies key_column_as_slice to every column in order; the first column
// that fails ends the collection with its error.
Checked<KeyColumnViews> collect_key_columns(const KeyColumns& columns);

// The number of key columns (1 to MAX_KEY_COLUMNS), then each column's
// length against n_values in column order; the first failure decides.
std::optional<PendingError> validate_multi_inputs_len(std::span<const std::uint64_t> column_lengths,
                                                      std::uint64_t n_values);

}  // namespace native::python
