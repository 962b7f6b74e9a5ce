"""_native against pandas on the same arrays in the same process.

For every case one data set is built (int64 keys with a given number of
distinct values, float64 and int64 values); then each aggregation runs as
pandas `Series(values).groupby(keys, sort=False).<agg>()` and as the
matching `_native.groupby_<agg>_<f64|i64>` (engine order), the two results
are checked to agree, and the best time of a few runs of each is reported
with the ratio pandas / _native.

    bench_pandas.py          short run (10^6 rows), then the multi-key cases
    bench_pandas.py --full   10^7 rows with 10^3 and 10^6 keys, 10^8 rows with 10^3 keys
"""

import argparse
import sys
import time

import numpy as np
import pandas as pd

import _native

import bench_pandas_multi

F64_AGGS = ["sum", "mean", "count", "prod", "min", "max", "var", "std", "median"]
I64_AGGS = ["sum", "mean", "min", "max", "count"]

SHORT_CASES = [(1_000_000, 1_000), (1_000_000, 100_000)]
FULL_CASES = [(10_000_000, 1_000), (10_000_000, 1_000_000), (100_000_000, 1_000)]


def target(rows, keys, agg):
    """The speed-up this machine should reach, where one is set."""
    if agg == "median":
        return 8.0
    if rows == 10_000_000 and keys == 1_000:
        return {"sum": 12.0, "mean": 12.0, "count": 12.0, "min": 12.0, "max": 12.0,
                "var": 10.0, "std": 10.0}.get(agg)
    if keys == 1_000_000:
        return 8.0
    return None


def make_data(rows, n_keys, seed):
    rng = np.random.default_rng(seed)
    distinct = rng.choice(np.int64(1) << 40, size=n_keys, replace=False).astype(np.int64)
    keys = distinct[rng.integers(0, n_keys, rows)]
    f64 = rng.uniform(0.5, 1.5, rows)
    i64 = rng.integers(-1_000_000, 1_000_000, rows, dtype=np.int64)
    return keys, {"f64": f64, "i64": i64}


def best_time(fn, repeats):
    best = float("inf")
    out = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def by_key(keys, values):
    perm = np.argsort(keys, kind="stable")
    return keys[perm], values[perm]


def agree(native_out, pandas_out, agg):
    nk, nv = by_key(*native_out)
    pk, pv = by_key(pandas_out.index.to_numpy(np.int64), pandas_out.to_numpy())
    if not np.array_equal(nk, pk):
        return False
    if nv.dtype == np.int64:
        return np.array_equal(nv, pv.astype(np.int64))
    rtol = 1e-6 if agg == "prod" else 1e-9
    return np.allclose(nv, pv.astype(np.float64), rtol=rtol, atol=0.0, equal_nan=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="the full-size table")
    parser.add_argument("--repeats", type=int, default=None, help="runs per timing (best kept)")
    args = parser.parse_args()
    cases = FULL_CASES if args.full else SHORT_CASES
    repeats = args.repeats or (2 if args.full else 3)

    print(f"_native with {_native.get_thread_count()} threads, pandas {pd.__version__}, "
          f"numpy {np.__version__}", flush=True)
    rows_out = []
    mismatches = 0
    for i, (rows, n_keys) in enumerate(cases, 1):
        print(f"[{i}/{len(cases)}] {rows:,} rows, {n_keys:,} keys: building data", file=sys.stderr,
              flush=True)
        keys, values = make_data(rows, n_keys, seed=i)
        for vt, aggs in (("f64", F64_AGGS), ("i64", I64_AGGS)):
            series = pd.Series(values[vt])
            for agg in aggs:
                native_fn = getattr(_native, f"groupby_{agg}_{vt}")
                native_fn(keys, values[vt])  # warm-up: pool threads, page faults
                t_native, native_out = best_time(lambda: native_fn(keys, values[vt]), repeats)
                t_pandas, pandas_out = best_time(
                    lambda: getattr(series.groupby(keys, sort=False), agg)(), repeats)
                ok = agree(native_out, pandas_out, agg)
                mismatches += not ok
                rows_out.append((rows, n_keys, agg, vt, t_pandas, t_native, ok))
                print(f"[{i}/{len(cases)}] {rows:,} rows, {n_keys:,} keys, {agg} {vt}: "
                      f"pandas {t_pandas:.4f} s, _native {t_native:.4f} s, "
                      f"{t_pandas / t_native:.1f}x{'' if ok else '  RESULTS DIFFER'}",
                      file=sys.stderr, flush=True)
        del keys, values

    print()
    header = f"{'rows':>12} {'keys':>10} {'agg':>7} {'dtype':>5} {'pandas s':>10} " \
             f"{'_native s':>10} {'ratio':>7} {'target':>7}  agree"
    print(header)
    print("-" * len(header))
    for rows, n_keys, agg, vt, tp, tn, ok in rows_out:
        goal = target(rows, n_keys, agg) if args.full else None
        goal_text = "" if goal is None else f">={goal:.0f}x"
        print(f"{rows:>12,} {n_keys:>10,} {agg:>7} {vt:>5} {tp:>10.4f} {tn:>10.4f} "
              f"{tp / tn:>6.1f}x {goal_text:>7}  {'yes' if ok else 'NO'}")

    # The multi-key cases: 2 key columns with 10^4 tuples, 6 with ~all rows distinct.
    print()
    bench_pandas_multi.run(n_rows=10_000_000 if args.full else 1_000_000, repeats=repeats,
                           pandas_repeats=repeats)

    if mismatches:
        print(f"\n{mismatches} results differ from pandas", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
