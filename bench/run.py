"""Runs inside a fresh network and mount namespace (see run.sh): the pools, kavrin-proxy and the
peers on loopback, the load generator against each, every relay run next to a floor run (the
pool reached directly). Prints one markdown table of medians."""
import os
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

# pools: echo, sink, source
POOLS = {"echo": 40001, "sink": 40002, "source": 40003}
RELAYS = {  # name -> (echo, sink, source) ports
    "floor (direct)": (40001, 40002, 40003),
    "kavrin-proxy": (33300, 33301, 33302),
    "haproxy": (41001, 41002, 41003),
    "socat": (42001, 42002, 42003),
}


def sh(*args):
    subprocess.run(args, check=True)


def loadgen(mode, port, count):
    out = subprocess.run([LOADGEN, mode, str(port), str(count)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (item.split("=") for item in out.split())}


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return total / os.sysconf("SC_CLK_TCK")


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
    reals = [f'{{"proxy":"stratum+tcp://127.0.0.1:{33300 + i}","real":"stratum+tcp://127.0.0.1:{p}"}}'
             for i, p in enumerate(POOLS.values())]
    with open(f"{work}/ui/pool_map.json", "w") as f:
        f.write('{"pools":[' + ",".join(reals) + "]}")

    procs = {}
    children = []

    def start(name, args):
        out = open(f"{work}/{name}.log", "a")
        child = subprocess.Popen(args, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        children.append(child)
        return child

    try:
        measure(work, procs, start)
    finally:
        for child in children:
            child.kill()
            child.wait()
        subprocess.run(["umount", "/config", "/usr/share/wexal/ui"])
        shutil.rmtree(work, ignore_errors=True)


def wait_for_port(port):
    import socket
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def measure(work, procs, start):
    for mode, port in POOLS.items():
        start("pool-" + mode, [POOL, mode, str(port)])
    procs["kavrin-proxy"] = [start("kavrin-proxy", [f"{BUILD}/kavrin-proxy"])]
    haproxy_cfg = f"{work}/haproxy.cfg"
    with open(haproxy_cfg, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 10s\n"
                "  timeout client 1h\n  timeout server 1h\n")
        for i, port in enumerate(POOLS.values()):
            f.write(f"listen l{i}\n  bind 127.0.0.1:{41001 + i}\n  server s{i} 127.0.0.1:{port}\n")
    procs["haproxy"] = [start("haproxy", ["haproxy", "-db", "-f", haproxy_cfg])]
    procs["socat"] = [start("socat", ["socat", f"TCP4-LISTEN:{42001 + i},bind=127.0.0.1,reuseaddr,fork,nodelay",
                                      f"TCP4:127.0.0.1:{port},nodelay"]) for i, port in enumerate(POOLS.values())]
    for name, ports in RELAYS.items():
        for port in ports:
            if not wait_for_port(port):
                sys.exit(f"{name} does not listen on {port}: " + open(f"{work}/{name}.log").read()
                         if os.path.exists(f"{work}/{name}.log") else "")

    results = {name: {} for name in RELAYS}
    for repeat in range(REPEATS):
        for name, (echo, sink, source) in RELAYS.items():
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
            conn = loadgen("connect", echo, CONNECTS)
            r.setdefault("conn_p50", []).append(conn["p50"])
            r.setdefault("conn_p99", []).append(conn["p99"])
            r.setdefault("conn_per_s", []).append(conn["per_s"])

    med = {name: {k: statistics.median(v) for k, v in r.items()} for name, r in results.items()}
    floor = med["floor (direct)"]
    print(f"\n{REPEATS} repetitions, medians; round trips: {ROUNDS} x 300-byte lines after 1,000 warm-up; "
          f"bulk: {BULK_MIB} MiB each way; setup: {CONNECTS} connections\n")
    print("| path | RTT p50 us | p99 | p99.9 | p50 / floor | p99 / floor | upload MiB/s | download MiB/s "
          "| CPU s/GB | setup p50 us | setup p99 | conn/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, m in med.items():
        cpu = f"{m['cpu_per_gb']:.2f}" if "cpu_per_gb" in m else "-"
        print(f"| {name} | {m['rtt_p50']:.1f} | {m['rtt_p99']:.1f} | {m['rtt_p999']:.1f} | "
              f"{m['rtt_p50'] / floor['rtt_p50']:.2f} | {m['rtt_p99'] / floor['rtt_p99']:.2f} | {m['up']:.0f} | "
              f"{m['down']:.0f} | {cpu} | {m['conn_p50']:.1f} | {m['conn_p99']:.1f} | {m['conn_per_s']:.0f} |")


if __name__ == "__main__":
    main()
