"""A slot's echo round trip while a LAN client floods the endpoint with refused /set, and the log
bytes the flood makes, for one or more daemon builds taken in turns. Runs inside a fresh network
and mount namespace:

  unshare --mount --net --propagation private python3 bench/log_flood.py BUILD_DIR DAEMON...

BUILD_DIR holds bench/bench-pool and bench/bench-loadgen (a build with -DKAVRIN_BENCH=ON). For each
daemon: the round trip alone; with the flood and standard error read at full speed; with the flood
and standard error not read at all (a stuck logger). Each round trip figure is 20,000 round trips
of 300 bytes (p50/p99 in microseconds); "stalled" when they did not finish within 30 s.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

FLOOD_SECONDS = 12
ROUNDS = "20000"


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class logReader:
    """Reads the daemon's standard error and counts its bytes; while paused it reads nothing."""

    def __init__(self, pipe):
        self.pipe, self.bytes, self.paused = pipe, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            while self.paused.is_set():
                time.sleep(0.01)
            chunk = os.read(self.pipe.fileno(), 1 << 16)
            if not chunk:
                return
            self.bytes += len(chunk)


def rtt(loadgen):
    try:
        done = subprocess.run([loadgen, "rtt", "33300", ROUNDS], capture_output=True, text=True, timeout=30)
        return done.stdout.strip() or done.stderr.strip()
    except subprocess.TimeoutExpired:
        return "stalled (20,000 round trips not done in 30 s)"


def measure(daemon, loadgen, work):
    daemon_process = subprocess.Popen([daemon], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
    reader = logReader(daemon_process.stderr)
    try:
        if not wait_for_port(33380) or not wait_for_port(33300):
            sys.exit(f"{daemon} does not listen")
        time.sleep(1)
        rows = [("no flood", rtt(loadgen), "")]
        for stopped in (False, True):
            if stopped:
                reader.paused.set()
            before = reader.bytes
            flood = subprocess.Popen([loadgen, "setflood", "33380", str(FLOOD_SECONDS)], stdout=subprocess.PIPE,
                                     text=True)
            time.sleep(1)
            figures = rtt(loadgen)
            try:
                answered = flood.communicate(timeout=FLOOD_SECONDS + 30)[0].strip()
            except subprocess.TimeoutExpired:
                flood.kill()
                answered = "flood stalled"
            if stopped:
                reader.paused.clear()
                time.sleep(2)
            log = (reader.bytes - before) / FLOOD_SECONDS
            rows.append(("flood, stderr " + ("stopped" if stopped else "read"), figures,
                         f"{answered}; log {log:,.0f} bytes/s"))
        return rows
    finally:
        reader.paused.clear()
        daemon_process.terminate()
        try:
            daemon_process.wait(10)
        except subprocess.TimeoutExpired:
            daemon_process.kill()
            daemon_process.wait()


def main():
    build, daemons = sys.argv[1], sys.argv[2:]
    pool, loadgen = f"{build}/bench/bench-pool", f"{build}/bench/bench-loadgen"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="kavrin-log-flood-")
    for d in ("config", "ui"):
        os.makedirs(f"{work}/{d}")
    os.makedirs("/config", exist_ok=True)
    os.makedirs("/usr/share/wexal/ui", exist_ok=True)
    subprocess.run(["mount", "--bind", f"{work}/config", "/config"], check=True)
    subprocess.run(["mount", "--bind", f"{work}/ui", "/usr/share/wexal/ui"], check=True)
    with open(f"{work}/ui/pool_map.json", "w") as f:
        f.write('{"pools":[{"proxy":"stratum+tcp://127.0.0.1:33300","real":"stratum+tcp://127.0.0.1:4444"},null,null]}')
    echo = subprocess.Popen([pool, "echo", "4444"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(4444):
            sys.exit("no pool")
        for daemon in daemons:
            print(daemon)
            for name, figures, flood in measure(daemon, loadgen, work):
                print(f"  {name:22} {figures:40} {flood}")
            sys.stdout.flush()
    finally:
        echo.kill()
        echo.wait()
        subprocess.run(["umount", "/config", "/usr/share/wexal/ui"])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
