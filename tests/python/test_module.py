"""Module definition, registration order, flags, docstrings and the three
informational functions."""

import ctypes
import inspect
import os
import sys

import pytest

import _native
from conftest import ENTRIES, run_python

AGG_BLOCK = ["sum", "prod", "mean", "median", "var", "std", "min", "max"]


def expected_single_key_names():
    names = [f"groupby_{a}_{vt}" for vt in ("f64", "i64") for a in AGG_BLOCK]
    names += ["groupby_count_f64", "groupby_count_i64"]
    names += [f"groupby_{a}_f64_sorted" for a in AGG_BLOCK[:6]]
    names += ["profile_groupby_var_f64_sorted", "profile_groupby_std_f64_sorted"]
    names += [f"groupby_{a}_f64_sorted" for a in ("min", "max", "count")]
    names += [f"groupby_{a}_i64_sorted" for a in AGG_BLOCK + ["count"]]
    for a in AGG_BLOCK[:6]:
        names += [f"groupby_{a}_f64_firstseen_u32", f"groupby_{a}_f64_firstseen_u64"]
    names += [f"profile_groupby_{a}_f64_firstseen_{w}" for a in ("var", "std") for w in ("u32", "u64")]
    for a in ("min", "max", "count"):
        names += [f"groupby_{a}_f64_firstseen_u32", f"groupby_{a}_f64_firstseen_u64"]
    for a in AGG_BLOCK + ["count"]:
        names += [f"groupby_{a}_i64_firstseen_u32", f"groupby_{a}_i64_firstseen_u64"]
    return names


def expected_multi_key_names():
    names = []
    for vt in ("f64", "i64"):
        for a in AGG_BLOCK + ["count"]:
            names += [f"groupby_multi_{a}_{vt}_firstseen_u32", f"groupby_multi_{a}_{vt}_firstseen_u64"]
    names += [f"groupby_multi_{a}_{vt}" for vt in ("f64", "i64") for a in AGG_BLOCK]
    names += ["groupby_multi_count_f64", "groupby_multi_count_i64"]
    names += [f"groupby_multi_{a}_{vt}_sorted" for vt in ("f64", "i64") for a in AGG_BLOCK + ["count"]]
    return names


INFORMATIONAL = ["has_ordered_single_key_float_prod_abi", "get_fallback_threshold",
                 "get_thread_count"]
ALL_NAMES = expected_single_key_names() + expected_multi_key_names() + INFORMATIONAL


def test_all_lists_the_registered_names_in_order():
    assert len(ALL_NAMES) == 153 and len(set(ALL_NAMES)) == 153
    assert _native.__all__ == ALL_NAMES
    assert {e.name for e in ENTRIES} == set(expected_single_key_names())
    public = sorted(n for n in dir(_native) if not n.startswith("_"))
    assert public == sorted(_native.__all__)


