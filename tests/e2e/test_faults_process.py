"""Process faults with the real server: SIGTERM while a snapshot is being downloaded, SIGTERM and
SIGKILL in the middle of APN file writes, the account database locked by another process, and the
system bus going away and coming back while the server runs."""

import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from harness import Client, Server, make_database, next_address, DEFAULT_USERS
from sandbox import PYTHON, SystemBus

SHUTDOWN = "Shutting down server..."


@pytest.fixture
def root():
    # Outside /tmp, which some of these servers see replaced by a directory of the test.
    path = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-faults-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def last_log_message(srv):
    lines = srv.log_text().splitlines()
    return lines[-1].split("] ", 1)[-1] if lines else ""


def connection_errors():
    return (ConnectionError, http.client.HTTPException, socket.timeout, OSError)


# ---------------------------------------------------------------- snapshot download and SIGTERM

SNAPSHOT_SCRIPT = """#!/bin/sh
cp "$(dirname "$0")/payload" /tmp/ulvane-info.tar.gz
"""


@pytest.mark.parametrize("reader", ["reads to the end", "hangs up"])
def test_sigterm_during_snapshot_download(root, reader):
    for d in ("bin", "tmp"):
        (root / d).mkdir()
    script = root / "bin" / "ulvane-info.sh"
    script.write_text(SNAPSHOT_SCRIPT)
    script.chmod(0o755)
    size = 32 * 1024 * 1024 + 5
    payload = os.urandom(size)
    (root / "bin" / "payload").write_bytes(payload)
    srv = Server(root / "srv", modules=["auth", "system"], path_prepend=[root / "bin"],
                 binds={"/tmp": str(root / "tmp")}).start()
    try:
        c = Client(srv)
        c.login()
        cookie = "; ".join(f"{k}={v}" for k, v in c.cookies.items())
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a slow reader with a small window
        sock.bind((next_address(), 0))
        sock.connect(("127.0.0.1", srv.port))
        sock.sendall(f"GET /api/system/snapshot HTTP/1.1\r\nHost: t\r\nCookie: {cookie}\r\n\r\n".encode())
        sock.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(8192)
            assert chunk, data
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 "), data[:300]
        head = data.partition(b"\r\n\r\n")[0]
        assert f"Content-Length: {size}".encode() in head
        # The archive's name is gone while its bytes still stream from the open file.
        assert list((root / "tmp").iterdir()) == []

        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(1)
        assert srv.proc.poll() is None, "exited while the snapshot was still being sent"

        if reader == "hangs up":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()  # a reset: the server's write fails and the connection is done
            assert srv.wait_exit(20) == 0
        else:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
            while len(data) < size + len(head) + 4:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
            # The server closes once the answer is out; nothing follows the body.
            assert sock.recv(1) == b""
            sock.close()
            assert data.partition(b"\r\n\r\n")[2] == payload
            assert srv.wait_exit(20) == 0
    finally:
        srv.stop(signal.SIGKILL)
    assert last_log_message(srv) == SHUTDOWN
    assert list((root / "tmp").iterdir()) == []


# ---------------------------------------------------------------- APN file writes and signals

WRITERS = 3
FILLER = 1500  # APNs that no write touches, so each write rewrites a file of a few hundred KiB


def filler_table():
    return {f"{20000 + i}": {"name": f"Operator {i}", "country": "GB",
                             "apns": [{"desc": "Internet", "apn": f"internet.op{i}", "user": "", "pass": ""}]}
            for i in range(FILLER)}


def apn_value(key, round_no, seq):
    return {"name": f"{key} round {round_no} write {seq}", "country": "DE",
            "apns": [{"desc": "d" * (seq % 50), "apn": f"apn.{round_no}.{seq}", "user": "", "pass": ""}]}


