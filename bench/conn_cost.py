#!/usr/bin/python3
"""What connections cost taviro-web (the product program) under one bench/tools/loadgen shape, in a
private mount and network namespace of its own (as root): the server on SERVER CPUs, the load on
CLIENT CPUs, the static page (or a guarded card, signed in, with --path /api/...).

    bench/conn_cost.py [--build build/release] [--mode cpu|sys|callgrind|perf] [--shape "LOADGEN ARGS"]
                       [--path /login.html] [--cpus 0] [--client 1] [--dur 6] [--requests N] [--rounds 1]
                       [--out /tmp/conn-cost]

Modes, each over loadgen's measured span:
  cpu        the server's CPU seconds per 10,000 requests
  sys        system calls per request and per connection (perf stat on the syscall tracepoints)
  callgrind  the server runs under valgrind --tool=callgrind; its instruction counts of the span are
             dumped to OUT.cg.PID.1 (callgrind_annotate reads them): with --requests fixed, two runs
             that differ only in --renew give the instructions per connection
  perf       perf record -e cpu-clock -g into OUT.perf.data
Default shape: the 2,048-connection one of bench/run (-c 2048 --sources 16384 --renew 45).
"""

import argparse
import http.client
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

if os.environ.get("CONN_COST_NS") != "1":
    # Into a private namespace with loopback up, sysfs and tracefs mounted afresh.
    os.execvp("unshare", ["unshare", "--mount", "--net", "--ipc", "--propagation", "private", "--", "bash", "-c",
                          "mount -t sysfs sysfs /sys && mount -t tracefs none /sys/kernel/tracing; ip link set lo up; "
                          'CONN_COST_NS=1 exec /usr/bin/python3 "$0" "$@"', __file__] + sys.argv[1:])

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=str(ROOT / "build" / "release"))
ap.add_argument("--mode", default="cpu", choices=["cpu", "sys", "callgrind", "perf"])
ap.add_argument("--path", default="/login.html")
ap.add_argument("--cpus", default="0")
ap.add_argument("--client", default="1")
ap.add_argument("--shape", default="-c 2048 --sources 16384 --renew 45")
ap.add_argument("--dur", default="6")
ap.add_argument("--requests", default="0")
ap.add_argument("--rounds", type=int, default=1)
ap.add_argument("--out", default="/tmp/conn-cost")
o = ap.parse_args()
BUILD = Path(o.build).resolve()
os.environ["TAVIRO_BUILD_DIR"] = str(BUILD)
if o.mode == "callgrind":
    os.environ["TAVIRO_SERVER_LAUNCHER"] = f"valgrind --tool=callgrind --callgrind-out-file={o.out}.cg.%p"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import Server, make_database  # noqa: E402

SYSCALLS = ("accept accept4 getpeername close shutdown epoll_ctl epoll_wait ioctl fcntl recvfrom sendmsg read write "
            "futex pread64 newfstatat openat").split()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
work = Path(tempfile.mkdtemp(prefix="conn-cost."))
db = make_database(work / "taviro.db", users=[("admin", "bench-pass", 1)])
srv = Server(work / "server", modules=["auth", "system", "gps"], variant="monitor", db=db)
mine = os.sched_getaffinity(0)
os.sched_setaffinity(0, {int(c) for c in o.cpus.split(",")})  # it sizes its I/O threads for these
srv.start()
os.sched_setaffinity(0, mine)
srv.wait_listening(120)
pid = srv.proc.pid
subprocess.run(["taskset", "-a", "-p", "-c", o.cpus, str(pid)], check=True, stdout=subprocess.DEVNULL)
cookie = None
if o.path.startswith("/api"):
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=120, source_address=("127.0.0.99", 0))
    c.request("POST", "/api/auth/login", json.dumps({"username": "admin", "password": "bench-pass"}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    cookie = "; ".join(v.split(";")[0] for k, v in r.getheaders() if k.lower() == "set-cookie")


def ticks():
    f = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])


try:
    for rnd in range(o.rounds):
        cmd = ["taskset", "-c", o.client, str(BUILD / "bench" / "loadgen"), "--port", str(srv.port), "--path",
               o.path] + o.shape.split() + (["--cookie", cookie] if cookie else [])
        cmd += ["-n", o.requests, "--warmup", "1"] if o.requests != "0" else ["-d", o.dur, "--warmup", "2"]
        load = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        spans, res, watcher = [], {}, None
        for line in load.stdout:
            line = line.rstrip()
            if line == "MEASURE":
                spans.append(ticks())
                if o.mode == "perf":
                    watcher = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-g", "-o", o.out + ".perf.data",
                                                "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                elif o.mode == "sys":
                    events = ",".join("syscalls:sys_enter_" + s for s in SYSCALLS)
                    watcher = subprocess.Popen(["perf", "stat", "-x", ",", "-o", o.out + ".sys", "-e", events,
                                                "-p", str(pid)], stdout=subprocess.DEVNULL)
                elif o.mode == "callgrind":
                    subprocess.run(["callgrind_control", "-z", str(pid)], stdout=subprocess.DEVNULL)
            elif line == "MEASURED":
                spans.append(ticks())
                if watcher:
                    watcher.send_signal(signal.SIGINT)
                    watcher.wait()
                if o.mode == "callgrind":
                    subprocess.run(["callgrind_control", "-d", str(pid)], stdout=subprocess.DEVNULL)
            elif line.startswith("RESULT "):
                res = dict(kv.split("=", 1) for kv in line.split()[1:])
        load.wait()
        n = int(res["answers"])
        if o.mode == "sys":
            conns = None
            counts = {}
            for row in Path(o.out + ".sys").read_text().splitlines():
                f = row.split(",")
                if len(f) > 2 and f[0].strip().isdigit():
                    counts[f[2].split("_enter_")[-1]] = int(f[0])
            conns = max(1, counts.get("accept", 0) + counts.get("accept4", 0))
            for name, count in counts.items():
                if count:
                    print(f"  {name:12s} {count / n:7.3f} per request  {count / conns:7.2f} per connection")
        print(f"round {rnd}: {res['rps']} requests/s, {n} answers, {res['errors']} errors, statuses {res['statuses']}, "
              f"CPU s / 10k requests {(spans[1] - spans[0]) / os.sysconf('SC_CLK_TCK') / n * 1e4:.3f}", flush=True)
finally:
    srv.stop()
