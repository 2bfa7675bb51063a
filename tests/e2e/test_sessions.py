"""Sessions kept by the server, against the real binary: each sign-in is a row that can be listed and
ended, sign-out and password and account changes end them, and an account holds a bounded number."""

import sqlite3
import time

import pytest

from harness import Client, Server

USERS = [("admin", "admin-pass", 1), ("operator", "operator-pass", 2), ("viewer", "viewer-pass", 3)]
DENIED = (401, {"error": "Access denied"})
TOKEN = "auth_token_monitor"


@pytest.fixture
def server(tmp_path):
    with Server(tmp_path, modules=["auth", "users"], users=USERS) as srv:
        yield srv


def signed_in(server, name, agent=None):
    c = Client(server)
    r = c.post("/api/auth/login", json={"username": name, "password": f"{name}-pass"},
               headers={"User-Agent": agent} if agent is not None else None)
    assert r.status == 200, r
    return c


def uid(server, name):
    return server.sql("SELECT id FROM t_users WHERE username = ?", (name,))[0][0]


def works(c):
    r = c.get("/api/auth/permissions")
    assert r.status in (200, 401), r
    if r.status == 401:
        assert r.json() == {"error": "Access denied"}
    return r.status == 200


def test_own_sessions(server):
    before = int(time.time())
    first = signed_in(server, "viewer", "Agent\t/1.0 " + "x" * 300)
    second = signed_in(server, "viewer")
    other = signed_in(server, "admin")
    r = second.get("/api/auth/sessions")
    assert r.status == 200
    sessions = r.json()["sessions"]
    assert [list(s) for s in sessions] == [["id", "created", "last_seen", "address", "user_agent", "current"]] * 2
    newest, oldest = sessions
    assert (newest["current"], oldest["current"]) == (True, False)
    assert oldest["user_agent"] == "Agent/1.0 " + "x" * 246 and newest["user_agent"] == ""
    assert (newest["address"], oldest["address"]) == (second.address, first.address)
    assert before <= oldest["created"] <= newest["created"] <= time.time()
    assert oldest["last_seen"] == oldest["created"]
    assert len(newest["id"]) == 32 and newest["id"] not in second.cookies[TOKEN]
    assert [s["current"] for s in first.get("/api/auth/sessions").json()["sessions"]] == [False, True]

    # Another account's session is not found; one's own ends at once.
    admin_session = other.get("/api/auth/sessions").json()["sessions"][0]["id"]
    for sid in (admin_session, "0" * 32, "x"):
        r = second.delete(f"/api/auth/sessions/{sid}")
        assert (r.status, r.json()) == (404, {"error": "Session not found"}), sid
    assert works(other)
    r = second.delete(f"/api/auth/sessions/{oldest['id']}")
    assert (r.status, r.json()) == (200, {"success": True})
    assert not works(first) and works(second)

    # Ending the others keeps the current one.
    third, fourth = signed_in(server, "viewer"), signed_in(server, "viewer")
    r = third.delete("/api/auth/sessions")
    assert (r.status, r.json()) == (200, {"success": True, "ended": 2})
    assert works(third) and not works(second) and not works(fourth) and works(other)
    assert third.delete("/api/auth/sessions").json() == {"success": True, "ended": 0}

    # Sign-out deletes the row.
    assert third.post("/api/auth/logout").status == 200
    assert server.sql("SELECT COUNT(*) FROM t_sessions WHERE account_id = ?", (uid(server, "viewer"),)) == [(0,)]
    r = Client(server).get("/api/auth/sessions")
    assert (r.status, r.json()) == DENIED


def test_last_seen_is_written_when_a_minute_old(server):
    c = signed_in(server, "viewer")
    server.sql("UPDATE t_sessions SET created = created - 600, last_seen = last_seen - 600")
    (created, seen), = server.sql("SELECT created, last_seen FROM t_sessions")
    assert works(c)
    for _ in range(200):
        (now_seen,), = server.sql("SELECT last_seen FROM t_sessions")
        if now_seen != seen:
            break
        time.sleep(0.02)
    assert now_seen >= created + 600
    assert c.get("/api/auth/sessions").json()["sessions"][0]["created"] == created


