"""A sequential reference for the multi-key group-by, by key tuple.

Every group folds its values one at a time in ascending row order with the
same IEEE operations, in the same operand order, as the module's numeric
rules, so its results are bit-exact (NaN payloads aside). Vectorised by rank:
step r folds the r-th row of every group at once, and no two rows of one step
share a group.
"""

import numpy as np

from reference import median_of_pairs, sample_variance

AGGREGATIONS = ("sum", "mean", "count", "prod", "min", "max", "var", "std", "median")
FLOOR_AGGREGATIONS = frozenset(("sum", "mean", "count", "prod", "min", "max"))
FLOOR = 100_000
MAX_KEY_COLUMNS = 10


def result_dtype(agg, vt):
    if agg == "count" or (vt == "i64" and agg in ("sum", "prod", "min", "max")):
        return np.dtype(np.int64)
    return np.dtype(np.float64)


class Groups:
    """The distinct key tuples of some key columns, ascending (signed, column
    0 most significant), and each row's group and rank inside its group."""

    def __init__(self, key_cols):
        key_cols = [np.asarray(c, dtype=np.int64) for c in key_cols]
        n = len(key_cols[0])
        self.n_rows = n
        order = np.lexsort(key_cols[::-1])  # stable: rows of a group stay ascending
        if n:
            stacked = np.stack([c[order] for c in key_cols], axis=1)
            new = np.r_[True, np.any(stacked[1:] != stacked[:-1], axis=1)]
        else:
            new = np.zeros(0, dtype=bool)
        gid_sorted = np.cumsum(new) - 1
        starts = np.flatnonzero(new)
        self.n_groups = len(starts)
        self.unique = [c[order][starts] for c in key_cols]
        self.sizes = np.diff(np.r_[starts, n]).astype(np.int64)
        self.gid = np.empty(n, dtype=np.int64)
        self.gid[order] = gid_sorted
        rank_sorted = np.arange(n) - starts[gid_sorted] if n else np.zeros(0, dtype=np.int64)
        by_rank = np.argsort(rank_sorted, kind="stable")
        ranks = rank_sorted[by_rank]
        bounds = np.flatnonzero(np.r_[True, ranks[1:] != ranks[:-1], True]) if n else [0]
        # steps[r] = (rows, groups) of rank r; the rows ascend with the groups.
        self.steps = [
            (order[by_rank[a:b]], gid_sorted[by_rank[a:b]]) for a, b in zip(bounds[:-1], bounds[1:])
        ]


def _nan():
    return np.float64(np.nan)


def aggregate(groups, values, agg, vt):
    """One value per group of `groups` (ascending key-tuple order)."""
    g = groups
    G = g.n_groups
    if agg == "median":
        return _median(g, values, vt)
    if agg == "mean" and vt == "i64":
        return _mean_i64(g, values)
    x_all = values.astype(np.float64) if (vt == "i64" and agg in ("var", "std")) else values
    skip_nan = x_all.dtype == np.float64
    if agg in ("sum", "prod"):
        acc = np.full(G, 0 if agg == "sum" else 1, dtype=x_all.dtype)
        if skip_nan:
            acc = acc.astype(np.float64)
    elif agg == "mean":
        acc = np.zeros(G)
        cnt = np.zeros(G, dtype=np.int64)
    elif agg == "count":
        if not skip_nan:
            return g.sizes.copy()
        cnt = np.zeros(G, dtype=np.int64)
    elif agg in ("min", "max"):
        acc = np.zeros(G, dtype=x_all.dtype)
        seen = np.zeros(G, dtype=bool)
    else:  # var, std
        cnt = np.zeros(G, dtype=np.int64)
        mean = np.zeros(G)
        m2 = np.zeros(G)
    with np.errstate(all="ignore"):
        for rows, gs in g.steps:
            x = x_all[rows]
            if skip_nan:
                keep = ~np.isnan(x)
                x, gs = x[keep], gs[keep]
            if agg == "sum":
                acc[gs] = x + acc[gs]
            elif agg == "prod":
                acc[gs] = x * acc[gs]
            elif agg == "mean":
                acc[gs] = x + acc[gs]
                cnt[gs] += 1
            elif agg == "count":
                cnt[gs] += 1
            elif agg in ("min", "max"):
                cur = acc[gs]
                better = (x < cur) if agg == "min" else (x > cur)
                take = ~seen[gs] | better
                acc[gs[take]] = x[take]
                seen[gs] = True
            else:
                cnt[gs] += 1
                n = cnt[gs].astype(np.float64)
                d = x - mean[gs]
                new_mean = d / n + mean[gs]
                m2[gs] = (x - new_mean) * d + m2[gs]
                mean[gs] = new_mean
        if agg in ("sum", "prod"):
            return acc
        if agg == "mean":
            out = acc / cnt
            out[cnt == 0] = np.nan
            return out
        if agg == "count":
            return cnt
        if agg in ("min", "max"):
            if skip_nan:
                acc[~seen] = np.nan
            return acc
        var = sample_variance(m2, cnt)
        return np.sqrt(var) if agg == "std" else var


