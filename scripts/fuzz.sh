#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", clang with ASan and UBSan)
# and runs each for a bounded time, starting from its seed corpus and the
# inputs of crashes fixed before (fuzz/corpus, fuzz/regressions). What a run
# adds to the corpus stays in build/fuzz/run/<target>/corpus for the next run.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target, default 60
#
# A crash stops its target and leaves the input in
# build/fuzz/run/<target>/crashes/; the script then ends with exit code 1.
# Fix the fault, copy the input into fuzz/regressions/<target>/ and add a test
# that shows the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_text_helpers fuzz_message_reader fuzz_smtp_submission fuzz_line_client
    fuzz_pop3_retrieve)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failed=()
for target in "${targets[@]}"; do
  work=build/fuzz/run/$target
  mkdir -p "$work/corpus" "$work/crashes"
  inputs=("$work/corpus" "fuzz/corpus/$target")
  [[ -d fuzz/regressions/$target ]] && inputs+=("fuzz/regressions/$target")
  echo "== $target: $seconds s"
  # The programs' console dialogue (standard output) is not wanted here.
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "${inputs[@]}" \
    >/dev/null 2>"$work/log.txt"; then
    failed+=("$target")
    tail -n 40 "$work/log.txt"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/log.txt" ||
    true
done

if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]} (inputs in build/fuzz/run/<target>/crashes/)"
  exit 1
fi
echo "fuzzing: no crash in ${#targets[@]} targets, $seconds s each"
