/*
 * Finds the pointer table behind NumPy's C API at run time, checks it and publishes it in one
 * process-wide pointer. ensure_numpy_api() tries the NumPy 2 module path, then the older one, and
 * collects the reason for each failure so that the fatal message can name both. The pointer is
 * also the "done" flag: once it is set, later calls return at once.
 */
#include "python_wrappers/numpy_api.hpp"

#include <string>

#include "platform/fatal.hpp"
#include "python_wrappers/pending_error.hpp"
#include "python_wrappers/py_ref.hpp"
#include "python_wrappers/python.hpp"

// The table behind every NumPy macro of the module's sources (declared by the
// NumPy headers under PY_ARRAY_UNIQUE_SYMBOL).
void** native_numpy_api = nullptr;

namespace native::python {
namespace {

// The text of the pending Python exception, which is cleared.
std::string take_error_text() {
  std::string text = take_exception_text().value_or("unknown error");
  // A failed rendering leaves its own exception set; without this the second import attempt would
  // start with an error pending.
  PyErr_Clear();
  return text;
}

// The capsule's table of one module, or nullptr with the reason in `why`.
void** table_of(const char* module_name, std::string& why) {
  PyRef module(PyImport_ImportModule(module_name));
  if (!module) {
    why += std::string(module_name) + ": " + take_error_text() + "; ";
    return nullptr;
  }
  PyRef capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!capsule) {
    why += std::string(module_name) + "._ARRAY_API: " + take_error_text() + "; ";
    return nullptr;
  }
  if (!PyCapsule_CheckExact(capsule.get())) {
    why += std::string(module_name) + "._ARRAY_API is not a capsule; ";
    return nullptr;
  }
  // The null name matches only a capsule created without a name; otherwise this returns nullptr
  // with an exception set.
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) {
    why += std::string(module_name) + "._ARRAY_API: " + take_error_text() + "; ";
    return nullptr;
  }
  return static_cast<void**>(table);
}

// Takes digits from the low end and puts each in front: 26 gives "a", then "1a", so "0x1a". The do
// loop makes 0 print as "0x0".
std::string hex(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 15U]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

}  // namespace

void ensure_numpy_api() noexcept {
  if (native_numpy_api != nullptr) {
    return;
  }
  std::string why;
  void** table = table_of("numpy._core.multiarray", why);
  if (table == nullptr) {
    table = table_of("numpy.core.multiarray", why);
  }
  if (table == nullptr) {
    platform::fatal("_native: cannot fetch the NumPy C API (" + why + ")");
  }

  // The same checks as NumPy's own import_array(), on the fetched table.
  using VersionFn = unsigned (*)();
  // Called directly through slot 0, since the NumPy macros read native_numpy_api, which is still
  // null here.
  const unsigned abi = reinterpret_cast<VersionFn>(table[0])();
  if (abi != NPY_ABI_VERSION) {
    platform::fatal(platform::format_message(
        "_native: built against NumPy C ABI version {} (NumPy {}.x), but the imported NumPy "
        "has ABI version {} (NumPy {}.x); rebuild _native against the installed NumPy",
        hex(NPY_ABI_VERSION), std::to_string(NPY_ABI_VERSION >> 24), hex(abi),
        std::to_string(abi >> 24)));
  }
  // Set before the remaining checks because the two PyArray_ calls below are macros that go
  // through this pointer.
  native_numpy_api = table;
  const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
  if (feature < NPY_FEATURE_VERSION) {
    native_numpy_api = nullptr;
    platform::fatal(platform::format_message(
        "_native: built against NumPy C API version {}, but the imported NumPy provides only {}; "
        "rebuild _native against the installed NumPy",
        hex(NPY_FEATURE_VERSION), hex(feature)));
  }
  if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    native_numpy_api = nullptr;
    platform::fatal("_native: the imported NumPy does not report a little-endian machine");
  }
}

}  // namespace native::python