def _mean_i64(g, values):
    # The exact sum of each group (as a Python integer) rounded once to f64.
    hi = values >> 32
    lo = values & 0xFFFFFFFF
    hi_sum = np.zeros(g.n_groups, dtype=np.int64)
    lo_sum = np.zeros(g.n_groups, dtype=np.int64)
    np.add.at(hi_sum, g.gid, hi)
    np.add.at(lo_sum, g.gid, lo)
    exact = [float((int(h) << 32) + int(l)) for h, l in zip(hi_sum, lo_sum)]
    return np.array(exact, dtype=np.float64) / g.sizes.astype(np.float64)


def _total_order_key(x):
    bits = x.view(np.int64)
    return np.where(bits < 0, bits ^ np.int64(0x7FFFFFFFFFFFFFFF), bits)


def _median(g, values, vt):
    gid = g.gid
    if vt == "f64":
        keep = ~np.isnan(values)
        v, gid = values[keep], gid[keep]
        rank_key = _total_order_key(v)
    else:
        v = values
        rank_key = values
    order = np.lexsort((rank_key, gid))
    v, gid = v[order], gid[order]
    counts = np.bincount(gid, minlength=g.n_groups)
    starts = np.r_[0, np.cumsum(counts)[:-1]]
    out = np.full(g.n_groups, np.nan)
    has = counts > 0
    k = counts // 2
    odd = has & (counts % 2 == 1)
    even = has & (counts % 2 == 0)
    out[odd] = v[(starts + k)[odd]].astype(np.float64)
    a = v[(starts + k - 1)[even]].astype(np.float64)
    b = v[(starts + k)[even]].astype(np.float64)
    out[even] = median_of_pairs(a, b)
    return out


def expected(key_cols, values, agg, vt, groups=None):
    """(key arrays, values) ascending by key tuple, in the result dtype."""
    g = groups if groups is not None else Groups(key_cols)
    vals = aggregate(g, values, agg, vt)
    return [u.copy() for u in g.unique], np.asarray(vals).astype(result_dtype(agg, vt))


def first_seen_order(groups):
    """The permutation that puts groups (ascending key-tuple order) into
    first-seen order: ascending by each group's smallest row."""
    _, first_rows = np.unique(groups.gid, return_index=True)
    return np.argsort(first_rows, kind="stable")


def in_first_seen_order(keys, values, groups):
    perm = first_seen_order(groups)
    return [k[perm] for k in keys], values[perm]


def sort_by_key_tuple(keys, values):
    """A result of any group order put into ascending key-tuple order."""
    if len(keys[0]) == 0:
        return keys, values
    perm = np.lexsort(keys[::-1])
    return [k[perm] for k in keys], values[perm]


def assert_matches_in_key_order(keys, got, cols, values, agg, vt, groups, label):
    """A result of any group order, put into key-tuple order, against the
    reference of `agg` over `cols` and `values`."""
    keys, got = sort_by_key_tuple(keys, got)
    want_keys, want_vals = expected(cols, values, agg, vt, groups)
    for g, w in zip(keys, want_keys):
        assert np.array_equal(g, w), f"{label}: keys differ"
    assert same_values(got, want_vals), f"{label}: {first_difference(got, want_vals)}"


