"""Behaviour that needs threads or a process of its own: thread-count
invariance, concurrent callers, the released interpreter lock, allocation
failure, the NumPy version check, the 32-bit row limit and buffer release."""

import json
import os
import signal
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _native
from conftest import ENTRIES, assert_same_array, call, dataset, entry_id, run_python

CPUS = sorted(os.sched_getaffinity(0))

INVARIANCE_SCRIPT = """
import hashlib, json, os, sys
os.sched_setaffinity(0, {cpus})
import _native
from conftest import ENTRIES, call, canonical, dataset
out = {{"threads": _native.get_thread_count()}}
for data in {datasets!r}:
    keys, values = dataset(data)
    for e in ENTRIES:
        k, v = canonical(e, *call(e, keys, values[e.vt]))
        out[data + ":" + e.name] = hashlib.sha256(k.tobytes() + v.tobytes()).hexdigest()
print(json.dumps(out))
"""


def digests_on(cpu_sets, datasets):
    """Per CPU count: the digest of every entry's result on each data set,
    computed in a process bound to those CPUs, and the pool's thread count."""
    runs = {}
    for cpus in cpu_sets:
        proc = run_python(INVARIANCE_SCRIPT.format(cpus=set(cpus), datasets=tuple(datasets)))
        runs[len(cpus)] = json.loads(proc.stdout)
    return runs


@pytest.mark.skipif(len(CPUS) < 4, reason="needs at least four usable processors")
def test_spread_keys_give_the_same_bits_on_1_3_and_all_threads():
    # Fewer threads than the call's chunks, and more.
    runs = digests_on((CPUS[:1], CPUS[:3], CPUS), ["spread_keys"])
    for digests in runs.values():
        digests.pop("threads")
    one = runs[1]
    for digests in runs.values():
        assert not sorted(k for k in one if digests[k] != one[k])


@pytest.mark.skipif(len(CPUS) < 2, reason="needs at least two usable processors")
def test_results_do_not_depend_on_the_thread_count():
    runs = digests_on((CPUS[:1], CPUS[:2], CPUS), ["low_cardinality", "high_cardinality"])
    for n, digests in runs.items():
        # The pool follows the affinity mask (capped by a CPU quota, if any).
        assert digests.pop("threads") == min(n, _native.get_thread_count())
    one = runs[1]
    for n, digests in runs.items():
        differing = sorted(k for k in one if digests[k] != one[k])
        assert not differing, f"{n} threads differ from 1 thread: {differing}"


# Callers at once share the pool: on few keys (five chunks, fewer than the
# pool's threads) a pass holds its threads until its last block is done and
# takes the blocks of threads busy in another caller's pass.
@pytest.mark.parametrize(
    "data,callers,rounds", [("high_cardinality", 2, 1), ("low_cardinality", 4, 3)]
)
def test_python_threads_at_once(data, callers, rounds):
    keys, values = dataset(data)
    entries = [e for e in ENTRIES if e.order != "engine"]
    want = {e.name: call(e, keys, values[e.vt]) for e in entries}
    got = [{} for _ in range(callers)]
    barrier = threading.Barrier(callers)
    errors = []

    def worker(i):
        try:
            barrier.wait()
            for _ in range(rounds):
                for e in (entries if i % 2 == 0 else entries[::-1]):
                    got[i][e.name] = call(e, keys, values[e.vt])
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for results in got:
        for name, (k, v) in results.items():
            assert_same_array(k, want[name][0])
            assert_same_array(v, want[name][1])


def test_the_interpreter_lock_is_released_during_the_computation():
    rng = np.random.default_rng(3)
    for n in (2_000_000, 8_000_000, 20_000_000):
        keys = rng.integers(0, n // 4, n, dtype=np.int64)
        values = rng.normal(size=n)
        window = {}
        done = threading.Event()

        def worker():
            window["start"] = time.perf_counter()
            _native.groupby_median_f64_sorted(keys, values)
            window["end"] = time.perf_counter()
            done.set()

        stamps = []
        t = threading.Thread(target=worker)
        t.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)
        t.join()
        start, end = window["start"] + 0.03, window["end"] - 0.03
        if end - start < 0.1:
            continue  # too fast to tell on this machine; try a larger input
        inside = sum(start < s < end for s in stamps)
        assert inside >= 10, f"main thread ran {inside} times during a {end - start:.2f} s call"
        return
    pytest.skip("the computation was too fast to observe")


MEMORY_SCRIPT = """
import resource
import numpy as np
import _native

n = 10_000_000
keys = np.arange(n, dtype=np.int64)
f64 = np.ones(n)
i64 = np.ones(n, dtype=np.int64)
small_k = np.arange(200_000, dtype=np.int64) % 100
small_v = np.ones(200_000)
for _ in range(3):  # start the pool's threads and their allocation arenas
    for name in ("groupby_sum_f64", "groupby_median_f64", "groupby_min_i64", "groupby_prod_f64"):
        getattr(_native, name)(small_k, small_v if "f64" in name else small_k)

with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + 256 * 1024 * 1024, hard))

names = ["groupby_sum_f64", "groupby_sum_f64_sorted", "groupby_mean_f64_firstseen_u32",
         "groupby_median_f64", "groupby_var_f64_firstseen_u64", "groupby_prod_f64",
         "groupby_count_f64_firstseen_u32", "groupby_min_i64", "groupby_sum_i64_firstseen_u64",
         "groupby_std_i64_sorted", "profile_groupby_std_f64_sorted"]
for name in names:
    try:
        getattr(_native, name)(keys, f64 if "_f64" in name else i64)
        print(name, "ok", flush=True)
    except MemoryError:
        print(name, "MemoryError", flush=True)

resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
k, v = _native.groupby_sum_f64_sorted(small_k, small_v)
assert k.tolist() == list(range(100)) and v.tolist() == [2000.0] * 100
print("survived")
"""


