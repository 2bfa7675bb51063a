#!/usr/bin/env bash
# Start-up time (process start until the port accepts a connection) and idle memory (VmRSS from
# /proc/PID/status two seconds after listening, and the private part of it from smaps_rollup: what
# the process alone costs, shared library pages left out) of the product program, taviro-web, with
# every module enabled and an account database made from db/; then VmRSS again after one sign-in and
# one dashboard card, when the session cipher and the sign-in code are in memory too; and the size of
# the program stripped of its symbols (as the package carries it).
#
#   bench/idle.sh [BUILD_DIR]          default build/release;  env: RUNS=10
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${TAVIRO_BUILD_DIR:-build/release}}
exec /usr/bin/python3 - "$root" "$build" "${RUNS:-10}" <<'PY'
import bcrypt, http.client, json, os, socket, statistics, subprocess, sys, tempfile, time, sqlite3
root, build, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
binary = os.path.abspath(os.path.join(build, "taviro-web"))
work = tempfile.mkdtemp(prefix="taviro-idle.")
db = os.path.join(work, "taviro.db")
con = sqlite3.connect(db)
for name in ("schema.sql", "seed.sql"):
    p = os.path.join(root, "db", name)
    if os.path.exists(p):
        con.executescript(open(p).read())
con.execute("INSERT INTO t_users (username, password, role_id, active) VALUES ('bench', ?, 1, 1)",
            (bcrypt.hashpw(b"bench-pass", bcrypt.gensalt(rounds=10)).decode(),))
con.commit(); con.close()
mods = ["alerts", "auth", "cellular", "dashboard", "ethernet", "gps", "logs", "network", "reboot",
        "system", "users", "widgets", "wifi"]
sock = socket.socket(); sock.bind(("127.0.0.1", 0)); port = sock.getsockname()[1]; sock.close()
cfg = {"server": {"port": str(port)}, "database": {"path": db}, "web": {"path": os.path.join(root, "web")},
       "log": {"path": os.path.join(work, "taviro.log")}, "modules": {m: {"enabled": True} for m in mods}}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(cfg, f)
env = dict(os.environ, TAVIRO_CONFIG=os.path.join(work, "config.json"))
times, rss, private, used = [], [], [], []

def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def one_session():
    """Signs in and reads one card; the answer statuses."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", "/api/auth/login", body=json.dumps({"username": "bench", "password": "bench-pass"}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse(); r.read()
    cookies = "; ".join(v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie")
    c.request("GET", "/api/widgets/system/cpu", headers={"Cookie": cookies})
    r2 = c.getresponse(); r2.read(); c.close()
    return r.status, r2.status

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
    rss.append(rss_kib(p.pid))
    private.append(sum(int(line.split()[1]) for line in open(f"/proc/{p.pid}/smaps_rollup")
                       if line.startswith(("Private_Clean:", "Private_Dirty:"))))
    statuses = one_session()
    if statuses != (200, 200):
        sys.exit(f"idle.sh: sign-in and card answered {statuses}")
    time.sleep(1)
    used.append(rss_kib(p.pid))
    p.terminate(); p.wait()
print(f"taviro-web, {runs} runs, every module enabled")
print(f"start-up to listening: median {statistics.median(times):.1f} ms  min {min(times):.1f} ms  max {max(times):.1f} ms")
print(f"idle VmRSS:            median {statistics.median(rss) / 1024:.2f} MiB  max {max(rss) / 1024:.2f} MiB")
print(f"idle private memory:   median {statistics.median(private) / 1024:.2f} MiB  max {max(private) / 1024:.2f} MiB")
print(f"VmRSS after a session: median {statistics.median(used) / 1024:.2f} MiB  max {max(used) / 1024:.2f} MiB")
stripped = os.path.join(work, "taviro-web.stripped")
subprocess.run(["strip", "-o", stripped, binary], check=True)
print(f"stripped program:      {os.path.getsize(stripped) / 1048576:.2f} MiB")
subprocess.run(["rm", "-rf", work])
PY
