"""Argument binding, conversion, contiguity and length checks of the
single-key and profiling entry points, their messages and precedence, and
that every path gives back what it took."""

import sys

import numpy as np
import pytest

import _native
from conftest import ENTRIES, assert_same_array, call, entry_id

N = 100_000
CONTIGUITY = "Array must be C-contiguous. Use np.ascontiguousarray() first."
TOO_SMALL = "Dataset too small for acceleration (got {}, need at least 100000), use pandas directly"
LENGTHS = "keys and values must have the same length, got {} and {}"


class Subclass(np.ndarray):
    pass


def arrays(entry, n=N):
    return np.arange(n, dtype=np.int64) % 1000, np.ones(n, dtype=entry.value_dtype)


def wrong_value_dtype(entry):
    return np.int64 if entry.vt == "f64" else np.float64


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_binding_errors(entry):
    k, v = arrays(entry, 10)
    f, name = entry.function, entry.name
    cases = [
        (lambda: f(k, v, v), f"{name}() takes 2 positional arguments but 3 were given"),
        (lambda: f(k, v, v, v), f"{name}() takes 2 positional arguments but 4 were given"),
        (lambda: f(k), f"{name}() missing 1 required positional argument: 'values'"),
        (lambda: f(values=v), f"{name}() missing 1 required positional argument: 'keys'"),
        (lambda: f(), f"{name}() missing 2 required positional arguments: 'keys' and 'values'"),
        (lambda: f(k, keys=k), f"{name}() got multiple values for argument 'keys'"),
        (lambda: f(k, v, values=v), f"{name}() got multiple values for argument 'values'"),
        (lambda: f(k, v, other=1), f"{name}() got an unexpected keyword argument 'other'"),
        # Keywords are checked in the order given, before missing arguments.
        (lambda: f(k, other=1, keys=k), f"{name}() got an unexpected keyword argument 'other'"),
        (lambda: f(k, keys=k, other=1), f"{name}() got multiple values for argument 'keys'"),
        (lambda: f(key=k), f"{name}() got an unexpected keyword argument 'key'"),
        # Binding comes before conversion.
        (lambda: f(None, None, None), f"{name}() takes 2 positional arguments but 3 were given"),
    ]
    for thunk, message in cases:
        with pytest.raises(TypeError) as info:
            thunk()
        assert str(info.value) == message


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_keywords_bind_like_positions(entry):
    k, v = arrays(entry)
    a = canonical_pair(entry, entry.function(k, v))
    b = canonical_pair(entry, entry.function(values=v, keys=k))
    c = canonical_pair(entry, entry.function(k, values=v))
    for x, y in ((a, b), (a, c)):
        assert_same_array(x[0], y[0])
        assert_same_array(x[1], y[1])


def canonical_pair(entry, out):
    keys, values = out[0], out[1]
    perm = np.argsort(keys)
    return keys[perm], values[perm]


def not_an_array(type_name):
    return f"'{type_name}' object is not an instance of 'ndarray'"


def conversion_cases(entry):
    k, v = arrays(entry)
    wrong = wrong_value_dtype(entry)
    swapped_dtype = np.dtype(np.int64).newbyteorder()
    return [
        # (keys, values, argument named, type shown)
        (list(k), v, "keys", "list"),
        (None, v, "keys", None),
        (k.astype(np.int32), v, "keys", "ndarray"),
        (k.astype(np.uint64), v, "keys", "ndarray"),
        (k.astype(np.float64), v, "keys", "ndarray"),
        (k.astype(swapped_dtype), v, "keys", "ndarray"),
        (k.reshape(2, -1), v.reshape(2, -1), "keys", "ndarray"),
        (np.int64(5), v, "keys", "int64"),
        (k, list(v), "values", "list"),
        (k, None, "values", None),
        (k, v.astype(wrong), "values", "ndarray"),
        (k, v.astype(np.float32 if entry.vt == "f64" else np.int32), "values", "ndarray"),
        (k, v.reshape(2, -1), "values", "ndarray"),
        (k, v.astype(v.dtype.newbyteorder()), "values", "ndarray"),
        # keys are converted first
        (k.astype(np.int32), None, "keys", "ndarray"),
    ]


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_conversion_errors(entry):
    for keys, values, argument, type_name in conversion_cases(entry):
        with pytest.raises(TypeError) as info:
            entry.function(keys, values)
        shown = "'None' is not an instance of 'ndarray'" if type_name is None \
            else not_an_array(type_name)
        assert str(info.value) == f"argument '{argument}': {shown}"


