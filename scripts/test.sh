#!/usr/bin/env bash
# Installs what is missing, configures, builds, checks formatting and runs every test label.
#   BUILD_DIR=build   build folder (default build)
#   RAVO_SANITIZE=1   also build and run the unit tests under ASan+UBSan (build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

# Let ccache share results between checkouts in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"

echo "== format check"
mapfile -t files < <(git ls-files -- '*.h' '*.cpp' 2>/dev/null || find src tests tools bench -name '*.h' -o -name '*.cpp')
if ((${#files[@]})); then
  clang-format --dry-run -Werror "${files[@]}"
fi

echo "== tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 -L 'unit|integration|e2e|package'

if [[ "${RAVO_SANITIZE:-0}" == "1" ]]; then
  echo "== unit tests under ASan+UBSan"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVO_SANITIZE=ON -DRAVO_BENCH=OFF
  cmake --build build-asan -j "$JOBS"
  ctest --test-dir build-asan --output-on-failure -j 2 -L unit
fi
