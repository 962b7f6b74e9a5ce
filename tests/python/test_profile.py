"""The six profiling entry points: the profile dict and its counts on both
engine branches, and results identical to the untimed twins."""

import numpy as np
import pytest

import _native
from conftest import PROFILE_ENTRIES, assert_same_array, entry_id

DICT_KEYS = ["local_build_s", "merge_s", "reorder_s", "materialize_s", "native_total_s",
             "partial_group_total", "final_group_count", "partial_to_final_ratio"]


def twin(entry):
    return getattr(_native, entry.name.replace("profile_", ""))


def check_dict(d):
    assert list(d) == DICT_KEYS
    for key in DICT_KEYS:
        want = int if key in ("partial_group_total", "final_group_count") else float
        assert type(d[key]) is want, key
    for key in DICT_KEYS[:5]:
        assert d[key] >= 0.0
    assert d["native_total_s"] == d["materialize_s"] + ((d["local_build_s"] + d["merge_s"])
                                                         + d["reorder_s"])
    if d["final_group_count"] == 0:
        assert d["partial_to_final_ratio"] == 0.0
    else:
        assert d["partial_to_final_ratio"] == d["partial_group_total"] / d["final_group_count"]


def inputs(kind):
    rng = np.random.default_rng(7)
    if kind == "empty":
        return np.zeros(0, np.int64), np.zeros(0)
    if kind == "chunked":
        # 4000 rows (four chunks of 1000): every chunk holds its own keys, and
        # key 42 also appears in three chunks.
        keys = np.repeat(np.arange(400, dtype=np.int64), 10)
        keys[[0, 1500, 2500]] = 42
        return keys, rng.normal(size=len(keys))
    if kind == "partitioned":
        n = 50_000
        return rng.permutation(n).astype(np.int64), rng.normal(size=n)
    if kind == "few_keys":
        n = 300_000
        return rng.integers(0, 20, n).astype(np.int64), rng.normal(size=n)
    raise KeyError(kind)


@pytest.mark.parametrize("kind", ["empty", "chunked", "partitioned", "few_keys"])
@pytest.mark.parametrize("entry", PROFILE_ENTRIES, ids=entry_id)
def test_profile(entry, kind):
    keys, values = inputs(kind)
    got_keys, got_values, d = entry.function(keys, values)
    check_dict(d)
    want_keys, want_values = twin(entry)(keys, values)
    assert_same_array(got_keys, want_keys)
    assert_same_array(got_values, want_values)
    groups = len(np.unique(keys))
    assert d["final_group_count"] == groups == len(got_keys)
    if kind == "empty":
        assert d["partial_group_total"] == 0 and d["partial_to_final_ratio"] == 0.0
    elif kind == "chunked":
        # Deterministic chunks: a key counts once in every chunk that holds it.
        chunk_keys = sum(len(np.unique(keys[s:s + 1000])) for s in range(0, 4000, 1000))
        assert d["partial_group_total"] == chunk_keys == groups + 2
    elif kind == "partitioned":
        assert d["merge_s"] == 0.0
        assert d["partial_group_total"] == groups and d["partial_to_final_ratio"] == 1.0
    else:
        # 300000 rows, 20 keys: 4 chunks of 75000 rows, each holding all keys.
        assert d["partial_group_total"] == 4 * groups


@pytest.mark.parametrize("entry", PROFILE_ENTRIES, ids=entry_id)
def test_profile_errors_come_before_any_phase(entry):
    with pytest.raises(ValueError) as info:
        entry.function(np.zeros(3, np.int64), np.zeros(4))
    assert str(info.value) == "keys and values must have the same length, got 3 and 4"
