#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a fixed time on a scratch copy of its
# seeds (so the checked-in corpus does not grow), several at once.
set -uo pipefail
build_dir=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass=0; fail=0
mapfile -t targets < <(grep -v '^$' "$build_dir/fuzzers.txt" 2>/dev/null)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  if [ -d "$root/fuzz/corpus/$t" ]; then cp -r "$root/fuzz/corpus/$t/." "$work/$t/"; fi
  bin=$(find "$build_dir" -name "${t}_fuzz" -type f -perm -u+x | head -n1)
  (
    cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=0 "$work/$t" >"$work/$t.log" 2>&1
  ) &
  pids+=("$!")
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: ok ($(grep -Eo '#[0-9]+' "$work/$t.log" | tail -n1 | tr -d '#') runs)"
    pass=$((pass + 1))
  else
    echo "fuzz $t: FAILED"; tail -n 60 "$work/$t.log"
    fail=$((fail + 1))
  fi
done
echo "$pass" >"$build_dir/fuzz-passed"
echo "$fail" >"$build_dir/fuzz-failed"
[ "$fail" -eq 0 ]
