"""The pages' event stream (GET /api/events) through the real server: its head and frames, the
figures only for accounts that may read them, the rights and change events, the bound per session,
the end of a stream with its session and with the server, and a reader that never reads."""

import json
import os
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus, private_etc, sh

USERS = [("admin", "admin-pass", 1), ("olga", "olga-pass", 2), ("vera", "vera-pass", 3)]
# A role without system/view (only the dashboard).
GUEST_ROLE = 4


class Stream:
    """One GET /api/events over a raw socket, read frame by frame."""

    def __init__(self, srv, client, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((client.address, 0))
        self.sock.settimeout(20)
        self.sock.connect(("127.0.0.1", srv.port))
        cookie = "; ".join(f"{k}={v}" for k, v in client.cookies.items())
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: device\r\nCookie: {cookie}\r\n\r\n".encode())
        self.buf = b""
        self.eof = False

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.time()))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def head(self, timeout=10):
        deadline = time.time() + timeout
        while b"\r\n\r\n" not in self.buf:
            assert self._fill(deadline), "no answer head"
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers

    def body(self, timeout=10):
        """The rest of a non-stream answer (the connection closes after it)."""
        deadline = time.time() + timeout
        while not self.eof and time.time() < deadline:
            self._fill(deadline)
        return self.buf

    def frame(self, timeout=10):
        """The next frame: (event, data) or ("comment", text); None at the end of the stream or
        when none came within `timeout`."""
        deadline = time.time() + timeout
        while b"\n\n" not in self.buf:
            if self.eof or time.time() >= deadline or not self._fill(deadline):
                if self.eof or time.time() >= deadline:
                    return None
        raw, self.buf = self.buf.split(b"\n\n", 1)
        text = raw.decode()
        if text.startswith(":"):
            return ("comment", text[1:].strip())
        fields = dict(line.split(": ", 1) for line in text.split("\n"))
        return (fields["event"], json.loads(fields["data"]))

    def wait(self, event, timeout=15):
        """Frames until one of `event`; returns its data and the events passed on the way."""
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            f = self.frame(deadline - time.time())
            if f is None:
                break
            if f[0] == event:
                return f[1], seen
            seen.append(f[0])
        raise AssertionError(f"no {event} frame (seen {seen}, ended {self.eof})")

    def ends(self, timeout=15):
        """Whether the stream ends within `timeout` (frames before the end are dropped)."""
        deadline = time.time() + timeout
        while time.time() < deadline and not self.eof:
            self._fill(deadline)
            self.buf = b""
        return self.eof

    def close(self):
        self.sock.close()


def opened(srv, client, **kw):
    s = Stream(srv, client, **kw)
    status, headers = s.head()
    assert status == 200, (status, s.body())
    return s, headers


def signed_in(srv, name, password):
    c = Client(srv)
    c.login(name, password)
    return c


def account_id(srv, name):
    return srv.sql("SELECT id FROM t_users WHERE username = ?", (name,))[0][0]


@pytest.fixture
def server(tmp_path):
    srv = Server(tmp_path, modules=["auth", "system", "users", "dashboard"], variant="full", users=USERS)
    srv.sql("INSERT INTO t_roles (id, name) VALUES (?, 'guest')", (GUEST_ROLE,))
    srv.sql("INSERT INTO t_role_permissions (role_id, permission_id) SELECT ?, id FROM t_permissions "
            "WHERE module = 'dashboard'", (GUEST_ROLE,))
    with srv:
        yield srv


def test_head_figures_and_keep_alive(server):
    admin = signed_in(server, "admin", "admin-pass")
    s, headers = opened(server, admin)
    assert headers["content-type"] == "text/event-stream"
    assert headers["cache-control"] == "no-store"
    assert headers["connection"] == "close"
    assert "content-length" not in headers and "transfer-encoding" not in headers
    # The figures at once, as GET /api/system/stats has them (its values move), then every tick.
    first, seen = s.wait("stats", timeout=5)
    assert seen == []
    record = admin.get("/api/system/stats").json()
    assert list(first) == list(record)
    assert {k: type(v) for k, v in first.items()} == {k: type(v) for k, v in record.items()}
    s.wait("stats", timeout=10)
    # The keep-alive comment comes between the figures.
    deadline = time.time() + 20
    while True:
        f = s.frame(deadline - time.time())
        assert f is not None, "no keep-alive comment"
        if f == ("comment", "keep-alive"):
            break
        assert f[0] == "stats"
    s.close()

    # Without a session: the gate's usual answer, no stream.
    anon = Stream(server, Client(server))
    status, _ = anon.head()
    assert (status, json.loads(anon.body())) == (401, {"error": "Access denied"})


