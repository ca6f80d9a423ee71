#!/usr/bin/env bash
# The armhf cross toolchain, the armhf libraries and qemu-arm; safe to run again. Installing the
# armhf libraries moves some amd64 packages to the same versions: both architectures must match.
set -euo pipefail
packages=(g++-arm-linux-gnueabihf libssl-dev:armhf libstdc++6:armhf libgtest-dev:armhf qemu-user)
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
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
