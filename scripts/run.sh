#!/usr/bin/env bash
set -euo pipefail
build_dir=${1:-build/release}
if [ -x "$build_dir/src/Pellimor/pellimor" ]; then
  exec "$build_dir/src/Pellimor/pellimor"
fi
echo "The application is not built yet; running the benchmarks instead."
exec cmake --build "$build_dir" --target run-benchmarks
