#!/usr/bin/env bash
# CPU per plain connection of several daemon builds and nginx, taken in turns so that they share
# the machine's moods: each round starts every relay in turn on 127.0.0.1:33300, warms it with 200
# connections, then counts the CPU (every thread's schedstat) that 2,000 more cost it. Prints the
# median of each and its ratio to the first. Needs `make bench` built (build-bench-static).
# SETUP_TLS=1: the pool speaks TLS (a throwaway CA; every relay verifies it and resumes sessions,
# nginx with TLS 1.2 and 1.3 allowed, as in `make bench`). CPU_PER=roundtrip: the CPU per relayed
# round trip instead (one connection, 300-byte lines echoed one at a time, 20,000 after 1,000
# warm-up, as `make bench` times them).
#   unshare --mount --net --propagation private bench/setup_cpu.sh ROUNDS BINARY... [nginx]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=$1
shift
bench=build-bench-static/bench
connections=2000
per=${CPU_PER:-connection}
rounds_per_run=20000
ip link set lo up
echo "45000 60999" >/proc/sys/net/ipv4/ip_local_port_range
work=$(mktemp -d)
mkdir -p "$work/config" "$work/ui" "$work/nginx" /config /usr/share/wexal/ui
mount --bind "$work/config" /config
mount --bind "$work/ui" /usr/share/wexal/ui
scheme=stratum+tcp
ssl=
pool_tls=()
if [ "${SETUP_TLS:-0}" = 1 ]; then
  scheme=stratum+ssl
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/pool.key" -out "$work/pool.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:pool.bench\nbasicConstraints=CA:FALSE\n' >"$work/ext.cnf"
  openssl x509 -req -in "$work/pool.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext.cnf" -out "$work/pool.pem" 2>/dev/null
  pool_tls=("$work/pool.pem" "$work/pool.key")
  ssl="proxy_ssl on; proxy_ssl_verify on; proxy_ssl_trusted_certificate $work/ca.pem; proxy_ssl_name pool.bench;"
  ssl+=" proxy_ssl_server_name on; proxy_ssl_session_reuse on; proxy_ssl_protocols TLSv1.2 TLSv1.3;"
fi
map='{"pools":[{"proxy":"stratum+tcp://127.0.0.1:33300","real":"'$scheme'://127.0.0.1:40001"},'
map+='{"proxy":"stratum+tcp://127.0.0.1:33301","real":"stratum+tcp://127.0.0.1:40002"},'
map+='{"proxy":"stratum+tcp://127.0.0.1:33302","real":"stratum+tcp://127.0.0.1:40003"}]}'
cat >"$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8000; }
stream { server { listen 127.0.0.1:33300; tcp_nodelay on; proxy_pass 127.0.0.1:40001; $ssl } }
CONF
"$bench/bench-pool" echo 40001 "${pool_tls[@]}" >/dev/null 2>&1 &
pool=$!
pid=
trap 'kill $pool $pid 2>/dev/null || true; umount /config /usr/share/wexal/ui 2>/dev/null || true; rm -rf "$work"' EXIT
cpu() {
  local total=0 task
  for task in /proc/$1/task/*/schedstat; do total=$((total + $(cut -d' ' -f1 "$task"))); done
  echo "$total"
}
for _ in $(seq "$rounds"); do
  for relay in "$@"; do
    if [ "$relay" = nginx ]; then
      nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
      pid=$!
      sleep 0.5
    else
      echo "$map" >"$work/ui/pool_map.json"
      SSL_CERT_FILE="$work/ca.pem" "$relay" >"$work/log" 2>&1 &
      pid=$!
      for _ in $(seq 200); do grep -q "Slot 2 listening" "$work/log" && break; sleep 0.05; done
    fi
    if [ "$per" = roundtrip ]; then
      "$bench/bench-loadgen" rtt 33300 1000 >/dev/null
      before=$(cpu "$pid")
      # The run's own warm-up round trips count too: they are relayed like the rest.
      "$bench/bench-loadgen" rtt 33300 "$rounds_per_run" >/dev/null
      echo "$relay $(( ($(cpu "$pid") - before) / (rounds_per_run + 1000) ))" >>"$work/figures"
    else
      "$bench/bench-loadgen" connect 33300 200 >/dev/null
      before=$(cpu "$pid")
      "$bench/bench-loadgen" connect 33300 "$connections" >/dev/null
      echo "$relay $(( ($(cpu "$pid") - before) / connections ))" >>"$work/figures"
    fi
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
  done
done
python3 - "$work/figures" "$per" "$@" <<'PY'
import statistics, sys
per = sys.argv.pop(2)
figures = {}
for line in open(sys.argv[1]):
    name, ns = line.split()
    figures.setdefault(name, []).append(int(ns) / 1000)
first = statistics.median(figures[sys.argv[2]])
for name in sys.argv[2:]:
    median = statistics.median(figures[name])
    print(f"{name}: {median:.2f} us per {per.replace('roundtrip', 'round trip')} (median of {len(figures[name])}), "
          f"{median / first:.3f} x the first")
PY
