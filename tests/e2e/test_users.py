"""Account administration through the real server: listing order, creation with role lookup and
bcrypt hashing, deletion, enabling and disabling with self-protection, roles."""

import bcrypt
import pytest

from harness import Client, Server

USERS = [("viewer", "viewer-pass", 3), ("admin", "admin-pass", 1), ("operator", "operator-pass", 2)]


@pytest.fixture
def server(tmp_path):
    with Server(tmp_path, modules=["auth", "users"], variant="full", users=USERS) as srv:
        # Let operators and viewers read the account list, so the order can be seen from each seat.
        srv.sql("INSERT INTO t_role_permissions (role_id, permission_id) "
                "SELECT r, id FROM t_permissions, (SELECT 2 AS r UNION SELECT 3) "
                "WHERE module = 'users' AND name = 'view'")
        yield srv


def signed_in(server, name="admin"):
    c = Client(server)
    c.login(name, f"{name}-pass")
    return c


def account(server, name):
    rows = server.sql("SELECT role_id, active, password FROM t_users WHERE username = ?", (name,))
    return rows[0] if rows else None


def test_list_puts_the_caller_first(server):
    for caller, order in [("operator", ["operator", "admin", "viewer"]),
                          ("admin", ["admin", "operator", "viewer"]),
                          ("viewer", ["viewer", "admin", "operator"])]:
        r = signed_in(server, caller).get("/api/users")
        assert r.status == 200, r
        assert [u["username"] for u in r.json()] == order, caller
    admin = signed_in(server).get("/api/users/").json()[0]
    assert list(admin) == ["id", "username", "role_id", "role", "active"]
    assert admin["role"] == "admin" and admin["role_id"] == 1 and admin["active"] is True


def test_create(server):
    c = signed_in(server)
    r = c.post("/api/users", json={"username": "newop", "password": "pw-1234", "role": "operator"})
    assert (r.status, r.body) == (201, b"User created successfully")
    assert r.header("Content-Type").startswith("text/plain")
    role_id, active, hashed = account(server, "newop")
    assert (role_id, active) == (2, 1)
    assert hashed.startswith("$2b$10$") and bcrypt.checkpw(b"pw-1234", hashed.encode())
    Client(server).login("newop", "pw-1234")

    # The role name must match exactly; the id, when given, wins over the name.
    assert c.post("/api/users", json={"username": "casey", "password": "pw", "role": "Operator"}).status == 201
    assert account(server, "casey")[0] == 0
    assert c.post("/api/users", json={"username": "byid", "password": "pw", "role": "admin", "role_id": 3}).status == 201
    assert account(server, "byid")[0] == 3
    # An account without a known role is not listed.
    assert "casey" not in [u["username"] for u in c.get("/api/users").json()]


