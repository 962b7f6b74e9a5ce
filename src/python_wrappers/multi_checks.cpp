#include "python_wrappers/multi_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/fatal.hpp"
#include "python_wrappers/py_ref.hpp"
#include "python_wrappers/shared.hpp"

namespace native::python {
namespace {

constexpr const char* KEY_COLS = "key_cols";

// The qualified name of an object's type, "?" if it cannot be read.
std::string type_qualname(PyObject* object) {
  std::string name = "?";
  PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
  if (qualname) {
    if (const char* utf8 = PyUnicode_AsUTF8(qualname.get())) {
      name = utf8;
    }
  }
  PyErr_Clear();
  return name;
}

PendingError not_a_sequence(PyObject* object) {
  std::string text = "argument '";
  text += KEY_COLS;
  text += "': ";
  if (object == Py_None) {
    text += "'None' is not an instance of 'Sequence'";
  } else {
    text += '\'';
    text += type_qualname(object);
    text += "' object is not an instance of 'Sequence'";
  }
  return PendingError::type_error(std::move(text));
}

// The exception that the C API has just set while `key_cols` was being
// taken apart: a TypeError (exactly that type) is replaced by one whose
// message names the parameter; any other exception is kept as it is.
PendingError conversion_error() {
  PyObject* type = PyErr_Occurred();
  if (type != PyExc_TypeError) {
    return PendingError::fetch();
  }
  const std::optional<std::string> message = take_exception_text();
  if (!message) {
    return PendingError::fetch();  // the failure to render the message itself
  }
  return PendingError::type_error("argument '" + std::string(KEY_COLS) + "': " + *message);
}

}  // namespace

void KeyColumns::release() noexcept {
  for (ReadonlyArray& column : columns_) {
    column.release();
  }
  columns_.clear();
}

Checked<KeyColumns> convert_key_columns(PyObject* key_cols) {
  if (PyUnicode_Check(key_cols)) {
    return PendingError::type_error("argument '" + std::string(KEY_COLS) +
                                    "': a str cannot be taken as the sequence of key columns");
  }
  if (!PySequence_Check(key_cols)) {
    return not_a_sequence(key_cols);
  }
  KeyColumns columns;
  // The length is only a size hint: a sequence that cannot tell it is still
  // taken by iteration.
  const Py_ssize_t hint = PySequence_Size(key_cols);
  if (hint < 0) {
    PyErr_Clear();
  }
  PyRef iterator(PyObject_GetIter(key_cols));
  if (!iterator) {
    return conversion_error();
  }
  if (hint > 0) {
    columns.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 64)));
  }
  while (true) {
    PyRef item(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred() != nullptr) {
        return conversion_error();  // `columns` gives back what was taken
      }
      break;
    }
    Checked<ReadonlyArray> column = convert_array(item.get(), KEY_COLS, ElementType::I64);
    if (auto* error = std::get_if<PendingError>(&column)) {
      return std::move(*error);
    }
    columns.add(std::get<0>(std::move(column)));
  }
  return columns;
}

Checked<std::span<const std::int64_t>> key_column_as_slice(const ReadonlyArray& column) {
  return contiguous_view<std::int64_t>(column);
}

Checked<KeyColumnViews> collect_key_columns(const KeyColumns& columns) {
  KeyColumnViews out;
  out.views.reserve(4);
  for (const ReadonlyArray& column : columns.columns()) {
    Checked<std::span<const std::int64_t>> view = key_column_as_slice(column);
    if (auto* error = std::get_if<PendingError>(&view)) {
      return std::move(*error);
    }
    out.views.push_back(std::get<0>(view));
  }
  out.lengths.reserve(out.views.size());
  for (const auto& view : out.views) {
    out.lengths.push_back(static_cast<std::uint64_t>(view.size()));
  }
  return out;
}

std::optional<PendingError> validate_multi_inputs_len(std::span<const std::uint64_t> column_lengths,
                                                      std::uint64_t n_values) {
  const auto k = static_cast<std::uint64_t>(column_lengths.size());
  if (k == 0) {
    return PendingError::value_error("At least one key column is required");
  }
  if (k > MAX_KEY_COLUMNS) {
    return PendingError::value_error(
        platform::format_message("Too many key columns (got {}, max 10)", k));
  }
  for (std::uint64_t i = 0; i < k; ++i) {
    if (column_lengths[i] != n_values) {
      return PendingError::value_error(platform::format_message(
          "Key column {} length {} != values length {}", i, column_lengths[i], n_values));
    }
  }
  return std::nullopt;
}

}  // namespace native::python