def test_rights_follow_a_role_change_and_the_figures_the_permission(server):
    admin = signed_in(server, "admin", "admin-pass")
    vid = account_id(server, "vera")
    server.sql("UPDATE t_users SET role_id = ? WHERE id = ?", (GUEST_ROLE, vid))
    vera = signed_in(server, "vera", "vera-pass")
    s, _ = opened(server, vera)
    other, _ = opened(server, admin)  # another account's stream hears nothing of it
    other.wait("stats", timeout=5)
    # No figures without system/view: two ticks pass with nothing but (perhaps) a comment.
    deadline = time.time() + 11
    while (f := s.frame(deadline - time.time())) is not None:
        assert f[0] == "comment", f
    assert vera.get("/api/system/stats").status == 401
    before = vera.get("/api/auth/permissions").json()
    assert [p["module"] for p in before["permissions"]] == ["dashboard"]

    # A role change refused changes nothing and tells nobody.
    assert admin.put(f"/api/users/{vid}/role", json={"role_id": 99}).status == 400
    # A new role: the stream hears of it, then ends with the session the change ended.
    r = admin.put(f"/api/users/{vid}/role", json={"role_id": 3})
    assert r.status == 200, r
    data, seen = s.wait("rights", timeout=5)
    assert data == {} and set(seen) <= {"comment"}
    assert s.ends(timeout=3)
    # Signed in again: the permissions answer has the new rights (never an answer kept from the
    # old role), and the figures come.
    vera = signed_in(server, "vera", "vera-pass")
    after = vera.get("/api/auth/permissions").json()
    assert {p["module"] for p in after["permissions"]} >= {"dashboard", "system"}
    assert (after["username"], after["language"]) == ("vera", before["language"])
    s, _ = opened(server, vera)
    s.wait("stats", timeout=5)
    # Vera's rights were never the admin's business.
    assert all(f[0] != "rights" for f in iter(lambda: other.frame(0.5), None))
    assert not other.eof


def test_four_streams_per_session(server):
    olga = signed_in(server, "olga", "olga-pass")
    streams = [opened(server, olga)[0] for _ in range(4)]
    fifth = Stream(server, olga)
    status, _ = fifth.head()
    assert (status, json.loads(fifth.body())) == (429, {"error": "Too many event streams"})
    # Another session of the same account has its own four.
    again = signed_in(server, "olga", "olga-pass")
    extra, _ = opened(server, again)
    # A stream closed by its reader frees its place.
    streams[0].close()
    deadline = time.time() + 10
    while True:
        s = Stream(server, olga)
        status, _ = s.head()
        if status == 200:
            break
        assert status == 429 and time.time() < deadline
        time.sleep(0.2)
    for x in streams[1:] + [s, extra]:
        x.close()


def test_a_stream_ends_with_its_session(server):
    admin = signed_in(server, "admin", "admin-pass")
    olga1 = signed_in(server, "olga", "olga-pass")
    olga2 = signed_in(server, "olga", "olga-pass")
    oid = account_id(server, "olga")
    s1, _ = opened(server, olga1)
    s2, _ = opened(server, olga2)
    keep, _ = opened(server, admin)

    # Sign-out ends that session's streams and no other.
    assert olga1.post("/api/auth/logout").status == 200
    assert s1.ends(timeout=3)
    s2.wait("stats", timeout=10)
    assert not s2.eof

    # Ended by an administrator.
    assert admin.delete(f"/api/users/{oid}/sessions").status == 200
    assert s2.ends(timeout=3)

    # Disabled, then deleted.
    olga3 = signed_in(server, "olga", "olga-pass")
    s3, _ = opened(server, olga3)
    assert admin.put(f"/api/users/{oid}/toggle").status == 200
    assert s3.ends(timeout=3)
    assert admin.put(f"/api/users/{oid}/toggle").status == 200
    vid = account_id(server, "vera")
    vera = signed_in(server, "vera", "vera-pass")
    s4, _ = opened(server, vera)
    assert admin.delete(f"/api/users/{vid}").status == 200
    assert s4.ends(timeout=3)

    # Expired behind the server's back: at the latest at the next tick.
    olga4 = signed_in(server, "olga", "olga-pass")
    s5, _ = opened(server, olga4)
    server.sql("UPDATE t_sessions SET created = created - 400000 WHERE account_id = ?", (oid,))
    assert s5.ends(timeout=10)
    keep.wait("stats", timeout=10)
    assert not keep.eof


