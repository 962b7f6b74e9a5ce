"""Multi-key entry points in partition order, sorted by key tuple and in
first-seen order with 32- and 64-bit first rows: values, key columns and
group order against a sequential reference and pandas, the sorted and
first-seen orders, both conversion paths (and the eager or pending
first-seen reorder) around their thresholds, empty and tiny inputs, the
32-bit row limit, thread-count invariance, results that outlive their inputs
and allocation failure."""

import functools
import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import _native
import memory_probe
import multi_reference as ref

ORDERS = {"partition": "", "sorted": "_sorted", "firstseen_u32": "_firstseen_u32",
          "firstseen_u64": "_firstseen_u64"}
FIRST_SEEN = ("firstseen_u32", "firstseen_u64")
NAMES = [(f"groupby_multi_{agg}_{vt}{suffix}", agg, vt, order)
         for order, suffix in ORDERS.items() for vt in ("f64", "i64") for agg in ref.AGGREGATIONS]
assert len(NAMES) == 72

I64_MIN, I64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max
MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def canonical(order, keys, values):
    """A result in a specified order: partition order (unspecified) is
    sorted by key tuple, the other orders are compared as they come."""
    return ref.sort_by_key_tuple(keys, values) if order == "partition" else (keys, values)


def arranged(order, want_keys, want_values, groups):
    """The reference (ascending key tuples) in the order that `canonical`
    gives for `order`."""
    if order in FIRST_SEEN:
        return ref.in_first_seen_order(want_keys, want_values, groups)
    return want_keys, want_values


def check_result(out, n_keys, agg, vt):
    assert isinstance(out, tuple) and len(out) == 2
    keys, values = out
    assert isinstance(keys, list) and len(keys) == n_keys
    for k in keys:
        assert type(k) is np.ndarray and k.dtype == np.int64 and k.ndim == 1
        assert k.flags.c_contiguous and k.flags.writeable
        assert len(k) == len(values)
    assert type(values) is np.ndarray and values.ndim == 1
    assert values.dtype == ref.result_dtype(agg, vt)
    assert values.flags.c_contiguous and values.flags.writeable
    return keys, values


def assert_matches(keys, values, want_keys, want_values, label=""):
    assert len(keys) == len(want_keys)
    for c, (k, w) in enumerate(zip(keys, want_keys)):
        assert np.array_equal(k, w), f"{label} key column {c}"
    assert ref.same_values(values, want_values), f"{label} {ref.first_difference(values, want_values)}"


# ---------------------------------------------------------------------------
# Data sets: 120000 rows (above the floor) grouped by 1, 2, 3 or 10 key
# columns. Tuples share prefixes, hold the int64 extremes, differ only in the
# last column or only by column order; some groups have one row, some only
# NaN values; f64 values hold NaN, infinities and signed zeros.


@functools.lru_cache(maxsize=None)
def dataset(n_keys, n_rows=120_000, seed=0):
    rng = np.random.default_rng(1000 + n_keys + seed)
    n_tuples = {1: 3000, 2: 5000, 3: 8000, 10: 15000}.get(n_keys, 4000)
    pool = np.array([I64_MIN, I64_MAX, -1, 0, 1, 2, 7, -(1 << 40)], dtype=np.int64)
    cols = []
    for c in range(n_keys):
        small = pool[rng.integers(0, len(pool), n_tuples)]
        wide = rng.integers(I64_MIN, I64_MAX, n_tuples, dtype=np.int64, endpoint=True)
        cols.append(np.where(rng.random(n_tuples) < 0.6, small, wide))
    tuples = np.stack(cols, axis=1)
    if n_keys >= 2:
        # (1, 2, 3, ...) and its reverse; two tuples differing only in the last value.
        tuples[0] = np.arange(1, n_keys + 1)
        tuples[1] = np.arange(n_keys, 0, -1)
        tuples[2] = tuples[3]
        tuples[2, -1] += 1
    tuples = np.unique(tuples, axis=0)
    rng.shuffle(tuples)
    which = rng.integers(0, len(tuples), n_rows)
    which[:len(tuples)] = np.arange(len(tuples))  # every tuple is present
    rng.shuffle(which)
    key_cols = [np.ascontiguousarray(tuples[which, c]) for c in range(n_keys)]
    f64 = rng.normal(0.0, 1e3, n_rows)
    f64[rng.random(n_rows) < 0.05] = np.nan
    specials = rng.random(n_rows)
    f64[specials < 0.002] = np.inf
    f64[(specials >= 0.002) & (specials < 0.004)] = -np.inf
    f64[(specials >= 0.004) & (specials < 0.01)] = 0.0
    f64[(specials >= 0.01) & (specials < 0.016)] = -0.0
    f64[np.isin(which, [5, 6, 7])] = np.nan  # all-NaN groups
    i64 = np.where(rng.random(n_rows) < 0.5, rng.integers(-1000, 1000, n_rows),
                   rng.integers(I64_MIN, I64_MAX, n_rows, dtype=np.int64, endpoint=True))
    i64[:20] = [I64_MIN, I64_MAX] * 10
    values = {"f64": f64, "i64": i64.astype(np.int64)}
    return key_cols, values


