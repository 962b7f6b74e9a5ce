#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark of _native against
# pandas, then the multi-key cases against a plain read of their bytes. Pass
# --full for the full tables (10^7 and 10^8 rows).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

PY=/usr/bin/python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PY"
cmake --build build -j"$(nproc)"

# OpenBLAS core-type overrides slow a current numpy; they do not touch pandas'
# group-by or this module, but keep the comparison on the default kernels.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
PYTHONPATH="$PWD/build/python" "$PY" bench/bench_pandas.py "$@"
# The multi-key cases beside a plain parallel read of their bytes, with peak
# memory (--full adds the large ones).
FULL=()
for arg in "$@"; do
  if [ "$arg" = "--full" ]; then FULL=(--full); fi
done
PYTHONPATH="$PWD/build/python" exec "$PY" bench/bench_multi_cases.py "${FULL[@]}"
