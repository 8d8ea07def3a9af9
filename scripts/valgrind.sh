#!/usr/bin/env bash
# A memcheck run of the unit tests of the release build: every test program,
# and the fuzz targets over their saved inputs, under valgrind. The programs
# that the black-box tests start run under memcheck too. Any memory error or
# leak fails the run. (The fault walks are left out: their thousands of runs
# take too long under valgrind, and the asan preset runs them.)
#
#   scripts/valgrind.sh        after: cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
logs=$build/valgrind
mkdir -p "$logs"

memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
  "--suppressions=$PWD/tests/valgrind/gtest.supp")
# The programs a test starts (only ours, not the shell or system tools).
children=(--trace-children=yes "--trace-children-skip=/bin/*,/usr/*")

failed=()
run() {
  local name=$1
  shift
  if "$@" >"$logs/$name.txt" 2>&1 && ! grep -q '^==[0-9]*== ' "$logs/$name.txt"; then
    echo "clean: $name"
  else
    echo "NOT CLEAN: $name (see $logs/$name.txt)"
    grep -m 20 '^==[0-9]*== \|FAILED  \]' "$logs/$name.txt" || true
    failed+=("$name")
  fi
}

# Every test program but the fault walks, each with the programs it starts.
# Left out: two of the harness's own tests, which see valgrind itself (its
# preload in the environment, and a start of a missing program that no longer
# fails at once), the process-list test (the process list of a program
# under valgrind is valgrind's) and the memory search for passwords (so is
# its memory).
skip=RunProgramTest.AddsToTheInheritedEnvironment:RunProgramTest.MissingProgramThrows
skip+=:FetchkiteProgram.ThePasswordLeavesTheProcessList:ProgramSafety.SecretsLeaveNoTraceInMemory
while IFS= read -r program; do
  run "${program##*/}" "${memcheck[@]}" "${children[@]}" "$program" "--gtest_filter=-$skip"
done < <(find "$build/tests" -mindepth 2 -maxdepth 2 -type f -executable -name 'test_*' \
  ! -name test_fault_walks | sort)
for target in fuzz_text_helpers fuzz_message_reader fuzz_smtp_submission fuzz_line_client \
  fuzz_pop3_retrieve; do
  run "$target" "${memcheck[@]}" "$build/fuzz/$target" "fuzz/corpus/$target" "fuzz/regressions/$target"
done

if ((${#failed[@]})); then
  echo "memcheck: ${#failed[@]} not clean: ${failed[*]}"
  exit 1
fi
echo "memcheck: all clean"