def misaligned(dtype, n):
    raw = np.zeros(n * 8 + 1, dtype=np.uint8)
    a = raw[1:].view(dtype)
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_contiguity_errors(entry):
    k, v = arrays(entry, 2 * N)
    bad = [
        (k[::2], v[:N]),
        (k[:N], v[::2]),
        (k[::-1][:N], v[:N]),
        (misaligned(np.int64, N), v[:N]),
        (k[:N], misaligned(entry.value_dtype, N)),
        # keys are checked before values, contiguity before lengths
        (k[::2], v[:5]),
        (k[:5], v[::2][:7]),
    ]
    for keys, values in bad:
        with pytest.raises(ValueError) as info:
            entry.function(keys, values)
        assert str(info.value) == CONTIGUITY


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_layouts_that_pass(entry):
    k, v = arrays(entry, 2 * N)
    # Empty arrays pass whatever their flags; one-element strided views are
    # contiguous for NumPy.
    empty_k, empty_v = k[:0:2], v[0:0][::-1]
    if entry.floor:
        with pytest.raises(ValueError, match="too small"):
            entry.function(empty_k, empty_v)
        with pytest.raises(ValueError, match="too small"):
            entry.function(k[:2:5], v[:2:5])
    else:
        got = call(entry, empty_k, empty_v)
        assert got[0].shape == got[1].shape == (0,)
        got = call(entry, k[:2:5], v[:2:5])
        assert got[0].tolist() == [0]
        got = call(entry, misaligned(np.int64, 1)[:0], misaligned(entry.value_dtype, 1)[:0])
        assert got[0].shape == (0,)
    # Read-only arrays, Fortran-ordered, subclasses.
    ro_k, ro_v = k[:N].copy(), v[:N].copy()
    ro_k.flags.writeable = False
    ro_v.flags.writeable = False
    call(entry, ro_k, ro_v)
    call(entry, np.asfortranarray(k[:N]), v[:N])
    call(entry, k[:N].view(Subclass), v[:N].view(Subclass))
    call(entry, k[:N].astype(np.longlong), v[:N])


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_length_and_floor(entry):
    for nk, nv in ((N, N - 1), (5, 7), (0, 1), (N + 1, N)):
        k, _ = arrays(entry, nk)
        _, v = arrays(entry, nv)
        with pytest.raises(ValueError) as info:
            entry.function(k, v)
        assert str(info.value) == LENGTHS.format(nk, nv)
    for n in (0, 1, N - 1):
        k, v = arrays(entry, n)
        if entry.floor:
            with pytest.raises(ValueError) as info:
                entry.function(k, v)
            assert str(info.value) == TOO_SMALL.format(n)
        else:
            call(entry, k, v)
    k, v = arrays(entry, N)
    call(entry, k, v)
    assert _native.get_fallback_threshold() == N


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.vt == "i64"], ids=entry_id)
def test_same_array_as_keys_and_values(entry):
    k = np.arange(N, dtype=np.int64) % 777
    k.flags.writeable = False
    keys, values = call(entry, k, k)
    perm = np.argsort(keys)
    assert keys[perm].tolist() == list(range(777))


def refcounts(*objs):
    return [sys.getrefcount(o) for o in objs]


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_every_path_gives_back_its_references(entry):
    k, v = arrays(entry)
    short_v = v[:N - 1].copy()
    strided = np.ones(2 * N, dtype=entry.value_dtype)[::2]
    wrong = v.astype(wrong_value_dtype(entry))
    small_k, small_v = k[:10].copy(), v[:10].copy()
    objs = (k, v, short_v, strided, wrong, small_k, small_v)
    calls = [(k, v), (k, short_v), (k, strided), (k, wrong), (small_k, small_v), (k, k[:3])]
    before = refcounts(*objs)
    for _ in range(3):
        for i in range(len(calls)):
            try:
                entry.function(*calls[i])
            except (TypeError, ValueError):
                pass
    assert refcounts(*objs) == before


def test_results_outlive_their_inputs():
    import gc
    k = np.arange(N, dtype=np.int64) % 10
    v = np.arange(N, dtype=np.float64)
    out = _native.groupby_sum_f64_sorted(k, v)
    prof = _native.profile_groupby_var_f64_sorted(k, v)
    del k, v
    gc.collect()
    keys, values = out
    assert keys.tolist() == list(range(10))
    assert values[3] == sum(range(3, N, 10))
    assert prof[0].tolist() == list(range(10))
    for a in (keys, values, prof[0], prof[1]):
        assert a.flags.writeable and a.flags.c_contiguous and a.flags.aligned
        assert not a.flags.owndata and a.base is not None
        assert a.strides == (8,)
    keys[0] = 42
    values[:] = 1.0
    assert keys[0] == 42 and values.sum() == 10.0


def test_empty_results_are_plain_arrays():
    out = _native.groupby_median_i64(np.zeros(0, np.int64), np.zeros(0, np.int64))
    for a, dtype in zip(out, (np.int64, np.float64)):
        assert a.dtype == dtype and a.shape == (0,)
        assert a.flags.writeable and a.flags.owndata and a.base is None
    assert isinstance(out, tuple)