@functools.lru_cache(maxsize=None)
def groups_of(n_keys):
    return ref.Groups(dataset(n_keys)[0])


@functools.lru_cache(maxsize=None)
def expected_of(n_keys, agg, vt):
    key_cols, values = dataset(n_keys)
    return ref.expected(key_cols, values[vt], agg, vt, groups_of(n_keys))


@pytest.mark.parametrize("n_keys", [1, 2, 3, 10])
@pytest.mark.parametrize("name,agg,vt,order", NAMES, ids=[n[0] for n in NAMES])
def test_values_and_keys_match_the_reference(name, agg, vt, order, n_keys):
    key_cols, values = dataset(n_keys)
    out = getattr(_native, name)(key_cols, values[vt])
    keys, vals = check_result(out, n_keys, agg, vt)
    want_keys, want_values = arranged(order, *expected_of(n_keys, agg, vt), groups_of(n_keys))
    keys, vals = canonical(order, keys, vals)
    assert_matches(keys, vals, want_keys, want_values, name)


# pandas agrees bit for bit on count (of non-NaN values), min, max and
# median; its float sums are compensated and its variance is computed
# otherwise, so those agree to rounding only (and only without infinities).
PANDAS_CASES = [("count", "f64", True), ("min", "f64", True), ("max", "f64", True),
                ("median", "f64", True), ("count", "i64", True), ("min", "i64", True),
                ("max", "i64", True), ("median", "i64", True), ("sum", "f64", False),
                ("mean", "f64", False), ("prod", "f64", False), ("var", "f64", False),
                ("std", "f64", False), ("mean", "i64", False)]


@pytest.mark.parametrize("n_keys", [1, 2, 3, 10])
@pytest.mark.parametrize("agg,vt,exact", PANDAS_CASES, ids=[f"{a}_{v}" for a, v, _ in PANDAS_CASES])
def test_agrees_with_pandas_groupby(agg, vt, exact, n_keys):
    key_cols, values = dataset(n_keys)
    v = values[vt]
    if agg == "mean" and vt == "i64":
        v = v % 1000  # keep pandas' float sum exact enough to compare
    if vt == "f64":
        v = np.where(np.isinf(v), 1.5, v)  # pandas' compensated sum turns inf into NaN
    names = [f"k{c}" for c in range(n_keys)]
    frame = pd.DataFrame({**{n: k for n, k in zip(names, key_cols)}, "v": v})
    grouped = getattr(frame.groupby(names, sort=False)["v"], agg)()
    want_keys = [grouped.index.get_level_values(c).to_numpy(np.int64) for c in range(n_keys)]
    want_keys, want_values = ref.sort_by_key_tuple(
        want_keys, grouped.to_numpy().astype(ref.result_dtype(agg, vt)))
    keys, vals = check_result(getattr(_native, f"groupby_multi_{agg}_{vt}_sorted")(key_cols, v),
                              n_keys, agg, vt)
    for k, w in zip(keys, want_keys):
        assert np.array_equal(k, w)
    if exact:
        assert np.array_equal(vals, want_values, equal_nan=vals.dtype == np.float64)
    else:
        np.testing.assert_allclose(vals, want_values, rtol=1e-9, atol=0, equal_nan=True)


