#!/usr/bin/env bash
# Peak memory (VmHWM of the server process) of the logs routes on a large log file: taviro-web-full
# (the product closes the logs module) with a directory bind-mounted over /var/log in a private mount
# namespace, a fresh server per case, one sign-in, then the case's requests, whose answers are read
# and thrown away as they arrive. Prints the peak of each case and the size of each answer.
#
#   bench/logs_memory.sh [BUILD_DIR]     default build/release;  env: SIZE_MIB=150 (size of the log)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-${TAVIRO_BUILD_DIR:-build/release}}")
[ "$(id -u)" -eq 0 ] || { echo "bench/logs_memory.sh: run as root (it bind-mounts over /var/log)" >&2; exit 1; }
exec unshare --mount --net --propagation private -- bash -c '
  ip link set lo up
  exec /usr/bin/python3 - "$@"' bash "$root" "$build" "${SIZE_MIB:-150}" <<'PY'
import bcrypt, http.client, json, os, socket, sqlite3, subprocess, sys, tempfile, threading, time
root, build, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = tempfile.mkdtemp(prefix="taviro-logs-mem.", dir="/var/tmp")
logdir = os.path.join(work, "varlog")
os.mkdir(logdir)
line = "Mar  1 14:00:05 gw kernel: [12345.678901] eth0: link up, 1000 Mbps, full duplex, flow control rx/tx\n"
with open(os.path.join(logdir, "big.log"), "w") as f:
    chunk = line * 10000
    while f.tell() < size_mib * 1024 * 1024:
        f.write(chunk)
size = os.path.getsize(os.path.join(logdir, "big.log"))
subprocess.run(["mount", "--bind", logdir, "/var/log"], check=True)

db = os.path.join(work, "taviro.db")
con = sqlite3.connect(db)
for name in ("schema.sql", "seed.sql"):
    con.executescript(open(os.path.join(root, "db", name)).read())
con.execute("INSERT INTO t_users (username, password, role_id, active) VALUES ('bench', ?, 1, 1)",
            (bcrypt.hashpw(b"bench-pass", bcrypt.gensalt(rounds=10)).decode(),))
con.commit(); con.close()
port = 18080
cfg = {"server": {"port": str(port)}, "database": {"path": db}, "web": {"path": os.path.join(root, "web")},
       "log": {"path": os.path.join(work, "taviro.log")},
       "modules": {m: {"enabled": True} for m in ("auth", "logs")}}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(cfg, f)
env = dict(os.environ, TAVIRO_CONFIG=os.path.join(work, "config.json"))
addresses = iter(f"127.0.{i // 250}.{i % 250 + 2}" for i in range(100000))


def status_kib(pid, key):
    for l in open(f"/proc/{pid}/status"):
        if l.startswith(key + ":"):
            return int(l.split()[1])


def get(path, cookie, address):
    """Reads the answer in pieces and returns its status and length."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600, source_address=(address, 0))
    c.request("GET", path, headers={"Cookie": cookie})
    r = c.getresponse()
    n = 0
    while True:
        piece = r.read(1 << 20)
        if not piece:
            break
        n += len(piece)
    c.close()
    return r.status, n


def run_case(name, path, parallel=1):
    p = subprocess.Popen([os.path.join(build, "taviro-web-full")], cwd=work, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1000):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if p.poll() is not None:
                    sys.exit(f"logs_memory.sh: the server exited with {p.returncode}")
                time.sleep(0.01)
        address = next(addresses)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(address, 0))
        c.request("POST", "/api/auth/login", body=json.dumps({"username": "bench", "password": "bench-pass"}),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse(); r.read(); c.close()
        cookie = "; ".join(v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie")
        before = status_kib(p.pid, "VmHWM")
        results = [None] * parallel
        t0 = time.perf_counter()

        def one(i):
            results[i] = get(path, cookie, next(addresses)) if path else (200, 0)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.perf_counter() - t0
        peak = status_kib(p.pid, "VmHWM")
        statuses = sorted({s for s, _ in results})
        print(f"{name:<34} peak VmHWM {peak / 1024:7.1f} MiB (after sign-in {before / 1024:5.1f} MiB)  "
              f"answers {statuses} of {results[0][1] / 1048576:7.1f} MiB  in {seconds:5.1f} s")
    finally:
        p.terminate(); p.wait()


print(f"taviro-web-full, logs routes on a {size / 1048576:.0f} MiB log of {size // len(line)} lines")
run_case("sign-in only", None)
run_case("download", "/api/logs/download?path=/var/log/big.log")
run_case("4 downloads at once", "/api/logs/download?path=/var/log/big.log", 4)
run_case("tail, lines=100", "/api/logs/content?path=/var/log/big.log&lines=100")
run_case("tail, lines=0 (all)", "/api/logs/content?path=/var/log/big.log&lines=0")
run_case("tail, lines=1000000", "/api/logs/content?path=/var/log/big.log&lines=1000000")
run_case("4 tails lines=0 at once", "/api/logs/content?path=/var/log/big.log&lines=0", 4)
subprocess.run(["umount", "/var/log"], check=False)
subprocess.run(["rm", "-rf", work])
PY
