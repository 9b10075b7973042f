#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; the only place that lists them.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git lld
  libcurl4-openssl-dev libssl-dev openssl
  libsqlite3-dev sqlite3
  zlib1g-dev libminizip-dev
  libprotobuf-dev protobuf-compiler
  libboost-dev libboost-thread-dev
  libicu-dev
  libfmt-dev libspdlog-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-cryptography
  zip unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
