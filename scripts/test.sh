#!/usr/bin/env bash
# Installs what is missing, configures, builds, checks formatting and runs every test label.
# Then it builds the code again under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
# and runs every test label there, and under ThreadSanitizer (build-tsan) for the suites that run
# many threads at once. Both stop at the first report.
#   BUILD_DIR=build   build folder of the plain build (default build)
#   RAVO_QUICK=1      plain build and tests only, no sanitizer runs (for local iteration)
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

echo "== layering check"
bash scripts/check-layers.sh

echo "== tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 -L 'unit|integration|e2e|package'

if [[ "${RAVO_QUICK:-0}" == "1" ]]; then
  echo "== sanitizer runs skipped (RAVO_QUICK=1)"
  exit 0
fi

# Stop at the first report, with the stack of where the memory came from.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"

echo "== every test under ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_SANITIZE=address \
  -DRAVO_BENCH=OFF
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j 2 -L 'unit|integration|e2e'

# The suites where threads meet: the loop and its MQTT connections, the gateway driver, the
# link, the host, the RabbitMQ bus client. The Kafka suites stay out: librdkafka's mock cluster
# crashes inside ThreadSanitizer's allocator before any of our code runs. So do the suites that
# drive gateways or the bus through Paho's C++ client in the test process (its tokens are
# shared_ptrs handed between its own uninstrumented threads and waited on in inline header code,
# which TSan reports as misuse of our own mutexes); the loop, sessions and bus code they exercise
# runs here under mqtt_client_test, ravo_test and host_process_test. The diagnostics listeners
# (a serving thread handing requests to workers, reading the loop's figures) and the watchdog's
# pings from the loop run here too.
TSAN_TESTS=(mqtt_client_test ravo_test link_test host_test host_link_test host_process_test
            mq_rabbit_test mq_unit_test utils_test logger_test metrics_server_test
            service_manager_test)
echo "== threaded suites under TSan"
# The driver ends on purpose with _exit (utils::ExitProcess) once its parts are stopped, without
# waiting for every owner to join its threads: TSan's thread-leak report at exit says only that.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$PWD/scripts/sanitizers/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_SANITIZE=thread \
  -DRAVO_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target "${TSAN_TESTS[@]}" gateway-sim drivermgr-sim
regex="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
ctest --test-dir build-tsan --output-on-failure -j 2 -R "$regex"