def test_module_object():
    assert _native.__name__ == "_native"
    assert _native.__doc__ == ""
    ns = {}
    exec("from _native import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(_native.__all__)
    for name in _native.__all__:
        f = getattr(_native, name)
        assert type(f).__name__ == "builtin_function_or_method"
        assert f.__name__ == name
        assert f.__module__ == "_native"
        # The static flag hides the function's self (the module) from Python.
        assert f.__self__ is None
        if sys.implementation.name == "cpython":
            ptr = ctypes.sizeof(ctypes.c_void_p)
            assert ctypes.c_void_p.from_address(id(f) + 3 * ptr).value == id(_native)


def method_def(function):
    """(flags, raw docstring) of a built-in function's method record."""
    ml = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
    flags = ctypes.c_int.from_address(ml + 2 * ctypes.sizeof(ctypes.c_void_p)).value
    doc = ctypes.c_char_p.from_address(ml + 3 * ctypes.sizeof(ctypes.c_void_p)).value
    return flags, doc.decode()


SINGLE_DOCS = {
    "groupby_sum_f64": "Computes parallel groupby sum for f64 values.\n\n"
                       "Releases the GIL during computation for true parallelism.",
    "groupby_sum_i64": "Computes parallel groupby sum for i64 values and returns i64 "
                       "(Pandas-style wrap semantics).",
    "groupby_count_f64": "Computes parallel groupby count for f64 values. Counts non-NaN values.",
    "groupby_count_i64": "Computes parallel groupby count for i64 values.",
    "has_ordered_single_key_float_prod_abi":
        "Marker certifying the ordered single-key float product ABI is available.",
}
for _a in ("mean", "min", "max"):
    SINGLE_DOCS[f"groupby_{_a}_f64"] = (f"Computes parallel groupby {_a} for f64 values. "
                                        "Returns NaN for all-NaN groups.")
    SINGLE_DOCS[f"groupby_{_a}_i64"] = f"Computes parallel groupby {_a} for i64 values."
for _vt in ("f64", "i64"):
    SINGLE_DOCS[f"groupby_var_{_vt}"] = f"Computes parallel groupby sample variance for {_vt} values."
    SINGLE_DOCS[f"groupby_std_{_vt}"] = \
        f"Computes parallel groupby sample standard deviation for {_vt} values."

MULTI_WORDS = {"sum": "sum", "mean": "mean", "count": "count", "min": "min", "max": "max",
               "var": "variance", "std": "standard deviation"}


def multi_doc(name):
    parts = name.split("_")
    agg, vt = parts[2], parts[3]
    if agg not in MULTI_WORDS or "firstseen" in name:
        return ""
    end = " (sorted by key tuple)." if name.endswith("_sorted") else "."
    text = f"Multi-column groupby {MULTI_WORDS[agg]} for {vt} values{end}"
    if name == "groupby_multi_sum_f64":
        text += ("\nReturns (keys_cols, values_1d) where keys_cols is a list of n_keys 1D arrays\n"
                 "(each length n_groups). Older extensions returned a single 2D array.")
    return text


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="reads CPython's method records")
def test_flags_docstrings_and_signatures():
    for name in _native.__all__:
        f = getattr(_native, name)
        flags, doc = method_def(f)
        if name in INFORMATIONAL:
            params, want_flags = "()", 0x24
            text = SINGLE_DOCS.get(name)
        elif name.startswith("groupby_multi_"):
            params, want_flags, text = "(key_cols, values)", 0xa2, multi_doc(name)
        else:
            params, want_flags, text = "(keys, values)", 0xa2, SINGLE_DOCS.get(name, "")
        assert flags == want_flags, name
        assert f.__text_signature__ == params
        if text is not None:
            assert doc == f"{name}{params}\n--\n\n{text}"
            assert f.__doc__ == (text or None)
        else:
            assert doc.startswith(f"{name}()\n--\n\n") and doc.count(".") == 1
        assert str(inspect.signature(f)) == params


def test_informational_functions():
    assert _native.get_fallback_threshold() == 100000
    assert type(_native.get_fallback_threshold()) is int
    assert _native.has_ordered_single_key_float_prod_abi() is True
    n = _native.get_thread_count()
    assert type(n) is int and n >= 1
    assert n <= len(os.sched_getaffinity(0))  # fewer under a CPU quota
    for name in INFORMATIONAL:
        with pytest.raises(TypeError, match="takes no arguments"):
            getattr(_native, name)(1)


def test_import_is_lazy_and_thread_count_creates_the_pool():
    code = """
import sys, os
import _native
assert 'numpy' not in sys.modules, 'numpy imported at module import'
n = _native.get_thread_count()
assert 1 <= n <= len(os.sched_getaffinity(0)), n
assert 'numpy' not in sys.modules
try:
    _native.groupby_sum_f64([1], [2.0])
except TypeError as e:
    assert str(e) == "argument 'keys': 'list' object is not an instance of 'ndarray'", e
assert 'numpy' in sys.modules
print('ok')
"""
    assert run_python(code).stdout.strip() == "ok"


def test_reimport_in_a_subinterpreter_free_process():
    # A second module object from the same definition registers the same
    # functions (multi-phase initialisation keeps no per-module state).
    code = """
import importlib.util, importlib.machinery, sys
import _native
spec = importlib.util.find_spec('_native')
other = importlib.util.module_from_spec(spec)
spec.loader.exec_module(other)
assert other is not _native
assert other.__all__ == _native.__all__
assert other.groupby_sum_f64.__module__ == '_native'
print('ok')
"""
    assert run_python(code).stdout.strip() == "ok"
