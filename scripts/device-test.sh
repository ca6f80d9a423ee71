#!/usr/bin/env bash
# The static ARM binary on a real ARMv7 kernel: boots Debian's armhf kernel in qemu-system-arm with an
# initramfs of busybox, the daemon, its test peer and a test CA made now, runs tests/device/scenario.sh
# there and reads its verdict from the serial console. The pool map lives on an ext4 disk image; the
# first boot ends in a power cut (sysrq b) right after an acknowledged /set, the second boot, with its
# clock in 1970, checks what the disk kept and how TLS pools fare before the clock is set. Needs dist/kavrin-proxy-armhf-static and build-armhf-static/tests/device_peer.
set -euo pipefail
cd "$(dirname "$0")/.."
daemon=dist/kavrin-proxy-armhf-static
peer=build-armhf-static/tests/device_peer
work=build-device
# A guest that hangs or never gets to its verdict fails the stage; it never blocks CI.
boot_limit=${DEVICE_BOOT_LIMIT:-150}
# DEVICE_FAULT_AROUND=4096: the guest kernel maps only the file pages a process touches, so the
# memory lines show the daemon's own use without the pages mapped around them (64 KiB by default).
fault_around=${DEVICE_FAULT_AROUND:-}

[[ -x $daemon && -x $peer ]] || { echo "build the static ARM binaries first (make armv7)" >&2; exit 1; }
mkdir -p $work/debs
rm -rf $work/root $work/ca $work/*.log $work/disk.img

# Debian's own armhf kernel and busybox, fetched (not installed) at the versions the archive has now.
kernel_package=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/ { print $2; exit }')
for package in "$kernel_package" busybox-static:armhf; do
  name=${package%:armhf}
  ls $work/debs/"${name}"_*_armhf.deb >/dev/null 2>&1 || (cd $work/debs && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  ls $work/debs/"${name}"_*_armhf.deb >/dev/null 2>&1 || { echo "could not download $package" >&2; exit 1; }
done
rm -rf $work/kernel $work/busybox
dpkg-deb -x "$(ls -t $work/debs/"${kernel_package%:armhf}"_*_armhf.deb | head -1)" $work/kernel
dpkg-deb -x "$(ls -t $work/debs/busybox-static_*_armhf.deb | head -1)" $work/busybox
vmlinuz=$(ls $work/kernel/boot/vmlinuz-*)
modules=$(ls -d $work/kernel/lib/modules/*)/kernel

# The test CA: its root is the guest's system bundle; the TLS pool's leaf names pool.test and 127.0.0.1.
mkdir -p $work/ca
(
  cd $work/ca
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=device-test-ca \
    -keyout ca.key -out ca.crt 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pool.test \
    -keyout pool.key -out pool.csr 2>/dev/null
  printf 'subjectAltName=DNS:pool.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >pool.ext
  openssl x509 -req -in pool.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile pool.ext \
    -out pool.crt 2>/dev/null
  # A leaf that was valid for two days in January 2020 only: long expired by this build's date.
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pool.test \
    -keyout expired.key -out expired.csr 2>/dev/null
  faketime '2020-01-01 00:00:00' openssl x509 -req -in expired.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -days 2 -extfile pool.ext -out expired.crt 2>/dev/null
)

root=$work/root
mkdir -p $root/{bin,dev,proc,sys,tmp,etc/ssl/certs,etc/device-test,lib/modules/virtio,lib/modules/block}
cp $work/busybox/bin/busybox $root/bin/
cp $daemon $root/bin/kavrin-proxy
cp $peer $root/bin/device_peer
cp tests/device/init $root/init
cp tests/device/scenario.sh $root/scenario.sh
cp $modules/drivers/virtio/virtio_mmio.ko $root/lib/modules/virtio/
cp $modules/drivers/block/virtio_blk.ko $root/lib/modules/block/
cp $modules/lib/crc16.ko $modules/fs/mbcache.ko $modules/crypto/crc32c_generic.ko $modules/fs/jbd2/jbd2.ko \
  $modules/fs/ext4/ext4.ko $root/lib/modules/
cp $work/ca/ca.crt $root/etc/ssl/certs/ca-certificates.crt
cp $work/ca/pool.crt $work/ca/pool.key $work/ca/expired.crt $work/ca/expired.key $root/etc/device-test/
printf '127.0.0.1 localhost pool.test other.test\n' >$root/etc/hosts
printf 'nameserver 127.0.0.1\n' >$root/etc/resolv.conf
printf 'hosts: files dns\n' >$root/etc/nsswitch.conf
(cd $root && find . | cpio -o -H newc --quiet | gzip -1) >$work/initramfs.gz

# The pool map's disk, made fresh for every run.
truncate -s 32M $work/disk.img
mkfs.ext4 -q -F $work/disk.img

# boot NAME [QEMU OPTIONS...]
boot() {
  local name=$1 status start=$SECONDS
  shift
  echo "--- boot: $name"
  { timeout --kill-after=5 $boot_limit qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256 \
    -display none -monitor none -serial stdio -nic none -no-reboot \
    -kernel "$vmlinuz" -initrd $work/initramfs.gz \
    -drive file=$work/disk.img,format=raw,if=none,id=disk -device virtio-blk-device,drive=disk "$@" \
    -append "console=ttyAMA0 quiet panic=-1 kavrin_boot=$name${fault_around:+ kavrin_fault_around=$fault_around}" </dev/null | tr -d '\r' | tee $work/$name.log; status=${PIPESTATUS[0]}; } || true
  [[ $status -ne 124 ]] || echo "VERDICT: FAIL boot $name stopped after $boot_limit s" | tee -a $work/$name.log
  echo "--- boot $name: $((SECONDS - start)) s"
}

boot first
if grep -q '^VERDICT:' $work/first.log || ! grep -q '^step power cut: /set slot 1' $work/first.log; then
  grep -q '^VERDICT: FAIL' $work/first.log || echo "VERDICT: FAIL the first boot ended without reaching the power cut"
  exit 1
fi
# The second boot's clock starts in 1970, as on a board without a battery-backed clock.
boot after-cut -rtc base=1970-01-02T00:00:00
grep -qx 'VERDICT: PASS' $work/after-cut.log || { grep -q '^VERDICT: FAIL' $work/after-cut.log || echo "VERDICT: FAIL no verdict from the second boot"; exit 1; }

echo "--- on $(grep -m1 '^step modules: ok' $work/first.log | sed 's/^step modules: ok: //')"
grep '^memory ' $work/first.log
