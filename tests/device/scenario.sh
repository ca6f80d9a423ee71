#!/bin/sh
# The device scenario, run by busybox sh as the guest's only job on Debian's armhf kernel. One line
# per step; the first failure prints "VERDICT: FAIL <step>" and powers off. Boot "first" ends with a
# power cut right after an acknowledged /set; boot "after-cut" checks what the disk kept.
#
# Inside the guest: loopback only. pool.test and other.test are 127.0.0.1 in /etc/hosts; hang.test is
# asked of a DNS server on 127.0.0.1:53 that never answers. The test CA is the system's only root.
boot=$1
log=/tmp/daemon.log
peer=/bin/device_peer
ui_map=/usr/share/wexal/ui/pool_map.json
config_map=/config/pool_map.json
step=boot
since=1
daemon=
: >$log

# A step's log checks see only the lines logged since it began.
begin() { step=$1; since=$(($(wc -l <$log) + 1)); }
pass() { echo "step $step: ok${1:+: $1}"; }
fail() {
  echo "step $step: FAIL: $1"
  [ -n "$daemon" ] && ! kill -0 $daemon 2>/dev/null && echo "the daemon is not running"
  echo "--- the daemon's last log lines"; tail -n 30 $log; echo "---"
  echo "VERDICT: FAIL $step"
  poweroff -f
  exit 1
}

# The daemon's log since the step began, without the time of day.
recent_log() { tail -n +$since $log | sed 's/^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] //'; }

# Waits (up to $2 tenths of a second, default 80) for a log line of exactly this text.
expect_line() {
  tenths=${2:-80}
  until recent_log | grep -qxF "$1"; do
    tenths=$((tenths - 1))
    [ $tenths -gt 0 ] || fail "no log line \"$1\""
    sleep 0.1
  done
}

# Waits for a line that a background peer writes to its output file.
expect_output() {
  tenths=${3:-600}
  until grep -qF "$2" "$1" 2>/dev/null; do
    tenths=$((tenths - 1))
    [ $tenths -gt 0 ] || fail "no \"$2\" from $1: $(cat "$1" 2>/dev/null)"
    sleep 0.1
  done
}

# /set through the control endpoint; the reply must be "ok".
set_pool() {
  url=$(echo "$1" | sed 's/+/%2B/g; s/:/%3A/g; s#/#%2F#g')
  # busybox's own -T time-out crashes this wget build; timeout(1) bounds it instead.
  reply=$(timeout 15 wget -q -O - "http://127.0.0.1:33380/set?url=$url&slot=$2") || fail "/set $1 slot $2 failed"
  [ "$reply" = ok ] || fail "/set $1 slot $2 answered \"$reply\""
}

# /set, settled once its line is logged: the watcher's read-back of the same pool at its next poll
# is what the slot has already and drops nothing, so sessions can start at once.
set_pool_settled() {
  set_pool "$1" $2
  expect_line "HTTP API: slot $2 -> $3"
}

# Both copies decode, are the same bytes, and give slot $1 the pool $2.
expect_pool_map() {
  for copy in $ui_map $config_map; do
    $peer pool-map $copy >/tmp/map.txt || fail "$(cat /tmp/map.txt)"
    grep -qxF "slot $1: $2" /tmp/map.txt || fail "$copy: $(tr '\n' ' ' </tmp/map.txt)"
  done
  cmp -s $ui_map $config_map || fail "the two copies differ"
}

# Rss and Pss of the daemon, and its anonymous (private) memory; smaps_rollup, because this kernel
# updates VmRSS in /proc/PID/status lazily. Rss and Pss include the binary's pages mapped around
# each one touched (see kavrin_fault_around in init), which are page cache the daemon does not add.
memory() {
  sleep 1
  figures=$(awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } /^Anonymous:/ { anon = $2 }
    END { print "Rss " rss " kB, Pss " pss " kB, anonymous " anon " kB" }' /proc/$daemon/smaps_rollup)
  echo "memory $1: $figures"
}

start_daemon() {
  kavrin-proxy 2>>$log &
  daemon=$!
  expect_line "Slot 2 listening on 127.0.0.1:33302"
}

# Holds $2 idle sessions on slot port $1 in the background; their pid is $holder.
hold_sessions() {
  $peer hold $1 $2 >/tmp/hold.out 2>&1 &
  holder=$!
  expect_output /tmp/hold.out "hold: $2 sessions relayed once, now idle"
}

begin modules
for module in virtio/virtio_mmio block/virtio_blk; do insmod /lib/modules/$module.ko || fail "insmod $module"; done
for module in crc16 mbcache crc32c_generic jbd2 ext4; do insmod /lib/modules/$module.ko || fail "insmod $module"; done
tenths=50
until [ -b /dev/vda ]; do
  tenths=$((tenths - 1)); [ $tenths -gt 0 ] || fail "no /dev/vda"; sleep 0.1
