#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is already installed it only runs dpkg-query.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl ccache
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libcli11-dev
  libspdlog-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev zlib1g-dev libbrotli-dev
  libsqlite3-dev libsimdjson-dev libmicrohttpd-dev libstemmer-dev libhnswlib-dev
  clang-14 libclang-rt-14-dev clang-tidy-14 lld
)
# asio alone: its recommends would pull in the whole of boost.
norecommends=(libasio-dev)

missing=()
for p in "${packages[@]}" "${norecommends[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
