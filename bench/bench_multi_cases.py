"""Multi-key group-by against the memory system: each case's time beside a
plain parallel read of the same bytes (the key columns and the values)
measured in the same process, and its peak memory beyond the inputs.

Cases: few groups (2 key columns, 10^4 tuples; small ranges 1..100 each and
full-range hashed ids), full-range keys with many groups, 6 key columns
that pack into one word with about as many groups as rows, the all-distinct
calls whose working memory counts, and the three orders of one case.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_multi_cases.py [--full]

--full adds the 10^8-row cases (checks the free memory first). Columns:
best time of the runs, rows per second, the time as a fraction of the plain
read's rate (read time / call time), peak memory beyond the inputs in bytes
per row, and the same minus the result's own bytes (working memory), of a
repeated call (the scratch cache already holding its buffers) and, in the
last column, of the first call of a fresh process (--no-first skips it).
"""

import argparse
import gc
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _native

THREADS = _native.get_thread_count()
POOL = ThreadPoolExecutor(THREADS)


def parallel_read(arrays):
    """Sums every array in THREADS slices on as many threads (NumPy drops the
    interpreter lock in its reductions): one sequential read of the bytes."""
    n = len(arrays[0])

    def part(i):
        lo, hi = n * i // THREADS, n * (i + 1) // THREADS
        return [a[lo:hi].sum() for a in arrays]

    return list(POOL.map(part, range(THREADS)))