@pytest.mark.parametrize("width", ["u32", "u64"])
@pytest.mark.parametrize("n_keys", [1, 3, 10])
def test_first_seen_order_is_pandas_sort_false_order(n_keys, width):
    # pandas without sorting lists the groups as their keys first occur.
    key_cols, values = dataset(n_keys)
    names = [f"k{c}" for c in range(n_keys)]
    frame = pd.DataFrame({**{n: k for n, k in zip(names, key_cols)}, "v": values["f64"]})
    grouped = frame.groupby(names, sort=False)["v"]
    for agg in ("count", "min", "max", "median"):
        want = getattr(grouped, agg)()
        keys, vals = getattr(_native, f"groupby_multi_{agg}_f64_firstseen_{width}")(key_cols,
                                                                                   values["f64"])
        for c in range(n_keys):
            assert np.array_equal(keys[c], want.index.get_level_values(c).to_numpy(np.int64))
        assert np.array_equal(vals, want.to_numpy().astype(vals.dtype), equal_nan=agg != "count")
    # The group of row 0 comes first, and the i64-valued and f64-valued
    # kinds give one order.
    keys_i64, _ = getattr(_native, f"groupby_multi_sum_i64_firstseen_{width}")(key_cols,
                                                                              values["i64"])
    assert [k[0] for k in keys_i64] == [c[0] for c in key_cols]
    for a, b in zip(keys, keys_i64):
        assert np.array_equal(a, b)


def test_partition_order_is_the_same_group_set_as_pandas_sort_false():
    key_cols, values = dataset(3)
    frame = pd.DataFrame({"a": key_cols[0], "b": key_cols[1], "c": key_cols[2],
                          "v": values["f64"]})
    sizes = frame.groupby(["a", "b", "c"], sort=False).size()
    keys, counts = _native.groupby_multi_count_i64(key_cols, values["i64"])
    assert len(counts) == len(sizes)
    got = dict(zip(zip(*(k.tolist() for k in keys)), counts.tolist()))
    assert got == dict(zip(sizes.index.tolist(), sizes.tolist()))


# ---------------------------------------------------------------------------
# Sorted order.


