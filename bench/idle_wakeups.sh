#!/usr/bin/env bash
# Idle wake-ups of daemon builds side by side: each runs alone in private mount and network
# namespaces (scratch /config and dashboard copies, a pool map naming one pool, a token file), and
# the voluntary context switches of each of its threads are counted over 10 s. As root:
#   bench/idle_wakeups.sh OLD/kavrin-proxy build/kavrin-proxy
set -euo pipefail
for binary in "$@"; do
  unshare -mn --propagation private bash -c '
    set -e
    ip link set lo up
    scratch=$(mktemp -d); mkdir -p "$scratch/config" "$scratch/ui"
    mount --bind "$scratch/config" /config; mount --bind "$scratch/ui" /usr/share/wexal/ui
    echo "{\"pools\":[{\"proxy\":\"stratum+tcp://127.0.0.1:33300\",\"real\":\"stratum+tcp://127.0.0.1:4000\"},null,null]}" \
      > /usr/share/wexal/ui/pool_map.json
    (umask 077 && echo 0123456789abcdef-token > /config/kavrin-proxy.token)
    "$0" 2>/dev/null & daemon=$!
    sleep 4
    switches() { for task in /proc/$daemon/task/*; do echo "${task##*/} $(awk "/^voluntary_ctxt_switches/{print \$2}" "$task/status")"; done; }
    before=$(switches); sleep 10; after=$(switches)
    total=0; each=""
    while read -r task count; do
      was=$(echo "$before" | awk -v t="$task" "\$1==t{print \$2}")
      total=$((total + count - ${was:-0})); each="$each $((count - ${was:-0}))"
    done <<< "$after"
    echo "$0: $total wake-ups in 10 s idle (per thread:$each)"
    kill $daemon; wait $daemon 2>/dev/null || true; rm -rf "$scratch"' "$binary"
done
