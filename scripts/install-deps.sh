#!/usr/bin/env bash
# Installs the Debian packages the build needs, plus those of one group: "test", "fuzz", "bench",
# "cross" (the armhf cross toolchain, armhf libraries and qemu-arm), "device" (qemu-system-arm
# and what makes its initramfs and disk image), "package" (lintian, hardening-check), or
# "openssl-source" (Debian's source package of exactly the OpenSSL that libssl-dev is, for the
# trimmed static build, downloaded into build-openssl-source/; fails if this machine's mirror cannot
# serve it); safe to run again.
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
  packages+=(qemu-system-arm cpio e2fsprogs openssl faketime)
fi
if [[ "${1:-}" == "package" ]]; then
  # devscripts: hardening-check reads the shipped binaries' hardening.
  packages+=(lintian devscripts)
fi
if [[ "${1:-}" == "bench" ]]; then
  packages+=(haproxy nginx-light libnginx-mod-stream socat stunnel4 valgrind openssl iproute2 python3)
fi
if [[ "${1:-}" == "openssl-source" ]]; then
  packages+=(dpkg-dev)
fi
if [[ "${1:-}" == "test" ]]; then
  # openssl makes the test CA; chromium and python3 drive the browser test; strace shows the order
  # of a switch's fsyncs, renames and reply; prometheus checks and scrapes /metrics; iproute2's ss
  # reads the kernel's round trip that /status must report; faketime runs the daemon on a clock that
  # was never set, and makes a certificate that expired long ago; curl and wget are the programs
  # that must still switch a slot where a browser may not; nftables drops a pool's packets to show
  # that a dead pool is noticed in time.
  packages+=(libgtest-dev openssl python3 chromium strace prometheus iproute2 faketime curl wget nftables)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$1 (run as root, or install them first)" >&2
    exit 1
  fi
}

if [[ ${#missing[@]} -gt 0 ]]; then
  need_root "missing Debian packages: ${missing[*]}"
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
fi

if [[ "${1:-}" == "openssl-source" ]]; then
  # The source of exactly the OpenSSL Debian ships here: after a security update, the new one.
  # openssl.dsc names the one to build.
  installed=$(dpkg-query -W -f='${Version}' "libssl-dev:$(dpkg --print-architecture)")
  # Only the source of the OpenSSL installed here: an older one would ship without the security
  # fixes the system's library has. KAVRIN_OPENSSL_SOURCE_VERSION names another version on
  # purpose (to measure sizes where the mirror lacks the current source; not for a release).
  version=${KAVRIN_OPENSSL_SOURCE_VERSION:-$installed}
  mkdir -p "$(dirname "$0")/../build-openssl-source"
  cd "$(dirname "$0")/../build-openssl-source"
  if [[ ! -e "openssl_${version#*:}.dsc" ]]; then
    sources=/etc/apt/sources.list.d/kavrin-deb-src.sources
    if [[ ! -e $sources ]]; then
      need_root "no deb-src entry for Debian's OpenSSL source"
      # The suites of the binary packages, the security suite among them, also as sources.
      awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types: deb(\n|$)/ { sub(/Types: deb/, "Types: deb-src"); print }' \
        /etc/apt/sources.list.d/debian.sources > "$sources"
      apt-get update -qq
    fi
  fi
  rm -f openssl.dsc
  if [[ ! -e "openssl_${version#*:}.dsc" ]] && ! apt-get source --download-only -qq "openssl=$version" 2>/dev/null; then
    echo "Debian's source of OpenSSL $version (libssl-dev is $installed) cannot be fetched from this machine's mirror" >&2
    exit 1
  fi
  ln -sfn "openssl_${version#*:}.dsc" openssl.dsc
fi
