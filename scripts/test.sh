#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests (a
# release build and an AddressSanitizer + UBSan build) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Debian's interpreter, the one that has Debian's numpy and pandas; the
# python3 first on PATH may be another one.
PY=/usr/bin/python3
# Parallel compiles, capped by memory: a sanitized test unit can take up to
# about 3 GiB to compile, and an out-of-memory kill fails the build.
JOBS=$(nproc)
MEM_JOBS=$(awk '/^MemAvailable:/ { print int($2 / (3 * 1024 * 1024)) }' /proc/meminfo)
if [ "${MEM_JOBS:-0}" -lt 1 ]; then MEM_JOBS=1; fi
if [ "$MEM_JOBS" -lt "$JOBS" ]; then JOBS=$MEM_JOBS; fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PY"
# The module and the C++ tests; the benchmarks are built by scripts/bench.sh.
cmake --build build -j"$JOBS" --target _native native_tests
ctest --test-dir build -j"$JOBS" --output-on-failure

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATIVE_SANITIZE=ON
cmake --build build-sanitize -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -j"$JOBS" --output-on-failure

if [ -d tests/python ] && [ -n "$(find tests/python -name 'test_*.py' -print -quit)" ]; then
  PYTHONPATH="$PWD/build/python" "$PY" -m pytest tests/python -q -p no:cacheprovider
else
  echo "no Python tests yet"
fi
