#!/usr/bin/env bash
# Checks the layout of the C++ sources, builds both presets and runs the whole
# test suite: every test in the release build (integration tests against local
# Postfix and Dovecot included), and the unit and black-box tests again under
# AddressSanitizer and UBSan; then the reliability checks in their short form
# (scripts/reliability.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Every C++ file as .clang-format lays it out (clang-format -i FILE fixes one).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in release asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

# A distributor's build: plain CMake at -O3 without our presets. It must build
# without a single warning (KITE_WERROR makes one fail it here).
cmake -S . -B build/distro -DCMAKE_BUILD_TYPE=Release -DKITE_WERROR=ON
cmake --build build/distro -j2

ctest --preset release
ctest --preset asan --label-exclude integration
# Fuzzing, memcheck and the big runs, shortened.
bash scripts/reliability.sh
