"""Multi-key entry points: registration and docstrings, argument binding and
conversion of `key_cols` and `values`, and every input check with its exact
message and precedence."""

import gc
import inspect
import sys

import numpy as np
import pytest

import _native
import multi_reference as ref

FLOOR = ref.FLOOR
ORDERS = ("", "_sorted", "_firstseen_u32", "_firstseen_u64")
NAMES = [f"groupby_multi_{agg}_{vt}{suffix}" for suffix in ORDERS for vt in ("f64", "i64")
         for agg in ref.AGGREGATIONS]
FLOOR_NAMES = [n for n in NAMES if n.split("_")[2] in ref.FLOOR_AGGREGATIONS]
NO_FLOOR_NAMES = [n for n in NAMES if n not in FLOOR_NAMES]

CONTIGUITY = "Array must be C-contiguous. Use np.ascontiguousarray() first."
NO_KEYS = "At least one key column is required"


def value_dtype(name):
    return np.float64 if "_f64" in name else np.int64


def keys(n, count=2):
    return [np.arange(n, dtype=np.int64) % 7 + c for c in range(count)]


def values_for(name, n):
    return np.arange(n, dtype=value_dtype(name))


def strided(n, dtype=np.int64):
    return np.zeros(2 * n, dtype=dtype)[::2]


def unaligned(n, dtype=np.int64):
    raw = np.zeros(n * 8 + 1, dtype=np.uint8)[1:]
    a = raw.view(dtype)
    assert n == 0 or not a.flags.aligned
    return a