def test_a_reader_that_never_reads_costs_the_server_nothing_that_grows(server):
    admin = signed_in(server, "admin", "admin-pass")
    rss = lambda: int(re.search(r"VmRSS:\s+(\d+)", Path(f"/proc/{server.proc.pid}/status").read_text())[1])
    stuck = []
    for _ in range(6):
        c = signed_in(server, "olga", "olga-pass")
        for _ in range(4):
            stuck.append(opened(server, c, rcvbuf=1024)[0])
    reader, _ = opened(server, admin)
    reader.wait("stats")
    start = rss()
    for _ in range(3):
        reader.wait("stats", timeout=10)
    # The others are served meanwhile, and the stuck streams hold a bounded queue each.
    assert rss() - start < 4096
    assert admin.get("/api/system/stats").status == 200
    for s in stuck:
        s.close()


def test_a_graceful_stop_ends_every_stream(tmp_path):
    srv = Server(tmp_path, modules=["auth", "system"], variant="full", users=USERS).start()
    try:
        streams = [opened(srv, signed_in(srv, name, pw))[0] for name, pw, _ in USERS]
        for s in streams:
            s.wait("stats", timeout=5)
        srv.proc.send_signal(15)
        assert srv.proc.wait(timeout=20) == 0
        assert all(s.ends(timeout=1) for s in streams)
        assert "Shutting down server..." in srv.log_text()
    finally:
        if srv.proc.poll() is None:
            srv.stop()


# ---------------------------------------------------------------- network change events

ETC_DIRS = ["/etc/systemd/network"]
NETWORKD = Path("/etc/systemd/network")


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    with private_etc(ETC_DIRS, prefix="taviro-events-etc-") as mounted:
        if not mounted:
            pytest.skip("needs the private mount namespace of tests/e2e/run")
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", str(NETWORKD))
        sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer-eth0")
        tmp = tmp_path_factory.mktemp("events")
        fp = FakePrograms(tmp)
        fp.passthrough("ip")
        try:
            with SystemBus(tmp) as bus:
                srv = Server(tmp / "srv", modules=["auth", "network", "ethernet"], variant="full",
                             users=USERS, path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()})
                with srv:
                    yield srv
        finally:
            subprocess.run(["ip", "link", "del", "eth0"], check=False)
            subprocess.run(["umount", str(NETWORKD)], check=False)


def test_every_stream_hears_a_network_change(network):
    srv = network
    admin = signed_in(srv, "admin", "admin-pass")
    olga = signed_in(srv, "olga", "olga-pass")
    # Olga may not change the network; her stream hears of the change all the same, and has no
    # figures (the system module is off).
    s_admin, _ = opened(srv, admin)
    s_olga, _ = opened(srv, olga)

    def change(timeout="60"):
        (NETWORKD / "10-eth0.network").write_text("[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n")
        r = admin.post("/api/network/config", json={"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"},
                       headers={"Confirm-Timeout": timeout})
        assert r.status == 200, r
        return r.header("Change-Id")

    def heard(cid, state, timeout=10):
        for s in (s_admin, s_olga):
            data, seen = s.wait("change", timeout)
            assert data == {"id": cid, "state": state}
            assert set(seen) <= {"comment"}

    cid = change()
    heard(cid, "pending")
    assert admin.post(f"/api/network/changes/{cid}/confirm").status == 200
    heard(cid, "kept")

    cid = change()
    heard(cid, "pending")
    assert admin.post(f"/api/network/changes/{cid}/revert").status == 200
    heard(cid, "undone")

    cid = change("10")
    heard(cid, "pending")
    heard(cid, "expired", timeout=30)
    assert admin.get("/api/network/changes").json() is None
