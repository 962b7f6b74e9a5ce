"""Sorted multi-key results with many groups whose key columns span the whole
int64 range (no packing, no order code): the groups are sorted by the key
columns at their positions in partition order and their keys read from
there. Every aggregation and value type against the reference in every
order, pandas on the aggregations it computes exactly, and the same bits on
1, 3 and 16 CPUs in fresh interpreters."""

import os
import textwrap

import numpy as np
import pandas as pd
import pytest

import _native
import multi_reference as ref
import test_multi_few_groups as few_groups

MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
N_ROWS = few_groups.N_ROWS  # the length of its value columns
I64_MIN, I64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max

# kind: (key columns, distinct first keys among the tuples; 0 = nearly all
# distinct, one tuple in 32 sharing its first key with another; optionally
# distinct second keys, so that ties reach the third column).
KINDS = {"first keys nearly distinct": (3, 0), "first keys shared widely": (3, 50),
         "ten columns": (10, 30), "first two columns from few values": (4, 6, 5),
         "one first key for nearly all tuples": (3, 1)}


def columns(kind, seed):
    """Rows drawn from N_ROWS / 2 full-range tuples (the int64 extremes among
    them), so that the sorted result is large enough to stay deferred."""
    n_keys, first_domain, *second = KINDS[kind]
    rng = np.random.default_rng(seed)
    n_tuples = N_ROWS // 2
    tuples = rng.integers(I64_MIN, I64_MAX, (n_tuples, n_keys), dtype=np.int64, endpoint=True)
    tuples[:2] = [[I64_MIN] * n_keys, [I64_MAX] * n_keys]
    if first_domain:
        tuples[2:, 0] = rng.integers(-20, first_domain - 20, n_tuples - 2)
        if second:
            tuples[2:, 1] = rng.integers(-3, second[0] - 3, n_tuples - 2)
    else:
        shared = rng.choice(np.arange(3, n_tuples), n_tuples // 32, replace=False)
        tuples[shared, 0] = tuples[shared - 1, 0]
    which = rng.integers(0, n_tuples, N_ROWS)
    return [np.ascontiguousarray(tuples[which, c]) for c in range(n_keys)]


@pytest.mark.parametrize("kind", list(KINDS))
def test_every_aggregation_matches_the_reference(kind):
    cols = columns(kind, seed=1)
    assert ref.Groups(cols).n_groups * len(cols) > 200_000  # the deferred path
    ref.check_every_order(_native, cols, few_groups.values(seed=2), f"{kind}: ")


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("agg,vt", [("count", "f64"), ("min", "i64"), ("max", "f64"),
                                    ("median", "i64")])
def test_agrees_with_pandas_sorted_groupby(kind, agg, vt):
    cols = columns(kind, seed=5)
    rng = np.random.default_rng(6)
    v = rng.normal(size=N_ROWS) if vt == "f64" else rng.integers(-1000, 1000, N_ROWS)
    names = [f"k{c}" for c in range(len(cols))]
    frame = pd.DataFrame({**dict(zip(names, cols)), "v": v})
    grouped = getattr(frame.groupby(names, sort=True)["v"], agg)()
    keys, vals = getattr(_native, f"groupby_multi_{agg}_{vt}_sorted")(cols, v)
    for c, k in enumerate(keys):
        assert np.array_equal(k, grouped.index.get_level_values(c).to_numpy(np.int64)), c
    assert np.array_equal(vals, grouped.to_numpy().astype(ref.result_dtype(agg, vt)))


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import _native
    import test_multi_few_groups as few_groups
    import test_multi_sorted_positions as t
    h = hashlib.sha256()
    vals = few_groups.values(seed=4)
    for kind in t.KINDS:
        cols = t.columns(kind, seed=3)
        for agg in ("sum", "var", "median"):
            for vt, v in vals.items():
                keys, out = getattr(_native, f"groupby_multi_{agg}_{vt}_sorted")(cols, v)
                for a in keys + [out]:
                    h.update(a.tobytes())
    print(h.hexdigest())
""")


def test_same_bits_on_1_3_and_16_cpus():
    outputs = ref.outputs_on_thread_counts(THREAD_SCRIPT, [MODULE_DIR, TESTS_DIR],
                                           counts=(1, 3, 16))
    assert len(outputs) == 1, outputs
