"""Multi-key entry points on inputs with few key tuples that the small-range
tables alone do not cover: full-range (hashed) key columns with few tuples,
tuples the table's sample never met, rows outside the sampled ranges, and
inputs on which the tables give up (too many rows outside them, many
groups); and one tuple of most rows, which the folds of each tuple in one
place spread over the threads. Every aggregation and value type against the
reference in partition, sorted and first-seen order, and the same bits on
1, 2 and all CPUs in fresh interpreters."""

import os
import textwrap

import numpy as np
import pytest

import _native
import multi_reference as ref
import test_multi_few_groups as few_groups

MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
N_ROWS = 200_000


def hashed(ids, salt):
    """Full-range 64-bit values, one per id, injective."""
    x = (ids.astype(np.uint64) + np.uint64(salt)) * np.uint64(0x9E3779B97F4A7C15)
    x ^= x >> np.uint64(31)
    return (x * np.uint64(0xBF58476D1CE4E5B9)).view(np.int64)


def unsampled_rows(count):
    """Rows that neither sample of the tables reads: every sampled stretch
    starts at a multiple of N_ROWS / 64 and is shorter than 1200 rows."""
    stretch = N_ROWS // 64
    return np.array([(k % 64) * stretch + 1500 + k // 64 for k in range(count)])


def columns(kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "hashed":
        # 2000 full-range tuples, the extremes of i64 among the values, and
        # 40 tuples of one row each where no sample looks.
        ids = rng.integers(0, 2000, N_ROWS)
        ids[unsampled_rows(40)] = 5000 + np.arange(40)
        cols = [hashed(ids, 1), hashed(ids % 7, 2)]
        cols[0][ids == 3] = np.iinfo(np.int64).min
        cols[1][ids == 4] = np.iinfo(np.int64).max
    elif kind == "outside":
        # Small ranges with 300 rows outside the sampled ones, 30 tuples.
        cols = [rng.integers(1, 101, N_ROWS), rng.integers(-50, 50, N_ROWS)]
        rows = unsampled_rows(300)
        cols[1][rows] = 10**12 + rows % 30
    elif kind == "many outside":
        # More rows outside the sampled ranges than the tables allow, in a
        # range that still fits: the columns' ranges are taken instead.
        cols = [rng.integers(1, 21, N_ROWS), rng.integers(0, 10, N_ROWS)]
        cols[1][unsampled_rows(20000)] = 11
    elif kind == "one of most rows":
        # Four tuples, one of them on four rows of five: runs of more than a
        # thread's share of the rows.
        cols = [np.where(rng.random(N_ROWS) < 0.8, 5, rng.integers(6, 9, N_ROWS)),
                np.full(N_ROWS, -3)]
    else:  # "many groups": full range, about as many groups as rows
        ids = rng.integers(0, N_ROWS, N_ROWS)
        cols = [hashed(ids, 1), hashed(ids, 2)]
    return [np.ascontiguousarray(c, dtype=np.int64) for c in cols]


@pytest.mark.parametrize("kind", ["hashed", "outside", "many outside", "one of most rows",
                                  "many groups"])
def test_every_aggregation_matches_the_reference(kind):
    ref.check_every_order(_native, columns(kind, seed=1), few_groups.values(seed=2), f"{kind}: ")


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib
    import _native
    import multi_reference as ref
    import test_multi_few_groups as few_groups
    import test_multi_few_tuples as t
    h = hashlib.sha256()
    for kind in ("hashed", "outside", "one of most rows"):
        ref.add_partition_results(h, _native, t.columns(kind, seed=3), few_groups.values(seed=4))
    print(h.hexdigest())
""")


def test_same_bits_on_every_thread_count():
    outputs = ref.outputs_on_thread_counts(THREAD_SCRIPT, [MODULE_DIR, TESTS_DIR])
    assert len(outputs) == 1, outputs
