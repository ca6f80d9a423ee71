#!/usr/bin/env bash
# Installs the Debian packages the build needs, plus those of one group: "test", "fuzz", "bench",
# "cross" (the armhf cross toolchain, armhf libraries and qemu-arm), "device" (qemu-system-arm
# and what makes its initramfs and disk image), or "package" (lintian); safe to run again.
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libssl-dev ca-certificates)
if [[ "${1:-}" == "fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-}" == "cross" ]]; then
  # The armhf libraries move some amd64 packages to the same versions: both must match.
  packages+=(g++-arm-linux-gnueabihf libssl-dev:armhf libstdc++6:armhf libgtest-dev:armhf qemu-user)
fi
if [[ "${1:-}" == "device" ]]; then
  # The armhf kernel and busybox are fetched with `apt-get download`, not installed.
  packages+=(qemu-system-arm cpio e2fsprogs openssl)
fi
if [[ "${1:-}" == "package" ]]; then
  packages+=(lintian)
fi
if [[ "${1:-}" == "bench" ]]; then
  packages+=(haproxy nginx-light libnginx-mod-stream socat stunnel4 valgrind openssl iproute2 python3)
fi
if [[ "${1:-}" == "test" ]]; then
  # openssl makes the test CA; chromium and python3 drive the browser test; strace shows the order
  # of a switch's fsyncs, renames and reply; prometheus checks and scrapes /metrics.
  packages+=(libgtest-dev openssl python3 chromium strace prometheus)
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
if [[ "${1:-}" == "cross" || "${1:-}" == "device" ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
# Packages that ship a service (haproxy, nginx) must not start one here: the benchmark starts its own.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
