#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests (a
# release build and an AddressSanitizer + UBSan build) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Debian's interpreter, the one that has Debian's numpy and pandas; the
# python3 first on PATH may be another one.
PY=/usr/bin/python3
# Parallel compiles, capped by memory: a release test unit can take up to
# about 3 GiB to compile, a sanitized one up to about 5 GiB (the compiler's
# 3.4 GiB and, through the pipe at the same time, the assembler's 1.4 GiB).
# Beyond the memory there is, the compiles thrash or are killed.
jobs_within() {
  local per_job_gib=$1 jobs mem_jobs
  jobs=$(nproc)
  mem_jobs=$(awk -v g="$per_job_gib" '/^MemAvailable:/ { print int($2 / (g * 1024 * 1024)) }' /proc/meminfo)
  if [ "${mem_jobs:-0}" -lt 1 ]; then mem_jobs=1; fi
  if [ "$mem_jobs" -lt "$jobs" ]; then jobs=$mem_jobs; fi
  echo "$jobs"
}
JOBS=$(jobs_within 3)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PY"
# The module and the C++ tests; the benchmarks are built by scripts/bench.sh.
cmake --build build -j"$JOBS" --target _native native_tests
ctest --test-dir build -j"$JOBS" --output-on-failure

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATIVE_SANITIZE=ON
cmake --build build-sanitize -j"$(jobs_within 5)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -j"$JOBS" --output-on-failure

if [ -d tests/python ] && [ -n "$(find tests/python -name 'test_*.py' -print -quit)" ]; then
  PYTHONPATH="$PWD/build/python" "$PY" -m pytest tests/python -q -p no:cacheprovider
else
  echo "no Python tests yet"
fi
