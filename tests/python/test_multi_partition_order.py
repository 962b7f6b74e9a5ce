"""Multi-key entry points in partition order with many groups: the groups
go straight from their partitions into the output arrays. Packed keys (value
ranges that fit one word together) and plain keys give the reference, the
arrays are NumPy's own and outlive everything else, and a failed allocation
anywhere on that path raises MemoryError and gives back what it took."""

import gc
import textwrap

import numpy as np
import pytest

import _native
import memory_probe
import multi_reference as ref

I64_MIN, I64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max


def key_columns(kind, n_rows, seed):
    """Key columns with about n_rows / 2 distinct tuples: small ranges that
    pack into one word, or ranges with both i64 extremes that do not."""
    rng = np.random.default_rng(seed)
    if kind == "packed":
        cols = [rng.integers(-300, 300, n_rows), rng.integers(0, 500, n_rows),
                np.full(n_rows, 7, dtype=np.int64)]
    else:
        cols = [rng.integers(0, 600, n_rows), rng.integers(0, 500, n_rows),
                rng.choice(np.array([I64_MIN, I64_MAX, -1, 0], dtype=np.int64), n_rows)]
    return [np.ascontiguousarray(c, dtype=np.int64) for c in cols]


def owned_by_numpy(array):
    return array.base is None and array.flags.owndata


@pytest.mark.parametrize("kind", ["packed", "plain"])
def test_many_groups_match_the_reference(kind):
    n_rows = 400_000
    cols = key_columns(kind, n_rows, seed=1 if kind == "packed" else 2)
    rng = np.random.default_rng(3)
    f64 = rng.normal(size=n_rows)
    f64[rng.random(n_rows) < 0.05] = np.nan
    i64 = rng.integers(-1000, 1000, n_rows)
    groups = ref.Groups(cols)
    assert groups.n_groups * len(cols) > 200_000  # the large path
    for agg, vt in (("sum", "f64"), ("mean", "f64"), ("count", "f64"), ("std", "f64"),
                    ("median", "f64"), ("prod", "i64"), ("min", "i64"), ("var", "i64")):
        v = f64 if vt == "f64" else i64
        keys, vals = getattr(_native, f"groupby_multi_{agg}_{vt}")(cols, v)
        assert len(keys) == len(cols)
        for a in keys + [vals]:
            assert owned_by_numpy(a) and a.flags.c_contiguous and a.flags.writeable
            assert len(a) == groups.n_groups
        assert vals.dtype == ref.result_dtype(agg, vt)
        ref.assert_matches_in_key_order(keys, vals, cols, v, agg, vt, groups, f"{agg} {vt}")


def test_many_groups_outlive_their_inputs():
    n_rows = 300_000
    cols = key_columns("packed", n_rows, seed=4)
    v = np.arange(n_rows, dtype=np.float64)
    want_keys, want_vals = ref.expected(cols, v, "max", "f64")
    keys, vals = _native.groupby_multi_max_f64(cols, v)
    for a in keys + [vals]:
        for inp in cols + [v]:
            assert not np.shares_memory(a, inp)
    del cols, v
    gc.collect()
    churn = [np.full(n_rows, -1, dtype=np.int64) for _ in range(8)]
    got_keys, got_vals = ref.sort_by_key_tuple(keys, vals)
    assert all(np.array_equal(g, w) for g, w in zip(got_keys, want_keys))
    assert ref.same_values(got_vals, want_vals)
    del churn
    # The arrays of one result are independent of each other.
    second = keys[1].copy()
    keys[0][:] = 0
    vals[:] = 0.0
    assert np.array_equal(keys[1], second)


MEMORY_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import _native
    import memory_probe
    import multi_reference as ref
    n = 1_000_000
    kind = sys.argv[1]
    if kind == "packed":
        cols = [np.arange(n, dtype=np.int64) % 1000, np.arange(n, dtype=np.int64) // 1000]
    else:
        cols = [np.arange(n, dtype=np.int64) * (c + 1) - c for c in range(10)]
    v = np.ones(n)
    # Partition order may differ between two calls: compare by key tuple.
    f = _native.groupby_multi_sum_f64
    print(memory_probe.probe(lambda: f(cols, v), cols + [v],
                             warm_up=lambda: f([c[: n // 2] for c in cols], v[: n // 2]),
                             canonical=lambda out: ref.sort_by_key_tuple(*out)))
""")


@pytest.mark.parametrize("kind", ["packed", "plain"])
def test_allocation_failure_in_partition_order_raises_memory_error(kind):
    memory_probe.run(MEMORY_SCRIPT, kind)
