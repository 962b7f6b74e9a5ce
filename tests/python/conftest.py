"""Shared names, data sets and helpers of the Python tests."""

import functools
import os
import subprocess
import sys
import zlib
from dataclasses import dataclass

import numpy as np
import pytest

import _native
import reference

MODULE_DIR = os.path.dirname(os.path.abspath(_native.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

ORDER_SUFFIXES = {"engine": "", "sorted": "_sorted", "firstseen_u32": "_firstseen_u32",
                  "firstseen_u64": "_firstseen_u64"}


@dataclass(frozen=True)
class Entry:
    name: str
    agg: str
    vt: str
    order: str
    profile: bool = False

    @property
    def function(self):
        return getattr(_native, self.name)

    @property
    def floor(self):
        return self.agg in reference.FLOOR_AGGREGATIONS

    @property
    def value_dtype(self):
        return np.dtype(np.float64 if self.vt == "f64" else np.int64)

    @property
    def result_dtype(self):
        return reference.result_dtype(self.agg, self.vt)


def _single_entries():
    out = []
    for order, suffix in ORDER_SUFFIXES.items():
        for vt in ("f64", "i64"):
            for agg in reference.AGGREGATIONS:
                out.append(Entry(f"groupby_{agg}_{vt}{suffix}", agg, vt, order))
    for agg in ("var", "std"):
        for order in ("sorted", "firstseen_u32", "firstseen_u64"):
            out.append(Entry(f"profile_groupby_{agg}_f64{ORDER_SUFFIXES[order]}", agg, "f64",
                             order, profile=True))
    return out


ENTRIES = _single_entries()
GROUPBY_ENTRIES = [e for e in ENTRIES if not e.profile]
PROFILE_ENTRIES = [e for e in ENTRIES if e.profile]
assert len(GROUPBY_ENTRIES) == 72 and len(PROFILE_ENTRIES) == 6


def entry_id(entry):
    return entry.name


def call(entry, keys, values):
    """(keys, values) of a call; the profile dict of a profiling call is dropped."""
    out = entry.function(keys, values)
    if entry.profile:
        assert len(out) == 3
        return out[0], out[1]
    assert len(out) == 2
    return out


def canonical(entry, keys, values):
    """Result in ascending key order: engine order is unspecified."""
    if entry.order == "engine":
        perm = np.argsort(keys, kind="stable")
        return keys[perm], values[perm]
    return keys, values


def expected(entry, keys, values, groups=None):
    """The reference result of `entry` in the entry's own order (ascending key
    order for engine-order names)."""
    g = groups if groups is not None else reference.Groups(keys)
    vals = reference.aggregate(g, values, entry.agg).astype(entry.result_dtype)
    if entry.order.startswith("firstseen"):
        perm = g.first_seen_order()
        return g.unique[perm], vals[perm]
    return g.unique, vals


def assert_same_array(actual, wanted):
    """Same dtype, shape and bytes (NaN payloads and zero signs included)."""
    assert actual.dtype == wanted.dtype
    assert actual.shape == wanted.shape
    assert actual.tobytes() == wanted.tobytes(), first_difference(actual, wanted)


def first_difference(actual, wanted):
    diff = np.flatnonzero(actual.view(np.uint64) != wanted.view(np.uint64))
    if len(diff) == 0:
        return "equal"
    i = diff[0]
    return f"{len(diff)} differ, first at {i}: {actual[i]!r} != {wanted[i]!r}"


def make_values(rng, n, vt, nan_share=0.05):
    if vt == "f64":
        v = rng.normal(100.0, 50.0, n)
        v[rng.random(n) < nan_share] = np.nan
        return v
    return rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64)


@functools.lru_cache(maxsize=None)
def dataset(name):
    """Named data sets, built once per test session: (keys, {vt: values})."""
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    if name == "low_cardinality":
        # 600000 rows: five deterministic chunks (an odd one set aside), the
        # chunk path for var, std and median; extreme keys included.
        n = 600_000
        pool = rng.integers(-(1 << 63), (1 << 63) - 1, 1000, dtype=np.int64, endpoint=True)
        pool[:2] = [np.iinfo(np.int64).min, np.iinfo(np.int64).max]
        keys = pool[rng.integers(0, len(pool), n)]
    elif name == "high_cardinality":
        # 200000 rows of about 150000 keys: the partitioned path for var, std
        # and median.
        n = 200_000
        keys = rng.integers(-(1 << 40), 1 << 40, n, dtype=np.int64)
        keys[rng.random(n) < 0.3] = keys[0]
    elif name == "spread_keys":
        # 400000 rows of 8000 keys spread over the whole i64 range: more keys
        # than the key sample holds, so some are first met during the fold.
        n = 400_000
        pool = rng.integers(-(1 << 63), (1 << 63) - 1, 8000, dtype=np.int64, endpoint=True)
        keys = pool[rng.integers(0, len(pool), n)]
    elif name == "small":
        # Below the floor: var, std and median only; 3000 rows, the chunk path.
        n = 3000
        keys = rng.integers(0, 50, n, dtype=np.int64)
    elif name == "routed_small":
        # 5000 rows, all keys distinct: the partitioned path just above 4096 rows.
        n = 5000
        keys = rng.permutation(n).astype(np.int64) * 7 - 10000
    else:
        raise KeyError(name)
    values = {"f64": make_values(rng, n, "f64"), "i64": make_values(rng, n, "i64")}
    values["f64"][:50] = [0.0, -0.0, np.inf, -np.inf, 1e308, -1e308] * 8 + [5e-324, -5e-324]
    return keys, values


def run_python(code, *, env_extra=None, timeout=300, check=True):
    """Runs `code` in a fresh interpreter that imports the built module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR, TESTS_DIR, env.get("PYTHONPATH", "")])
    if env_extra:
        env.update(env_extra)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env)
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
