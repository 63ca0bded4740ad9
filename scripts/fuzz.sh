#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang 14 with ASan+UBSan) and
# runs each one for a bounded time on a scratch copy of its seed corpus in
# fuzz/corpus/<name>/, so the repository never gains generated inputs.
# Exits non-zero when any target crashes, leaks, hangs or runs out of memory;
# the input that did it is kept in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target...]
#   scripts/fuzz.sh 600 api     # a longer run of one target
#   QV_FUZZ_JOBS=2 scripts/fuzz.sh    # two targets at a time, each as long
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
jobs=${QV_FUZZ_JOBS:-1}
[ $# -gt 0 ] && shift
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds] [target...]" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "QV_FUZZ_JOBS must be a positive count" >&2; exit 2; }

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

# Runs one target; its exit status is kept in $work/$name.status.
fuzz_one() {
  local name=$1 program=build/fuzz/fuzz/fuzz_$1 status=0
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

for name in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/fuzz_$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  mkdir -p "$work/$name"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/$name/"; fi
done
# At most $jobs targets at a time, each for the full $seconds.
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz_$name: ${seconds}s"
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

summary=$(printf '%-10s %-7s %12s %9s %7s %7s %7s %8s' target result runs exec/s cov ft corpus rss_mb)
failed=0
for name in "${targets[@]}"; do
  log="$work/$name.log"
  result=ok
  if [ "$(cat "$work/$name.status")" -ne 0 ]; then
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
