"""Multi-key entry points on inputs with few key tuples in small ranges,
which take the directly indexed tables instead of the hash partitions: every
aggregation and value type against the reference on both sides of the range
bound, in partition, sorted and first-seen order, and the same bits on 1, 2 and all
CPUs in fresh interpreters."""

import os
import textwrap

import numpy as np
import pytest

import _native
import multi_reference as ref

MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
N_ROWS = 200_000


def columns(kind, seed):
    """Two key columns: `small` packs into about 13000 places (the tables),
    `wide` into more than 65536 (the partitions)."""
    rng = np.random.default_rng(seed)
    if kind == "small":
        cols = [rng.integers(1, 101, N_ROWS), rng.integers(-50, 50, N_ROWS)]
    else:
        cols = [rng.integers(1, 101, N_ROWS), rng.integers(0, 1025, N_ROWS)]
    return [np.ascontiguousarray(c, dtype=np.int64) for c in cols]


def values(seed):
    rng = np.random.default_rng(seed)
    f64 = rng.normal(size=N_ROWS) * 10.0 ** rng.integers(-8, 9, N_ROWS)
    f64[rng.random(N_ROWS) < 0.05] = np.nan
    f64[rng.random(N_ROWS) < 0.02] = -0.0
    i64 = rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, N_ROWS, dtype=np.int64)
    return {"f64": f64, "i64": i64}


@pytest.mark.parametrize("kind", ["small", "wide"])
def test_every_aggregation_matches_the_reference(kind):
    cols = columns(kind, seed=1)
    vals = values(seed=2)
    groups = ref.Groups(cols)
    for agg in ref.AGGREGATIONS:
        for vt, v in vals.items():
            want_keys, want_vals = ref.expected(cols, v, agg, vt, groups)
            seen = ref.in_first_seen_order(want_keys, want_vals, groups)
            for suffix in ("", "_sorted", "_firstseen_u32", "_firstseen_u64"):
                keys, got = getattr(_native, f"groupby_multi_{agg}_{vt}{suffix}")(cols, v)
                if not suffix:
                    keys, got = ref.sort_by_key_tuple(keys, got)
                wk, wv = seen if "firstseen" in suffix else (want_keys, want_vals)
                for g, w in zip(keys, wk):
                    assert np.array_equal(g, w), f"{agg} {vt}{suffix}: keys differ"
                assert ref.same_values(got, wv), (
                    f"{agg} {vt}{suffix}: {ref.first_difference(got, wv)}")


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import _native
    import multi_reference as ref
    import test_multi_few_groups as t
    cols = t.columns("small", seed=3)
    h = hashlib.sha256()
    ref.add_partition_results(h, _native, cols, t.values(seed=4))
    print(h.hexdigest())
""")


def test_same_bits_on_every_thread_count():
    digests = ref.outputs_on_thread_counts(THREAD_SCRIPT, [MODULE_DIR, TESTS_DIR])
    assert len(digests) == 1, digests