def best_time(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        out = None
        gc.collect()
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_beyond(fn):
    """(peak resident bytes during fn beyond those before it, fn's result)."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set size
    except OSError:
        return float("nan"), fn()
    before = rss_kib("VmRSS")
    out = fn()
    return (rss_kib("VmHWM") - before) * 1024.0, out


def hashed(ids, salt):
    """Full-range 64-bit values, one per id, injective."""
    x = (ids.astype(np.uint64) + np.uint64(salt)) * np.uint64(0x9E3779B97F4A7C15)
    x ^= x >> np.uint64(31)
    return (x * np.uint64(0xBF58476D1CE4E5B9)).view(np.int64)


def few_small(n, rng):
    return [rng.integers(1, 101, n), rng.integers(1, 101, n)]


def few_full(n, rng):
    ids = rng.integers(0, 10_000, n)
    return [hashed(ids, 1), hashed(ids, 2)]


def many_full(k):
    def make(n, rng):
        ids = rng.permutation(n)
        return [hashed(ids, c) for c in range(k)]
    return make


def packable6(n, rng):
    return [rng.integers(1, 101, n) for _ in range(4)] + \
           [rng.integers(1, 100_001, n) for _ in range(2)]


def distinct_small(k):
    """All tuples distinct, columns of modest range (the packed path)."""
    def make(n, rng):
        ids = rng.permutation(n).astype(np.int64)
        cols = [ids]
        for c in range(1, k):
            cols.append((ids * (c + 7)) % 1000)
        return cols
    return make


EXACT = [("sum", "i64"), ("prod", "i64"), ("mean", "i64"), ("min", "i64"), ("max", "i64"),
         ("count", "i64"), ("min", "f64"), ("max", "f64")]
ORDERED = [("sum", "f64"), ("mean", "f64"), ("prod", "f64"), ("var", "f64"), ("std", "f64")]
MEDIAN = [("median", "f64")]


def cases(full):
    out = []
    sizes = [10_000_000] + ([100_000_000] if full else [])
    for n in sizes:
        out.append((f"2 keys 1..100 (1e4 tuples)", n, few_small, EXACT + ORDERED + MEDIAN))
    out.append(("2 full-range keys, 1e4 groups", 10_000_000, few_full,
                [("sum", "f64"), ("sum", "i64"), ("count", "i64"), ("median", "f64")]))
    out.append(("2 full-range keys, 1e7 groups", 10_000_000, many_full(2), [("sum", "f64")]))
    out.append(("6 full-range keys, 1e7 groups", 10_000_000, many_full(6), [("sum", "f64")]))
    # 10^8 rows of this case hold 11 GB of inputs and result: 4 x 10^7 stands in.
    for n in [10_000_000] + ([40_000_000] if full else []):
        out.append(("6 packable keys, ~n groups", n, packable6,
                    [("sum", "f64"), ("count", "i64")]))
    out.append(("2 keys all distinct", 10_000_000, distinct_small(2), [("sum", "f64")]))
    out.append(("6 keys all distinct", 10_000_000, distinct_small(6),
                [("sum", "f64"), ("median", "f64")]))
    return out


def result_bytes(result):
    keys, values = result
    return sum(k.nbytes for k in keys) + values.nbytes


FIRST_CALL = True


def first_call_work(kind, label, n, fname):
    """Working bytes per row of the first call of `fname` in a fresh process
    on the data of case `label` (NaN when skipped)."""
    if not FIRST_CALL:
        return float("nan")
    env = dict(os.environ)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--first-call", kind, label,
                          str(n), fname], capture_output=True, text=True, env=env, check=True)
    return float(out.stdout.split()[-1])


def row(label, agg, n, t, read_t, peak, res_bytes, groups, first=float("nan")):
    print(f"{label:<32}{agg:<14}{n:>11}{groups:>11}{t * 1e3:>10.1f}{n / t / 1e6:>10.0f}"
          f"{read_t / t:>8.2f}{peak / n:>9.1f}{(peak - res_bytes) / n:>9.1f}{first:>9.1f}",
          flush=True)


def case_data(n, make):
    rng = np.random.default_rng(12345)
    keys = [np.ascontiguousarray(c, dtype=np.int64) for c in make(n, rng)]
    vals = {"f64": rng.uniform(0.5, 1.5, n), "i64": rng.integers(-1000, 1000, n)}
    return keys, vals


def orders_data(n, make):
    rng = np.random.default_rng(7)
    keys = [np.ascontiguousarray(c, dtype=np.int64) for c in make(n, rng)]
    return keys, rng.uniform(0.5, 1.5, n)


def single_data(n, vt):
    rng = np.random.default_rng(3)
    keys = hashed(rng.permutation(n), 5)
    v = rng.uniform(0.5, 1.5, n)
    return keys, (v if vt == "f64" else rng.integers(-1000, 1000, n))


ORDER_CASES = (("orders: 2 keys 1..100", few_small), ("orders: 6 full-range 1e7 grp", many_full(6)))


def run_first_call(kind, label, n, fname):
    """One call in this fresh process; prints its working bytes per row."""
    if kind == "case":
        make = next(c[2] for c in cases(True) if c[0] == label and c[1] == n)
        keys, vals = case_data(n, make)
        v = vals[fname.rsplit("_", 1)[1]]
    elif kind == "orders":
        make = dict(ORDER_CASES)[label]
        keys, v = orders_data(n, make)
    else:
        keys, v = single_data(n, fname.split("_")[2])
    fn = getattr(_native, fname)
    peak, result = peak_beyond(lambda: fn(keys, v))
    res = result[0].nbytes + result[1].nbytes if kind == "single" else result_bytes(result)
    print((peak - res) / n)


def run_case(label, n, make, aggs, repeats):
    keys, vals = case_data(n, make)
    read_t, _ = best_time(lambda: parallel_read(keys + [vals["f64"]]), repeats + 2)
    for agg, vt in aggs:
        fn = getattr(_native, f"groupby_multi_{agg}_{vt}")
        fn(keys, vals[vt])  # warm-up
        peak, result = peak_beyond(lambda: fn(keys, vals[vt]))
        res_bytes, groups = result_bytes(result), len(result[1])
        del result
        t, result = best_time(lambda: fn(keys, vals[vt]), repeats)
        del result
        first = first_call_work("case", label, n, f"groupby_multi_{agg}_{vt}")
        row(label, f"{agg} {vt}", n, t, read_t, peak, res_bytes, groups, first)
    return keys, vals


def run_orders(repeats):
    """One case in partition order, sorted by key and first-seen."""
    n = 10_000_000
    for label, make in ORDER_CASES:
        keys, v = orders_data(n, make)
        read_t, _ = best_time(lambda: parallel_read(keys + [v]), repeats + 2)
        for suffix in ("", "_sorted", "_firstseen_u32", "_firstseen_u64"):
            fn = getattr(_native, f"groupby_multi_sum_f64{suffix}", None)
            if fn is None:
                continue
            try:
                fn(keys, v)
            except (NotImplementedError, TypeError, AttributeError):
                continue
            peak, result = peak_beyond(lambda: fn(keys, v))
            res_bytes, groups = result_bytes(result), len(result[1])
            del result
            t, result = best_time(lambda: fn(keys, v), repeats)
            del result
            first = first_call_work("orders", label, n, f"groupby_multi_sum_f64{suffix}")
            row(label, "sum f64" + suffix, n, t, read_t, peak, res_bytes, groups, first)
        del keys, v
        gc.collect()


SINGLE_CALLS = [f"groupby_{a}_{vt}{o}" for a, vt in (("sum", "f64"), ("sum", "i64"))
                for o in ("", "_sorted", "_firstseen_u32")] + \
               ["groupby_mean_f64", "groupby_var_f64", "groupby_prod_f64", "groupby_median_f64",
                "groupby_min_i64", "groupby_count_f64"]


def run_single(repeats):
    """The single-key all-distinct calls whose working memory counts too."""
    n = 10_000_000
    for vt in ("f64", "i64"):
        keys, v = single_data(n, vt)
        read_t, _ = best_time(lambda: parallel_read([keys, v]), repeats + 2)
        for fname in SINGLE_CALLS:
            if fname.split("_")[2][:3] != vt:
                continue
            fn = getattr(_native, fname)
            fn(keys, v)
            peak, result = peak_beyond(lambda: fn(keys, v))
            res_bytes, groups = result[0].nbytes + result[1].nbytes, len(result[1])
            del result
            t, result = best_time(lambda: fn(keys, v), repeats)
            del result
            first = first_call_work("single", "", n, fname)
            row("single key all distinct", fname[len("groupby_"):], n, t, read_t, peak,
                res_bytes, groups, first)
        del keys, v
        gc.collect()


def free_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 2**20
    return 0.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="add the 10^8-row cases")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="", help="run only cases whose label holds this")
    parser.add_argument("--no-first", action="store_true",
                        help="skip the first call of a fresh process")
    parser.add_argument("--first-call", nargs=4, metavar=("KIND", "LABEL", "ROWS", "FUNCTION"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.first_call:
        kind, label, rows, fname = args.first_call
        run_first_call(kind, label, int(rows), fname)
        return 0
    global FIRST_CALL
    FIRST_CALL = not args.no_first
    print(f"multi-key cases, threads={THREADS}; read = plain parallel read of the key "
          f"columns and f64 values; peak = beyond the inputs; work = peak minus the result; "
          f"1st work = the same on the first call of a fresh process")
    print(f"{'case':<32}{'agg':<14}{'rows':>11}{'groups':>11}{'ms':>10}{'Mrows/s':>10}"
          f"{'x read':>8}{'peak B/r':>9}{'work B/r':>9}{'1st work':>9}")
    for label, n, make, aggs in cases(args.full):
        if args.only and args.only not in label:
            continue
        if n > 10_000_000 and free_gib() < 10:
            print(f"{label:<32}skipped at {n} rows: {free_gib():.1f} GiB available", flush=True)
            continue
        keys_vals = run_case(label, n, make, aggs, args.repeats)
        del keys_vals
        gc.collect()
    if not args.only or "orders" in args.only:
        run_orders(args.repeats)
    if not args.only or "single" in args.only:
        run_single(args.repeats)
    return 0


if __name__ == "__main__":
    sys.exit(main())