done
pass "$(uname -r -m), virtio_blk and ext4 loaded"

begin disk
mkdir -p /mnt/disk /config /usr/share/wexal/ui
mount -t ext4 /dev/vda /mnt/disk || fail "mount /dev/vda"
mkdir -p /mnt/disk/config /mnt/disk/ui
mount -o bind /mnt/disk/config /config && mount -o bind /mnt/disk/ui /usr/share/wexal/ui || fail "bind mounts"
pass "both pool map directories on the ext4 disk"

if [ "$boot" = after-cut ]; then
  begin "after power cut"
  expect_pool_map 1 stratum+tcp://pool.test:4001
  pass "both copies decode and name slot 1's switched pool: $(tr '\n' ' ' </tmp/map.txt)"

  # This boot's clock starts in 1970: certificates are checked at the build's date until it is set.
  begin "unset clock"
  [ "$(date -u +%Y)" = 1970 ] || fail "the guest's clock reads $(date -u), not 1970"
  $peer pool 4443 echo /etc/device-test/pool.crt /etc/device-test/pool.key >/tmp/pool-tls.out 2>&1 &
  $peer pool 4444 echo /etc/device-test/expired.crt /etc/device-test/expired.key >/tmp/pool-expired.out 2>&1 &
  expect_output /tmp/pool-tls.out "pool on 127.0.0.1:4443"
  expect_output /tmp/pool-expired.out "pool on 127.0.0.1:4444"
  start_daemon
  set_pool_settled stratum+ssl://pool.test:4443 0 "pool.test:4443 (TLS=true)"
  $peer exchange 33300 4096 echo >/tmp/out.txt || fail "a certificate issued after the build: $(cat /tmp/out.txt)"
  clock=$(recent_log | grep '^TLS: the clock reads 1970-') || fail "no line about the unset clock"
  set_pool_settled stratum+ssl://pool.test:4444 2 "pool.test:4444 (TLS=true)"
  $peer exchange 33302 4096 echo >/tmp/out.txt && fail "relayed to a pool whose certificate expired before the build"
  recent_log | grep -q '^Slot 2: connect failed: certificate verify failed: certificate has expired' ||
    fail "no refusal of the expired certificate"
  pass "a certificate issued after the build relayed, one expired before it refused; \"$clock\""
  echo "VERDICT: PASS"
  exit 0
fi

begin peers
$peer pool 4001 echo >/tmp/pool-echo.out 2>&1 &
$peer pool 4002 upper >/tmp/pool-upper.out 2>&1 &
$peer pool 4443 echo /etc/device-test/pool.crt /etc/device-test/pool.key >/tmp/pool-tls.out 2>&1 &
$peer dns-silent >/tmp/dns.out 2>&1 &
expect_output /tmp/pool-echo.out "pool on 127.0.0.1:4001"
expect_output /tmp/pool-upper.out "pool on 127.0.0.1:4002"
expect_output /tmp/pool-tls.out "pool on 127.0.0.1:4443"
expect_output /tmp/dns.out "answering nothing"
pass "plain pools on 4001 (echo) and 4002 (upper case), TLS pool on 4443, a silent DNS server"

begin start-up
echo '{"pools":[{"url":"stratum+tcp://pool.test:4001","user":"u","pass":"p"}]}' >/config/cgminer.conf
start_daemon
for line in "Kavrin proxy (multi-slot) starting..." "HTTP API on :33380" \
  "Slot 0 listening on 127.0.0.1:33300" "Slot 1 listening on 127.0.0.1:33301"; do
  expect_line "$line" 1
done
pass "start line, endpoint and three slot listeners"

# The watcher's first poll ran before the listeners: its lines belong to the start-up's part of the log.
step="first poll"
expect_line "Slot 0 target changed: pool.test:4001 (TLS=false)"
tenths=50
until [ -f $config_map ]; do
  tenths=$((tenths - 1)); [ $tenths -gt 0 ] || fail "no pool map written"; sleep 0.1
done
expect_pool_map 0 stratum+tcp://pool.test:4001
pass "slot 0 from the miner configuration, both pool map copies written"
memory "idle, no TLS pool yet"

begin "plain relay"
$peer exchange 33300 262144 echo >/tmp/out.txt || fail "$(cat /tmp/out.txt)"
expect_line "Slot 0: connected to pool.test:4001 (TLS=false)"
pass "$(cat /tmp/out.txt), pool.test from /etc/hosts"

# As many as a slot keeps.
begin "32 idle plain sessions"
hold_sessions 33300 32
memory "32 idle plain sessions"
kill $holder; wait $holder
pass

begin "TLS by name"
set_pool_settled stratum+ssl://pool.test:4443 1 "pool.test:4443 (TLS=true)"
$peer exchange 33301 65536 echo >/tmp/out.txt || fail "$(cat /tmp/out.txt)"
expect_line "Slot 1: connected to pool.test:4443 (TLS=true)"
expect_line "TLS: trusted roots from /etc/ssl/certs/ca-certificates.crt" 1
pass "$(cat /tmp/out.txt), verified against the test CA in the system bundle"

