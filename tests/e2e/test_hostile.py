"""Slow and hostile clients against the real program: malformed and oversized requests get a 4xx and
the connection closed while the server keeps serving; clients that trickle their request or stop
half-way hold no worker; sign-ins (tens of milliseconds of CPU each) run apart from other requests;
a flood of connections leaves the server descriptors for its own work."""

import http.client
import json
import resource
import select
import socket
import sqlite3
import threading
import time
from pathlib import Path

import pytest

from harness import Client, Server, hash_password, next_address
from sandbox import FakePrograms

CARD = "/api/widgets/system/cpu"
STORM = 30  # accounts for wrong-password sign-ins, more than the request workers


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("hostile"), modules=["auth", "system"])
    shared = hash_password("right-pass")
    con = sqlite3.connect(srv.db)
    con.executemany("INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, 3, 1)",
                    [(f"storm{i}", shared) for i in range(STORM)])
    con.commit()
    con.close()
    with srv:
        yield srv


def connect(srv):
    s = socket.socket()
    s.bind((next_address(), 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", srv.port))
    return s


def answer_and_close(s):
    """Everything the server sends until it ends the connection: (status line, closed)."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.split(b"\r\n", 1)[0], True
            data += chunk
    except socket.timeout:
        return data.split(b"\r\n", 1)[0], False
    except ConnectionResetError:
        return data.split(b"\r\n", 1)[0], True


def quiet(s):
    """True while the server has sent nothing on `s` and kept it open."""
    return not select.select([s], [], [], 0)[0]


def signed_in(srv):
    c = Client(srv)
    c.login()
    return c


REQUEST = b"GET /login.html HTTP/1.1\r\nHost: t\r\n"
OVERSIZED = [
    ("header block over 16 KiB", REQUEST + b"X-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
    ("request line over 16 KiB", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: t\r\n\r\n", 431),
    ("thousands of header lines", REQUEST + b"".join(b"X-%d: y\r\n" % i for i in range(3000)) + b"\r\n", 431),
    ("declared body over 4 MiB", b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
     b"Content-Length: 5000000\r\n\r\n" + b"{" * 65536, 413),
]
MALFORMED = [
    ("no request line", b"GARBAGE\r\n\r\n"),
    ("request line without a target", b"GET HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("unknown version", b"GET / HTTP/9.9\r\nHost: t\r\n\r\n"),
    ("bare LF line ends", b"GET /login.html HTTP/1.1\nHost: t\n\n"),
    ("absolute target", b"GET http://elsewhere/login.html HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("bad percent escape", b"GET /api/%zz HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("truncated percent escape", b"GET /login%2.html HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("encoded NUL in the path", b"GET /login.html%00 HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("NUL byte in the path", b"GET /login\x00.html HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("NUL byte in a cookie", REQUEST + b"Cookie: user_id_monitor=1\x00; auth_token_monitor=x\r\n\r\n"),
    ("control byte in a header", REQUEST + b"X-A: a\x01b\r\n\r\n"),
    ("blank in a header name", REQUEST + b"Bad Name: y\r\n\r\n"),
    ("two lengths", b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n"),
    ("length and chunked", b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("negative length", b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n"),
    ("bad chunk size", b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
]


@pytest.mark.parametrize("name,raw,status", OVERSIZED + [(n, r, 400) for n, r in MALFORMED],
                         ids=[c[0] for c in OVERSIZED + MALFORMED])
def test_bad_requests_get_a_4xx_and_the_connection_closes(server, name, raw, status):
    s = connect(server)
    try:
        s.sendall(raw)
    except OSError:
        pass  # the server may refuse before the client has sent everything
    line, closed = answer_and_close(s)
    s.close()
    assert line.startswith(b"HTTP/1.1 %d " % status), (name, line)
    assert closed, name
    assert server.proc.poll() is None
    assert Client(server).get("/login.html").status == 200


def test_an_encoded_nul_in_a_cookie_is_only_text(server):
    # It reaches the gate as an id that is not a number: no session, and the connection stays usable.
    s = connect(server)
    s.sendall(b"GET /api/auth/permissions HTTP/1.1\r\nHost: t\r\n"
              b"Cookie: user_id_monitor=1%00; auth_token_monitor=x\r\n\r\n")
    conn = http.client.HTTPResponse(s)
    conn.begin()
    assert (conn.status, json.loads(conn.read())) == (401, {"error": "Access denied"})
    s.sendall(b"GET /login.html HTTP/1.1\r\nHost: t\r\n\r\n")
    again = http.client.HTTPResponse(s)
    again.begin()
    assert again.status == 200
    s.close()


def test_slow_clients_hold_no_worker(server):
    admin = signed_in(server)
    # More stalled clients than there are workers: headers sent a byte at a time and left unfinished,
    # and bodies cut short.
    stalled = []
    for _ in range(12):
        s = connect(server)
        for b in REQUEST:
            s.send(bytes([b]))
        stalled.append(s)
    for _ in range(12):
        s = connect(server)
        s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1000\r\n\r\n{\"username\": ")
        stalled.append(s)
    time.sleep(0.3)
    for _ in range(3):
        r = admin.get(CARD)
        assert r.status == 200, r
    assert signed_in(server).get("/login.html").status == 200
    assert all(quiet(s) for s in stalled), "a stalled client was answered or closed"
    # A trickled request that is finally completed is served on its own connection.
    s = stalled[0]
    for b in b"\r\n":
        s.send(bytes([b]))
    reply = http.client.HTTPResponse(s)
    reply.begin()
    assert reply.status == 200
    for s in stalled:
        s.close()


def test_sign_ins_run_apart_from_other_requests(server):
    admin = signed_in(server)
    # STORM wrong-password sign-ins at once, each from its own address, then one card request: the
    # card is answered long before the sign-ins are through, because they queue for their own worker
    # and not in front of it.
    storm = []
    for i in range(STORM):
        s = connect(server)
        body = json.dumps({"username": f"storm{i}", "password": "wrong"}).encode()
        s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        storm.append(s)
    r = admin.get(CARD)
    assert r.status == 200
    answered_before = sum(1 for s in storm if not quiet(s))
    assert answered_before < STORM // 2, f"{answered_before} of {STORM} sign-ins went before the card"
    for s in storm:
        reply = http.client.HTTPResponse(s)
        reply.begin()
        assert (reply.status, json.loads(reply.read())) == (
            401, {"message": "Invalid credentials", "success": False})
        s.close()


def test_an_exhausted_address_is_refused_even_while_every_worker_is_busy(tmp_path):
    # Eight card requests whose device program takes seconds hold all eight request workers; an
    # address past its budget is still answered 429 at once, before any of them is done.
    fp = FakePrograms(tmp_path)
    fp.set("journalctl", [{"sleep": 4, "stdout": ""}])
    with Server(tmp_path / "srv", modules=["auth", "alerts"], variant="full", path_prepend=[fp.bin],
                env={"FAKE_DIR": str(fp.dir)}) as srv:
        clients = [signed_in(srv) for _ in range(8)]
        done = []
        threads = [threading.Thread(target=lambda c=c: done.append(c.get("/api/widgets/alerts/system-errors")))
                   for c in clients]
        flooder = Client(srv)
        for _ in range(50):
            assert flooder.get("/login.html").status == 200
        for t in threads:
            t.start()
        deadline = time.time() + 10
        while len(fp.calls("journalctl")) < 8 and time.time() < deadline:
            time.sleep(0.02)
        assert len(fp.calls("journalctl")) == 8
        r = flooder.get("/login.html")
        assert (r.status, r.json()) == (429, {"error": "Rate limit exceeded"})
        assert done == [], "a busy worker finished first"
        for t in threads:
            t.join()
        assert [x.status for x in done] == [200] * 8


class LimitedServer(Server):
    """The program started under `prlimit --nofile=SOFT:HARD`."""

    def __init__(self, tmp, nofile, **kw):
        super().__init__(tmp, **kw)
        self.nofile = nofile

    def command(self):
        return ["prlimit", f"--nofile={self.nofile}", "--"] + super().command()


def soft_nofile(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise AssertionError("no open-files limit")


def test_the_descriptor_limit_is_raised_for_the_connection_cap(tmp_path):
    # Enough for 4096 connections, each perhaps with a file open, and a reserve; at most the hard limit.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    with LimitedServer(tmp_path, f"256:{hard}", modules=["auth"]) as srv:
        assert soft_nofile(srv.proc.pid) == min(2 * 4096 + 128, hard)


def test_a_connection_flood_leaves_descriptors_for_the_servers_own_work(tmp_path):
    # A hard limit of 512 descriptors: the server keeps to (512 - 128) / 2 = 192 connections and closes
    # any beyond them at once, instead of running out of descriptors for files and the database.
    with LimitedServer(tmp_path, "512:512", modules=["auth", "system"]) as srv:
        kept = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10, source_address=(next_address(), 0))
        kept.request("POST", "/api/auth/login", body=json.dumps({"username": "admin", "password": "admin-pass"}),
                     headers={"Content-Type": "application/json"})
        r = kept.getresponse()
        r.read()
        assert r.status == 200
        cookie = "; ".join(v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie")
        flood = [connect(srv) for _ in range(600)]
        deadline = time.time() + 10
        while time.time() < deadline and sum(1 for s in flood if not quiet(s)) < 600 - 192:
            time.sleep(0.05)
        closed = [s for s in flood if not quiet(s)]
        assert len(closed) >= 600 - 192
        assert all(answer_and_close(s) == (b"", True) for s in closed)  # closed unanswered, not left hanging
        # The signed-in connection still gets a file and a guarded card.
        for path in ("/login.html", CARD):
            kept.request("GET", path, headers={"Cookie": cookie})
            r = kept.getresponse()
            r.read()
            assert r.status == 200, path
        for s in flood:
            s.close()
        kept.close()
        assert srv.proc.poll() is None
