"""Values, dtypes and group order of every group-by and profiling name,
against the sequential reference (bit for bit) and against pandas."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import reference
from conftest import (ENTRIES, GROUPBY_ENTRIES, assert_same_array, call, canonical, dataset,
                      entry_id, expected)

I64_MIN = np.iinfo(np.int64).min
I64_MAX = np.iinfo(np.int64).max


@pytest.fixture(scope="module")
def groups():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = reference.Groups(dataset(name)[0])
        return cache[name]
    return get


def check_against_reference(entry, keys, values, g):
    got_keys, got_values = call(entry, keys, values)
    assert got_keys.dtype == np.int64 and got_keys.ndim == 1
    assert got_values.dtype == entry.result_dtype and got_values.shape == got_keys.shape
    got_keys, got_values = canonical(entry, got_keys, got_values)
    want_keys, want_values = expected(entry, keys, values, g)
    assert_same_array(got_keys, want_keys)
    assert_same_array(got_values, want_values)


@pytest.mark.parametrize("data", ["low_cardinality", "high_cardinality"])
@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_matches_reference(entry, data, groups):
    keys, values = dataset(data)
    check_against_reference(entry, keys, values[entry.vt], groups(data))


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_spread_keys_match_reference(entry, groups):
    keys, values = dataset("spread_keys")
    check_against_reference(entry, keys, values[entry.vt], groups("spread_keys"))


@pytest.mark.parametrize("data", ["small", "routed_small"])
@pytest.mark.parametrize("entry", [e for e in ENTRIES if not e.floor], ids=entry_id)
def test_matches_reference_below_floor(entry, data, groups):
    keys, values = dataset(data)
    check_against_reference(entry, keys, values[entry.vt], groups(data))


# Groups whose squared deviations or middle pair overflow: the +inf
# variance and the halved median pair, among 50 keys of many rows each (the
# few-key paths; the planted keys have few rows, which the key sample may
# miss) and among about 10^5 keys (the partitioned path).
OVERFLOW_GROUPS = [
    [1e308, 1e308],                # median pair overflows: 1e308; variance 0.0
    [-1e308, 1e308],               # m2 = -inf after two values: variance +inf
    [-1.7e308, -1.7e308, 5.0, -1.0],
    [1e308, -1e308, 1e200],
    [1.5e308] * 6000,              # a long group, an even count of equal values
]


@pytest.mark.parametrize("many_keys", [False, True], ids=["few_keys", "many_keys"])
@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.vt == "f64" and not e.floor],
                         ids=entry_id)
def test_overflowing_values_match_reference(entry, many_keys):
    rng = np.random.default_rng(17)
    n = 300_000
    keys = rng.integers(0, 150_000 if many_keys else 50, n).astype(np.int64)
    values = rng.normal(0.0, 1.0, n)
    # The short groups on adjacent rows (one chunk holds each whole), the
    # long one scattered.
    for i, group in enumerate(OVERFLOW_GROUPS[:-1]):
        rows = np.arange(len(group)) + 1000 * (7 * i + 3)
        keys[rows] = 1_000_000 + i
        values[rows] = group
    rows = np.sort(rng.permutation(n - 40_000)[:len(OVERFLOW_GROUPS[-1])]) + 40_000
    keys[rows] = 2_000_000
    values[rows] = OVERFLOW_GROUPS[-1]
    check_against_reference(entry, keys, values, reference.Groups(keys))


def pandas_result(entry, keys, values):
    grouped = pd.Series(values).groupby(keys, sort=False)
    out = getattr(grouped, entry.agg)()
    return out.index.to_numpy(np.int64), out.to_numpy()


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_agrees_with_pandas(entry):
    keys, values = dataset("low_cardinality")
    values = values[entry.vt]
    if entry.vt == "f64":
        # pandas' compensated sum turns infinities into NaN: finite values only.
        values = np.where(np.isfinite(values) | np.isnan(values), values, 1.0)
        values[:50] = 1.0
    else:
        # Magnitudes pandas neither wraps nor rounds.
        values = values % 1000 - 500 if entry.agg != "prod" else np.where(values % 2 == 0, 1, -1)
    got_keys, got_values = canonical(entry, *call(entry, keys, values))
    want_keys, want_values = pandas_result(entry, keys, values)
    if entry.order.startswith("firstseen"):
        # pandas with sort=False lists the groups in first-seen order too.
        np.testing.assert_array_equal(got_keys, want_keys)
    else:
        perm = np.argsort(want_keys)
        want_keys, want_values = want_keys[perm], want_values[perm]
        np.testing.assert_array_equal(got_keys, want_keys)
    if got_values.dtype == np.int64:
        np.testing.assert_array_equal(got_values, want_values.astype(np.int64))
    else:
        np.testing.assert_allclose(got_values, want_values.astype(np.float64), rtol=1e-9,
                                   atol=1e-12, equal_nan=True)


def padded(head_keys, head_values, n=100_000, vt="f64"):
    """The given first rows, then new distinct keys up to n rows."""
    k = np.empty(n, dtype=np.int64)
    k[:len(head_keys)] = head_keys
    k[len(head_keys):] = np.arange(1_000_000, 1_000_000 + n - len(head_keys))
    v = np.ones(n, dtype=np.float64 if vt == "f64" else np.int64)
    v[:len(head_values)] = head_values
    return k, v


NAN = math.nan
F64_EDGE_ROWS = [
    (1, NAN), (1, NAN),            # all-NaN group
    (2, -0.0),                     # a lone negative zero
    (3, 0.0), (3, -0.0),           # equal values of both signs, +0.0 first
    (4, -np.inf), (4, 1.0),        # -inf is a value like any other
    (5, 2.5), (5, 2.5), (5, 2.5),  # equal values: variance exactly 0.0
    (6, 7.0),                      # one value: var and std NaN
    (8, -0.0), (8, 0.0), (8, -0.0),  # median in total order: -0.0
]

# key -> {aggregation: expected value}
F64_EDGE_EXPECT = {
    1: dict(sum=0.0, prod=1.0, count=0, mean=NAN, min=NAN, max=NAN, var=NAN, std=NAN, median=NAN),
    2: dict(sum=0.0, prod=-0.0, count=1, mean=0.0, min=-0.0, max=-0.0, median=-0.0),
    3: dict(sum=0.0, count=2, min=0.0, max=0.0, median=0.0),
    4: dict(sum=-np.inf, count=2, min=-np.inf, max=1.0, mean=-np.inf),
    5: dict(sum=7.5, var=0.0, std=0.0, median=2.5, min=2.5, max=2.5),
    6: dict(var=NAN, std=NAN, median=7.0, count=1),
    8: dict(median=-0.0, count=3),
}

I64_EDGE_ROWS = [
    (5, 1 << 62), (5, 1 << 62), (5, 1 << 62), (5, 1 << 62),  # sum wraps to 0
    (6, I64_MAX), (6, I64_MAX - 2),                           # median without overflow
    (7, I64_MIN), (7, -1),
    (9, 3), (9, 3), (9, 3),
]
I64_EDGE_EXPECT = {
    5: dict(sum=0, mean=float(1 << 62), prod=0, count=4, min=1 << 62, max=1 << 62, var=0.0),
    6: dict(median=(float(I64_MAX) + float(I64_MAX - 2)) * 0.5, max=I64_MAX, min=I64_MAX - 2),
    7: dict(sum=I64_MAX, prod=I64_MIN, min=I64_MIN, max=-1, mean=(float(I64_MIN) - 1.0) / 2.0),
    9: dict(var=0.0, std=0.0, median=3.0, prod=27),
}


def same_value(got, want):
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    if isinstance(want, float):
        return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
    return got == want


@pytest.mark.parametrize("entry", ENTRIES, ids=entry_id)
def test_edge_values(entry):
    rows, expect = (F64_EDGE_ROWS, F64_EDGE_EXPECT) if entry.vt == "f64" else \
        (I64_EDGE_ROWS, I64_EDGE_EXPECT)
    keys, values = padded([r[0] for r in rows], [r[1] for r in rows], vt=entry.vt)
    got_keys, got_values = call(entry, keys, values)
    found = dict(zip(got_keys.tolist(), got_values.tolist()))
    assert len(found) == len(got_keys) == len(np.unique(keys))
    for key, by_agg in expect.items():
        if entry.agg in by_agg:
            assert same_value(found[key], by_agg[entry.agg]), (key, found[key])


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.order != "engine"], ids=entry_id)
def test_group_order(entry):
    head = [7, 3, 7, 9, 3, I64_MAX, I64_MIN, 0]
    keys, values = padded(head, [1.0] * len(head), vt=entry.vt)
    keys[8:] = keys[8:][::-1]  # later keys in descending order
    got_keys, _ = call(entry, keys, values)
    if entry.order == "sorted":
        assert got_keys[0] == I64_MIN and got_keys[-1] == I64_MAX
        assert np.all(got_keys[1:] > got_keys[:-1])
    else:
        assert got_keys[:6].tolist() == [7, 3, 9, I64_MAX, I64_MIN, 0]
        _, first = np.unique(keys, return_index=True)
        assert np.all(np.diff(np.sort(first)) > 0)
        np.testing.assert_array_equal(got_keys, keys[np.sort(first)])


def test_std_sorted_pairs_values_with_keys():
    import _native
    k, v = _native.groupby_std_f64_sorted(np.array([3, 1, 3, 1]), np.array([1.0, 2.0, 3.0, 6.0]))
    assert k.tolist() == [1, 3]
    assert v.tolist() == [2.8284271247461903, 1.4142135623730951]


@pytest.mark.parametrize("entry", [e for e in ENTRIES if not e.floor], ids=entry_id)
@pytest.mark.parametrize("n", [0, 1])
def test_tiny_inputs_without_floor(entry, n):
    keys = np.arange(n, dtype=np.int64)
    values = np.ones(n, dtype=entry.value_dtype)
    got_keys, got_values = call(entry, keys, values)
    assert got_keys.dtype == np.int64 and got_values.dtype == np.float64
    assert got_keys.shape == got_values.shape == (n,)
    if n == 1:
        assert got_keys[0] == 0
        assert got_values[0] == 1.0 if entry.agg == "median" else math.isnan(got_values[0])


@pytest.mark.parametrize("entry", GROUPBY_ENTRIES, ids=entry_id)
def test_inputs_are_not_written(entry):
    keys, values = dataset("high_cardinality")
    values = values[entry.vt]
    k0, v0 = keys.copy(), values.copy()
    call(entry, keys, values)
    assert keys.tobytes() == k0.tobytes() and values.tobytes() == v0.tobytes()


SPECIAL_F64 = np.array([0.0, -0.0, np.inf, -np.inf, 1e308, -1e308, 1.7e308, 5e-324, np.nan, 1.5])
SPECIAL_I64 = np.array([I64_MIN, I64_MAX, I64_MIN + 1, -1, 0, 1], dtype=np.int64)


@settings(max_examples=30, deadline=None)
@given(st.data())
def test_random_inputs_match_reference(data):
    """Every name over random keys and values, against the reference bit for
    bit: dense and spread keys (the few-key forms), keys the key sample
    misses, many keys (the partitioned and routed paths), with special
    values (signed zeros, infinities, overflowing pairs, NaN, extreme
    integers) mixed in."""
    n = data.draw(st.sampled_from([2, 60, 4097, 30_000, 100_000, 140_000]), label="rows")
    kind = data.draw(st.sampled_from(["dense", "spread", "late keys", "many"]), label="keys")
    distinct = data.draw(st.sampled_from([2, 40, 300, 5000]), label="distinct")
    special = data.draw(st.sampled_from([0.0, 0.05, 0.6]), label="special share")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    if n >= 100_000:
        distinct = max(distinct, 300)  # the reference folds rank by rank
    if kind == "dense":
        base = int(rng.choice([0, -7, I64_MAX - distinct + 1, I64_MIN]))
        keys = (rng.integers(0, distinct, n) + np.int64(base)).astype(np.int64)
    elif kind == "many":
        keys = rng.integers(-(1 << 40), 1 << 40, n, dtype=np.int64)
    else:
        pool = rng.integers(I64_MIN, I64_MAX, distinct + 200, dtype=np.int64, endpoint=True)
        pool[0] = I64_MIN
        keys = pool[rng.integers(0, distinct, n)]
        if kind == "late keys":
            tail = min(n // 4, 200)
            keys[n - tail:] = pool[distinct:distinct + tail]
    picked = rng.random(n) < special
    f64 = np.where(picked, rng.choice(SPECIAL_F64, n), rng.normal(0.0, 100.0, n))
    i64 = np.where(picked, rng.choice(SPECIAL_I64, n),
                   rng.integers(I64_MIN, I64_MAX, n, dtype=np.int64, endpoint=True))
    g = reference.Groups(keys)
    for entry in GROUPBY_ENTRIES:
        if entry.floor and n < 100_000:
            continue
        check_against_reference(entry, keys, f64 if entry.vt == "f64" else i64, g)
