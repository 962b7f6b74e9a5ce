#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks: the single-key
# few-key table (each call beside a plain parallel read of the same bytes),
# _native against pandas, then the multi-key cases beside a plain read of
# their bytes with peak memory. Pass --full for the full tables (10^8 rows
# in the few-key table; 10^7 and 10^8 rows against pandas; the large
# multi-key cases).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

PY=/usr/bin/python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PY"
cmake --build build -j"$(nproc)"

# OpenBLAS core-type overrides slow a current numpy; they do not touch pandas'
# group-by or this module, but keep the comparison on the default kernels.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
FULL=()
for arg in "$@"; do
  if [ "$arg" = "--full" ]; then FULL=(--full); fi
done
./build/bench/bench_single --few "${FULL[@]}"

PYTHONPATH="$PWD/build/python" "$PY" bench/bench_pandas.py "$@"

PYTHONPATH="$PWD/build/python" exec "$PY" bench/bench_multi_cases.py "${FULL[@]}"
