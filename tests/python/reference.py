"""A sequential reference of the module's numeric rules, written with NumPy.

Each function returns, for every distinct key in ascending key order, the
value the module must produce bit for bit: the deterministic chunk plan and
its fixed pairwise merge tree for the f64 sum and mean, the router between
the row-order fold and the chunk plan for var and std, row-order folds
elsewhere. Results are independent of any thread count.
"""

import numpy as np

DETERMINISTIC_CHUNK_ROWS = 131072
DETERMINISTIC_MIN_CHUNKS = 4
DETERMINISTIC_MAX_CHUNKS = 2048
ROUTING_MIN_ROWS = 4096
ROUTING_MAX_SAMPLES = 16384
ROUTING_MIN_DISTINCT = 4096

AGGREGATIONS = ("sum", "mean", "count", "prod", "min", "max", "var", "std", "median")
FLOOR_AGGREGATIONS = ("sum", "mean", "count", "prod", "min", "max")


def result_dtype(agg, vt):
    if agg == "count" or (vt == "i64" and agg in ("sum", "prod", "min", "max")):
        return np.dtype(np.int64)
    return np.dtype(np.float64)


class Groups:
    """Keys factorized once: distinct keys ascending, each row's group, the
    first row of every group."""

    def __init__(self, keys):
        self.keys = keys
        self.unique, self.first_row, self.inverse = np.unique(
            keys, return_index=True, return_inverse=True)
        self.n = len(keys)
        self.count = len(self.unique)

    def first_seen_order(self):
        return np.argsort(self.first_row, kind="stable")


