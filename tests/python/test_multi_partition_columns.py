"""Partition order with many groups whose partitioned key columns become the
result's own arrays (groups at least half the rows; packed keys decoded in
place), beside the path that copies (fewer groups): every aggregation gives the
reference, the same bits on every thread count, and arrays that own their
memory and stay intact while later calls reuse the module's scratch
memory."""

import gc
import os
import textwrap

import numpy as np
import pytest

import _native
import multi_reference as ref

MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

AGG_TYPES = (("sum", "f64"), ("mean", "i64"), ("count", "f64"), ("prod", "f64"),
             ("min", "i64"), ("max", "f64"), ("var", "f64"), ("std", "i64"),
             ("median", "f64"), ("sum", "i64"))


def columns(kind, n_rows, seed):
    """Key columns of n_rows rows: "distinct" full-range tuples, one per row;
    "most" full-range tuples, about 0.7 n_rows of them (the columns move);
    "fewer" full-range tuples, just under half the rows (copied); "packed" small
    ranges that pack into one word, about 0.7 n_rows tuples; "packed2" the
    same in columns whose ranges need two words."""
    rng = np.random.default_rng(seed)
    count = {"distinct": n_rows, "fewer": n_rows * 45 // 100}.get(kind, n_rows * 7 // 10)
    which = np.r_[np.arange(count), rng.integers(0, count, n_rows - count)]
    rng.shuffle(which)
    if kind == "packed":
        base = np.arange(count, dtype=np.int64)
        return [base[which] - 5000, (base[which] * 7) % 300]
    if kind == "packed2":
        base = np.arange(count, dtype=np.int64)[which]
        return [base - 5000, (base * 7) % 300, base * 3, base * -11 + 7]
    base = rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, count,
                        dtype=np.int64, endpoint=True)
    return [base[which], base[which] * 3 + 1, -base[which]]


def values(n_rows, seed):
    rng = np.random.default_rng(seed)
    f64 = rng.normal(size=n_rows)
    f64[rng.random(n_rows) < 0.03] = np.nan
    return {"f64": f64, "i64": rng.integers(-1000, 1000, n_rows)}


@pytest.mark.parametrize("kind", ["distinct", "most", "fewer", "packed", "packed2"])
def test_every_aggregation_matches_the_reference(kind):
    n_rows = 150_000
    cols = columns(kind, n_rows, seed=len(kind))
    vals = values(n_rows, seed=7)
    groups = ref.Groups(cols)
    for agg, vt in AGG_TYPES:
        keys, got = getattr(_native, f"groupby_multi_{agg}_{vt}")(cols, vals[vt])
        assert len(keys) == len(cols)
        for a in keys + [got]:
            assert a.base is None and a.flags.owndata, f"{kind} {agg} {vt}"
            assert a.flags.c_contiguous and a.flags.writeable and len(a) == groups.n_groups
        ref.assert_matches_in_key_order(keys, got, cols, vals[vt], agg, vt, groups,
                                        f"{kind} {agg} {vt}")


def test_results_outlive_later_calls_and_their_inputs():
    n_rows = 200_000
    kept = []
    for seed, kind in enumerate(["distinct", "most", "packed", "fewer"]):
        cols = columns(kind, n_rows, seed=seed + 20)
        v = values(n_rows, seed=seed)["f64"]
        out = _native.groupby_multi_sum_f64(cols, v)
        kept.append((out, [k.copy() for k in out[0]], out[1].copy()))
        # Later calls of every size take the scratch memory the earlier
        # ones gave back; the earlier results must not share any of it.
        del cols, v, out
        gc.collect()
    for out, keys, vals in kept:
        for a, b in zip(out[0], keys):
            assert np.array_equal(a, b)
        assert ref.same_values(out[1], vals)
    arrays = [a for out, _, _ in kept for a in out[0] + [out[1]]]
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)
    # Writable, resizable and freed like any array of NumPy's own.
    a = kept[0][0][0][0]
    a[:3] = 5
    a.resize(len(a) + 1000, refcheck=False)
    assert (a[:3] == 5).all() and len(a) == n_rows + 1000
    del kept, arrays, a
    gc.collect()


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import _native
    import multi_reference as ref
    import test_multi_partition_columns as t
    h = hashlib.sha256()
    for kind in ("distinct", "most", "fewer", "packed"):
        ref.add_partition_results(h, _native, t.columns(kind, 150_000, seed=9),
                                  t.values(150_000, seed=10))
    print(h.hexdigest())
""")


def test_same_bits_on_every_thread_count():
    digests = ref.outputs_on_thread_counts(THREAD_SCRIPT, [MODULE_DIR, TESTS_DIR])
    assert len(digests) == 1, digests
