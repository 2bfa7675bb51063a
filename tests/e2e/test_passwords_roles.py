"""Passwords and roles from the browser, through the real server: the signed-in account's own
password (checked and counted like a sign-in), an administrator setting an account's password and
changing its role, with their bounds and refusals."""

import bcrypt
import pytest

from harness import Client, Server

USERS = [("admin", "admin-pass", 1), ("operator", "operator-pass", 2), ("viewer", "viewer-pass", 3)]
LENGTH = {"error": "password must be 8 to 72 bytes"}


@pytest.fixture
def server(tmp_path):
    with Server(tmp_path, modules=["auth", "users"], users=USERS) as srv:
        yield srv


def signed_in(server, name):
    c = Client(server)
    c.login(name, f"{name}-pass")
    return c


def user_id(server, name):
    return server.sql("SELECT id FROM t_users WHERE username = ?", (name,))[0][0]


def stored_hash(server, name):
    return server.sql("SELECT password FROM t_users WHERE username = ?", (name,))[0][0].encode()


def can_sign_in(server, name, password):
    r = Client(server).post("/api/auth/login", json={"username": name, "password": password})
    return r.status


# Lengths count characters at the lower end and bytes at the upper: "ä" is one character of two bytes.
PASSWORDS = [
    ("p" * 7, 400), ("ä" * 7, 400), ("ä" * 8, 200), ("p" * 72, 200), ("ä" * 36, 200),
    ("p" * 73, 400), ("ä" * 36 + "p", 400), ("", 400), ("abcdefg\u0000h", 400),
]


def test_own_password(server):
    c = signed_in(server, "operator")
    current = "operator-pass"
    for new, status in PASSWORDS:
        r = c.post("/api/auth/password", json={"current_password": current, "new_password": new})
        assert r.status == status, (new, r)
        if status == 200:
            assert r.json() == {"success": True}
            assert bcrypt.checkpw(new.encode(), stored_hash(server, "operator"))
            assert stored_hash(server, "operator").startswith(b"$2b$10$")
            current = new
        else:
            assert r.json() == LENGTH, new
    assert can_sign_in(server, "operator", current) == 200
    assert can_sign_in(server, "operator", "operator-pass") == 401

    for body, headers in [('{"current_password": 5}', None), ("current_password=x", {"Content-Type": "text/plain"})]:
        r = c.request("POST", "/api/auth/password", body=body, headers=headers or {"Content-Type": "application/json"})
        assert (r.status, r.json()) == (400, {"error": "Invalid request"}), body
    r = c.post("/api/auth/password", json={"current_password": "x" * 5000, "new_password": "long-enough"})
    assert r.status == 413
    assert Client(server).post("/api/auth/password", json={}).json() == {"error": "Access denied"}


def test_wrong_current_password_counts_as_a_failed_sign_in(server):
    c = signed_in(server, "viewer")
    wrong = {"current_password": "nope", "new_password": "viewer-new-pass"}
    for _ in range(3):
        r = c.post("/api/auth/password", json=wrong)
        assert (r.status, r.json()) == (401, {"error": "Invalid credentials"})
    rows = server.sql("SELECT username, successful, ip_address FROM t_login_attempts WHERE successful = 0")
    assert [row[:2] for row in rows] == [("viewer", 0)] * 3
    # Locked: the right password changes nothing now, and sign-in is locked as well.
    r = c.post("/api/auth/password", json={"current_password": "viewer-pass", "new_password": "viewer-new-pass"})
    assert (r.status, r.json()) == (423, {"error": "account locked due to too many failed attempts"})
    assert bcrypt.checkpw(b"viewer-pass", stored_hash(server, "viewer"))
    assert can_sign_in(server, "viewer", "viewer-pass") == 423
    # The session goes on: the 401 was about the password, not the session.
    assert c.get("/api/auth/permissions").status == 200


def test_set_an_accounts_password(server):
    admin = signed_in(server, "admin")
    op = user_id(server, "operator")
    r = admin.put(f"/api/users/{op}/password", json={"password": "set-by-admin"})
    assert (r.status, r.json()) == (200, {"success": True})
    assert can_sign_in(server, "operator", "set-by-admin") == 200
    assert stored_hash(server, "operator").startswith(b"$2b$10$")

    cases = [
        (f"/api/users/{op}/password", {"password": "short"}, 400, LENGTH),
        (f"/api/users/{op}/password", {"password": "p" * 73}, 400, LENGTH),
        (f"/api/users/{op}/password", {"password": 12345678}, 400, {"error": "Invalid request"}),
        ("/api/users/9999/password", {"password": "long-enough"}, 404, {"error": "User not found"}),
        ("/api/users/abc/password", {"password": "long-enough"}, 400, {"error": "User ID required"}),
    ]
    for path, body, status, answer in cases:
        r = admin.put(path, json=body)
        assert (r.status, r.json()) == (status, answer), (path, body)
    assert can_sign_in(server, "operator", "set-by-admin") == 200
    assert admin.put(f"/api/users/{op}/password", json={"password": "x" * 5000}).status == 413

    # (users, edit) is needed: the viewer's role only has (users, view) at most.
    viewer = signed_in(server, "viewer")
    r = viewer.put(f"/api/users/{op}/password", json={"password": "viewer-was-here"})
    assert (r.status, r.json()) == (401, {"error": "Access denied"})
    assert can_sign_in(server, "operator", "set-by-admin") == 200


def test_change_role(server):
    admin = signed_in(server, "admin")
    admin_id, op, viewer_id = user_id(server, "admin"), user_id(server, "operator"), user_id(server, "viewer")
    cases = [
        (admin_id, {"role_id": 3}, 400, {"error": "Cannot change your own role"}),
        (op, {"role_id": 99}, 400, {"error": "Role not found"}),
        (op, {}, 400, {"error": "Role not found"}),
        (op, {"role_id": "1"}, 400, {"error": "Invalid request"}),
        (9999, {"role_id": 1}, 404, {"error": "User not found"}),
        ("abc", {"role_id": 1}, 400, {"error": "User ID required"}),
    ]
    for uid, body, status, answer in cases:
        r = admin.put(f"/api/users/{uid}/role", json=body)
        assert (r.status, r.json()) == (status, answer), (uid, body)
    assert server.sql("SELECT username, role_id FROM t_users ORDER BY id") == [
        ("admin", 1), ("operator", 2), ("viewer", 3)]

    # The operator becomes an administrator; the guard sees the new role at once.
    assert admin.put(f"/api/users/{op}/role", json={"role_id": 1}).json() == {"success": True}
    operator = signed_in(server, "operator")
    assert operator.put(f"/api/users/{viewer_id}/role", json={"role_id": 2}).json() == {"success": True}
    assert server.sql("SELECT role_id FROM t_users WHERE id = ?", (viewer_id,)) == [(2,)]

    # The operator demotes the administrator, whose next change is refused by the guard. (The
    # last-manager rule cannot be reached from a session: the caller is itself an active manager;
    # the unit tests of the repository hold it.)
    assert operator.put(f"/api/users/{admin_id}/role", json={"role_id": 3}).json() == {"success": True}
    r = admin.put(f"/api/users/{op}/role", json={"role_id": 3})
    assert (r.status, r.json()) == (401, {"error": "Access denied"})
    assert server.sql("SELECT username, role_id FROM t_users ORDER BY id") == [
        ("admin", 3), ("operator", 1), ("viewer", 2)]
