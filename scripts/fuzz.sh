#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang 14 with ASan+UBSan) and
# runs each one for a bounded time on a scratch copy of its seed corpus in
# fuzz/corpus/<name>/, so the repository never gains generated inputs.
# Exits non-zero when any target crashes, leaks, hangs or runs out of memory;
# the input that did it is kept in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target...]
#   scripts/fuzz.sh 600 api     # a longer run of one target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds] [target...]" >&2; exit 2; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

summary=$(printf '%-10s %-7s %12s %9s %7s %7s %7s %8s' target result runs exec/s cov ft corpus rss_mb)
failed=0
for name in "${targets[@]}"; do
  program=build/fuzz/fuzz/fuzz_$name
  [ -x "$program" ] || { echo "no fuzz target $name" >&2; exit 2; }
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -R "fuzz/corpus/$name/." "$work/$name/"
  log="$work/$name.log"
  echo "== fuzz_$name: ${seconds}s"
  result=ok
  if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" >"$log" 2>&1; then
    result=FAILED
    failed=1
    tail -n 60 "$log"
  fi
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  field() { sed -n "s/.* $1: \([0-9]*\).*/\1/p" <<<"$last"; }
  summary+=$'\n'$(printf '%-10s %-7s %12s %9s %7s %7s %7s %8s' "$name" "$result" \
    "$(stat number_of_executed_units)" "$(stat average_exec_per_sec)" \
    "$(field cov)" "$(field ft)" "$(field corp | cut -d/ -f1)" "$(stat peak_rss_mb)")
done

echo
echo "$summary"
if [ $failed -ne 0 ]; then
  echo "fuzzing found a fault; the inputs are in $artifacts/" >&2
  exit 1
fi