def chunk_ranges(n):
    if n == 0:
        return []
    k = (n + DETERMINISTIC_CHUNK_ROWS - 1) >> 17
    k = min(max(k, DETERMINISTIC_MIN_CHUNKS), DETERMINISTIC_MAX_CHUNKS)
    length = -(-n // k)
    return [(s, min(n, s + length)) for s in range(0, n, length)]


def pairwise_tree(parts, merge):
    """The fixed merge tree: pairs (0, 1), (2, 3), ... per level, an odd last
    part set aside to the end of the next level; merge(left, right)."""
    if not parts:
        return None
    while len(parts) > 1:
        aside = [parts[-1]] if len(parts) % 2 else []
        paired = parts[:len(parts) - len(aside)]
        parts = [merge(paired[i], paired[i + 1]) for i in range(0, len(paired), 2)] + aside
    return parts[0]


def uses_partitioned_engine(keys):
    n = len(keys)
    if n <= ROUTING_MIN_ROWS:
        return False
    samples = min(n, ROUTING_MAX_SAMPLES)
    stride = -(-n // samples)
    sampled = keys[0:n:stride][:samples]
    return len(np.unique(sampled)) >= ROUTING_MIN_DISTINCT


def _f64_chunk_sums(g, values):
    """Per chunk: each group's sum folded in row order (x + sum), NaN skipped."""
    parts = []
    for s, e in chunk_ranges(g.n):
        acc = np.zeros(g.count)
        v = values[s:e]
        keep = ~np.isnan(v)
        np.add.at(acc, g.inverse[s:e][keep], v[keep])
        parts.append(acc)
    return parts


def _non_nan_count(g, values):
    if values.dtype == np.float64:
        return np.bincount(g.inverse, weights=~np.isnan(values), minlength=g.count).astype(np.int64)
    return np.bincount(g.inverse, minlength=g.count).astype(np.int64)


def _sum_f64(g, values):
    total = pairwise_tree(_f64_chunk_sums(g, values), lambda a, b: b + a)
    return np.zeros(g.count) if total is None else total


def _welford(g, values, rows):
    """count, mean, m2 of every group over the given rows, in row order."""
    count = np.zeros(g.count, dtype=np.int64)
    mean = np.zeros(g.count)
    m2 = np.zeros(g.count)
    idx = g.inverse[rows]
    x = values[rows].astype(np.float64)
    if values.dtype == np.float64:
        keep = ~np.isnan(x)
        idx, x = idx[keep], x[keep]
    # Rank of each row within its group; rank j of every group is folded in
    # one vectorized step, ranks in ascending order.
    order = np.argsort(idx, kind="stable")
    sidx = idx[order]
    starts = np.r_[0, np.flatnonzero(np.diff(sidx)) + 1] if len(sidx) else np.array([], dtype=np.int64)
    rank = np.empty(len(sidx), dtype=np.int64)
    if len(sidx):
        sizes = np.diff(np.r_[starts, len(sidx)])
        rank[:] = np.arange(len(sidx)) - np.repeat(starts, sizes)
    ranks = np.empty(len(idx), dtype=np.int64)
    ranks[order] = rank
    max_rank = ranks.max() + 1 if len(ranks) else 0
    by_rank = np.argsort(ranks, kind="stable")
    bounds = np.searchsorted(ranks[by_rank], np.arange(max_rank + 1))
    for j in range(max_rank):
        sel = by_rank[bounds[j]:bounds[j + 1]]
        gi, xi = idx[sel], x[sel]
        count[gi] += 1
        old = mean[gi]
        new = (xi - old) / count[gi].astype(np.float64) + old
        mean[gi] = new
        m2[gi] = (xi - new) * (xi - old) + m2[gi]
    return count, mean, m2


def _chan_merge(left, right):
    lc, lm, l2 = left
    rc, rm, r2 = right
    lc, lm, l2 = lc.copy(), lm.copy(), l2.copy()
    take = (lc == 0) & (rc != 0)
    both = (lc != 0) & (rc != 0)
    lc[take], lm[take], l2[take] = rc[take], rm[take], r2[take]
    na = lc[both].astype(np.float64)
    nb = rc[both].astype(np.float64)
    n = na + nb
    d = rm[both] - lm[both]
    lm[both] = (nb / n) * d + lm[both]
    l2[both] = (d * d * ((na * nb) / n) + r2[both]) + l2[both]
    lc[both] = lc[both] + rc[both]
    return lc, lm, l2


def _variance(g, values):
    if uses_partitioned_engine(g.keys):
        count, _, m2 = _welford(g, values, np.arange(g.n))
    else:
        parts = [_welford(g, values, np.arange(s, e)) for s, e in chunk_ranges(g.n)]
        state = pairwise_tree(parts, _chan_merge)
        if state is None:
            return np.zeros(0)
        count, _, m2 = state
    return sample_variance(m2, count)


def sample_variance(m2, count):
    """The sample variance of each finished Welford state (count, m2); shared
    with the multi-key reference."""
    with np.errstate(invalid="ignore", divide="ignore"):
        var = m2 / (count - 1).astype(np.float64)
    # An m2 of -inf comes only from squared deviations that overflowed: the
    # variance is beyond the f64 range, +inf (not a negative rounding error).
    var[m2 == -np.inf] = np.inf
    var[count < 2] = np.nan
    var[var < 0] = 0.0
    return var


def median_of_pairs(a, b):
    """(a + b) * 0.5 of each even count's two middle values (f64), except
    that two finite values whose sum overflows are halved first; shared with
    the multi-key reference."""
    with np.errstate(over="ignore", invalid="ignore"):
        total = a + b
        mid = total * 0.5
        over = np.isinf(total) & np.isfinite(a) & np.isfinite(b)
        mid[over] = a[over] * 0.5 + b[over] * 0.5
    return mid


def _min_max_f64(g, values, largest):
    out = np.full(g.count, np.nan)
    keep = ~np.isnan(values)
    rows = np.flatnonzero(keep)
    v = values[rows]
    # Per group the extreme value, of equal values the one of the first row
    # (strict comparison keeps the earlier one: 0.0 before -0.0 stays 0.0).
    order = np.lexsort((rows, -v if largest else v, g.inverse[rows]))
    grp = g.inverse[rows][order]
    firsts = np.r_[True, grp[1:] != grp[:-1]] if len(grp) else np.zeros(0, dtype=bool)
    out[grp[firsts]] = v[order][firsts]
    return out


def _median(g, values):
    out = np.full(g.count, np.nan)
    rows = np.arange(g.n)
    if values.dtype == np.float64:
        rows = rows[~np.isnan(values)]
    v = values[rows]
    grp = g.inverse[rows]
    # IEEE total order: -0.0 before +0.0.
    neg_zero_last = ~np.signbit(v) if v.dtype == np.float64 else np.zeros(len(v), dtype=bool)
    order = np.lexsort((neg_zero_last, v, grp))
    sv, sg = v[order], grp[order]
    counts = np.bincount(sg, minlength=g.count)
    starts = np.r_[0, np.cumsum(counts)[:-1]]
    present = counts > 0
    c = counts[present]
    st = starts[present]
    k = c // 2
    odd = (c % 2) == 1
    res = np.empty(len(c))
    res[odd] = sv[st[odd] + k[odd]].astype(np.float64)
    ev = ~odd
    a = sv[st[ev] + k[ev] - 1].astype(np.float64)
    b = sv[st[ev] + k[ev]].astype(np.float64)
    res[ev] = median_of_pairs(a, b)
    out[present] = res
    return out


def _sum_i64_exact(g, values):
    """Exact (Python int) sum of every group."""
    hi = values >> 32
    lo = values & 0xFFFFFFFF
    shi = np.zeros(g.count, dtype=np.int64)
    slo = np.zeros(g.count, dtype=np.int64)
    np.add.at(shi, g.inverse, hi)
    np.add.at(slo, g.inverse, lo)
    return [int(h) * (1 << 32) + int(l) for h, l in zip(shi, slo)]


def aggregate(g, values, agg):
    """The values of every group of `g` (ascending key order)."""
    with np.errstate(all="ignore"):
        return _aggregate(g, values, agg)


def _aggregate(g, values, agg):
    f64 = values.dtype == np.float64
    if agg == "count":
        return _non_nan_count(g, values)
    if agg == "sum":
        if f64:
            return _sum_f64(g, values)
        acc = np.zeros(g.count, dtype=np.uint64)
        np.add.at(acc, g.inverse, values.view(np.uint64))
        return acc.view(np.int64)
    if agg == "mean":
        count = _non_nan_count(g, values)
        if f64:
            with np.errstate(invalid="ignore", divide="ignore"):
                out = _sum_f64(g, values) / count.astype(np.float64)
            out[count == 0] = np.nan
            return out
        return np.array([float(s) / float(c) for s, c in zip(_sum_i64_exact(g, values), count)])
    if agg == "prod":
        if f64:
            acc = np.ones(g.count)
            keep = ~np.isnan(values)
            np.multiply.at(acc, g.inverse[keep], values[keep])
            return acc
        acc = np.ones(g.count, dtype=np.uint64)
        np.multiply.at(acc, g.inverse, values.view(np.uint64))
        return acc.view(np.int64)
    if agg in ("min", "max"):
        if f64:
            return _min_max_f64(g, values, agg == "max")
        if agg == "min":
            acc = np.full(g.count, np.iinfo(np.int64).max)
            np.minimum.at(acc, g.inverse, values)
        else:
            acc = np.full(g.count, np.iinfo(np.int64).min)
            np.maximum.at(acc, g.inverse, values)
        return acc
    if agg == "var":
        return _variance(g, values)
    if agg == "std":
        return np.sqrt(_variance(g, values))
    if agg == "median":
        return _median(g, values)
    raise ValueError(agg)
