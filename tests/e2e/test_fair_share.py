"""Attackers that stay within the rate limit and try to lock everyone else out, against the real
program: half-sent bodies from a few addresses and from one session, many idle connections, and
sign-ins kept in flight from several addresses. Each time another address still signs in (its client
gives up after a few seconds, which must not happen) and the attacker gets its own refusal."""

import resource
import select
import socket

import pytest

from harness import DEFAULT_USERS, Client, Server, next_address

MIB = 1024 * 1024
PATIENCE = 5  # seconds an honest client waits before it gives up


def signs_in(srv, timeout=PATIENCE):
    """A sign-in from a fresh address, answered 200 before the client's time-out."""
    c = Client(srv, timeout=timeout)
    r = c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"})
    assert r.status == 200, r
    return c


def cookie_of(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


def half_sent(srv, address, path, length, body, cookie=None):
    """A connection that announces a body of `length` bytes and sends only `body`."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(address, 0))
    head = (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n" + (f"Cookie: {cookie}\r\n" if cookie else "") + "\r\n").encode()
    s.sendall(head + body)
    return s


def status_of(s, timeout=20):
    """The status of the answer on `s` (None when the connection ends or stays quiet first)."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    line = data.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else None


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    users = DEFAULT_USERS + [("viewer", "viewer-pass", 3)]
    with Server(tmp_path_factory.mktemp("fair"), modules=["auth", "system", "widgets", "dashboard"],
                users=users) as srv:
        yield srv


def test_half_sent_bodies_cost_their_senders_time_not_the_others_their_budget(server):
    viewer = Client(server)
    viewer.login("viewer", "viewer-pass")
    # Four addresses each keep ten sign-ins half sent (1 KB of a declared 4 KiB), and the viewer's
    # session sends twenty 4 MiB bodies from fresh addresses and stops after 1 KB of each.
    sign_ins = [half_sent(server, address, "/api/auth/login", 4096, b'{"username": "' + b"a" * 1000)
                for address in [next_address() for _ in range(4)] for _ in range(10)]
    uploads = [half_sent(server, next_address(), "/api/widgets/user", 4 * MIB, b"[" * 1000, cookie_of(viewer))
               for _ in range(20)]
    # Everyone else signs in meanwhile, and a signed-in client's own large body is still read.
    admin = signs_in(server)
    big = half_sent(server, next_address(), "/api/widgets/user", 4 * MIB, b"", cookie_of(admin))
    assert status_of(big, 0.5) is None  # being read, not refused
    big.close()
    # The session's bodies beyond its share of the budget (4 MiB, one body) are refused on their
    # head; the half-sent ones are dropped with 408 once they fall below 1 KiB/s.
    statuses = [status_of(s) for s in uploads]
    assert sorted(statuses) == [408] + [503] * 19, statuses
    assert [status_of(s) for s in sign_ins] == [408] * 40
    for s in sign_ins + uploads:
        s.close()
    signs_in(server)


class LimitedServer(Server):
    """The program under `prlimit --nofile=512:512`: it keeps to (512 - 128) / 2 = 192 connections."""

    def command(self):
        return ["prlimit", "--nofile=512:512", "--"] + super().command()


def test_idle_connections_make_room_for_new_ones_oldest_first(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with LimitedServer(tmp_path, modules=["auth"]) as srv:
        # Four addresses open 60 connections each and never send a byte: 240 for a cap of 192.
        idle = []
        for address in [next_address() for _ in range(4)]:
            for _ in range(60):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(address, 0))
                idle.append(s)
        signs_in(srv)
        # The oldest of them were closed, unanswered, to make room; the newest are still open.
        closed = [s for s in idle if select.select([s], [], [], 0)[0] and s.recv(4096) == b""]
        assert len(closed) >= 240 - 192
        assert set(closed) <= set(idle[:len(closed) + 4]), "a newer connection went before an older one"
        assert not select.select(idle[-10:], [], [], 0)[0]
        for s in idle:
            s.close()
        assert srv.log_text().count("connection(s) that had sent no request") == 1  # once a minute
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_sign_ins_in_flight_from_some_addresses_leave_the_others_their_turn(server):
    # Six addresses keep eight sign-ins each in flight (a valid account, so each costs a password
    # check): each has four taken and four refused with 503 at once.
    body = b'{"username": "viewer", "password": "viewer-pass"}'
    request = (b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    flood = {}
    for address in [next_address() for _ in range(6)]:
        flood[address] = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=20, source_address=(address, 0))
            s.sendall(request)
            flood[address].append(s)
    signs_in(server)
    # Served in turn with the others, not behind all of their 24: most of theirs are still waiting.
    every = [s for conns in flood.values() for s in conns]
    waiting = [s for s in every if not select.select([s], [], [], 0)[0]]
    assert len(waiting) >= 6, f"{len(waiting)} of the attackers' sign-ins were still waiting"
    for address, conns in flood.items():
        assert sorted(status_of(s) for s in conns) == [200] * 4 + [503] * 4, address
    for s in every:
        s.close()