def raises(exc, message, f, *args, **kwargs):
    with pytest.raises(exc) as info:
        f(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is exc


# ---------------------------------------------------------------------------
# Registration.

# The multi-key part of the registration order: first-seen (both widths of
# each aggregation together), partition order, sorted.
REGISTRATION = (
    [f"groupby_multi_{a}_{vt}_firstseen_{w}" for vt in ("f64", "i64")
     for a in ("sum", "prod", "mean", "median", "var", "std", "min", "max", "count")
     for w in ("u32", "u64")]
    + [f"groupby_multi_{a}_{vt}" for vt in ("f64", "i64")
     for a in ("sum", "prod", "mean", "median", "var", "std", "min", "max")]
    + ["groupby_multi_count_f64", "groupby_multi_count_i64"]
    + [f"groupby_multi_{a}_{vt}_sorted" for vt in ("f64", "i64")
       for a in ("sum", "prod", "mean", "median", "var", "std", "min", "max", "count")])

WORDS = {"sum": "sum", "mean": "mean", "count": "count", "min": "min", "max": "max",
         "var": "variance", "std": "standard deviation"}


def docstring_text(name):
    agg, vt = name.split("_")[2:4]
    if agg not in WORDS or "_firstseen_" in name:
        return ""
    end = " (sorted by key tuple)." if name.endswith("_sorted") else "."
    text = f"Multi-column groupby {WORDS[agg]} for {vt} values{end}"
    if name == "groupby_multi_sum_f64":
        text += ("\nReturns (keys_cols, values_1d) where keys_cols is a list of n_keys 1D arrays"
                 "\n(each length n_groups). Older extensions returned a single 2D array.")
    return text


def test_multi_names_are_registered_in_order():
    multi = [n for n in _native.__all__ if n.startswith("groupby_multi_")]
    assert multi == REGISTRATION
    assert sorted(REGISTRATION) == sorted(NAMES)
    # the 72 multi-key names, then the three no-argument functions
    tail = _native.__all__[-75:]
    assert tail[:72] == REGISTRATION
    assert tail[72:] == ["has_ordered_single_key_float_prod_abi", "get_fallback_threshold",
                         "get_thread_count"]


@pytest.mark.parametrize("name", NAMES)
def test_docstring_and_signature(name):
    f = getattr(_native, name)
    assert f.__doc__ == docstring_text(name) or (f.__doc__ is None and docstring_text(name) == "")
    assert f.__text_signature__ == "(key_cols, values)"
    assert list(inspect.signature(f).parameters) == ["key_cols", "values"]
    assert f.__module__ == _native.__name__
    assert f.__name__ == name


# ---------------------------------------------------------------------------
# Argument binding and conversion (TypeError).


def test_arguments_by_position_or_keyword():
    k, v = keys(FLOOR), np.ones(FLOOR)
    want = _native.groupby_multi_sum_f64_sorted(k, v)
    for got in (_native.groupby_multi_sum_f64_sorted(k, values=v),
                _native.groupby_multi_sum_f64_sorted(key_cols=k, values=v),
                _native.groupby_multi_sum_f64_sorted(values=v, key_cols=k),
                _native.groupby_multi_sum_f64_sorted(tuple(k), v)):
        for a, b in zip(got[0] + [got[1]], want[0] + [want[1]]):
            assert np.array_equal(a, b)


BINDING_CASES = [
    ((1, 2, 3), {}, "groupby_multi_sum_f64() takes 2 positional arguments but 3 were given"),
    ((1, 2), {"bogus": 1}, "groupby_multi_sum_f64() got an unexpected keyword argument 'bogus'"),
    ((1,), {"key_cols": 1}, "groupby_multi_sum_f64() got multiple values for argument 'key_cols'"),
    ((1,), {}, "groupby_multi_sum_f64() missing 1 required positional argument: 'values'"),
    ((), {"values": 1}, "groupby_multi_sum_f64() missing 1 required positional argument: 'key_cols'"),
    ((), {}, "groupby_multi_sum_f64() missing 2 required positional arguments: 'key_cols' and 'values'"),
    # Too many positional arguments win over a bad keyword; keywords go in order.
    ((1, 2, 3), {"bogus": 1}, "groupby_multi_sum_f64() takes 2 positional arguments but 3 were given"),
    ((1,), {"bogus": 1, "key_cols": 2}, "groupby_multi_sum_f64() got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("args,kwargs,message", BINDING_CASES)
def test_binding_errors(args, kwargs, message):
    raises(TypeError, message, _native.groupby_multi_sum_f64, *args, **kwargs)


class RaisingSequence:
    """A sequence whose iteration raises `error` after one good column."""

    def __init__(self, error, column):
        self.error, self.column = error, column

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return self.column
        raise self.error


class StrSubclass(str):
    pass


class ArraySubclass(np.ndarray):
    pass


KC = "argument 'key_cols': "
CONVERSION_CASES = [
    ("", KC + "a str cannot be taken as the sequence of key columns"),
    ("abc", KC + "a str cannot be taken as the sequence of key columns"),
    (StrSubclass("x"), KC + "a str cannot be taken as the sequence of key columns"),
    (5, KC + "'int' object is not an instance of 'Sequence'"),
    (None, KC + "'None' is not an instance of 'Sequence'"),
    ({1: 2}, KC + "'dict' object is not an instance of 'Sequence'"),
    ({1, 2}, KC + "'set' object is not an instance of 'Sequence'"),
    ([[1, 2]], KC + "'list' object is not an instance of 'ndarray'"),
    ([None], KC + "'None' is not an instance of 'ndarray'"),
    ([np.zeros(3)], KC + "'ndarray' object is not an instance of 'ndarray'"),
    ([np.zeros(3, dtype=np.int32)], KC + "'ndarray' object is not an instance of 'ndarray'"),
    ([np.zeros(3, dtype=np.uint64)], KC + "'ndarray' object is not an instance of 'ndarray'"),
    ([np.zeros(3, dtype=">i8")], KC + "'ndarray' object is not an instance of 'ndarray'"),
    ([np.zeros((3, 1), dtype=np.int64)], KC + "'ndarray' object is not an instance of 'ndarray'"),
    ([np.int64(3)], KC + "'int64' object is not an instance of 'ndarray'"),
    # The first bad element decides, after good ones.
    ([np.zeros(3, dtype=np.int64), "x", None], KC + "'str' object is not an instance of 'ndarray'"),
    # A TypeError of the iteration itself is renamed, another error passes.
    (RaisingSequence(TypeError("boom"), np.zeros(3, dtype=np.int64)), KC + "boom"),
]


@pytest.mark.parametrize("key_cols,message", CONVERSION_CASES,
                         ids=[str(i) for i in range(len(CONVERSION_CASES))])
def test_key_cols_conversion_errors(key_cols, message):
    raises(TypeError, message, _native.groupby_multi_var_f64, key_cols, np.zeros(3))


def test_other_errors_of_the_iteration_pass_unchanged():
    class Boom(RuntimeError):
        pass

    column = np.zeros(3, dtype=np.int64)
    before = sys.getrefcount(column)
    with pytest.raises(Boom, match="^inner$"):
        _native.groupby_multi_var_f64(RaisingSequence(Boom("inner"), column), np.zeros(3))
    # A TypeError subclass is not renamed either.
    class SubTypeError(TypeError):
        pass

    with pytest.raises(SubTypeError, match="^inner$"):
        _native.groupby_multi_var_f64(RaisingSequence(SubTypeError("inner"), column), np.zeros(3))
    gc.collect()  # each error, its traceback and its sequence form a cycle
    assert sys.getrefcount(column) == before


@pytest.mark.parametrize("name", ["groupby_multi_sum_f64", "groupby_multi_median_i64_sorted"])
def test_values_conversion_errors_release_the_key_columns(name):
    wrong = np.int64 if "_f64" in name else np.float64
    k = keys(FLOOR)
    before = [sys.getrefcount(c) for c in k]
    for bad, text in ((np.zeros(FLOOR, dtype=wrong), "'ndarray' object is not an instance of 'ndarray'"),
                      (np.zeros((FLOOR, 1)), "'ndarray' object is not an instance of 'ndarray'"),
                      ([1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
                      (None, "'None' is not an instance of 'ndarray'")):
        raises(TypeError, "argument 'values': " + text, getattr(_native, name), k, bad)
    assert [sys.getrefcount(c) for c in k] == before
    # The same arrays go through afterwards.
    out_keys, _ = getattr(_native, name)(k, values_for(name, FLOOR))
    assert len(out_keys) == 2


def test_key_cols_conversion_comes_before_values_conversion():
    raises(TypeError, KC + "'int' object is not an instance of 'Sequence'",
           _native.groupby_multi_sum_f64, 5, None)


def test_accepted_forms_of_arrays():
    n = FLOOR
    base = np.arange(n, dtype=np.int64) % 5
    # A 2-D int64 array is a sequence of its rows: each row is one key column.
    two_d = np.stack([base, base * 2])
    got = _native.groupby_multi_count_f64_sorted(two_d, np.ones(n))
    want = _native.groupby_multi_count_f64_sorted([base, base * 2], np.ones(n))
    assert all(np.array_equal(a, b) for a, b in zip(got[0] + [got[1]], want[0] + [want[1]]))
    # Subclasses, long long and the native-order int64 spelling all pass.
    sub = base.view(ArraySubclass)
    ll = base.astype(np.longlong)
    got = _native.groupby_multi_sum_i64_sorted([sub, ll, base.astype("=i8")],
                                               np.ones(n, dtype=np.int64).view(ArraySubclass))
    assert got[1].sum() == n and type(got[1]) is np.ndarray
    # One array as every key column and as values.
    got = _native.groupby_multi_max_i64_sorted([base, base, base], base)
    assert got[0][0].tolist() == [0, 1, 2, 3, 4] and got[1].tolist() == [0, 1, 2, 3, 4]
    # An F-contiguous one-dimensional array is contiguous; so is a read-only one.
    ro = base.copy()
    ro.flags.writeable = False
    got = _native.groupby_multi_min_i64([np.asfortranarray(base), ro], base)
    assert len(got[1]) == 5


# ---------------------------------------------------------------------------
# Input checks (ValueError), in their order: contiguity of values, of each
# key column, the number of key columns, each length, the row floor.


def test_contiguity_of_values_comes_first():
    for name in ("groupby_multi_sum_f64", "groupby_multi_var_i64_sorted"):
        dtype = value_dtype(name)
        f = getattr(_native, name)
        raises(ValueError, CONTIGUITY, f, [], strided(5, dtype))
        raises(ValueError, CONTIGUITY, f, [strided(5)] * 11, strided(5, dtype))
        raises(ValueError, CONTIGUITY, f, keys(3), np.arange(5, dtype=dtype)[::-1])
        raises(ValueError, CONTIGUITY, f, keys(3), unaligned(5, dtype))


def test_contiguity_of_key_columns_before_count_and_lengths():
    v = np.zeros(FLOOR)
    f = _native.groupby_multi_sum_f64
    good = np.zeros(FLOOR, dtype=np.int64)
    raises(ValueError, CONTIGUITY, f, [strided(FLOOR), np.zeros(5, dtype=np.int64)], v)
    raises(ValueError, CONTIGUITY, f, [good, np.zeros(5, dtype=np.int64), strided(FLOOR)], v)
    raises(ValueError, CONTIGUITY, f, [good] * 10 + [strided(3)], v)
    raises(ValueError, CONTIGUITY, f, [good, np.arange(FLOOR, dtype=np.int64)[::-1]], v)
    raises(ValueError, CONTIGUITY, f, [good, unaligned(FLOOR)], v)


def test_empty_arrays_pass_contiguity_whatever_their_flags():
    for empty_values in (strided(0, np.float64), unaligned(0, np.float64), np.zeros(0)):
        for empty_key in (strided(0), unaligned(0)):
            out = _native.groupby_multi_var_f64([empty_key, np.zeros(0, dtype=np.int64)], empty_values)
            assert [len(k) for k in out[0]] == [0, 0] and len(out[1]) == 0
    raises(ValueError, NO_KEYS, _native.groupby_multi_var_f64, [], strided(0, np.float64))


def test_number_of_key_columns():
    v = np.zeros(7)
    for name in ("groupby_multi_sum_f64", "groupby_multi_median_f64_sorted"):
        f = getattr(_native, name)
        raises(ValueError, NO_KEYS, f, [], v)
        raises(ValueError, NO_KEYS, f, (), v)
        raises(ValueError, NO_KEYS, f, np.zeros((0, 7), dtype=np.int64), v)
        # 11 columns are refused before any length is compared.
        raises(ValueError, "Too many key columns (got 11, max 10)", f,
               [np.zeros(3, dtype=np.int64)] * 11, v)
        raises(ValueError, "Too many key columns (got 25, max 10)", f,
               [np.zeros(7, dtype=np.int64)] * 25, v)
    # 10 columns are accepted.
    n = FLOOR
    cols = [np.arange(n, dtype=np.int64) % 3 for _ in range(10)]
    out_keys, out = _native.groupby_multi_sum_f64_sorted(cols, np.ones(n))
    assert len(out_keys) == 10 and out.tolist() == [33334.0, 33333.0, 33333.0]


def test_key_column_lengths():
    n = FLOOR
    v = np.zeros(n)
    full = np.zeros(n, dtype=np.int64)
    short = np.zeros(n - 1, dtype=np.int64)
    f = _native.groupby_multi_sum_f64
    raises(ValueError, "Key column 2 length 99999 != values length 100000", f,
           [full, full, short], v)
    raises(ValueError, "Key column 1 length 99999 != values length 100000", f,
           [full, short, short], v)
    raises(ValueError, "Key column 0 length 100001 != values length 100000", f,
           [np.zeros(n + 1, dtype=np.int64)], v)
    # A length mismatch is reported before the floor.
    raises(ValueError, "Key column 0 length 4 != values length 5", f,
           [np.zeros(4, dtype=np.int64)], np.zeros(5))
    raises(ValueError, "Key column 0 length 0 != values length 5", _native.groupby_multi_var_i64,
           [np.zeros(0, dtype=np.int64)], np.zeros(5, dtype=np.int64))
    raises(ValueError, "Key column 1 length 3 != values length 0", _native.groupby_multi_std_f64_sorted,
           [np.zeros(0, dtype=np.int64), np.zeros(3, dtype=np.int64)], np.zeros(0))


FLOOR_MESSAGE = "Dataset too small for acceleration (got {}, need at least 100000), use pandas directly"


@pytest.mark.parametrize("name", FLOOR_NAMES)
def test_row_floor(name):
    f = getattr(_native, name)
    for n in (0, 1, FLOOR - 1):
        raises(ValueError, FLOOR_MESSAGE.format(n), f, keys(n), values_for(name, n))
    out_keys, out = f(keys(FLOOR), values_for(name, FLOOR))
    assert len(out_keys) == 2 and len(out) == 7


@pytest.mark.parametrize("name", NO_FLOOR_NAMES)
def test_no_floor_for_var_std_median(name):
    f = getattr(_native, name)
    for n in (1, 5, FLOOR - 1):
        out_keys, out = f(keys(n, 1), values_for(name, n))
        assert len(out_keys) == 1 and len(out) == min(n, 7)


def test_refusals_leave_reference_counts_unchanged():
    n = FLOOR
    k = keys(n, 3)
    v = np.zeros(n)
    before = [sys.getrefcount(a) for a in k + [v]]
    cases = [
        (k + [strided(n)], v),
        (k * 4, v),
        (k + [np.zeros(3, dtype=np.int64)], v),
        ([c[:10] for c in k], v[:10]),
        (k + [np.zeros(3)], v),
        (k, v.astype(np.int64)),
    ]
    for key_cols, values in cases:
        with pytest.raises((ValueError, TypeError)):
            _native.groupby_multi_mean_f64(key_cols, values)
    del cases, key_cols, values
    assert [sys.getrefcount(a) for a in k + [v]] == before
