#!/usr/bin/env bash
# Installs what the build, tests and tools need on a fresh Debian 12 machine, then configures and
# builds. Idempotent: a second run skips what is already there.
#   BUILD_DIR   build folder (default: build)
#   SANITIZE=1  configure with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

packages=(cmake ninja-build g++ pkg-config libopencv-dev libopencv-contrib-dev libzxing-dev libssl-dev
  libicu-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev python3-numpy python3-flatbuffers
  fonts-dejavu-core
  ca-certificates)
# npm fetches the TFLite runtime; a machine whose Node.js came from elsewhere already has it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${TIRNAVEL_WITH_TRAINING:-1}" = "1" ]; then
  packages+=(python3-torch)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash scripts/fetch_tflite.sh

build="${BUILD_DIR:-build}"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${SANITIZE:-0}" = "1" ]; then
  flags+=(-DTIRNAVEL_SANITIZE=ON -DTIRNAVEL_BUILD_BENCH=OFF)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" "${flags[@]}" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}"
