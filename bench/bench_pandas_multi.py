"""Multi-key group-by: _native against pandas on the same data in the same
process.

Cases on 10^7 rows of float64 values: 2 key columns with 10^4 distinct
tuples, and 6 key columns with about 10^7 tuples (nearly every row its own
group); aggregations sum, mean, count, std and median; partition order and
first-seen order with 32- and 64-bit first rows. pandas runs
DataFrame.groupby([...], sort=False)[col].<agg>() on a DataFrame built once
from the same arrays (its group order is first-seen order); _native runs
groupby_multi_<agg>_f64[_firstseen_u32|_firstseen_u64] on the arrays, and a
first-seen result must list its groups in pandas' order. Each timing is the
best of --repeats runs.

Run alone (PYTHONPATH must hold the built module) or call run() from the
main benchmark:

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_pandas_multi.py [--rows N]
"""

import argparse
import gc
import time

import numpy as np
import pandas as pd

import _native

AGGREGATIONS = ("sum", "mean", "count", "std", "median")
# Name suffix of each order, as printed.
ORDERS = (("partition", ""), ("firstseen_u32", "_firstseen_u32"),
          ("firstseen_u64", "_firstseen_u64"))
# (label, number of key columns, distinct values per column, target ratio)
CASES = (
    ("2 keys, 1e4 tuples", 2, 100, 10.0),
    ("6 keys, ~all distinct", 6, 1000, 15.0),
)


def make_case(n_rows, n_keys, per_column, seed):
    rng = np.random.default_rng(seed)
    key_cols = [rng.integers(0, per_column, n_rows, dtype=np.int64) for _ in range(n_keys)]
    values = rng.normal(100.0, 25.0, n_rows)
    values[rng.random(n_rows) < 0.01] = np.nan
    return key_cols, values


def best_time(f, repeats):
    best = float("inf")
    out = None
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - start)
    return best, out


def run(n_rows=10_000_000, repeats=3, pandas_repeats=None, aggregations=AGGREGATIONS,
        cases=CASES, orders=ORDERS, echo=print):
    """Runs every case and returns a list of result rows (dicts); prints the
    table as it goes through `echo` (None to stay quiet)."""
    pandas_repeats = pandas_repeats or repeats
    rows = []
    say = echo or (lambda *_: None)
    say(f"multi-key group-by, {n_rows} rows, f64 values, threads={_native.get_thread_count()}")
    say(f"{'case':<24}{'agg':<8}{'order':<15}{'groups':>10}{'pandas s':>11}{'native s':>11}"
        f"{'ratio':>9}{'target':>8}")
    for index, (label, n_keys, per_column, target) in enumerate(cases):
        key_cols, values = make_case(n_rows, n_keys, per_column, seed=index)
        names = [f"k{c}" for c in range(n_keys)]
        frame = pd.DataFrame({**dict(zip(names, key_cols)), "v": values})
        for agg in aggregations:
            pandas_s, grouped = best_time(
                lambda: getattr(frame.groupby(names, sort=False)["v"], agg)(), pandas_repeats)
            for order, suffix in orders:
                native_fn = getattr(_native, f"groupby_multi_{agg}_f64{suffix}")
                native_s, (native_keys, native_values) = best_time(
                    lambda: native_fn(key_cols, values), repeats)
                if len(grouped) != len(native_values):
                    raise AssertionError(f"{label} {agg} {order}: {len(native_values)} groups, "
                                         f"pandas {len(grouped)}")
                if suffix and not all(
                        np.array_equal(k, grouped.index.get_level_values(c).to_numpy(np.int64))
                        for c, k in enumerate(native_keys)):
                    raise AssertionError(f"{label} {agg} {order}: groups not in pandas' order")
                ratio = pandas_s / native_s
                rows.append({"case": label, "n_keys": n_keys, "agg": agg, "order": order,
                             "rows": n_rows, "groups": len(native_values), "pandas_s": pandas_s,
                             "native_s": native_s, "ratio": ratio, "target": target})
                say(f"{label:<24}{agg:<8}{order:<15}{len(native_values):>10}{pandas_s:>11.3f}"
                    f"{native_s:>11.3f}{ratio:>8.1f}x{target:>7.0f}x")
                del native_keys, native_values
            del grouped
        del frame, key_cols, values
        gc.collect()
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3, help="runs of _native per timing")
    parser.add_argument("--pandas-repeats", type=int, default=2, help="runs of pandas per timing")
    args = parser.parse_args(argv)
    run(args.rows, args.repeats, args.pandas_repeats)


if __name__ == "__main__":
    main()
