#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when every package is already there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 openssl ca-certificates socat hyperfine procps
  # the tunnel underneath the AmneziaWG stand-ins, and the demo's network
  wireguard-tools wireguard-go iproute2 iputils-ping nftables
  # manual pages, the service unit, the Debian package
  man-db groff-base systemd dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Without --no-install-recommends wireguard-tools pulls in a kernel image.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