def test_sorted_order_is_signed_and_first_column_most_significant():
    n = ref.FLOOR
    pairs = [(1, 5), (2, -7), (-1, 9), (0, 0), (I64_MIN, I64_MAX), (I64_MAX, I64_MIN),
             (-1, -9), (1, -5)]
    idx = np.arange(n) % len(pairs)
    k0 = np.array([p[0] for p in pairs], dtype=np.int64)[idx]
    k1 = np.array([p[1] for p in pairs], dtype=np.int64)[idx]
    keys, counts = _native.groupby_multi_count_f64_sorted([k0, k1], np.ones(n))
    assert list(zip(keys[0].tolist(), keys[1].tolist())) == sorted(pairs)
    assert counts.tolist() == [n // len(pairs)] * len(pairs)


def test_sorted_results_repeat_exactly():
    key_cols, values = dataset(2)
    first = _native.groupby_multi_median_f64_sorted(key_cols, values["f64"])
    second = _native.groupby_multi_median_f64_sorted(key_cols, values["f64"])
    for a, b in zip(first[0] + [first[1]], second[0] + [second[1]]):
        assert a.tobytes() == b.tobytes()


def test_one_group_comes_back_unchanged():
    n = ref.FLOOR
    keys, vals = _native.groupby_multi_sum_i64_sorted([np.full(n, -3), np.full(n, 4)],
                                                      np.ones(n, dtype=np.int64))
    assert [k.tolist() for k in keys] == [[-3], [4]] and vals.tolist() == [n]


# ---------------------------------------------------------------------------
# Conversion: both paths on either side of their thresholds. The small path
# hands the module's own vectors to NumPy (the arrays keep an owner object
# as base); the large path fills arrays that NumPy allocated itself.


def distinct_rows(n_groups, n_keys, n_rows, seed):
    """n_rows rows over exactly n_groups distinct tuples of n_keys columns."""
    rng = np.random.default_rng(seed)
    base = rng.permutation(n_groups).astype(np.int64) - n_groups // 2
    which = np.r_[np.arange(n_groups), rng.integers(0, n_groups, n_rows - n_groups)]
    rng.shuffle(which)
    cols = [base[which] * (c + 1) + c for c in range(n_keys)]
    # Later columns repeat the first, so the tuple count stays n_groups; mix
    # the sign so columns are not all increasing together.
    cols = [c if i % 2 == 0 else -c for i, c in enumerate(cols)]
    return cols, rng.normal(size=n_rows), rng.integers(-50, 50, n_rows)


def adopted(array):
    return array.base is not None and not array.flags.owndata


# (n_groups, n_keys, small path expected). On first-seen names the same
# cell count decides whether the reorder is applied at once (the small path)
# or left pending for the conversion (the large path).
THRESHOLD_CASES = [
    (200_000, 1, True),    # 200000 cells
    (100_000, 2, True),    # 200000 cells
    (200_001, 1, False),   # 200001 cells, parallel fill
    (50_000, 1, True),     # 50000 groups, still few cells
    (20_000, 10, True),    # exactly 200000 cells
    (20_001, 10, False),   # large path, filled on the calling thread
    (49_999, 5, False),    # large path, sequential
    (50_000, 5, False),    # large path, parallel
]


@pytest.mark.parametrize("n_groups,n_keys,small", THRESHOLD_CASES,
                         ids=[f"{g}groups_{k}keys" for g, k, _ in THRESHOLD_CASES])
def test_both_conversion_paths_give_the_reference(n_groups, n_keys, small):
    n_rows = max(n_groups + 30_000, ref.FLOOR)
    cols, f64, i64 = distinct_rows(n_groups, n_keys, n_rows, seed=n_groups + n_keys)
    groups = ref.Groups(cols)
    assert groups.n_groups == n_groups
    for agg, vt in (("sum", "f64"), ("count", "i64"), ("median", "i64"), ("max", "i64")):
        v = f64 if vt == "f64" else i64
        expected = ref.expected(cols, v, agg, vt, groups)
        for order in ORDERS:
            name = f"groupby_multi_{agg}_{vt}{ORDERS[order]}"
            keys, vals = check_result(getattr(_native, name)(cols, v), n_keys, agg, vt)
            for a in keys + [vals]:
                assert adopted(a) == small, f"{name}: small path expected: {small}"
            keys, vals = canonical(order, keys, vals)
            assert_matches(keys, vals, *arranged(order, *expected, groups), name)


@pytest.mark.parametrize("n_groups", [1000, 250_000], ids=["small_path", "large_path"])
def test_f64_bits_survive_conversion(n_groups):
    # One row per group: the median is the value itself, so signed zeros,
    # subnormals and infinities come back bit for bit; an all-NaN group
    # gives the quiet NaN.
    keys = np.arange(n_groups, dtype=np.int64) - n_groups // 2
    vals = np.random.default_rng(3).normal(size=n_groups)
    vals[:6] = [-0.0, 5e-324, -5e-324, np.inf, -np.inf, np.nan]
    out_keys, out = _native.groupby_multi_median_f64_sorted([keys], vals)
    want = vals.copy()
    want[5:6] = np.array([0x7FF8000000000000], dtype=np.uint64).view(np.float64)
    assert np.array_equal(out_keys[0], keys)
    assert out.tobytes() == want.tobytes()


def test_empty_inputs_give_empty_arrays_for_var_std_median():
    for n_keys in (1, 3):
        cols = [np.empty(0, dtype=np.int64) for _ in range(n_keys)]
        for agg in ("var", "std", "median"):
            for vt, dtype in (("f64", np.float64), ("i64", np.int64)):
                for suffix in ORDERS.values():
                    out = getattr(_native, f"groupby_multi_{agg}_{vt}{suffix}")(
                        cols, np.empty(0, dtype=dtype))
                    keys, vals = check_result(out, n_keys, agg, vt)
                    assert all(len(k) == 0 for k in keys) and len(vals) == 0


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_small_inputs_of_var_std_median(data):
    n_keys = data.draw(st.sampled_from([1, 2, 3, 10]))
    n = data.draw(st.integers(1, 60))
    keys = [np.array(data.draw(st.lists(st.integers(-2, 2), min_size=n, max_size=n)),
                     dtype=np.int64) for _ in range(n_keys)]
    floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
                       st.sampled_from([0.0, -0.0, 1.0, 1e308, -1e308]))
    f64 = np.array(data.draw(st.lists(floats, min_size=n, max_size=n)), dtype=np.float64)
    i64 = np.array(data.draw(st.lists(st.integers(I64_MIN, I64_MAX), min_size=n, max_size=n)),
                   dtype=np.int64)
    groups = ref.Groups(keys)
    for agg in ("var", "std", "median"):
        for vt, v in (("f64", f64), ("i64", i64)):
            expected = ref.expected(keys, v, agg, vt, groups)
            for order in ("sorted",) + FIRST_SEEN:
                got = _native.__dict__[f"groupby_multi_{agg}_{vt}{ORDERS[order]}"](keys, v)
                keys_out, vals = check_result(got, n_keys, agg, vt)
                assert_matches(keys_out, vals, *arranged(order, *expected, groups),
                               f"{agg}_{vt}_{order}")


