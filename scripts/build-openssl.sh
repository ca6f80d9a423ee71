#!/usr/bin/env bash
# Builds the static libssl and libcrypto of the release binaries from Debian's OpenSSL source
# package, with Debian's patches applied, trimmed to what a TLS 1.2/1.3 client needs:
#   build-openssl.sh DSC CONFIGURE_TARGET CROSS_PREFIX OUTPUT_DIR
# (CROSS_PREFIX may be empty). OUTPUT_DIR gets include/ and lib/. The options below are part of the
# cache key of cmake/trimmed_openssl.cmake: changing them rebuilds the libraries.
set -euo pipefail
dsc=$(realpath "$1") target=$2 cross=$3 output=$4
jobs=${JOBS:-$(nproc)}

options=(
  no-shared no-pic no-module no-engine no-dso no-legacy no-tests
  # Protocols a pool never needs: the daemon's floor is TLS 1.2, over TCP.
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-dgram no-sctp no-srtp no-nextprotoneg no-psk no-srp
  no-comp no-ktls no-async no-multiblock
  # Certificates come as X.509 chains of RSA or ECDSA keys, checked by name: no revocation
  # protocols, no message formats, no other key types.
  no-ocsp no-ct no-cms no-ts no-cmp no-dsa no-dh no-ec2m no-sm2 no-gost no-rfc3779
  # Ciphers and digests outside TLS 1.2/1.3's AES-GCM, ChaCha20-Poly1305 and SHA-2.
  no-idea no-des no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-camellia no-aria no-seed
  no-sm3 no-sm4 no-siphash no-cast no-bf no-blake2 no-scrypt no-ocb no-siv no-rmd160
  # No console, no configuration file read behind the daemon's back, no deprecated interfaces, no
  # source file names in the error queue (the reasons stay readable).
  no-ui-console no-autoload-config no-deprecated no-filenames
)

version=$(sed -n 's/^Version: //p' "$dsc" | head -n 1)
work="$output/src"
rm -rf "$work"
mkdir -p "$output"
dpkg-source -q -x "$dsc" "$work" >/dev/null 2>&1 || dpkg-source -x "$dsc" "$work"
cd "$work"
# P-256 without OpenSSL's ARM assembler for it and its 150 KB table: the generic code serves the
# few handshakes a relay makes.
sed -i 's/^\( *\$ECASM_armv4=\).*/\1/; s/^\( *\$ECDEF_armv4=\).*/\1/' crypto/ec/build.info
# OpenSSL_version() names the Debian revision too: a security update may change only that.
sed -i "s/^BUILD_METADATA=.*/BUILD_METADATA=debian-${version#*-}/" VERSION.dat
# Debian's own paths, so the daemon looks for its roots where a Debian system keeps them. Small code
# and tables; no unwind tables, as no exception ever passes through OpenSSL. Position independent
# (no-pic above only drops the shared libraries' -fPIC), so a static PIE can link it, and hardened
# as Debian builds its own libssl.
flags="-Os -ffunction-sections -fdata-sections -fno-unwind-tables -fno-asynchronous-unwind-tables -fPIE"
flags+=" -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
CFLAGS="$flags -DOPENSSL_SMALL_FOOTPRINT" ./Configure "$target" ${cross:+--cross-compile-prefix=$cross} \
  --prefix=/usr --openssldir=/usr/lib/ssl "${options[@]}" >/dev/null
make -j "$jobs" build_libs >/dev/null
mkdir -p "$output/include" "$output/lib"
cp -r include/openssl "$output/include/"
cp libssl.a libcrypto.a "$output/lib/"
cd "$output"
rm -rf "$work"