begin "TLS by IP literal"
set_pool_settled stratum+ssl://127.0.0.1:4443 1 "127.0.0.1:4443 (TLS=true)"
$peer exchange 33301 65536 echo >/tmp/out.txt || fail "$(cat /tmp/out.txt)"
expect_line "Slot 1: connected to 127.0.0.1:4443 (TLS=true)"
pass "$(cat /tmp/out.txt)"

begin "TLS to a wrong name"
set_pool stratum+ssl://other.test:4443 1
$peer exchange 33301 4096 echo >/tmp/out.txt && fail "relayed to a pool whose certificate is not for other.test"
refusal=$(recent_log | grep '^Slot 1: connect failed: ') || fail "no connect failed line"
recent_log | grep -q '^Slot 1: connected to' && fail "a connection was reported"
pass "refused: $refusal"
memory "idle, after one TLS pool"

begin "32 idle TLS sessions"
# Spelled in capitals: another target than the slot's (names match without regard to case).
set_pool_settled stratum+ssl://POOL.test:4443 1 "POOL.test:4443 (TLS=true)"
hold_sessions 33301 32
memory "32 idle TLS sessions"
kill $holder; wait $holder
pass

begin "switch"
hold_sessions 33300 1
set_pool stratum+tcp://127.0.0.1:4002 0
tenths=20
while kill -0 $holder 2>/dev/null; do
  tenths=$((tenths - 1)); [ $tenths -gt 0 ] || fail "the miner on slot 0 was not dropped"; sleep 0.1
done
wait $holder || fail "$(cat /tmp/hold.out)"
expect_line "HTTP API: slot 0 -> 127.0.0.1:4002 (TLS=false)" 1
expect_pool_map 0 stratum+tcp://127.0.0.1:4002
expect_pool_map 1 stratum+ssl://POOL.test:4443
# The watcher's read-back of the switch, within a poll, is what the slot has already: no second drop.
sleep 6
recent_log | grep -q '^Slot 0 target changed: ' && fail "the watcher's read-back switched slot 0 again"
$peer exchange 33300 65536 upper >/tmp/out.txt || fail "$(cat /tmp/out.txt)"
pass "miner dropped before the ok, both copies name the new pool, which answers"

begin "hanging DNS"
set_pool_settled hang.test:4001 2 "hang.test:4001 (TLS=false)"
$peer exchange 33302 16 echo >/tmp/hang.out 2>&1 &
hanging=$!
expect_line "Slot 2: connecting TCP to hang.test:4001" 10
sleep 1
before=$(cut -d' ' -f1 /proc/uptime)
$peer exchange 33300 16384 upper >/tmp/out.txt || fail "slot 0 while slot 2 hangs: $(cat /tmp/out.txt)"
after=$(cut -d' ' -f1 /proc/uptime)
kill -0 $hanging 2>/dev/null || fail "slot 2's session ended before its lookup could have"
expect_line "Slot 2: connect failed: Connection timed out" 130
wait $hanging && fail "slot 2 relayed without an address"
pass "slot 0 relayed in $(echo "$before $after" | awk '{ printf "%.2f", $2 - $1 }') s while slot 2's lookup hung; slot 2 gave up within its budget"

stop_daemon() {
  kill -TERM $daemon
  wait $daemon
  status=$?
  [ $status -eq 0 ] || fail "exit status $status"
  expect_line "Shutting down" 1
}

begin SIGTERM
stop_daemon
pass "exit status 0"

# With no roots anywhere on the system the daemon falls back on its own; the test CA is not among them.
begin "built-in roots"
mv /etc/ssl/certs/ca-certificates.crt /tmp/test-ca.crt
start_daemon
expect_line "Slot 1 target changed: POOL.test:4443 (TLS=true)"
$peer exchange 33301 4096 echo >/tmp/out.txt && fail "relayed to a pool that no built-in root vouches for"
roots=$(recent_log | grep -x 'TLS: trusted roots built in ([1-9][0-9]* certificates)') || fail "no built-in roots line"
recent_log | grep -q '^Slot 1: connect failed: certificate verify failed' || fail "no refusal of the test pool"
stop_daemon
mv /tmp/test-ca.crt /etc/ssl/certs/ca-certificates.crt
pass "\"$roots\", the test pool refused"

begin "power cut"
start_daemon
expect_line "Slot 0 target changed: 127.0.0.1:4002 (TLS=false)"
echo "step $step: /set slot 1 to pool.test:4001, then sysrq b the moment it answers ok"
set_pool stratum+tcp://pool.test:4001 1
echo b >/proc/sysrq-trigger
fail "still running after the sysrq reboot"