# ---------------------------------------------------------------------------
# Thread-count invariance: fresh interpreters pinned to 1, 2 and all CPUs
# before the first call (the pool is sized at its first use).

THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    import _native
    import multi_reference as ref
    rng = np.random.default_rng(42)
    n = 150_000
    datasets = []
    # About 81000 groups of 3 keys: the large conversion path, filled in
    # parallel; 3000 groups of 2 keys: the small path.
    for n_keys, n_tuples in ((3, 110_000), (2, 3000)):
        tuples = rng.integers(-(1 << 62), 1 << 62, (n_tuples, n_keys), dtype=np.int64)
        which = rng.integers(0, n_tuples, n)
        datasets.append([np.ascontiguousarray(tuples[which, c]) for c in range(n_keys)])
    f64 = rng.normal(size=n)
    f64[rng.random(n) < 0.05] = np.nan
    i64 = rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64)
    h = hashlib.sha256()
    for cols in datasets:
        for agg in ref.AGGREGATIONS:
            for vt, v in (("f64", f64), ("i64", i64)):
                for suffix in ("", "_sorted", "_firstseen_u32", "_firstseen_u64"):
                    keys, vals = getattr(_native, f"groupby_multi_{agg}_{vt}{suffix}")(cols, v)
                    if not suffix:
                        keys, vals = ref.sort_by_key_tuple(keys, vals)
                    for a in keys + [vals]:
                        h.update(a.tobytes())
    print(_native.get_thread_count(), h.hexdigest())
