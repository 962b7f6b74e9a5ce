"""Allocation failure under a low address-space limit, for the tests that
run it in a fresh interpreter: the call is repeated with the limit raised
step by step above what the process already maps, until it succeeds three
times in a row. Every outcome must be a result equal to the unlimited one
or MemoryError, the inputs' reference counts must not change, and a call
after the limit is lifted must still work."""

import gc
import os
import resource
import subprocess
import sys

import numpy as np

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def _address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _arrays(out):
    keys, values = out
    return list(keys) + [values]


def _same(a, b):
    return all(x.dtype == y.dtype and np.array_equal(x, y, equal_nan=x.dtype == np.float64)
               for x, y in zip(_arrays(a), _arrays(b)))


def probe(call, inputs, warm_up, canonical=lambda out: out, step_mb=16, max_mb=1024):
    """Runs call() under rising limits; returns the outcomes as one line
    ("ok" or "MemoryError" per step). Call it in a subprocess.

    warm_up() runs the same function on a smaller input first, so that the
    pool's threads exist but the module's cache of scratch memory holds no
    block as large as call() needs: the first calls under a low limit must
    then ask for memory. Every result is checked against an unlimited call
    made at the end."""
    for _ in range(3):
        warm_up()
    counts = [sys.getrefcount(a) for a in inputs]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = []
    results = []
    for extra_mb in range(0, max_mb, step_mb):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (_address_space() + (extra_mb << 20), hard))
        try:
            got = call()
            outcomes.append("ok")
        except MemoryError:
            got = None
            outcomes.append("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if got is not None:
            results.append(canonical(got))
        del got
        assert [sys.getrefcount(a) for a in inputs] == counts
        if outcomes[-3:] == ["ok"] * 3:
            break
    want = canonical(call())
    assert all(_same(r, want) for r in results)
    return " ".join(outcomes)


def run(script, *args):
    """Runs a script that prints probe()'s outcomes in a fresh interpreter
    that finds the module and these helpers; at least one call must have
    raised MemoryError and the last one succeeded."""
    import _native
    module_dir = os.path.dirname(os.path.abspath(_native.__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, TESTS_DIR, env.get("PYTHONPATH", "")])
    # A pool thread that first runs under the limit may find no memory for
    # its thread-local storage, and the C library then aborts the process
    # (a thread the warm-up call did not reach, on a busy machine). That
    # says nothing of the module: the probe is run again, a few times at
    # most.
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                              text=True, timeout=600, env=env)
        if "cannot allocate memory for thread-local data" not in proc.stderr:
            break
    assert proc.returncode == 0, proc.stderr[-3000:]
    outcomes = proc.stdout.split()
    assert "MemoryError" in outcomes and outcomes[-1] == "ok", outcomes
