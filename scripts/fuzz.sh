#!/usr/bin/env bash
# Runs an afl++ campaign on one fuzz harness and keeps what it finds.
#
#   scripts/fuzz.sh TARGET SECONDS        e.g. scripts/fuzz.sh uplink 120
#
# TARGET names a folder of tests/fuzz/corpus/. The harnesses are built with g++ under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, linked against afl++'s runtime
# and driver (clang cannot compile the code base), and the campaign starts from the committed
# corpus. Every crash found is copied into the corpus folder,
# where the harness's unit test replays it from then on; the script then exits with status 1.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$root/tests/fuzz/corpus/$target
if [[ ! -d $corpus ]]; then
  echo "no corpus folder tests/fuzz/corpus/$target" >&2
  exit 2
fi

"$root/scripts/setup-deps.sh"
if ! command -v afl-fuzz >/dev/null || [[ ! -e /usr/lib/afl/afl-compiler-rt.o ]]; then
  apt-get install -y afl++
fi

build=${RAVO_FUZZ_BUILD:-$root/build-fuzz}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DRAVO_FUZZ=ON -DRAVO_TESTS=OFF -DRAVO_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "fuzz_$target"

out=$build/findings/$target
mkdir -p "$out"
# No terminal user interface, no CPU governor or core pattern demands on a shared machine; a
# campaign that ends its time is a success.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_AFFINITY=1 AFL_AUTORESUME=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
afl-fuzz -i "$corpus" -o "$out" -V "$seconds" -- "$build/tests/fuzz/fuzz_$target" >"$out/afl.log" 2>&1 ||
  { tail -30 "$out/afl.log" >&2; exit 1; }

stats=$out/default/fuzzer_stats
grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs|stability)\b' \
  "$stats" || true

found=0
for crash in "$out"/default/crashes/id:*; do
  [[ -e $crash ]] || continue
  name=crash-$(sha1sum "$crash" | cut -c1-12)
  cp "$crash" "$corpus/$name"
  echo "crash: tests/fuzz/corpus/$target/$name"
  found=1
done
# A hang is an input the harness did not finish within afl's time limit: name it for a look (a
# loaded machine can cause one), but do not make it a test that would hang.
for hang in "$out"/default/hangs/id:*; do
  [[ -e $hang ]] || continue
  echo "hang: $hang" >&2
  found=1
done
if [[ $found -eq 1 ]]; then
  echo "replay with: build/tests/fuzz/fuzz_$target tests/fuzz/corpus/$target" >&2
  exit 1
fi
echo "no crashes"