def test_create_refusals(server):
    c = signed_in(server)
    cases = [
        ({"username": "long", "password": "p" * 73, "role_id": 3}, "User creation failed"),
        ({"username": "admin", "password": "again", "role_id": 1}, "User creation failed"),
        ({"password": "pw", "role": "admin"}, "Missing required fields"),
        ({"username": "x", "role": "admin"}, "Missing required fields"),
        ({"username": "x", "password": "pw", "role": "", "role_id": 0}, "Missing required fields"),
        ({"username": "x", "password": "pw", "role_id": "3"}, "Invalid request"),
    ]
    for body, error in cases:
        r = c.post("/api/users", json=body)
        assert (r.status, r.json()) == (400, {"error": error}), body
    r = c.post("/api/users", body="username=x", headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert (r.status, r.json()) == (400, {"error": "Invalid request"})
    assert account(server, "long") is None and account(server, "x") is None


def test_delete_and_toggle(server):
    c = signed_in(server)
    for method, path in [("DELETE", "/api/users/roles"), ("DELETE", "/api/users/abc"),
                         ("PUT", "/api/users/abc/toggle")]:
        r = c.request(method, path)
        assert (r.status, r.json()) == (400, {"error": "User ID required"}), path

    admin_id = server.sql("SELECT id FROM t_users WHERE username = 'admin'")[0][0]
    viewer_id = server.sql("SELECT id FROM t_users WHERE username = 'viewer'")[0][0]
    r = c.put(f"/api/users/{admin_id}/toggle")
    assert (r.status, r.json()) == (400, {"error": "Cannot disable yourself"})
    assert account(server, "admin")[1] == 1

    # Disabled, the account cannot sign in; a second toggle brings it back.
    assert c.put(f"/api/users/{viewer_id}/toggle").json() == {"success": True}
    assert account(server, "viewer")[1] == 0
    assert Client(server).post("/api/auth/login", json={"username": "viewer", "password": "viewer-pass"}).status == 401
    assert c.put(f"/api/users/{viewer_id}/toggle").json() == {"success": True}
    assert account(server, "viewer")[1] == 1

    for method, path in [("PUT", "/api/users/9999/toggle"), ("DELETE", "/api/users/9999")]:
        r = c.request(method, path)
        assert (r.status, r.json()) == (200, {"success": True}), path
    assert c.delete(f"/api/users/{viewer_id}").json() == {"success": True}
    assert account(server, "viewer") is None


def test_roles_and_database_errors(server):
    c = signed_in(server)
    r = c.get("/api/users/roles")
    assert r.status == 200
    assert r.json() == [{"id": 1, "name": "admin"}, {"id": 2, "name": "operator"}, {"id": 3, "name": "viewer"}]
    # Viewers may look but not change.
    v = signed_in(server, "viewer")
    assert v.post("/api/users", json={"username": "y", "password": "pw", "role_id": 3}).status == 401

    server.sql("DROP TABLE t_roles")
    for path in ("/api/users", "/api/users/roles"):
        r = c.get(path)
        assert (r.status, r.json()) == (500, {"error": "Database error"}), path


LAST_MANAGER = {"error": "At least one active account must be able to manage users"}


def test_the_last_user_manager_stays(server):
    # admin is the only account whose role may edit users: it can be neither deleted nor disabled.
    c = signed_in(server)
    admin_id = server.sql("SELECT id FROM t_users WHERE username = 'admin'")[0][0]
    assert (c.put(f"/api/users/{admin_id}/toggle").json()) == {"error": "Cannot disable yourself"}
    r = c.delete(f"/api/users/{admin_id}")
    assert (r.status, r.json()) == (400, LAST_MANAGER)
    assert account(server, "admin")[:2] == (1, 1)

    # With a second administrator, either may go, but not both.
    assert c.post("/api/users", json={"username": "second", "password": "second-pass", "role_id": 1}).status == 201
    second = signed_in(server, "second")
    second_id = server.sql("SELECT id FROM t_users WHERE username = 'second'")[0][0]
    assert second.put(f"/api/users/{admin_id}/toggle").json() == {"success": True}
    r = second.delete(f"/api/users/{second_id}")
    assert (r.status, r.json()) == (400, LAST_MANAGER)
    assert second.delete(f"/api/users/{admin_id}").json() == {"success": True}  # disabled: not counted
    assert account(server, "second")[:2] == (1, 1)


DENIED = (401, {"error": "Access denied"})


def test_no_account_acts_above_its_own_rights(server):
    # A role that manages users but holds far less than the administrators': the operator given
    # (users, edit).
    server.sql("INSERT INTO t_role_permissions (role_id, permission_id) "
               "SELECT 2, id FROM t_permissions WHERE module = 'users' AND name = 'edit'")
    op = signed_in(server, "operator")
    ids = dict(server.sql("SELECT username, id FROM t_users"))
    admin_id, op_id, viewer_id = ids["admin"], ids["operator"], ids["viewer"]
    before = server.sql("SELECT * FROM t_users ORDER BY id")

    attacks = [
        ("PUT", f"/api/users/{admin_id}/password", {"password": "taken-over"}),
        ("PUT", f"/api/users/{viewer_id}/role", {"role_id": 1}),
        ("POST", "/api/users", {"username": "boss", "password": "boss-pass", "role_id": 1}),
        ("POST", "/api/users", {"username": "boss", "password": "boss-pass", "role": "admin"}),
        ("PUT", f"/api/users/{admin_id}/role", {"role_id": 3}),
        ("PUT", f"/api/users/{admin_id}/toggle", None),
        ("DELETE", f"/api/users/{admin_id}", None),
    ]
    for method, path, body in attacks:
        r = op.request(method, path, json=body)
        assert (r.status, r.json()) == DENIED, (method, path, body)
    # Its own role stays its own (the answer it always had).
    r = op.put(f"/api/users/{op_id}/role", json={"role_id": 1})
    assert (r.status, r.json()) == (400, {"error": "Cannot change your own role"})
    assert server.sql("SELECT * FROM t_users ORDER BY id") == before
    assert Client(server).post("/api/auth/login", json={"username": "admin", "password": "taken-over"}).status == 401

    # The refusal is the guard's own, header for header: a viewer, who lacks (users, edit), asks the same.
    guard = signed_in(server, "viewer").put(f"/api/users/{admin_id}/toggle")
    rule = op.put(f"/api/users/{admin_id}/toggle")
    strip = lambda r: sorted((k.lower(), v) for k, v in r.headers if k.lower() != "date")
    assert (rule.status, rule.body, strip(rule)) == (guard.status, guard.body, strip(guard))

    # Accounts at its level or below stay its to manage.
    assert op.put(f"/api/users/{viewer_id}/password", json={"password": "set-by-op"}).json() == {"success": True}
    Client(server).login("viewer", "set-by-op")
    assert op.put(f"/api/users/{viewer_id}/role", json={"role_id": 2}).json() == {"success": True}
    assert op.put(f"/api/users/{viewer_id}/toggle").json() == {"success": True}
    assert op.post("/api/users", json={"username": "helper", "password": "helper-pass", "role": "operator"}).status == 201
    assert op.delete(f"/api/users/{viewer_id}").json() == {"success": True}
    assert account(server, "viewer") is None and account(server, "helper")[:2] == (2, 1)
