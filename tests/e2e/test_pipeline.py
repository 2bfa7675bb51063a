"""The request pipeline under the two floods of the benchmarks, against the real program: requests
judged on their head (a refused body is never read into memory), a fair share of the connection cap
per address, a global budget for bodies being read, and the security headers of every answer."""

import json
import resource
import selectors
import socket
import time
from pathlib import Path

import pytest

from harness import DEFAULT_USERS, Client, Server, next_address

CARD = "/api/widgets/system/cpu"
MIB = 1024 * 1024
ACCOUNTS = [(f"user{i}", "user-pass", 3) for i in range(9)]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with Server(tmp_path_factory.mktemp("pipeline"), modules=["auth", "system", "widgets", "dashboard"],
                users=DEFAULT_USERS + ACCOUNTS) as srv:
        yield srv


@pytest.fixture(autouse=True, scope="module")
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def rss_mib(srv):
    for line in Path(f"/proc/{srv.proc.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def open_from(address, port):
    s = socket.socket()
    s.setblocking(False)
    s.bind((address, 0))
    s.connect_ex(("127.0.0.1", port))
    return s


def status_line(data):
    return data.split(b"\r\n", 1)[0]


def half_sent(srv, address, path, length, sent, cookie=None):
    """A connection that announces a body of `length` bytes and sends `sent` of them."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(address, 0))
    head = (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n" + (f"Cookie: {cookie}\r\n" if cookie else "") + "\r\n").encode()
    s.sendall(head + b"[" * sent)
    return s


def answer(s, timeout=10):
    """What the server sends before it ends the connection or goes quiet for `timeout`."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def test_half_sent_bodies_without_a_session_are_refused_on_their_head(server):
    # 250 connections from one address, each announcing 4 MiB and sending 64 KiB of it: every one is
    # answered from its head (401 without a session, 413 for the sign-in route's own limit, 429 once
    # the address has used its 50 requests) and closed, so no body is held in memory.
    attacker = next_address()
    paths = ["/api/widgets/user", "/api/auth/login", "/api/system/stats"]
    conns = [half_sent(server, attacker, paths[i % 3], 4 * MIB, 64 * 1024) for i in range(250)]
    lines = [status_line(answer(s)) for s in conns]
    for s in conns:
        s.close()
    statuses = {int(line.split()[1]) for line in lines if line}
    assert len([line for line in lines if line]) == 250, lines[:5]
    assert statuses <= {401, 413, 429}, statuses
    assert 413 in statuses and 429 in statuses
    assert rss_mib(server) < 64
    c = Client(server)
    c.login()
    assert c.get(CARD).status == 200


def test_a_body_is_read_only_within_the_global_budget(server):
    # Signed in, bodies over 16 KiB are read, each taking its declared size from a budget of 32 MiB
    # shared by all connections, of which one session may hold 4 MiB: eight sessions with a 4 MiB
    # body half sent hold it all, and a ninth session's body is refused with 503 from its head.
    cookies = []
    for name, password, _ in ACCOUNTS:
        c = Client(server)
        c.login(name, password)
        cookies.append("; ".join(f"{k}={v}" for k, v in c.cookies.items()))
    held = [half_sent(server, next_address(), "/api/widgets/user", 4 * MIB, MIB, cookie) for cookie in cookies[:8]]
    time.sleep(2)
    assert [answer(s, 0.1) for s in held] == [b""] * 8  # all eight are being read
    refused = half_sent(server, next_address(), "/api/widgets/user", 4 * MIB, 0, cookies[8])
    assert status_line(answer(refused)) == b"HTTP/1.1 503 Service Unavailable"
    refused.close()
    assert rss_mib(server) < 64
    # Once they end, the budget is free again.
    for s in held:
        s.close()
    time.sleep(0.5)
    last = half_sent(server, next_address(), "/api/widgets/user", 4 * MIB, 0, cookies[8])
    assert answer(last, 0.5) == b""  # being read
    last.close()


def test_one_address_holding_4100_connections_leaves_the_others_served(server):
    # One address opens 4,100 connections and re-opens any that close: it keeps 256 of them (its
    # share of the 4,096), the rest are closed unanswered at once, and other addresses are served.
    hog = next_address()
    sel = selectors.DefaultSelector()
    conns = set()
    for _ in range(4100):
        s = open_from(hog, server.port)
        sel.register(s, selectors.EVENT_READ)
        conns.add(s)
    viewer = Client(server)
    viewer.login()
    closed_unanswered = 0
    reopened = 0
    served = 0
    deadline = time.time() + 5
    next_check = 0
    while time.time() < deadline:
        for key, _ in sel.select(0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            assert data == b"", data  # nothing is ever answered on them
            sel.unregister(s)
            s.close()
            conns.discard(s)
            closed_unanswered += 1
            if reopened < 2000:  # the hog re-opens what was closed
                n = open_from(hog, server.port)
                sel.register(n, selectors.EVENT_READ)
                conns.add(n)
                reopened += 1
        if time.time() >= next_check:  # four requests a second, within the viewer's own rate limit
            assert viewer.get(CARD).status == 200
            served += 1
            next_check = time.time() + 0.25
    assert served >= 10
    assert closed_unanswered >= 4100 - 256
    still_open = len(conns)
    assert still_open >= 256  # its share, and re-opened ones still waiting to be closed
    for s in conns:
        s.close()
    sel.close()
    assert "Refused" in server.log_text() and hog in server.log_text()
    assert server.log_text().count("new connection(s) from addresses holding 256") == 1  # once a minute


def test_security_headers(server):
    c = Client(server)
    page = c.get("/login.html")
    assert page.status == 200
    csp = page.header("Content-Security-Policy")
    assert "default-src 'self'" in csp and "script-src 'self'" in csp and "unsafe-inline" not in csp
    assert page.header("Referrer-Policy") == "no-referrer"
    script = c.get("/js/login.js")  # the sign-in page's script is a public file
    assert script.status == 200 and script.header("Content-Security-Policy") is None
    for r in (page, script, c.get("/api/system/stats"), c.get("/index.html")):
        assert r.header("X-Content-Type-Options") == "nosniff", r
        assert r.header("X-Frame-Options") == "DENY", r
