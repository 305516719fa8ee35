#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config clang-format git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # gRPC link to the driver manager
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # buses and brokers
  libmosquitto-dev libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev
  mosquitto mosquitto-clients rabbitmq-server
  # metrics checks: promtool and a Prometheus server scraping the driver
  prometheus
  # settings, JSON, formatting, decimals, executors, concurrent maps
  libyaml-cpp-dev libsimdjson-dev libfmt-dev libboost-dev libtbb-dev
  # profiling endpoint, log compression
  libcpp-httplib-dev libgoogle-perftools-dev zlib1g-dev libisal-dev
  # readiness and watchdog notifications to systemd
  libsystemd-dev
  # the status page's test reads it in a real browser (headless)
  chromium
  # the spool benchmark compares its segment files with SQLite
  libsqlite3-dev
  # process tools used by the scripts
  procps psmisc curl
  # TLS: OpenSSL for the clients; the tests make certificates with openssl and run socat as a
  # TLS-terminating proxy
  libssl-dev openssl socat
  # the Debian package and its checks (cpack, dpkg-shlibdeps, lintian, systemd-analyze verify)
  dpkg-dev file binutils lintian systemd man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian starts broker and Prometheus services on install; the tests and the demo run their own
# on free ports.
for svc in mosquitto rabbitmq-server prometheus; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" >/dev/null 2>&1 || true
  fi
done
exit 0
