#!/usr/bin/env bash
# Start-up time (process start until the port accepts a connection) and idle memory (VmRSS from
# /proc/PID/status two seconds after listening, and the private part of it from smaps_rollup: what
# the process alone costs, shared library pages left out) of the product program, taviro-web, with
# every module enabled and an account database made from db/.
#
#   bench/idle.sh [BUILD_DIR]          default build/release;  env: RUNS=10
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${TAVIRO_BUILD_DIR:-build/release}}
exec /usr/bin/python3 - "$root" "$build" "${RUNS:-10}" <<'PY'
import json, os, socket, statistics, subprocess, sys, tempfile, time, sqlite3
root, build, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
binary = os.path.join(build, "taviro-web")
work = tempfile.mkdtemp(prefix="taviro-idle.")
db = os.path.join(work, "taviro.db")
con = sqlite3.connect(db)
for name in ("schema.sql", "seed.sql"):
    p = os.path.join(root, "db", name)
    if os.path.exists(p):
        con.executescript(open(p).read())
con.commit(); con.close()
mods = ["alerts", "auth", "cellular", "dashboard", "ethernet", "gps", "logs", "network", "reboot",
        "system", "users", "widgets", "wifi"]
sock = socket.socket(); sock.bind(("127.0.0.1", 0)); port = sock.getsockname()[1]; sock.close()
cfg = {"server": {"port": str(port)}, "database": {"path": db}, "web": {"path": os.path.join(root, "web")},
       "log": {"path": os.path.join(work, "taviro.log")}, "modules": {m: {"enabled": True} for m in mods}}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(cfg, f)
env = dict(os.environ, TAVIRO_CONFIG=os.path.join(work, "config.json"))
times, rss, private = [], [], []
for i in range(runs):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if p.poll() is not None:
                sys.exit(f"idle.sh: the server exited with {p.returncode}")
            time.sleep(0.0005)
    times.append((time.perf_counter() - t0) * 1000)
    time.sleep(2)
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS:"):
            rss.append(int(line.split()[1]))
    private.append(sum(int(line.split()[1]) for line in open(f"/proc/{p.pid}/smaps_rollup")
                       if line.startswith(("Private_Clean:", "Private_Dirty:"))))
    p.terminate(); p.wait()
print(f"taviro-web, {runs} runs, every module enabled")
print(f"start-up to listening: median {statistics.median(times):.1f} ms  min {min(times):.1f} ms  max {max(times):.1f} ms")
print(f"idle VmRSS:            median {statistics.median(rss) / 1024:.2f} MiB  max {max(rss) / 1024:.2f} MiB")
print(f"idle private memory:   median {statistics.median(private) / 1024:.2f} MiB  max {max(private) / 1024:.2f} MiB")
subprocess.run(["rm", "-rf", work])
PY
