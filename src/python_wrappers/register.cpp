/*
 * Builds the table of Python-callable functions and installs it on a module object. Row macros
 * turn a name, an aggregation, a value type and an order into one instance of an entry template,
 * so each row carries its choices at compile time and nothing is looked up by name during a call.
 * register_functions() walks the table in order, makes a function object from each row and passes
 * it to add_function(), which lists the name in __all__ and sets the attribute. The first failure
 * ends the walk with a Python exception set.
 */
#include "python_wrappers/register.hpp"

#include <cstdint>
#include <iterator>

#include "aggregation/agg_kind.hpp"
#include "groupby/api.hpp"
#include "python_wrappers/informational.hpp"
#include "python_wrappers/multi_frame.hpp"
#include "python_wrappers/py_ref.hpp"
#include "python_wrappers/single_frame.hpp"
#include "radix_groupby/dispatch.hpp"

namespace native::python {
namespace {

using groupby::Order;
using F64 = double;
using I64 = std::int64_t;

// 0x80 | 0x02 | 0x20. CPython picks the C signature from the first two flags: the entry gets a
// plain argument array, the positional count and a tuple of keyword names. For f(keys, values=v)
// the count is 1, the tuple is ("values",) and v is the second array element. METH_STATIC makes
// CPython pass null instead of the module as the first argument, so an entry behind these flags
// must not use it.
constexpr int FASTCALL_FLAGS = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;  // 0xa2
// 0x04 | 0x20. CPython itself raises TypeError when such a function is given arguments, so the C
// function has nothing to parse; both of its parameters are null, the first one because of
// METH_STATIC.
constexpr int NO_ARGS_FLAGS = METH_NOARGS | METH_STATIC;                    // 0x24

// Stores a function of another signature in the one pointer type that PyMethodDef has. CPython
// casts it back to the signature named by the row's flags before the call, so flags and signature
// must agree. The compiler cannot check this: an entry paired with the wrong flags still builds
// and then is called with the wrong arguments.
template <class F>
PyCFunction as_cfunction(F* function) {
  // The step through void (*)() is the form GCC accepts for a deliberate change of function type;
  // a direct cast can trigger -Wcast-function-type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// One row per function. The docstring starts with the text signature: the
// name, the parameter list, a newline, "--" and two newlines.
#define SINGLE(name, agg, value, order, text)                                                 \
  PyMethodDef {                                                                               \
    name, as_cfunction(&single_key_entry<name, Agg::agg, value, Order::order>), FASTCALL_FLAGS, \
        name "(keys, values)\n--\n\n" text                                                    \
  }
// Like SINGLE, but without a value type or a text: profile_entry is given only the name, the
// aggregation and the order, and the docstring ends after the signature. As in the other row
// macros, the name must be a string literal, because it is joined to the signature by literal
// concatenation. CPython recognises the signature only if the docstring starts with the function's
// own name, which using one macro argument for both ensures.
#define PROFILE(name, agg, order)                                                              \
  PyMethodDef {                                                                                \
    name, as_cfunction(&profile_entry<name, Agg::agg, Order::order>), FASTCALL_FLAGS,           \
        name "(keys, values)\n--\n\n"                                                          \
  }
// A multi-key row: the multi-key frame over one dispatcher instance, the
// sorted names sorting its result by key tuple. Partition order and sorted
// by key tuple both run the partition-order dispatcher; the first-seen
// names run the first-seen dispatcher of their row-id width.
#define MULTI_ROW(name, agg, value, dispatcher, sort_by_key, text)                         \
  PyMethodDef {                                                                            \
    name,                                                                                  \
        as_cfunction(&multi_key_entry<name, Agg::agg, value, &dispatcher<Agg::agg, value>, \
                                      sort_by_key>),                                       \
        FASTCALL_FLAGS, name "(key_cols, values)\n--\n\n" text                             \
  }
// Leaves the result in the dispatcher's partition order. For the name "groupby_multi_sum_i64" with
// Sum and I64 the entry is multi_key_entry<"groupby_multi_sum_i64", Agg::Sum, I64,
// &radix_groupby_dispatch<Agg::Sum, I64>, false>. The dispatcher is a template argument, so each
// row is bound to its dispatcher when the module is built.
#define MULTI(name, agg, value, text) \
  MULTI_ROW(name, agg, value, radix_groupby_dispatch, false, text)
// Differs from MULTI only in the flag. The rows "groupby_multi_sum_i64" and
// "groupby_multi_sum_i64_sorted" therefore share one radix_groupby_dispatch<Agg::Sum, I64>
// instance, and a change to that dispatcher reaches both names.
#define MULTI_SORTED(name, agg, value, text) \
  MULTI_ROW(name, agg, value, radix_groupby_dispatch, true, text)
// The sort flag must stay false here: sorting by key tuple would replace the first-seen order that
// these names promise. There is no text parameter, so help() has only the signature to show.
#define MULTI_FIRSTSEEN_U32(name, agg, value) \
  MULTI_ROW(name, agg, value, radix_groupby_dispatch_firstseen_u32, false, "")
// The 64-bit twin. The suffix in the Python name and the dispatcher are chosen separately, so a
// _u64 name placed under the _u32 macro would still compile and would run the other dispatcher.
#define MULTI_FIRSTSEEN_U64(name, agg, value) \
  MULTI_ROW(name, agg, value, radix_groupby_dispatch_firstseen_u64, false, "")
// Takes an ordinary function, not a template instance, so the name does not reach the C++ side.
// The function must have the two-parameter PyCFunction signature that NO_ARGS_FLAGS stands for.
#define NO_ARGS(name, function, text) \
  PyMethodDef { name, as_cfunction(&function), NO_ARGS_FLAGS, name "()\n--\n\n" text }

// Static for the whole process: the function objects point at these records.
PyMethodDef FUNCTIONS[] = {
    // Single key, engine order.
    SINGLE("groupby_sum_f64", Sum, F64, Engine,
           "Computes parallel groupby sum for f64 values.\n\nReleases the GIL during "
           "computation for true parallelism."),
    SINGLE("groupby_prod_f64", Prod, F64, Engine, ""),
    SINGLE("groupby_mean_f64", Mean, F64, Engine,
           "Computes parallel groupby mean for f64 values. Returns NaN for all-NaN groups."),
    SINGLE("groupby_median_f64", Median, F64, Engine, ""),
    SINGLE("groupby_var_f64", Var, F64, Engine,
           "Computes parallel groupby sample variance for f64 values."),
    SINGLE("groupby_std_f64", Std, F64, Engine,
           "Computes parallel groupby sample standard deviation for f64 values."),
    SINGLE("groupby_min_f64", Min, F64, Engine,
           "Computes parallel groupby min for f64 values. Returns NaN for all-NaN groups."),
    SINGLE("groupby_max_f64", Max, F64, Engine,
           "Computes parallel groupby max for f64 values. Returns NaN for all-NaN groups."),
    SINGLE("groupby_sum_i64", Sum, I64, Engine,
           "Computes parallel groupby sum for i64 values and returns i64 (Pandas-style wrap "
           "semantics)."),
    SINGLE("groupby_prod_i64", Prod, I64, Engine, ""),
    SINGLE("groupby_mean_i64", Mean, I64, Engine, "Computes parallel groupby mean for i64 values."),
    SINGLE("groupby_median_i64", Median, I64, Engine, ""),
    SINGLE("groupby_var_i64", Var, I64, Engine,
           "Computes parallel groupby sample variance for i64 values."),
    SINGLE("groupby_std_i64", Std, I64, Engine,
           "Computes parallel groupby sample standard deviation for i64 values."),
    SINGLE("groupby_min_i64", Min, I64, Engine, "Computes parallel groupby min for i64 values."),
    SINGLE("groupby_max_i64", Max, I64, Engine, "Computes parallel groupby max for i64 values."),
    SINGLE("groupby_count_f64", Count, F64, Engine,
           "Computes parallel groupby count for f64 values. Counts non-NaN values."),
    SINGLE("groupby_count_i64", Count, I64, Engine,
           "Computes parallel groupby count for i64 values."),
    // Single key, ascending key order, with the two sorted profiling functions.
    SINGLE("groupby_sum_f64_sorted", Sum, F64, Sorted, ""),
    SINGLE("groupby_prod_f64_sorted", Prod, F64, Sorted, ""),
    SINGLE("groupby_mean_f64_sorted", Mean, F64, Sorted, ""),
    SINGLE("groupby_median_f64_sorted", Median, F64, Sorted, ""),
    SINGLE("groupby_var_f64_sorted", Var, F64, Sorted, ""),
    SINGLE("groupby_std_f64_sorted", Std, F64, Sorted, ""),
    PROFILE("profile_groupby_var_f64_sorted", Var, Sorted),
    PROFILE("profile_groupby_std_f64_sorted", Std, Sorted),
    SINGLE("groupby_min_f64_sorted", Min, F64, Sorted, ""),
    SINGLE("groupby_max_f64_sorted", Max, F64, Sorted, ""),
    SINGLE("groupby_count_f64_sorted", Count, F64, Sorted, ""),
    SINGLE("groupby_sum_i64_sorted", Sum, I64, Sorted, ""),
    SINGLE("groupby_prod_i64_sorted", Prod, I64, Sorted, ""),
    SINGLE("groupby_mean_i64_sorted", Mean, I64, Sorted, ""),
    SINGLE("groupby_median_i64_sorted", Median, I64, Sorted, ""),
    SINGLE("groupby_var_i64_sorted", Var, I64, Sorted, ""),
    SINGLE("groupby_std_i64_sorted", Std, I64, Sorted, ""),
    SINGLE("groupby_min_i64_sorted", Min, I64, Sorted, ""),
    SINGLE("groupby_max_i64_sorted", Max, I64, Sorted, ""),
    SINGLE("groupby_count_i64_sorted", Count, I64, Sorted, ""),
    // Single key, first-seen order, each 32-bit name before its 64-bit twin.
    SINGLE("groupby_sum_f64_firstseen_u32", Sum, F64, FirstSeenU32, ""),
    SINGLE("groupby_sum_f64_firstseen_u64", Sum, F64, FirstSeenU64, ""),
    SINGLE("groupby_prod_f64_firstseen_u32", Prod, F64, FirstSeenU32, ""),
    SINGLE("groupby_prod_f64_firstseen_u64", Prod, F64, FirstSeenU64, ""),
    SINGLE("groupby_mean_f64_firstseen_u32", Mean, F64, FirstSeenU32, ""),
    SINGLE("groupby_mean_f64_firstseen_u64", Mean, F64, FirstSeenU64, ""),
    SINGLE("groupby_median_f64_firstseen_u32", Median, F64, FirstSeenU32, ""),
    SINGLE("groupby_median_f64_firstseen_u64", Median, F64, FirstSeenU64, ""),
    SINGLE("groupby_var_f64_firstseen_u32", Var, F64, FirstSeenU32, ""),
    SINGLE("groupby_var_f64_firstseen_u64", Var, F64, FirstSeenU64, ""),
    SINGLE("groupby_std_f64_firstseen_u32", Std, F64, FirstSeenU32, ""),
    SINGLE("groupby_std_f64_firstseen_u64", Std, F64, FirstSeenU64, ""),
    PROFILE("profile_groupby_var_f64_firstseen_u32", Var, FirstSeenU32),
    PROFILE("profile_groupby_var_f64_firstseen_u64", Var, FirstSeenU64),
    PROFILE("profile_groupby_std_f64_firstseen_u32", Std, FirstSeenU32),
    PROFILE("profile_groupby_std_f64_firstseen_u64", Std, FirstSeenU64),
    SINGLE("groupby_min_f64_firstseen_u32", Min, F64, FirstSeenU32, ""),
    SINGLE("groupby_min_f64_firstseen_u64", Min, F64, FirstSeenU64, ""),
    SINGLE("groupby_max_f64_firstseen_u32", Max, F64, FirstSeenU32, ""),
    SINGLE("groupby_max_f64_firstseen_u64", Max, F64, FirstSeenU64, ""),
    SINGLE("groupby_count_f64_firstseen_u32", Count, F64, FirstSeenU32, ""),
    SINGLE("groupby_count_f64_firstseen_u64", Count, F64, FirstSeenU64, ""),
    SINGLE("groupby_sum_i64_firstseen_u32", Sum, I64, FirstSeenU32, ""),
    SINGLE("groupby_sum_i64_firstseen_u64", Sum, I64, FirstSeenU64, ""),
    SINGLE("groupby_prod_i64_firstseen_u32", Prod, I64, FirstSeenU32, ""),
    SINGLE("groupby_prod_i64_firstseen_u64", Prod, I64, FirstSeenU64, ""),
    SINGLE("groupby_mean_i64_firstseen_u32", Mean, I64, FirstSeenU32, ""),
    SINGLE("groupby_mean_i64_firstseen_u64", Mean, I64, FirstSeenU64, ""),
    SINGLE("groupby_median_i64_firstseen_u32", Median, I64, FirstSeenU32, ""),
    SINGLE("groupby_median_i64_firstseen_u64", Median, I64, FirstSeenU64, ""),
    SINGLE("groupby_var_i64_firstseen_u32", Var, I64, FirstSeenU32, ""),
    SINGLE("groupby_var_i64_firstseen_u64", Var, I64, FirstSeenU64, ""),
    SINGLE("groupby_std_i64_firstseen_u32", Std, I64, FirstSeenU32, ""),
    SINGLE("groupby_std_i64_firstseen_u64", Std, I64, FirstSeenU64, ""),
    SINGLE("groupby_min_i64_firstseen_u32", Min, I64, FirstSeenU32, ""),
    SINGLE("groupby_min_i64_firstseen_u64", Min, I64, FirstSeenU64, ""),
    SINGLE("groupby_max_i64_firstseen_u32", Max, I64, FirstSeenU32, ""),
    SINGLE("groupby_max_i64_firstseen_u64", Max, I64, FirstSeenU64, ""),
    SINGLE("groupby_count_i64_firstseen_u32", Count, I64, FirstSeenU32, ""),
    SINGLE("groupby_count_i64_firstseen_u64", Count, I64, FirstSeenU64, ""),
    // Multi-key, first-seen order.
    MULTI_FIRSTSEEN_U32("groupby_multi_sum_f64_firstseen_u32", Sum, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_sum_f64_firstseen_u64", Sum, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_prod_f64_firstseen_u32", Prod, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_prod_f64_firstseen_u64", Prod, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_mean_f64_firstseen_u32", Mean, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_mean_f64_firstseen_u64", Mean, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_median_f64_firstseen_u32", Median, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_median_f64_firstseen_u64", Median, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_var_f64_firstseen_u32", Var, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_var_f64_firstseen_u64", Var, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_std_f64_firstseen_u32", Std, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_std_f64_firstseen_u64", Std, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_min_f64_firstseen_u32", Min, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_min_f64_firstseen_u64", Min, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_max_f64_firstseen_u32", Max, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_max_f64_firstseen_u64", Max, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_count_f64_firstseen_u32", Count, F64),
    MULTI_FIRSTSEEN_U64("groupby_multi_count_f64_firstseen_u64", Count, F64),
    MULTI_FIRSTSEEN_U32("groupby_multi_sum_i64_firstseen_u32", Sum, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_sum_i64_firstseen_u64", Sum, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_prod_i64_firstseen_u32", Prod, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_prod_i64_firstseen_u64", Prod, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_mean_i64_firstseen_u32", Mean, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_mean_i64_firstseen_u64", Mean, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_median_i64_firstseen_u32", Median, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_median_i64_firstseen_u64", Median, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_var_i64_firstseen_u32", Var, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_var_i64_firstseen_u64", Var, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_std_i64_firstseen_u32", Std, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_std_i64_firstseen_u64", Std, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_min_i64_firstseen_u32", Min, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_min_i64_firstseen_u64", Min, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_max_i64_firstseen_u32", Max, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_max_i64_firstseen_u64", Max, I64),
    MULTI_FIRSTSEEN_U32("groupby_multi_count_i64_firstseen_u32", Count, I64),
    MULTI_FIRSTSEEN_U64("groupby_multi_count_i64_firstseen_u64", Count, I64),
    // Multi-key, partition order.
    MULTI("groupby_multi_sum_f64", Sum, F64,
           "Multi-column groupby sum for f64 values.\nReturns (keys_cols, values_1d) where "
           "keys_cols is a list of n_keys 1D arrays\n(each length n_groups). Older "
           "extensions returned a single 2D array."),
    MULTI("groupby_multi_prod_f64", Prod, F64, ""),
    MULTI("groupby_multi_mean_f64", Mean, F64, "Multi-column groupby mean for f64 values."),
    MULTI("groupby_multi_median_f64", Median, F64, ""),
    MULTI("groupby_multi_var_f64", Var, F64, "Multi-column groupby variance for f64 values."),
    MULTI("groupby_multi_std_f64", Std, F64,
           "Multi-column groupby standard deviation for f64 values."),
    MULTI("groupby_multi_min_f64", Min, F64, "Multi-column groupby min for f64 values."),
    MULTI("groupby_multi_max_f64", Max, F64, "Multi-column groupby max for f64 values."),
    MULTI("groupby_multi_sum_i64", Sum, I64, "Multi-column groupby sum for i64 values."),
    MULTI("groupby_multi_prod_i64", Prod, I64, ""),
    MULTI("groupby_multi_mean_i64", Mean, I64, "Multi-column groupby mean for i64 values."),
    MULTI("groupby_multi_median_i64", Median, I64, ""),
    MULTI("groupby_multi_var_i64", Var, I64, "Multi-column groupby variance for i64 values."),
    MULTI("groupby_multi_std_i64", Std, I64,
           "Multi-column groupby standard deviation for i64 values."),
    MULTI("groupby_multi_min_i64", Min, I64, "Multi-column groupby min for i64 values."),
    MULTI("groupby_multi_max_i64", Max, I64, "Multi-column groupby max for i64 values."),
    MULTI("groupby_multi_count_f64", Count, F64, "Multi-column groupby count for f64 values."),
    MULTI("groupby_multi_count_i64", Count, I64, "Multi-column groupby count for i64 values."),
    // Multi-key, ascending key-tuple order.
    MULTI_SORTED("groupby_multi_sum_f64_sorted", Sum, F64,
           "Multi-column groupby sum for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_prod_f64_sorted", Prod, F64, ""),
    MULTI_SORTED("groupby_multi_mean_f64_sorted", Mean, F64,
           "Multi-column groupby mean for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_median_f64_sorted", Median, F64, ""),
    MULTI_SORTED("groupby_multi_var_f64_sorted", Var, F64,
           "Multi-column groupby variance for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_std_f64_sorted", Std, F64,
           "Multi-column groupby standard deviation for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_min_f64_sorted", Min, F64,
           "Multi-column groupby min for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_max_f64_sorted", Max, F64,
           "Multi-column groupby max for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_count_f64_sorted", Count, F64,
           "Multi-column groupby count for f64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_sum_i64_sorted", Sum, I64,
           "Multi-column groupby sum for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_prod_i64_sorted", Prod, I64, ""),
    MULTI_SORTED("groupby_multi_mean_i64_sorted", Mean, I64,
           "Multi-column groupby mean for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_median_i64_sorted", Median, I64, ""),
    MULTI_SORTED("groupby_multi_var_i64_sorted", Var, I64,
           "Multi-column groupby variance for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_std_i64_sorted", Std, I64,
           "Multi-column groupby standard deviation for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_min_i64_sorted", Min, I64,
           "Multi-column groupby min for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_max_i64_sorted", Max, I64,
           "Multi-column groupby max for i64 values (sorted by key tuple)."),
    MULTI_SORTED("groupby_multi_count_i64_sorted", Count, I64,
           "Multi-column groupby count for i64 values (sorted by key tuple)."),
    // No arguments.
    NO_ARGS("has_ordered_single_key_float_prod_abi", has_ordered_single_key_float_prod_abi,
            "Marker certifying the ordered single-key float product ABI is available."),
    NO_ARGS("get_fallback_threshold", get_fallback_threshold,
            "Returns the minimum dataset size threshold from which the module accelerates a "
            "group-by."),
    NO_ARGS("get_thread_count", get_thread_count,
            "Returns the number of threads of the thread pool."),
};

#undef SINGLE
#undef PROFILE
#undef MULTI_ROW
#undef MULTI
#undef MULTI_SORTED
#undef MULTI_FIRSTSEEN_U32
#undef MULTI_FIRSTSEEN_U64
#undef NO_ARGS

// Catches a row dropped or added by accident. The sum is 18 single-key engine rows, 20 sorted and
// 40 first-seen (2 and 4 of them profiling), then 36 first-seen, 18 partition-order and 18 sorted
// multi-key rows, and 3 without arguments: 153. The table has no terminating null row, which would
// count as one more. A repeated name is not noticed, so a new row needs a new name as well as a
// new total.
static_assert(std::size(FUNCTIONS) == 153, "the module has 153 functions");

// Appends the function's name to the module's __all__ (created as an empty
// list if absent) and sets the module attribute of that name.
bool add_function(PyObject* module, PyObject* function) {
  // The row's name read back from the function object as a new str, used below both as the list
  // entry and as the attribute name.
  PyRef name(PyObject_GetAttrString(function, "__name__"));
  if (!name) {
    return false;
  }
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is expected here; any other exception is left set for the caller to
    // report.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return false;
    }
    // The AttributeError has been dealt with and must not stay pending during the calls that
    // follow.
    PyErr_Clear();
    // The module takes its own reference to the list, so the append below is visible through
    // __all__. This happens for the first function at most; later calls find the list.
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return false;
    }
  }
  // Guards PyList_Append, which works only on a list or a subclass of it. A module whose __all__
  // is a tuple, for example, ends here with TypeError.
  if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'list' (module __all__)",
                 Py_TYPE(all.get())->tp_name);
    return false;
  }
  // Appends without looking for an existing entry, so __all__ follows the table's order, and
  // adding the same function twice would list it twice.
  if (PyList_Append(all.get(), name.get()) < 0) {
    return false;
  }
  // Runs after the append, so if it fails the name is already in __all__. Like the append, it
  // takes its own reference, and the caller may release the function afterwards.
  return PyObject_SetAttr(module, name.get(), function) == 0;
}

}  // namespace

// Returns false with a Python exception set as soon as one step fails; functions added before that
// stay on the module, so the caller should treat it as unusable. Meant to run once per module,
// since a second run would repeat the names in __all__. The table cannot go through
// PyModule_AddFunctions instead: that call expects a terminating null row and refuses METH_STATIC.
bool register_functions(PyObject* module) {
  for (PyMethodDef& def : FUNCTIONS) {
    // Becomes each function's __module__. It is a new reference, released at the end of each
    // round.
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) {
      return false;
    }
    // The function object keeps the address of the row, so def must be a reference to the table's
    // element; the address of a loop copy would dangle after the round. The object also holds
    // references to the module and its name. The last argument is a defining class, which CPython
    // accepts only together with METH_METHOD, so it is null here.
    PyRef function(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!function || !add_function(module, function.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace native::python