""")


def test_results_are_byte_identical_under_1_2_and_all_cpus():
    available = len(os.sched_getaffinity(0))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR, TESTS_DIR, env.get("PYTHONPATH", "")])
    script = ref.AFFINITY_PROLOGUE + THREAD_SCRIPT
    procs = {n: subprocess.Popen([sys.executable, "-c", script, str(n)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in sorted({1, min(2, available), 0})}
    runs = {}
    for n, proc in procs.items():
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err
        threads, digest = out.split()
        runs[n] = (int(threads), digest)
    assert runs[1][0] == 1
    if available >= 2:
        assert runs[2][0] == 2
    assert len({digest for _, digest in runs.values()}) == 1, runs


# ---------------------------------------------------------------------------
# Results own their memory: they outlive the inputs and share nothing with
# them or with each other.


@pytest.mark.parametrize("order", ["sorted", "firstseen_u32", "firstseen_u64"])
@pytest.mark.parametrize("n_groups", [1000, 210_000], ids=["small_path", "large_path"])
def test_results_outlive_their_inputs(n_groups, order):
    cols, f64, _ = distinct_rows(n_groups, 2, n_groups + ref.FLOOR, seed=5)
    groups = ref.Groups(cols)
    want_keys, want_values = arranged(order, *ref.expected(cols, f64, "mean", "f64", groups),
                                      groups)
    keys, vals = getattr(_native, f"groupby_multi_mean_f64{ORDERS[order]}")(cols, f64)
    for a in keys + [vals]:
        for inp in cols + [f64]:
            assert not np.shares_memory(a, inp)
    del cols, f64
    gc.collect()
    churn = [np.full(n_groups * 3, -1, dtype=np.int64) for _ in range(4)]
    assert_matches(keys, vals, want_keys, want_values)
    del churn
    # Arrays of one result are independent of each other and of a second call.
    # (Each key repeated in place keeps both the sorted and the first-seen
    # order of the groups.)
    again_keys, again_vals = getattr(_native, f"groupby_multi_median_f64{ORDERS[order]}")(
        [np.repeat(want_keys[0], 2), np.repeat(want_keys[1], 2)], np.repeat(want_values, 2))
    keys[0][:] = 0
    vals[:] = 0.0
    assert np.array_equal(keys[1], want_keys[1])
    assert np.array_equal(again_keys[0], want_keys[0])
    assert ref.same_values(again_vals, want_values)


def test_inputs_keep_their_reference_counts():
    key_cols, values = dataset(2)
    v = values["f64"]
    before = [sys.getrefcount(a) for a in key_cols + [v]]
    for _ in range(3):
        _native.groupby_multi_sum_f64(key_cols, v)
        _native.groupby_multi_var_f64_sorted(tuple(key_cols), v)
    assert [sys.getrefcount(a) for a in key_cols + [v]] == before


# ---------------------------------------------------------------------------
# Allocation failure raises MemoryError, wherever it happens (dispatcher,
# NumPy's arrays of the large conversion path, the result vectors), and the
# call gives back everything it took.

MEMORY_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import _native
    import memory_probe
    n = 1_000_000
    cols = [np.arange(n, dtype=np.int64) * (c + 1) - c for c in range(10)]
    v = np.ones(n, dtype=np.int64 if "_i64" in sys.argv[1] else np.float64)
    f = getattr(_native, sys.argv[1])
    print(memory_probe.probe(lambda: f(cols, v), cols + [v],
                             warm_up=lambda: f([c[: n // 2] for c in cols], v[: n // 2])))
""")


@pytest.mark.parametrize("name", ["groupby_multi_sum_f64_sorted",
                                  "groupby_multi_sum_f64_firstseen_u32",
                                  "groupby_multi_median_i64_firstseen_u64"])
def test_allocation_failure_raises_memory_error(name):
    memory_probe.run(MEMORY_SCRIPT, name)


# ---------------------------------------------------------------------------
# The 32-bit row limit: 2^32 rows of untouched, unreserved memory reach the
# dispatcher's check (the entry point's own checks read only the lengths),
# and every `_firstseen_u32` name refuses them.

ROW_LIMIT_SCRIPT = textwrap.dedent("""
    import mmap
    import numpy as np
    import _native
    import multi_reference as ref
    MAP_NORESERVE = 0x4000
    memory = mmap.mmap(-1, 8 << 32, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE)
    keys = np.frombuffer(memory, dtype=np.int64)
    keys.flags.writeable = False
    values = {"i64": keys, "f64": keys.view(np.float64)}
    for vt in ("f64", "i64"):
        for agg in ref.AGGREGATIONS:
            name = f"groupby_multi_{agg}_{vt}_firstseen_u32"
            try:
                getattr(_native, name)([keys, keys], values[vt])
                print(name, "accepted")
            except ValueError as exc:
                print(name, exc)
""")


def test_more_than_u32_max_rows_on_32_bit_first_seen_names():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR, TESTS_DIR, env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", ROW_LIMIT_SCRIPT], capture_output=True,
                          text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    names = [f"groupby_multi_{agg}_{vt}_firstseen_u32" for vt in ("f64", "i64")
             for agg in ref.AGGREGATIONS]
    assert proc.stdout.strip().split("\n") == [
        f"{n} idx32 kernel requires n_rows <= u32::MAX" for n in names]
