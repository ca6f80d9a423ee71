#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite) needs; safe to run again.
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libssl-dev)
if [[ "${1:-}" == "fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-}" == "bench" ]]; then
  packages+=(haproxy socat iproute2 python3)
fi
if [[ "${1:-}" == "test" ]]; then
  # openssl makes the test CA; chromium and python3 drive the browser test.
  packages+=(libgtest-dev openssl python3 chromium ca-certificates)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing Debian packages: ${missing[*]} (run as root, or install them first)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
