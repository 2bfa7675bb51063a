"""Sign-in, the session gate, the rate limit and the permission guard, against the real server."""

import re
import time
from datetime import datetime, timedelta, timezone

import pytest

from harness import Client, Server

PUBLIC = ["/login.html", "/css/style.css", "/css/bootstrap.min.css", "/css/bootstrap-icons.css",
          "/images/logo_ulvane.png", "/js/bootstrap.bundle.min.js"]

USERS = [("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3), ("ops", "ops-pass", 2),
         ("off", "off-pass", 1, 0)]

TOKEN = "auth_token_monitor"
USER_ID = "user_id_monitor"


def make_server(tmp_path, **kw):
    kw.setdefault("users", USERS)
    kw.setdefault("env", {"TZ": "UTC-3"})  # a fixed zone three hours east of UTC, no tzdata needed
    srv = Server(tmp_path, **kw)
    for page in PUBLIC + ["/index.html"]:
        f = srv.web / page.lstrip("/")
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(f"content of {page}")
    return srv


@pytest.fixture
def srv(tmp_path):
    with make_server(tmp_path) as s:
        yield s


def cookie_header(resp, name):
    for sc in resp.headers_all("Set-Cookie"):
        if sc.startswith(name + "="):
            return sc
    return None


def test_without_session(srv):
    c = Client(srv)
    for path in ["/api/auth/logout", "/api/auth/permissions", "/api/widgets/auth/login-attempts"]:
        method = "GET" if "logout" not in path else "POST"
        r = c.request(method, path)
        assert (r.status, r.json()) == (401, {"error": "Access denied"}), path
    for path in ["/", "/index.html", "/nothing-here"]:
        r = c.get(path)
        assert r.status == 302 and r.header("Location") == "/login.html" and r.body == b"", path
    for page in PUBLIC:
        r = c.get(page)
        assert r.status == 200 and r.text == f"content of {page}", page
    # Sign-in is reachable without a session.
    r = c.post("/api/auth/login", body="{", headers={"Content-Type": "application/json"})
    assert (r.status, r.json()) == (400, {"message": "Invalid request", "success": False})


def test_login_cookies_and_logout(srv):
    c = Client(srv)
    r = c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"})
    assert r.status == 200
    body = r.json()
    assert list(body) == ["message", "success", "token"]
    assert body["message"] == "Login successful" and body["success"] is True
    assert body["token"] == c.cookies[TOKEN] and c.cookies[USER_ID] == "1"
    token = cookie_header(r, TOKEN)
    uid = cookie_header(r, USER_ID)
    for sc in (token, uid):
        attrs = [a.strip() for a in sc.split(";")[1:]]
        assert "Path=/" in attrs and "SameSite=Lax" in attrs and "Secure" not in attrs, sc
        expires = next(a for a in attrs if a.startswith("Expires="))[8:]
        left = datetime.strptime(expires, "%a, %d %b %Y %H:%M:%S GMT").replace(tzinfo=timezone.utc) \
            - datetime.now(timezone.utc)
        assert timedelta(hours=23, minutes=58) < left <= timedelta(hours=24), sc
    assert "HttpOnly" in token and "HttpOnly" not in uid

    assert c.get("/index.html").status == 200
    kept = dict(c.cookies)
    r = c.post("/api/auth/logout")
    assert (r.status, r.json()) == (200, {"success": True})
    for name in (TOKEN, USER_ID):
        sc = cookie_header(r, name)
        assert sc.startswith(name + "=;") and "Path=/" in sc and "SameSite=Lax" in sc
    assert TOKEN not in c.cookies and USER_ID not in c.cookies
    assert c.get("/index.html").status == 302
    # Sign-out ends the session on the server: the cookies kept from before open nothing now.
    c.cookies = kept
    r = c.get("/api/auth/permissions")
    assert (r.status, r.json()) == (401, {"error": "Access denied"})
    assert c.get("/index.html").status == 302


def test_session_binding(srv):
    admin, ops = Client(srv), Client(srv)
    admin.login("admin", "admin-pass")
    ops.login("ops", "ops-pass")
    token = ops.cookies[TOKEN]
    # "ops" seals 12 + 51 (session id, ":", name and time) + 16 bytes: the token carries padding,
    # which must stay.
    assert token.endswith("=")

    def probe(token_value, uid):
        c = Client(srv)
        c.cookies = {TOKEN: token_value, USER_ID: uid}
        return c.get("/api/auth/permissions").status

    assert probe(token, ops.cookies[USER_ID]) == 200
    assert probe(token.rstrip("="), ops.cookies[USER_ID]) == 401
    assert probe(token, admin.cookies[USER_ID]) == 401      # ops's token, admin's id
    assert probe(admin.cookies[TOKEN], ops.cookies[USER_ID]) == 401
    assert probe(token, "3x") == 401
    srv.sql("DELETE FROM t_users WHERE username = 'ops'")
    assert probe(token, ops.cookies[USER_ID]) == 401


def test_token_from_previous_run(tmp_path):
    with make_server(tmp_path / "a") as first:
        c = Client(first)
        c.login()
        old = dict(c.cookies)
    with make_server(tmp_path / "b", db=first.db) as second:
        c = Client(second)
        c.cookies = dict(old)
        assert c.get("/api/auth/permissions").status == 401
        assert c.get("/index.html").status == 302
        c.login()
        assert c.cookies[TOKEN] != old[TOKEN]
        assert c.get("/api/auth/permissions").status == 200


def test_closed_api_paths_in_any_case(srv):
    c = Client(srv)
    c.login()
    for path in ["/api/cellular/enable", "/API/CELLULAR/ENABLE", "/Api/Cellular/Toggle", "/api/cellular/disable/now"]:
        r = c.post(path, json={})
        assert (r.status, r.json()) == (403, {"error": "API not available in this version"}), path
    anon = Client(srv)
    assert anon.post("/API/Cellular/Enable", json={}).status == 401


def test_rate_limit(srv):
    c = Client(srv)
    first = c.get("/login.html")
    t_first = time.monotonic()
    assert first.status == 200
    for i in range(49):
        assert c.get("/login.html").status == 200, i
    r = c.get("/login.html")
    assert (r.status, r.json()) == (429, {"error": "Rate limit exceeded"})
    assert c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"}).status == 429
    assert Client(srv).get("/login.html").status == 200  # another address has its own budget
    time.sleep(max(0.0, t_first + 5.2 - time.monotonic()))
    assert c.get("/login.html").status == 200


def test_lockout_and_expiry(srv):
    c = Client(srv)
    for _ in range(3):
        r = c.post("/api/auth/login", json={"username": "admin", "password": "nope"})
        assert (r.status, r.json()) == (401, {"message": "Invalid credentials", "success": False})
    r = c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"})
    assert (r.status, r.json()) == (423, {"message": "account locked due to too many failed attempts",
                                          "success": False})
    assert TOKEN not in c.cookies
    rows = srv.sql("SELECT successful, ip_address FROM t_login_attempts WHERE username = 'admin'")
    assert rows == [(0, c.address)] * 3  # the locked attempt left no record
    # Another name is not affected.
    assert c.post("/api/auth/login", json={"username": "viewer", "password": "viewer-pass"}).status == 200
    # Once the failures are 300 seconds old, sign-in works again.
    srv.sql("UPDATE t_login_attempts SET ts = ts - 300 WHERE username = 'admin'")
    assert c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"}).status == 200


def test_login_failures_and_names(srv):
    c = Client(srv)
    r = c.post("/api/auth/login", json={"username": "off", "password": "off-pass"})
    assert (r.status, r.json()) == (401, {"message": "Invalid credentials", "success": False})
    assert srv.sql("SELECT COUNT(*) FROM t_login_attempts WHERE username = 'off'") == [(0,)]
    r = c.post("/api/auth/login", json={"username": "ghost", "password": "x"})
    assert r.status == 401
    assert srv.sql("SELECT successful FROM t_login_attempts WHERE username = 'ghost'") == [(0,)]
    # "user" wins over "username".
    r = c.post("/api/auth/login", json={"user": "viewer", "username": "admin", "password": "viewer-pass"})
    assert r.status == 200 and c.cookies[USER_ID] == "2"
    r = c.post("/api/auth/login", json={"user": "", "username": "admin", "password": "admin-pass"})
    assert r.status == 200 and c.cookies[USER_ID] == "1"
    r = c.post("/api/auth/login", body="username=admin&password=admin-pass",
               headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert (r.status, r.json()) == (400, {"message": "Invalid request", "success": False})
    r = c.post("/api/auth/login", json={"username": 5, "password": "x"})
    assert r.status == 400


def test_names_longer_than_any_account_leave_no_record(srv):
    # Such names once filled the attempts table and its index; no account can bear one.
    c = Client(srv)
    srv.sql("DELETE FROM t_login_attempts")
    for name in ["n" * 256, "n" * 4000]:
        r = c.post("/api/auth/login", json={"username": name, "password": "x"})
        assert (r.status, r.json()) == (401, {"message": "Invalid credentials", "success": False})
    assert srv.sql("SELECT COUNT(*) FROM t_login_attempts") == [(0,)]
    r = c.post("/api/auth/login", json={"user": "n" * 255, "password": "x"})  # might name an account
    assert r.status == 401
    assert srv.sql("SELECT length(username) FROM t_login_attempts") == [(255,)]


def test_deeply_nested_bodies_are_bad_requests(srv):
    c = Client(srv)
    for body in ['{"username": ' + "[" * 2000 + "]" * 2000 + "}", "[" * 4000, '{"user": ' + "[" * 65 + "]" * 65 + "}"]:
        r = c.post("/api/auth/login", body=body, headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (400, {"message": "Invalid request", "success": False})
    assert c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"}).status == 200


def test_permissions_filtered_and_current(tmp_path):
    # wifi is enabled but closed by this build; logs is closed; ethernet is not enabled here.
    mods = ["auth", "users", "system", "network", "wifi", "logs", "dashboard"]
    with make_server(tmp_path, modules=mods) as srv:
        admin = Client(srv)
        admin.login()
        r = admin.get("/api/auth/permissions")
        assert r.status == 200
        body = r.json()
        assert list(body) == ["language", "permissions", "username"]
        assert body["language"] == "en" and body["username"] == "admin"
        assert all(list(p) == ["id", "name", "module"] for p in body["permissions"])
        assert {(p["module"], p["name"]) for p in body["permissions"]} == {
            ("dashboard", "view"), ("system", "view"), ("network", "view"), ("network", "edit"),
            ("users", "view"), ("users", "edit")}

        # A role whose permissions all belong to disabled or closed modules: an empty list.
        srv.sql("INSERT INTO t_roles (id, name) VALUES (7, 'radio')")
        srv.sql("INSERT INTO t_role_permissions (role_id, permission_id) "
                "SELECT 7, id FROM t_permissions WHERE module IN ('wifi', 'ethernet', 'cellular')")
        srv.sql("UPDATE t_users SET role_id = 7 WHERE username = 'viewer'")
        v = Client(srv)
        v.login("viewer", "viewer-pass")
        assert v.get("/api/auth/permissions").json() == {"language": "en", "permissions": [],
                                                         "username": "viewer"}

        # The answer follows a change of the account's role at once (no answer kept from before).
        srv.sql("UPDATE t_users SET role_id = 1 WHERE username = 'viewer'")
        assert len(v.get("/api/auth/permissions").json()["permissions"]) == 6
        r = v.post("/api/auth/language", json={"language": "de"})
        assert (r.status, r.json()) == (200, {"success": True})
        after = v.get("/api/auth/permissions").json()
        assert after["language"] == "de" and len(after["permissions"]) == 6
        assert srv.sql("SELECT language FROM t_users WHERE username = 'viewer'") == [("de",)]

        r = v.post("/api/auth/language", body="de", headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (400, {"error": "Invalid request"})


def test_login_attempts_card_and_guard(srv):
    viewer, admin = Client(srv), Client(srv)
    srv.sql("DELETE FROM t_login_attempts")
    viewer.login("viewer", "viewer-pass")
    # The viewer role lacks (users, view).
    r = viewer.get("/api/widgets/auth/login-attempts")
    assert (r.status, r.json()) == (401, {"error": "Access denied"})

    admin.login()
    srv.sql("DELETE FROM t_login_attempts")
    assert admin.get("/api/widgets/auth/login-attempts").json() == {"attempts": None, "total": 0}

    now = int(time.time())
    rows = [(f"user{i}", now - 100 + i, i % 2, f"10.1.1.{i}") for i in range(12)]
    for row in rows:
        srv.sql("INSERT INTO t_login_attempts (username, ts, successful, ip_address) VALUES (?, ?, ?, ?)", row)
    body = admin.get("/api/widgets/auth/login-attempts").json()
    assert body["total"] == 10 and len(body["attempts"]) == 10
    newest = body["attempts"][0]
    assert list(newest) == ["id", "username", "timestamp", "successful", "ip_address"]
    assert newest["id"] == 0 and newest["username"] == "user11" and newest["successful"] is True
    assert newest["ip_address"] == "10.1.1.11"
    # RFC 3339 in the server's zone (TZ=UTC-3 below, i.e. three hours east).
    expected = datetime.fromtimestamp(now - 89, timezone(timedelta(hours=3))).isoformat()
    assert newest["timestamp"] == expected
    assert [a["username"] for a in body["attempts"]] == [f"user{i}" for i in range(11, 1, -1)]

    # A permission taken from the role is refused on the next request.
    srv.sql("DELETE FROM t_role_permissions WHERE role_id = 1 AND permission_id = "
            "(SELECT id FROM t_permissions WHERE module = 'users' AND name = 'view')")
    assert admin.get("/api/widgets/auth/login-attempts").status == 401
    # A database the guard cannot read is a server error.
    srv.sql("DROP TABLE t_role_permissions")
    r = admin.get("/api/widgets/auth/login-attempts")
    assert (r.status, r.json()) == (500, {"error": "permission check failed"})


def test_a_disabled_account_loses_its_session(srv):
    ops = Client(srv)
    ops.login("ops", "ops-pass")
    assert ops.get("/api/auth/permissions").status == 200
    assert ops.get("/index.html").status == 200
    srv.sql("UPDATE t_users SET active = 0 WHERE username = 'ops'")
    r = ops.get("/api/auth/permissions")
    assert (r.status, r.json()) == (401, {"error": "Access denied"})
    r = ops.get("/index.html")
    assert r.status == 302 and r.header("Location") == "/login.html"
    # Enabled again, the same cookies work again.
    srv.sql("UPDATE t_users SET active = 1 WHERE username = 'ops'")
    assert ops.get("/api/auth/permissions").status == 200


def test_sign_in_takes_bodies_of_4_kib_at_most(srv):
    import json
    import socket
    body = {"username": "admin", "password": "admin-pass", "pad": ""}
    body["pad"] = "x" * (4 * 1024 - len(json.dumps(body)))
    c = Client(srv)
    assert c.post("/api/auth/login", json=body).status == 200  # exactly 4 KiB
    body["pad"] += "x"
    r = Client(srv).post("/api/auth/login", json=body)
    assert r.status == 413
    # Refused from the declared length, before any of the body is sent.
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(Client(srv).address, 0))
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
              b"Content-Length: 4097\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 413 ")
    s.close()
