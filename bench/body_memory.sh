#!/usr/bin/env bash
# What large request bodies cost in memory: peak resident memory (VmHWM of /proc/PID/status) of the
# product program, taviro-web, while it answers hostile 4 MiB JSON bodies, and its resident memory
# (VmRSS) two seconds after the last answer. Each case runs against a fresh server (VmHWM only grows),
# with the modules auth, widgets and cellular, started by the end-to-end harness (tests/e2e):
#
#   open brackets   4 MiB of "[" to the sign-in route, no session
#   flat array      4 MiB of "[0,0,0,...]" to a viewer's dashboard layout
#   short strings   a 4 MiB layout of one-letter card ids {"widgets":["a","a",...]}
#   eight at once   the flat array eight times at once, as a viewer
#   130k card ids   a layout of 130,000 ids of 30 bytes, once and eight at once: the most values a
#                   body may hold, each as large as 4 MiB allows
#   APN object      a 4 MiB APN table {"99999":{"apns":[{"apn":"a"},...]}} as an administrator (refused
#                   by the APN rules, so nothing of the device is touched); then 43,000 entries of 4 MiB
#
#   bench/body_memory.sh [BUILD_DIR]       default build/release (the directory of taviro-web)
set -euo pipefail
cd "$(dirname "$0")/.."
export TAVIRO_BUILD_DIR=$(realpath "${1:-${TAVIRO_BUILD_DIR:-build/release}}")
exec /usr/bin/python3 - "$PWD" <<'PY'
import shutil, sys, tempfile, threading, time
from pathlib import Path
sys.path.insert(0, str(Path(sys.argv[1]) / "tests" / "e2e"))
from harness import BUILD, Client, Server  # noqa: E402

MIB = 1 << 20
USERS = [("admin", "pass-admin", 1), ("viewer", "pass-viewer", 3)]


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])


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
    ("130k card ids (viewer)", "viewer", "/api/widgets/user",
     largest(b'"@",', b'{"widgets":[', b"]}", 130000), 1),
    ("130k card ids, eight at once (viewer)", "viewer", "/api/widgets/user",
     largest(b'"@",', b'{"widgets":[', b"]}", 130000), 8),
    ("APN object (administrator)", "admin", "/api/cellular/apn",
     fill(b'{"apn":"a"},', b'{"99999":{"apns":[', b"]}}"), 1),
    ("43k APN entries (administrator)", "admin", "/api/cellular/apn",
     largest(b'{"apn":"@"},', b'{"99999":{"apns":[', b"]}}", 43000), 1),
]

work = Path(tempfile.mkdtemp(prefix="taviro-bodymem."))
print(f"{BUILD / 'taviro-web'}: 4 MiB bodies; peak and settled resident memory")
print(f"{'case':38} {'answers':24} {'before':>9} {'peak':>9} {'after 2 s':>10}")
for i, (name, user, path, body, copies) in enumerate(CASES):
    with Server(work / str(i), modules=["auth", "widgets", "cellular", "dashboard"], users=USERS) as srv:
        signed = Client(srv, timeout=120)
        if user:
            signed.login(user, "pass-" + user)
        time.sleep(0.5)
        pid = srv.proc.pid
        before = status_kib(pid, "VmHWM")
        answers = [None] * copies

        def send(k):
            c = Client(srv, timeout=120)
            c.cookies = dict(signed.cookies)
            try:
                answers[k] = c.post(path, body=body, headers={"Content-Type": "application/json"}).status
            except OSError as e:
                answers[k] = type(e).__name__

        threads = [threading.Thread(target=send, args=(k,)) for k in range(copies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        alive = srv.proc.poll() is None
        peak = status_kib(pid, "VmHWM") if alive else None
        time.sleep(2)
        after = status_kib(pid, "VmRSS") if srv.proc.poll() is None else None
        text = ",".join(sorted(set(str(a) for a in answers))) + ("" if alive else " (server died)")
        fmt = lambda k: f"{k / 1024:7.1f} MiB" if k is not None else "      -   "
        print(f"{name:38} {text:24} {fmt(before)} {fmt(peak)} {fmt(after)}", flush=True)
shutil.rmtree(work, ignore_errors=True)
PY