def slow_file_writes(pid, delay_us=150000):
    """Attaches strace to every thread of `pid` and holds each write(2) for `delay_us` before it
    runs. Sockets are written with sendmsg, so only file writes slow down: a file being written
    stays half-written long enough for a signal to find it so."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                               "-e", f"inject=write:delay_enter={delay_us}", "-p", str(pid)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tasks = Path(f"/proc/{pid}/task")
    deadline = time.time() + 10
    while time.time() < deadline:
        traced = [(t / "status").read_text().split("TracerPid:")[1].split()[0] for t in tasks.iterdir()]
        if all(p == str(tracer.pid) for p in traced):
            return tracer
        time.sleep(0.02)
    tracer.kill()
    raise RuntimeError("strace did not attach")


class Writer(threading.Thread):
    """Rewrites one APN again and again until the server stops answering. `acked` is the last value
    the server confirmed, `inflight` the one whose answer never came."""

    def __init__(self, srv, cookies, key, round_no):
        super().__init__(daemon=True)
        self.srv, self.cookies, self.key, self.round_no = srv, cookies, key, round_no
        self.acked = None
        self.inflight = None
        self.refusals = []
        self.count = 0
        self.error = None

    def run(self):
        c = Client(self.srv, timeout=20)
        c.cookies = dict(self.cookies)
        seq = 0
        while True:
            if seq % 40 == 0:
                c.address = next_address()  # keeps each address under the rate limit
            value = apn_value(self.key, self.round_no, seq)
            self.inflight = value
            try:
                r = c.post("/api/cellular/apn", json={self.key: value})
            except connection_errors() as e:
                self.error = e
                return
            if r.status != 200:
                self.refusals.append(r)
                return
            self.acked, self.inflight = value, None
            self.count += 1
            seq += 1


def test_apn_file_is_whole_after_sigterm_and_sigkill(root):
    etc = root / "etc-dorvel"
    etc.mkdir()
    apn = etc / "apn.json"
    base = filler_table()
    apn.write_text(json.dumps(base))
    db = make_database(root / "taviro.db", DEFAULT_USERS)
    keys = [f"9900{w}" for w in range(WRITERS)]
    seed = int.from_bytes(os.urandom(4), "big")
    rng = random.Random(seed)
    acked = 0
    with SystemBus(root) as bus:
        bus.set_unit("dorvel-net.service", active="active", file="enabled")

        # The leak check of a sanitizer build cannot run under a tracer; everything else still does.
        env = {**bus.env(), "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                   "detect_leaks=0"]))}

        def server():
            return Server(root / "srv", modules=["auth", "cellular"], db=db, env=env,
                          binds={"/etc/dorvel": str(etc)})

        with server() as srv:
            admin = Client(srv)
            admin.login()
            for k in keys:  # APNs created here, which the administrator may edit
                r = admin.post("/api/cellular/apn/create", json={"plmn": k, "config": apn_value(k, 0, 0)})
                assert (r.status, r.json()) == (200, {"success": True})
        assert srv.proc.returncode == 0
        expected = {k: apn_value(k, 0, 0) for k in keys}

        leftovers = set()
        for round_no, sig in enumerate([signal.SIGTERM, signal.SIGKILL] * 4, start=1):
            srv, tracer = server().start(), None
            try:
                admin = Client(srv)
                admin.login()
                for k in keys:  # the table left by the last round is the one the server reads
                    got = admin.get(f"/api/cellular/apn/{k}").json()[k]
                    assert {m: got[m] for m in ("name", "country", "apns")} == expected[k], (round_no, seed, k)
                tracer = slow_file_writes(srv.proc.pid)
                writers = [Writer(srv, admin.cookies, k, round_no) for k in keys]
                for w in writers:
                    w.start()
                time.sleep(rng.uniform(0.3, 1.2))
                srv.proc.send_signal(sig)
                status = srv.wait_exit(30)
                for w in writers:
                    w.join(30)
                    assert not w.is_alive()
            finally:
                srv.stop(signal.SIGKILL)
                if tracer:
                    tracer.wait(10)
            context = f"round {round_no} ({sig.name}, seed {seed})"
            assert status == (0 if sig == signal.SIGTERM else -signal.SIGKILL), (context, srv.stdout()[-500:])
            assert all(w.refusals == [] for w in writers), [w.refusals for w in writers]
            acked += sum(w.count for w in writers)

            table = json.loads(apn.read_text())
            assert set(table) == set(base) | set(keys), context
            assert {k: v for k, v in table.items() if k not in keys} == base, context
            for w in writers:
                last = w.acked if w.acked is not None else expected[w.key]
                if sig == signal.SIGTERM:
                    # Every request the server took in was finished and answered before it exited.
                    assert table[w.key] == last, (context, repr(w.error), w.count)
                else:
                    assert table[w.key] in ([last] + ([w.inflight] if w.inflight else [])), context
                expected[w.key] = table[w.key]

            others = {p.name for p in etc.iterdir()} - {"apn.json"}
            if sig == signal.SIGTERM:
                assert others <= leftovers, (context, others - leftovers)
            else:
                # A write cut short leaves only its own temporary file beside the table.
                assert all(n.startswith("apn.json.tmp-") for n in others), (context, others)
            leftovers |= others
    assert acked > 0


# ---------------------------------------------------------------- the account database locked

LOCKER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("COMMIT")
con.close()
print("released", flush=True)
"""