def test_allocation_failure_raises_memory_error_and_the_interpreter_survives():
    proc = run_python(MEMORY_SCRIPT, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.split("\n")
    assert "survived" in lines
    failed = [line for line in lines if line.endswith(" MemoryError")]
    assert failed, proc.stdout


FAKE_NUMPY_MODULE = """
import ctypes
_version = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: 0x02000000)
_table = (ctypes.c_void_p * 512)()
_table[0] = ctypes.cast(_version, ctypes.c_void_p).value
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), None, None)
"""


@pytest.mark.parametrize("package", ["_core", "core"])
def test_numpy_of_another_major_version_stops_with_a_message(tmp_path, package):
    root = tmp_path / "numpy"
    (root / package).mkdir(parents=True)
    (root / "__init__.py").write_text("")
    (root / package / "__init__.py").write_text("")
    (root / package / "multiarray.py").write_text(FAKE_NUMPY_MODULE)
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import _native
        print(_native.get_thread_count() > 0, flush=True)
        _native.groupby_var_f64([1], [2.0])
        print("not reached")
    """)
    proc = run_python(code, check=False)
    assert proc.returncode == -signal.SIGABRT, proc.stdout + proc.stderr
    assert proc.stdout.split() == ["True"]
    assert "NumPy C ABI version 0x1000009 (NumPy 1.x)" in proc.stderr
    assert "ABI version 0x2000000 (NumPy 2.x)" in proc.stderr


ROW_LIMIT_SCRIPT = """
import mmap
import numpy as np
import _native
from conftest import ENTRIES
MAP_NORESERVE = 0x4000
# 2**32 rows of untouched anonymous memory: reads see the shared zero page,
# nothing is committed.
memory = mmap.mmap(-1, 8 << 32, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE)
keys = np.frombuffer(memory, dtype=np.int64)
keys.flags.writeable = False
values = {"i64": keys, "f64": keys.view(np.float64)}
for e in ENTRIES:
    if e.order == "firstseen_u32":
        try:
            e.function(keys, values[e.vt])
            print(e.name, "accepted")
        except ValueError as exc:
            print(e.name, str(exc))
"""


def test_more_than_u32_max_rows_on_32_bit_first_seen_names():
    proc = run_python(ROW_LIMIT_SCRIPT, timeout=600)
    lines = proc.stdout.strip().split("\n")
    names = [e.name for e in ENTRIES if e.order == "firstseen_u32"]
    assert len(names) == 20
    assert lines == [f"{n} idx32 kernel requires n_rows <= u32::MAX" for n in names]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_result_buffers_are_released_with_their_arrays():
    n = 2_000_000
    keys = np.arange(n, dtype=np.int64)[::-1].copy()
    values = np.ones(n)
    for _ in range(3):
        _native.groupby_count_f64_sorted(keys, values)
    before = resident_bytes()
    for _ in range(15):  # 32 MB of results per call
        out = _native.groupby_count_f64_sorted(keys, values)
        del out
    assert resident_bytes() - before < 150 * 1024 * 1024


def canonical_pair(out):
    perm = np.argsort(out[0])
    return out[0][perm], out[1][perm]


@pytest.mark.parametrize("name", ["profile_groupby_var_f64_firstseen_u64", "groupby_std_f64_sorted",
                                  "groupby_sum_i64_firstseen_u32", "groupby_median_f64"])
def test_python_allocation_failures_at_every_step(name):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("no allocation failure injection")
    f = getattr(_native, name)
    n = 100_000 if "sum" in name else 50
    keys = np.arange(n, dtype=np.int64) % 7
    values = np.ones(n, dtype=np.int64 if "i64" in name else np.float64)
    want = f(keys, values)
    before = (sys.getrefcount(keys), sys.getrefcount(values))
    failures = 0
    for start in range(1, 400):
        _testcapi.set_nomemory(start, start + 1)
        try:
            got = f(keys, values)
        except MemoryError:
            got = None
        finally:
            _testcapi.remove_mem_hooks()
        if got is None:
            failures += 1
            continue
        # Engine order may differ between two calls: compare by key.
        got_keys, got_values = canonical_pair(got)
        want_keys, want_values = canonical_pair(want)
        assert_same_array(got_keys, want_keys)
        assert_same_array(got_values, want_values)
        if len(got) == 3:
            assert list(got[2]) == list(want[2])
        del got
    assert failures > 0
    assert (sys.getrefcount(keys), sys.getrefcount(values)) == before
