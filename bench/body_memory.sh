#!/usr/bin/env bash
# What large request bodies cost in memory: peak resident memory (VmHWM of /proc/PID/status) of the
# product program, taviro-web, while it answers hostile 4 MiB JSON bodies, and its resident memory
# (VmRSS) two seconds after the last answer. Each case runs against a fresh server (VmHWM only grows),
# with the modules auth, widgets and cellular and an account database made from db/:
#
#   open brackets   4 MiB of "[" to the sign-in route, no session
#   flat array      4 MiB of "[0,0,0,...]" to a viewer's dashboard layout
#   short strings   a 4 MiB layout of one-letter card ids {"widgets":["a","a",...]}
#   eight at once   the flat array eight times at once, as a viewer
#   130k card ids   a layout of 130,000 ids of 30 bytes, eight at once: the most values a body may
#                   hold, each as large as 4 MiB allows
#   APN object      a 4 MiB APN table {"99999":{"apns":[{"apn":"a"},...]}} as an administrator (refused
#                   by the APN rules, so nothing of the device is touched); then 43,000 entries of 4 MiB
#
#   bench/body_memory.sh [BUILD_DIR | PROGRAM]       default build/release
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=${1:-${TAVIRO_BUILD_DIR:-build/release}}
exec /usr/bin/python3 - "$root" "$target" <<'PY'
import bcrypt, http.client, json, os, socket, sqlite3, subprocess, sys, tempfile, threading, time
root, target = sys.argv[1], sys.argv[2]
binary = target if os.path.isfile(target) else os.path.join(target, "taviro-web")
MIB = 1 << 20
work = tempfile.mkdtemp(prefix="taviro-bodymem.")
db = os.path.join(work, "taviro.db")
con = sqlite3.connect(db)
for name in ("schema.sql", "seed.sql"):
    con.executescript(open(os.path.join(root, "db", name)).read())
for user, role in (("admin", 1), ("viewer", 3)):
    con.execute("INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, ?, 1)",
                (user, bcrypt.hashpw(b"pass-" + user.encode(), bcrypt.gensalt(rounds=10)).decode(), role))
con.commit(); con.close()
sock = socket.socket(); sock.bind(("127.0.0.1", 0)); port = sock.getsockname()[1]; sock.close()
mods = ["auth", "widgets", "cellular", "dashboard"]
cfg = {"server": {"port": str(port)}, "database": {"path": db}, "web": {"path": os.path.join(root, "web")},
       "log": {"path": os.path.join(work, "taviro.log")}, "modules": {m: {"enabled": True} for m in mods}}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(cfg, f)
env = dict(os.environ, TAVIRO_CONFIG=os.path.join(work, "config.json"))
addresses = iter(f"127.0.{n >> 8}.{n & 255 or 1}" for n in range(2, 60000))


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])


def connection():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(next(addresses), 0))
    return c


def login(user):
    c = connection()
    c.request("POST", "/api/auth/login", body=json.dumps({"username": user, "password": "pass-" + user}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse(); r.read(); c.close()
    assert r.status == 200, r.status
    return "; ".join(v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie")


def post(path, body, cookies=None):
    c = connection()
    headers = {"Content-Type": "application/json"}
    if cookies:
        headers["Cookie"] = cookies
    try:
        c.request("POST", path, body=body, headers=headers)
        r = c.getresponse(); r.read()
        return r.status
    except OSError as e:
        return type(e).__name__
    finally:
        c.close()


def fill(pattern, head=b"", tail=b""):
    """A body of 4 MiB: head, the pattern repeated, tail (the last repetition without its comma)."""
    n = (4 * MIB - len(head) - len(tail)) // len(pattern)
    return head + (pattern * n).rstrip(b",") + tail


def largest(pattern, head, tail, count):
    """`count` repetitions of a pattern grown to fill 4 MiB: the largest body of that many values."""
    room = (4 * MIB - len(head) - len(tail)) // count
    item = pattern.replace(b"@", b"x" * (room - len(pattern) + 1))
    return head + (item * count).rstrip(b",") + tail


CASES = [
    ("open brackets (sign-in)", None, "/api/auth/login", b"[" * (4 * MIB), 1),
    ("flat array (viewer)", "viewer", "/api/widgets/user", fill(b"0,", b"[", b"]"), 1),
    ("short strings (viewer)", "viewer", "/api/widgets/user", fill(b'"a",', b'{"widgets":[', b"]}"), 1),
    ("flat array, eight at once (viewer)", "viewer", "/api/widgets/user", fill(b"0,", b"[", b"]"), 8),
    # 130,000 card ids of 30 bytes: as many values as a body may hold, each as large as fits.
    ("130k card ids, eight at once (viewer)", "viewer", "/api/widgets/user",
     largest(b'"@",', b'{"widgets":[', b"]}", 130000), 8),
    ("APN object (administrator)", "admin", "/api/cellular/apn",
     fill(b'{"apn":"a"},', b'{"99999":{"apns":[', b"]}}"), 1),
    ("43k APN entries (administrator)", "admin", "/api/cellular/apn",
     largest(b'{"apn":"@"},', b'{"99999":{"apns":[', b"]}}", 43000), 1),
]

print(f"{binary}: 4 MiB bodies; peak and settled resident memory")
print(f"{'case':38} {'answers':24} {'before':>9} {'peak':>9} {'after 2 s':>10}")
for name, user, path, body, copies in CASES:
    p = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if p.poll() is not None:
                    sys.exit(f"body_memory.sh: the server exited with {p.returncode}")
                time.sleep(0.01)
        cookies = login(user) if user else None
        time.sleep(0.5)
        before = status_kib(p.pid, "VmHWM")
        answers = [None] * copies
        def send(i):
            answers[i] = post(path, body, cookies)
        threads = [threading.Thread(target=send, args=(i,)) for i in range(copies)]
        for t in threads: t.start()
        for t in threads: t.join()
        alive = p.poll() is None
        peak = status_kib(p.pid, "VmHWM") if alive else None
        time.sleep(2)
        after = status_kib(p.pid, "VmRSS") if p.poll() is None else None
        text = ",".join(sorted(set(str(a) for a in answers))) + ("" if alive else " (server died)")
        fmt = lambda k: f"{k / 1024:7.1f} MiB" if k is not None else "      -   "
        print(f"{name:38} {text:24} {fmt(before)} {fmt(peak)} {fmt(after)}", flush=True)
    finally:
        p.terminate()
        p.wait()
subprocess.run(["rm", "-rf", work])
PY