def test_password_and_account_changes_end_sessions(server):
    def operator():
        c = Client(server)
        assert c.post("/api/auth/login", json={"username": "operator", "password": "operator-new"}).status == 200
        return c

    # The own password: the other sessions end, the current one stays.
    a, b = signed_in(server, "operator"), signed_in(server, "operator")
    r = a.post("/api/auth/password", json={"current_password": "operator-pass", "new_password": "operator-new"})
    assert r.json() == {"success": True}
    assert works(a) and not works(b)

    # An administrator's change of the account ends all of them.
    admin = signed_in(server, "admin")
    op = uid(server, "operator")
    changes = [
        ("PUT", f"/api/users/{op}/password", {"password": "operator-new"}),
        ("PUT", f"/api/users/{op}/role", {"role_id": 3}),
        ("PUT", f"/api/users/{op}/toggle", None),  # disabled
    ]
    for method, path, body in changes:
        sessions = [operator(), operator()]
        assert admin.request(method, path, json=body).json() == {"success": True}, path
        assert not any(works(c) for c in sessions), path
        assert server.sql("SELECT COUNT(*) FROM t_sessions WHERE account_id = ?", (op,)) == [(0,)], path
    assert admin.put(f"/api/users/{op}/toggle").json() == {"success": True}  # enabled again
    last = operator()
    assert admin.delete(f"/api/users/{op}").json() == {"success": True}
    assert server.sql("SELECT COUNT(*) FROM t_sessions WHERE account_id = ?", (op,)) == [(0,)]
    assert not works(last) and works(admin)


def test_an_accounts_sessions(server):
    # The operator, given (users, view) and (users, edit), manages those below it only.
    server.sql("INSERT INTO t_role_permissions (role_id, permission_id) "
               "SELECT 2, id FROM t_permissions WHERE module = 'users'")
    admin, op = signed_in(server, "admin"), signed_in(server, "operator")
    viewers = [signed_in(server, "viewer", f"v{i}") for i in range(2)]
    viewer, admin_id = uid(server, "viewer"), uid(server, "admin")

    r = admin.get(f"/api/users/{viewer}/sessions")
    assert r.status == 200
    listed = r.json()["sessions"]
    assert [(s["user_agent"], s["current"]) for s in listed] == [("v1", False), ("v0", False)]
    own = admin.get(f"/api/users/{admin_id}/sessions").json()["sessions"]
    assert [s["current"] for s in own] == [False]

    for method in ("GET", "DELETE"):
        r = admin.request(method, "/api/users/9999/sessions")
        assert (r.status, r.json()) == (404, {"error": "User not found"}), method
        r = admin.request(method, "/api/users/abc/sessions")
        assert (r.status, r.json()) == (400, {"error": "User ID required"}), method
        r = op.request(method, f"/api/users/{admin_id}/sessions")
        assert (r.status, r.json()) == DENIED, method
    assert works(admin)

    r = signed_in(server, "viewer").delete(f"/api/users/{viewer}/sessions")
    assert (r.status, r.json()) == DENIED  # (users, edit) needed
    assert op.get(f"/api/users/{viewer}/sessions").json()["sessions"][1:] == listed
    r = op.delete(f"/api/users/{viewer}/sessions")
    assert (r.status, r.json()) == (200, {"success": True, "ended": 3})
    assert not any(works(c) for c in viewers)
    assert admin.get(f"/api/users/{viewer}/sessions").json() == {"sessions": []}


def test_an_account_holds_at_most_ten_sessions(server):
    clients = [signed_in(server, "viewer") for _ in range(10)]
    other = signed_in(server, "admin")
    assert all(works(c) for c in clients)
    newest = signed_in(server, "viewer")
    assert not works(clients[0])
    assert all(works(c) for c in clients[1:] + [newest, other])
    assert len(newest.get("/api/auth/sessions").json()["sessions"]) == 10


def test_the_bound_is_a_setting_and_a_start_empties_the_table(tmp_path):
    with Server(tmp_path / "a", modules=["auth", "users"], users=USERS,
                config={"auth": {"max_sessions_per_account": 2}}) as first:
        a, b, c = (signed_in(first, "viewer") for _ in range(3))
        assert (works(a), works(b), works(c)) == (False, True, True)
        db = first.db
    # A database made before sessions were kept gets the table at start.
    con = sqlite3.connect(db)
    con.execute("DROP TABLE t_sessions")
    con.commit()
    con.close()
    with Server(tmp_path / "b", modules=["auth", "users"], db=db) as second:
        assert second.sql("SELECT COUNT(*) FROM t_sessions") == [(0,)]
        c = signed_in(second, "viewer")
        assert works(c)
    with Server(tmp_path / "c", modules=["auth", "users"], db=db) as third:
        assert third.sql("SELECT COUNT(*) FROM t_sessions") == [(0,)]