def add_partition_results(digest, module, cols, values_by_type):
    """Feeds `digest` every aggregation's partition-order result over `cols`
    for each named value array, put into key-tuple order first (partition
    order follows the process's hash seed)."""
    for agg in AGGREGATIONS:
        for vt, v in values_by_type.items():
            keys, vals = sort_by_key_tuple(*getattr(module, f"groupby_multi_{agg}_{vt}")(cols, v))
            for a in keys + [vals]:
                digest.update(a.tobytes())


def same_values(actual, wanted):
    """Bit-equal, except that any NaN matches any NaN."""
    if actual.dtype != wanted.dtype or actual.shape != wanted.shape:
        return False
    if actual.dtype == np.float64:
        a_nan, w_nan = np.isnan(actual), np.isnan(wanted)
        if not np.array_equal(a_nan, w_nan):
            return False
        return actual[~a_nan].tobytes() == wanted[~w_nan].tobytes()
    return actual.tobytes() == wanted.tobytes()


def first_difference(actual, wanted):
    if actual.shape != wanted.shape or actual.dtype != wanted.dtype:
        return f"{actual.dtype}{actual.shape} != {wanted.dtype}{wanted.shape}"
    if actual.dtype == np.float64:
        bad = ~((actual.view(np.int64) == wanted.view(np.int64)) |
                (np.isnan(actual) & np.isnan(wanted)))
    else:
        bad = actual != wanted
    idx = np.flatnonzero(bad)
    if len(idx) == 0:
        return "equal"
    i = idx[0]
    return f"{len(idx)} differ, first at {i}: {actual[i]!r} != {wanted[i]!r}"


def check_every_order(module, cols, vals, label=""):
    """Every aggregation and value type of `vals` ({"f64": ..., "i64": ...})
    against the reference in partition (compared sorted), sorted and both
    first-seen orders."""
    groups = Groups(cols)
    for agg in AGGREGATIONS:
        for vt, v in vals.items():
            want_keys, want_vals = expected(cols, v, agg, vt, groups)
            seen = in_first_seen_order(want_keys, want_vals, groups)
            for suffix in ("", "_sorted", "_firstseen_u32", "_firstseen_u64"):
                keys, got = getattr(module, f"groupby_multi_{agg}_{vt}{suffix}")(cols, v)
                if not suffix:
                    keys, got = sort_by_key_tuple(keys, got)
                wk, wv = seen if "firstseen" in suffix else (want_keys, want_vals)
                for g, w in zip(keys, wk):
                    assert np.array_equal(g, w), f"{label}{agg} {vt}{suffix}: keys differ"
                assert same_values(got, wv), (
                    f"{label}{agg} {vt}{suffix}: {first_difference(got, wv)}")


# Runs before a thread-count script: narrows the CPU affinity to the count in
# argv[1] (0: all CPUs) before the module sizes its pool at its first call.
AFFINITY_PROLOGUE = """
import os, sys
_cpus = sorted(os.sched_getaffinity(0))
_want = int(sys.argv[1])
os.sched_setaffinity(0, _cpus[:_want] if _want else _cpus)
"""


def outputs_on_thread_counts(script, path_dirs, counts=(1, 2, 0)):
    """The standard outputs of `script` run in fresh interpreters on each CPU
    count of `counts` (0: all; see AFFINITY_PROLOGUE), with `path_dirs` on
    the import path; as a set, so one element means the same output."""
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(list(path_dirs) + [env.get("PYTHONPATH", "")])
    outputs = set()
    for threads in counts:
        proc = subprocess.run([sys.executable, "-c", AFFINITY_PROLOGUE + script, str(threads)],
                              capture_output=True, text=True, timeout=600, env=env)
        assert proc.returncode == 0, proc.stderr[-3000:]
        outputs.add(proc.stdout.strip())
    return outputs