class Lock:
    """A second process holding `BEGIN EXCLUSIVE` on the database for `seconds`. The server keeps
    the database in write-ahead logging, so its readers go on and only its writers wait."""

    def __init__(self, db, seconds):
        self.proc = subprocess.Popen([PYTHON, "-c", LOCKER, str(db), str(seconds)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "locked"

    def wait_released(self):
        assert self.proc.stdout.readline().strip() == "released"
        assert self.proc.wait(30) == 0


USERS = DEFAULT_USERS + [("carol", "carol-pass", 3)]


@pytest.fixture(scope="module")
def accounts():
    root = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-faults-db-"))
    srv = Server(root, modules=["auth", "users"], users=USERS)
    with srv:
        yield srv
    shutil.rmtree(root, ignore_errors=True)


def carol(srv):
    """carol's id and active flag."""
    return srv.sql("SELECT id, active FROM t_users WHERE username = 'carol'")[0]


def attempts(srv):
    return srv.sql("SELECT COUNT(*) FROM t_login_attempts")[0][0]


def during_lock(srv, admin, target):
    """A sign-in, a guarded card and an account change, all at once: their answers."""
    signin = Client(srv, timeout=25)
    card = Client(srv, timeout=25)
    card.cookies = dict(admin.cookies)
    write = Client(srv, timeout=25)
    write.cookies = dict(admin.cookies)
    with ThreadPoolExecutor(3) as pool:
        jobs = [
            pool.submit(signin.post, "/api/auth/login", json={"username": "admin", "password": "admin-pass"}),
            pool.submit(card.get, "/api/widgets/auth/login-attempts"),
            pool.submit(write.put, f"/api/users/{target}/toggle"),
        ]
        return [(r.status, r.json()) for r in (j.result() for j in jobs)]


def everything_works(srv):
    """After a lock: sign-in, reads and writes answer again, more at once than the pool holds."""
    admin = Client(srv)
    admin.login()
    target, before = carol(srv)
    r = admin.put(f"/api/users/{target}/toggle")
    assert (r.status, r.json()) == (200, {"success": True})
    assert carol(srv)[1] == 1 - before
    clients = []
    for _ in range(12):
        c = Client(srv, timeout=25)
        c.cookies = dict(admin.cookies)
        clients.append(c)
    with ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(lambda c: c.get("/api/users").status, clients))
    assert answers == [200] * 12


def locked(srv, seconds):
    """Signs in, then runs `during_lock` while the lock is held; its answers, carol's flag before
    and after, and the attempts recorded meanwhile."""
    admin = Client(srv)
    admin.login()
    target, before = carol(srv)
    counted = attempts(srv)
    lock = Lock(srv.db, seconds)
    answers = during_lock(srv, admin, target)
    lock.wait_released()
    assert srv.proc.poll() is None
    return answers, before, carol(srv)[1], attempts(srv) - counted


def test_lock_shorter_than_the_busy_wait_is_waited_out(accounts):
    answers, before, after, recorded = locked(accounts, 2.5)
    assert answers[0][0] == 200 and answers[0][1]["success"] is True
    assert answers[1][0] == 200 and answers[1][1]["total"] >= 1
    assert answers[2] == (200, {"success": True})
    assert (after, recorded) == (1 - before, 1)
    everything_works(accounts)


def test_write_lock_longer_than_the_busy_wait(accounts):
    answers, before, after, recorded = locked(accounts, 7)
    # Reads go on: the sign-in only loses its record; the change gives up with the module's error.
    assert answers[0][0] == 200 and answers[0][1]["success"] is True
    assert answers[1][0] == 200
    assert answers[2] == (500, {"error": "Database error"})
    assert (after, recorded) == (before, 0)
    everything_works(accounts)


# ---------------------------------------------------------------- the system bus goes away

def test_system_bus_lost_and_back(root):
    bus = SystemBus(root).start()
    try:
        bus.set_unit("dorvel-net.service", active="active", file="enabled")
        srv = Server(root / "srv", modules=["auth", "cellular"], variant="full", env=bus.env())
        with srv:
            c = Client(srv, timeout=20)
            c.login()

            def switch(enabled):
                r = c.post("/api/cellular/enable", json={"enabled": enabled})
                return r.status, r.json()

            def enabled():
                r = c.get("/api/cellular/status")
                assert r.status == 200
                return r.json()["enabled"]

            assert switch(False) == (200, {"success": True})
            assert bus.unit("dorvel-net.service")["active"] == "inactive"
            assert switch(True) == (200, {"success": True}) and enabled() is True

            # The manager gone, the bus still there: the call is refused at once.
            bus.manager.kill()
            bus.manager.wait()
            assert switch(False) == (500, {"error": "failed to stop dorvel-net service"})
            assert enabled() is False

            # The bus itself gone.
            bus.daemon.kill()
            bus.daemon.wait()
            bus.stop()
            assert switch(False) == (500, {"error": "failed to stop dorvel-net service"})
            assert switch(True) == (500, {"error": "failed to start dorvel-net service"})
            assert enabled() is False
            assert srv.proc.poll() is None
            assert "[ERROR] DBUS (dorvel-net.service.StopUnit) No Connection: " in srv.log_text()

            # Back at the same address, with the units as they were: the same requests work.
            bus.socket.unlink()
            bus = SystemBus(root).start()
            assert bus.unit("dorvel-net.service")["active"] == "active"
            assert enabled() is True
            assert switch(False) == (200, {"success": True})
            assert bus.unit("dorvel-net.service")["active"] == "inactive"
            assert enabled() is False
            assert switch(True) == (200, {"success": True}) and enabled() is True
        assert srv.proc.returncode == 0
    finally:
        bus.stop()
