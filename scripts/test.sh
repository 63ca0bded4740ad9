#!/usr/bin/env bash
# Installs what is missing, then, quickest signal first: every test under
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrent parts
# (service loop, decisions, server, capture readers, the process runner and
# queues) again under ThreadSanitizer; and each fuzz target for a bounded
# time, two at a time; last the Windows build (MinGW) with its tests under
# Wine, quorvex.exe run under Wine by Linux-side tests, and the zip players
# download. Stops at the first stage that fails.
#
#   scripts/test.sh              everything (what CI runs)
#   QV_FUZZ_SECONDS=0 scripts/test.sh    without the fuzz runs
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${QV_FUZZ_SECONDS:-20}

scripts/setup.sh

# Each stage's heading says when it began, so a run shows where its time goes.
stage() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

stage "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cmake --preset dev >/dev/null
cmake --build --preset dev
# Without the tests of the Windows build's program (label wine): they run in
# the Windows stage, once that build and the Wine prefix exist. Four at a
# time: the longest tests mostly wait on real delays and idle windows.
ctest --preset dev -j4 -LE wine

stage "ThreadSanitizer: concurrent parts"
cmake --preset tsan >/dev/null
tsan_programs=(core platform web service capture routing)
cmake --build --preset tsan --target quorvex "${tsan_programs[@]/%/_tests}"
for program in "${tsan_programs[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/${program}_tests" --gtest_brief=1
done

if [ "$fuzz_seconds" -gt 0 ]; then
  stage "fuzzing, ${fuzz_seconds}s per target, two at a time"
  QV_FUZZ_JOBS=2 scripts/fuzz.sh "$fuzz_seconds"
fi

stage "Windows (MinGW cross build): the tests under Wine"
scripts/wine-prefix.sh
trap 'scripts/wine-prefix.sh stop' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows
# quorvex.exe itself under Wine, driven from Linux against the development backend.
ctest --preset dev -L wine

stage "the players' zip"
scripts/package-windows.sh
scripts/check-windows-zip.sh
stage "done"
