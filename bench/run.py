"""Runs inside a fresh network and mount namespace (see run.sh): the pools, kavrin-proxy and the
peers on loopback, the load generator against each, every relay run next to a floor run (the
pool reached directly). Prints one markdown table of medians."""
import os
import socket
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
POOL = f"{BUILD}/bench/bench-pool"
LOADGEN = f"{BUILD}/bench/bench-loadgen"
REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "20000"))
BULK_MIB = int(os.environ.get("BENCH_MIB", "512"))
CONNECTS = int(os.environ.get("BENCH_CONNECTS", "2000"))

# pools: echo, sink, source; plain, and the same behind TLS
POOLS = {"echo": 40001, "sink": 40002, "source": 40003}
TLS_POOLS = {"echo": 40011, "sink": 40012, "source": 40013}
FLOOR = "floor (direct)"
# The peers run with their default buffers and again with 64 KiB ones, the size of our reads: a lead
# that comes only from a peer's smaller default buffer is not a lead.
HAPROXY = "haproxy (default 16 KiB)"
HAPROXY_64K = "haproxy (tune.bufsize 65536)"
NGINX = "nginx (default)"
NGINX_64K = "nginx (proxy_buffer_size 64k)"
PASSES = {  # pass -> relay name -> (echo, sink, source) ports
    "plain": {
        FLOOR: (40001, 40002, 40003),
        "kavrin-proxy": (33300, 33301, 33302),
        HAPROXY: (41001, 41002, 41003),
        HAPROXY_64K: (41101, 41102, 41103),
        NGINX: (44001, 44002, 44003),
        NGINX_64K: (44101, 44102, 44103),
        "socat": (42001, 42002, 42003),
    },
    "tls": {
        FLOOR: (40001, 40002, 40003),
        "kavrin-proxy": (33300, 33301, 33302),
        HAPROXY: (41011, 41012, 41013),
        HAPROXY_64K: (41111, 41112, 41113),
        NGINX: (44011, 44012, 44013),
        NGINX_64K: (44111, 44112, 44113),
        "stunnel": (43011, 43012, 43013),
        "socat": (42011, 42012, 42013),
    },
}
IDLE_SESSIONS = int(os.environ.get("BENCH_IDLE_SESSIONS", "1000"))
# BENCH_BASELINE=<path of another kavrin-proxy binary> measures it too, side by side with this
# build, for a before/after of a change; BENCH_PEERS=0 leaves the other relays out.
BASELINE = os.environ.get("BENCH_BASELINE")
BASELINE_NAME = "kavrin-proxy (baseline)"
WITH_PEERS = os.environ.get("BENCH_PEERS", "1") != "0"
KAVRINS = ("kavrin-proxy", BASELINE_NAME)
for _relays in PASSES.values():
    if not WITH_PEERS:
        for _name in [n for n in _relays if n not in (FLOOR, "kavrin-proxy")]:
            del _relays[_name]
    if BASELINE:
        _relays[BASELINE_NAME] = _relays["kavrin-proxy"]
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
# BENCH_ONLY=instructions: the callgrind counts alone (a minute); BENCH_ONLY=memory: the memory and
# wake-up figures alone (a few minutes), without the timed runs.
ONLY = os.environ.get("BENCH_ONLY")


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def loadgen(mode, port, count):
    out = subprocess.run([LOADGEN, mode, str(port), str(count)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (item.split("=") for item in out.split())}


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return total / os.sysconf("SC_CLK_TCK")


def cpu_ns(pids):
    """CPU time of the processes to the nanosecond (every thread's schedstat), with what their
    reaped children used (in clock ticks): per connection, ticks alone are too coarse."""
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += sum(int(x) for x in fields[13:15]) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
    return total


def memory_kib(pids):
    """RSS, PSS and private anonymous memory (KiB) of the processes, from smaps_rollup. RSS and PSS
    also count the binary's file pages the kernel maps around each one touched (up to 64 KiB): pages
    already in the page cache, which cost no memory of their own; the anonymous pages are the
    process's own."""
    rss = pss = anon = 0
    for pid in pids:
        for row in open(f"/proc/{pid}/smaps_rollup"):
            if row.startswith("Rss:"):
                rss += int(row.split()[1])
            elif row.startswith("Pss:"):
                pss += int(row.split()[1])
            elif row.startswith("Anonymous:"):
                anon += int(row.split()[1])
    return rss, pss, anon


def voluntary_switches(pid):
    """Voluntary context switches of the main thread (the network loop) and of all other threads."""
    main = other = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for row in open(f"/proc/{pid}/task/{task}/status"):
            if row.startswith("voluntary_ctxt_switches:"):
                if int(task) == pid:
                    main += int(row.split()[1])
                else:
                    other += int(row.split()[1])
    return main, other


def wakeups(pid, seconds=10):
    before = voluntary_switches(pid)
    time.sleep(seconds)
    after = voluntary_switches(pid)
    return f"{after[0] - before[0]} / {after[1] - before[1]}"


def hold_sessions(port, count):
    """Opens count relayed sessions, each proven with one echoed line, and keeps them open."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        s.sendall(b"x" * 299 + b"\n")
        got = b""
        while len(got) < 300:
            chunk = s.recv(300 - len(got))
            if not chunk:
                raise RuntimeError("session ended while opening idle sessions")
            got += chunk
        held.append(s)
    return held


def wait_for_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def make_ca(work):
    """A throwaway CA and a leaf for 127.0.0.1, made with the openssl command."""
    def openssl(*args):
        sh("openssl", *args)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=bench CA", "-keyout", f"{work}/ca.key", "-out", f"{work}/ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", f"{work}/pool.key", "-out", f"{work}/pool.csr")
    with open(f"{work}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:pool.bench\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", f"{work}/pool.csr", "-CA", f"{work}/ca.pem", "-CAkey", f"{work}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{work}/ext.cnf", "-out", f"{work}/pool.pem")


def write_pool_map(work, scheme, ports):
    reals = [f'{{"proxy":"stratum+tcp://127.0.0.1:{33300 + i}","real":"{scheme}://127.0.0.1:{p}"}}'
             for i, p in enumerate(ports)]
    with open(f"{work}/ui/pool_map.json", "w") as f:
        f.write('{"pools":[' + ",".join(reals) + "]}")


def main():
    sh("ip", "link", "set", "lo", "up")
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("45000 60999")
    work = tempfile.mkdtemp(prefix="kavrin-bench-")
    for d in ("config", "ui"):
        os.makedirs(f"{work}/{d}")
    os.makedirs("/config", exist_ok=True)
    os.makedirs("/usr/share/wexal/ui", exist_ok=True)
    sh("mount", "--bind", f"{work}/config", "/config")
    sh("mount", "--bind", f"{work}/ui", "/usr/share/wexal/ui")
    children = []

    def start(name, args, env=None):
        out = open(f"{work}/{name}.log", "a")
        child = subprocess.Popen(args, stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=env)
        children.append(child)
        return child

    def stop(child):
        child.terminate()
        child.wait()

    try:
        make_ca(work)
        for mode, port in POOLS.items():
            start("pool-" + mode, [POOL, mode, str(port)])
        for mode, port in TLS_POOLS.items():
            start("tls-pool-" + mode, [POOL, mode, str(port), f"{work}/pool.pem", f"{work}/pool.key"])
        for port in [*POOLS.values(), *TLS_POOLS.values()]:
            if not wait_for_port(port):
                sys.exit(f"no pool listens on {port}")
        tables = []
        if ONLY != "instructions":
            for name in PASSES:
                tables.append(measure(work, name, start, stop))
        instructions = "" if ONLY == "memory" else count_instructions(work, start, stop) + report_cost(work, start, stop)
    except Exception:
        for log in sorted(os.listdir(work)):
            if log.endswith(".log"):
                print(f"--- {log} (last lines)\n" + "".join(open(f"{work}/{log}").readlines()[-15:]), file=sys.stderr)
        raise
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.wait()
        subprocess.run(["umount", "/config", "/usr/share/wexal/ui"])
        shutil.rmtree(work, ignore_errors=True)
    for table in tables:
        print(table)
    print(instructions)


def kavrin_binary(name="kavrin-proxy"):
    return BASELINE if name == BASELINE_NAME else f"{BUILD}/kavrin-proxy"


def start_kavrin(work, scheme, ports, start, prefix=(), binary=None):
    write_pool_map(work, scheme, ports)
    env = dict(os.environ, SSL_CERT_FILE=f"{work}/ca.pem")
    log = f"{work}/kavrin-proxy.log"
    ready = "Slot 2 listening on"
    seen = open(log).read().count(ready) if os.path.exists(log) else 0
    child = start("kavrin-proxy", [*prefix, binary or kavrin_binary()], env)
    # Waits for the log line rather than connecting: a probe would be relayed, and a TLS session
    # loads the trusted roots, which the idle figures must not include.
    for _ in range(1200):
        if open(log).read().count(ready) > seen:
            return child
        time.sleep(0.05)
    sys.exit("kavrin-proxy does not listen: " + open(log).read())


def start_peers(work, pass_name, start):
    """The peers of one pass, each tuned for low latency; returns name -> processes."""
    procs = {}
    if not WITH_PEERS:
        return procs
    tls = pass_name == "tls"
    pools = TLS_POOLS if tls else POOLS
    relays = PASSES[pass_name]
    for name, tune in ((HAPROXY, ""), (HAPROXY_64K, "  tune.bufsize 65536\n")):
        cfg = f"{work}/haproxy-{pass_name}-{len(tune)}.cfg"
        with open(cfg, "w") as f:
            f.write("global\n  nbthread 1\n  maxconn 8000\n  tune.ssl.default-dh-param 2048\n" + tune +
                    "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 1h\n  timeout server 1h\n")
            for i, port in enumerate(pools.values()):
                ssl = f" ssl verify required ca-file {work}/ca.pem" if tls else ""
                f.write(f"listen l{i}\n  bind 127.0.0.1:{relays[name][i]}\n  server s{i} 127.0.0.1:{port}{ssl}\n")
        procs[name] = [start(f"haproxy-{pass_name}-{len(tune)}", ["haproxy", "-db", "-f", cfg])]
    for name, tune in ((NGINX, ""), (NGINX_64K, "    proxy_buffer_size 64k;\n")):
        prefix = f"{work}/nginx-{pass_name}-{len(tune)}"
        os.makedirs(prefix, exist_ok=True)
        with open(f"{prefix}/nginx.conf", "w") as f:
            f.write(f"load_module {NGINX_STREAM_MODULE};\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                    f"pid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\n"
                    "events { worker_connections 8000; }\nstream {\n")
            for i, port in enumerate(pools.values()):
                ssl = (f"    proxy_ssl on;\n    proxy_ssl_verify on;\n    proxy_ssl_trusted_certificate {work}/ca.pem;\n"
                       "    proxy_ssl_name pool.bench;\n    proxy_ssl_server_name on;\n    proxy_ssl_session_reuse on;\n"
                       # nginx 1.22 stops at TLS 1.2 by default, whose resumption skips the key
                       # exchange that a TLS 1.3 one still does: both sides speak 1.3, like with like.
                       "    proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
                       if tls else "")
                f.write(f"  server {{\n    listen 127.0.0.1:{relays[name][i]};\n    tcp_nodelay on;\n"
                        f"    proxy_pass 127.0.0.1:{port};\n{tune}{ssl}  }}\n")
            f.write("}\n")
        procs[name] = [start(f"nginx-{pass_name}-{len(tune)}", ["nginx", "-p", prefix, "-c", f"{prefix}/nginx.conf"])]
    if tls:
        conf = f"{work}/stunnel.conf"
        with open(conf, "w") as f:
            f.write(f"foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n")
            for i, port in enumerate(pools.values()):
                f.write(f"[s{i}]\nclient = yes\naccept = 127.0.0.1:{relays['stunnel'][i]}\n"
                        f"connect = 127.0.0.1:{port}\nverifyChain = yes\nCAfile = {work}/ca.pem\n"
                        f"checkIP = 127.0.0.1\n")
        procs["stunnel"] = [start("stunnel", ["stunnel4", conf])]
        target = lambda port: f"OPENSSL:127.0.0.1:{port},cafile={work}/ca.pem,verify=1,nodelay"
    else:
        target = lambda port: f"TCP4:127.0.0.1:{port},nodelay"
    procs["socat"] = [start(f"socat-{pass_name}", ["socat", f"TCP4-LISTEN:{relays['socat'][i]},bind=127.0.0.1,"
                                                   "reuseaddr,fork,nodelay", target(port)])
                      for i, port in enumerate(pools.values())]
    for name, ports in relays.items():
        if name in (FLOOR, *KAVRINS):
            continue
        for port in ports:
            if not wait_for_port(port):
                sys.exit(f"{name} does not listen on {port}")
    return procs


def measure(work, pass_name, start, stop):
    relays = PASSES[pass_name]
    tls = pass_name == "tls"

    def start_own(name):
        return start_kavrin(work, "stratum+ssl" if tls else "stratum+tcp", (TLS_POOLS if tls else POOLS).values(),
                            start, binary=kavrin_binary(name))

    # Alone, the daemon runs through the whole pass like the peers; with a baseline the two take
    # turns on the slot ports, each freshly started for its turn.
    taking_turns = KAVRINS if BASELINE else ()
    procs = start_peers(work, pass_name, start)
    procs["kavrin-proxy"] = [start_own("kavrin-proxy")] if not BASELINE else []
    results = {name: {} for name in relays}
    for repeat in range(0 if ONLY == "memory" else REPEATS):
        for name, (echo, sink, source) in relays.items():
            if name in taking_turns:
                procs[name] = [start_own(name)]
            r = results[name]
            rtt = loadgen("rtt", echo, ROUNDS)
            for key in ("p50", "p99", "p999"):
                r.setdefault("rtt_" + key, []).append(rtt[key])
            pids = [p.pid for p in procs.get(name, [])]
            before = cpu_seconds(pids) if pids else 0
            r.setdefault("up", []).append(loadgen("upload", sink, BULK_MIB)["mib_per_s"])
            r.setdefault("down", []).append(loadgen("download", source, BULK_MIB)["mib_per_s"])
            if pids:
                r.setdefault("cpu_per_gb", []).append((cpu_seconds(pids) - before) / (2 * BULK_MIB / 1024))
            before = cpu_ns(pids) if pids else 0
            conn = loadgen("connect", echo, CONNECTS)
            if pids:
                r.setdefault("cpu_per_conn", []).append((cpu_ns(pids) - before) / CONNECTS / 1000)
            r.setdefault("conn_p50", []).append(conn["p50"])
            r.setdefault("conn_p99", []).append(conn["p99"])
            r.setdefault("conn_per_s", []).append(conn["per_s"])
            if name in taking_turns:
                stop(procs.pop(name)[0])

    # Memory and wake-ups: every relay freshly started (nothing relayed yet, so no TLS roots loaded
    # and no buffers grown by the runs above), then with idle sessions held open (socat forks per
    # session, so it is left out).
    memory = {}
    for children in procs.values():
        for child in children:
            stop(child)
    procs = start_peers(work, pass_name, start)
    procs["kavrin-proxy"] = [start_own("kavrin-proxy")] if not BASELINE else []
    time.sleep(1)
    for name in relays:
        if name in (FLOOR, "socat"):
            continue
        if name in taking_turns:
            procs[name] = [start_own(name)]
            time.sleep(1)
        pids = [p.pid for p in procs[name]]
        m = memory[name] = {}
        m["idle_rss"], m["idle_pss"], m["idle_anon"] = memory_kib(pids)
        if name in KAVRINS:
            m["idle_wakeups"] = wakeups(pids[0])
        held = hold_sessions(relays[name][0], IDLE_SESSIONS)
        time.sleep(1)
        rss, pss, _ = memory_kib(pids)
        m["session_rss"] = (rss - m["idle_rss"]) / IDLE_SESSIONS
        m["session_pss"] = (pss - m["idle_pss"]) / IDLE_SESSIONS
        if name in KAVRINS:
            m["busy_wakeups"] = wakeups(pids[0])
        for s in held:
            s.close()
        time.sleep(1)
        if name in taking_turns:
            stop(procs.pop(name)[0])
    for name, children in procs.items():
        for child in children:
            stop(child)
    return table(pass_name, results, memory)


def table(pass_name, results, memory):
    lines = [f"\n### {'TLS' if pass_name == 'tls' else 'Plain TCP'} upstream\n"]
    if ONLY != "memory":
        lines += timing_lines(pass_name, results)
    lines += ["", f"Memory (KiB; per session: the growth with {IDLE_SESSIONS} idle relayed sessions, divided) "
              "and voluntary context switches over 10 s (network loop / other threads):\n",
              "| path | idle RSS | idle PSS | idle anonymous | RSS per session | PSS per session | wake-ups idle "
              "| wake-ups with sessions |",
              "|---|---|---|---|---|---|---|---|"]
    for name, m in memory.items():
        lines.append(f"| {name} | {m['idle_rss']} | {m['idle_pss']} | {m['idle_anon']} | {m['session_rss']:.1f} | "
                     f"{m['session_pss']:.1f} | {m.get('idle_wakeups', '-')} | {m.get('busy_wakeups', '-')} |")
    return "\n".join(lines)


def timing_lines(pass_name, results):
    med = {name: {k: statistics.median(v) for k, v in r.items()} for name, r in results.items()}
    floor = med[FLOOR]
    lines = [f"{REPEATS} repetitions, medians; round trips: {ROUNDS} x 300-byte lines after 1,000 warm-up; "
             f"bulk: {BULK_MIB} MiB each way; setup: {CONNECTS} connections" +
             ("; the floor is the plain pool reached directly" if pass_name == "tls" else "") + "\n",
             "| path | RTT p50 us | p99 | p99.9 | p50 / floor | p99 / floor | upload MiB/s | download MiB/s "
             "| CPU s/GB | setup p50 us | setup p99 | conn/s | CPU us/conn |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, m in med.items():
        cpu = f"{m['cpu_per_gb']:.2f}" if "cpu_per_gb" in m else "-"
        cpu_conn = f"{m['cpu_per_conn']:.1f}" if "cpu_per_conn" in m else "-"
        lines.append(f"| {name} | {m['rtt_p50']:.1f} | {m['rtt_p99']:.1f} | {m['rtt_p999']:.1f} | "
                     f"{m['rtt_p50'] / floor['rtt_p50']:.2f} | {m['rtt_p99'] / floor['rtt_p99']:.2f} | {m['up']:.0f} | "
                     f"{m['down']:.0f} | {cpu} | {m['conn_p50']:.1f} | {m['conn_p99']:.1f} | {m['conn_per_s']:.0f} | "
                     f"{cpu_conn} |")
    return lines


def callgrind_total(path):
    for row in open(path):
        if row.startswith("totals:") or row.startswith("summary:"):
            return int(row.split()[1])
    raise RuntimeError("no totals in " + path)


def count_instructions(work, start, stop):
    """Instructions per relayed round trip and per session under callgrind. Round trips: the daemon
    is dumped after one run of 1,000 + A round trips and again after one of 1,000 + B; the
    difference over B - A rounds. Sessions (connect, 300 bytes echoed, close): dumped after a
    warm-up of C sessions and again after D more; the difference over D. Only the network loop's
    thread is counted: the file thread's re-read every 5 s falls into one run or the other at random
    (about 100 instructions per round trip either way). The pools here are IP literals: no name
    lookup runs, which would run on a thread of its own and not be counted."""
    if not shutil.which("valgrind"):
        return "\n(valgrind not installed: no instruction counts)\n"
    lines = ["\nInstructions per relayed round trip and per session (callgrind, 300-byte line echoed; a "
             "session: connect, 300 bytes echoed, close):\n",
             "| upstream | instructions per round trip | instructions per session |", "|---|---|---|"]
    a, b = 1000, 3000
    runs = [(name, scheme, ports) for name in KAVRINS if name == "kavrin-proxy" or BASELINE
            for scheme, ports in (("stratum+tcp", POOLS.values()), ("stratum+ssl", TLS_POOLS.values()))]
    if BASELINE:
        lines[1:3] = ["| binary | upstream | instructions per round trip | instructions per session |",
                      "|---|---|---|---|"]
    for name, scheme, ports in runs:
        out = f"{work}/callgrind.{scheme}"
        kavrin = start_kavrin(work, scheme, ports, start, prefix=(
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p", "--dump-instr=no",
            "--separate-threads=yes"), binary=kavrin_binary(name))

        def dump():
            # One file per thread and dump: <out>.<pid>.<dump>-<thread>; the network loop is thread 01.
            subprocess.run(["callgrind_control", "-d", str(kavrin.pid)], check=True, capture_output=True)
            prefix = os.path.basename(out) + f".{kavrin.pid}."
            dumps = sorted((f for f in os.listdir(work) if f.startswith(prefix) and f.endswith("-01")),
                           key=lambda f: int(f[len(prefix):].split("-")[0]))
            return callgrind_total(f"{work}/{dumps[-1]}")

        subprocess.run(["callgrind_control", "-z", str(kavrin.pid)], check=True, capture_output=True)
        counts = []
        for rounds in (a, b):
            loadgen("rtt", 33300, rounds)
            time.sleep(0.5)
            counts.append(dump())
        # Each dump zeroes the counters: the second one counts the D sessions alone.
        c, d = (20, 200) if scheme == "stratum+ssl" else (50, 500)
        loadgen("connect", 33300, c)
        time.sleep(0.5)
        dump()
        loadgen("connect", 33300, d)
        time.sleep(0.5)
        per_session = dump() / d
        stop(kavrin)
        label = f"{name} | " if BASELINE else ""
        lines.append(f"| {label}{'TLS' if scheme == 'stratum+ssl' else 'plain TCP'} | "
                     f"{(counts[1] - counts[0]) / (b - a):.0f} | {per_session:.0f} |")
    return "\n".join(lines)


def http_get(path):
    with socket.create_connection(("127.0.0.1", 33380), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def report_cost(work, start, stop):
    """Instructions (callgrind) of one /status and one /metrics request with IDLE_SESSIONS sessions
    open on slot 0, and the size of each reply."""
    if not shutil.which("valgrind"):
        return ""
    lines = [f"\nInstructions per report request with {IDLE_SESSIONS} open sessions (callgrind):\n",
             "| upstream | /status | /metrics | /status bytes | /metrics bytes |", "|---|---|---|---|---|"]
    for scheme, ports in (("stratum+tcp", POOLS.values()), ("stratum+ssl", TLS_POOLS.values())):
        out = f"{work}/callgrind-report.{scheme}"
        kavrin = start_kavrin(work, scheme, ports, start, prefix=(
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p", "--dump-instr=no"))
        held = hold_sessions(33300, IDLE_SESSIONS)
        row = []
        sizes = []
        for path in ("/status", "/metrics"):
            http_get(path)  # the first request pays for the HTTP session's one-time set-up
            subprocess.run(["callgrind_control", "-z", str(kavrin.pid)], check=True, capture_output=True)
            sizes.append(len(http_get(path).split(b"\r\n\r\n", 1)[-1]))
            subprocess.run(["callgrind_control", "-d", str(kavrin.pid)], check=True, capture_output=True)
            dumps = sorted((f for f in os.listdir(work) if f.startswith(os.path.basename(out) + f".{kavrin.pid}.")),
                           key=lambda f: int(f.rsplit(".", 1)[1]))
            row.append(callgrind_total(f"{work}/{dumps[-1]}"))
        for s in held:
            s.close()
        stop(kavrin)
        lines.append(f"| {'TLS' if scheme == 'stratum+ssl' else 'plain TCP'} | {row[0]} | {row[1]} | {sizes[0]} | {sizes[1]} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
