"""The audit trail through the real server: real requests of every area leave one event each, with
the acting account, the client's address and the outcome, in the account database and in the log;
no password, token or cookie value ever reaches either; the trail is bounded, kept across restarts,
paged and filtered by GET /api/audit and exported oldest first as JSON Lines."""

import json
import time

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus

USERS = [("admin", "admin-pass", 1), ("operator", "operator-pass", 2), ("viewer", "viewer-pass", 3),
         ("dora", "dora-pass", 3)]
MODULES = ["auth", "users", "audit", "dashboard", "cellular", "network", "ethernet", "wifi", "system",
           "logs", "reboot"]
FIELDS = ["id", "time", "actor", "address", "category", "action", "target", "result", "detail"]
DENIED = (401, {"error": "Access denied"})
INVALID = (400, {"error": "invalid request"})
SECRETS = ["admin-pass", "viewer-pass", "dora-pass", "carol-secret-1", "carol-secret-2", "viewer-new-pass-1",
           "wifi-secret-pass", "apn-secret-pass"]


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    root = tmp_path_factory.mktemp("audit")
    (root / "network").mkdir()
    fp = FakePrograms(root)
    with SystemBus(root) as bus:
        bus.set_unit("systemd-reboot.service")
        srv = Server(root / "srv", modules=MODULES, variant="full", users=USERS,
                     path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()},
                     binds={"/etc/systemd/network": str(root / "network")})
        with srv:
            yield srv


def signed_in(srv, name):
    c = Client(srv)
    c.login(name, f"{name}-pass")
    return c


def answer(r):
    return r.status, r.json()


def last_id(srv):
    return srv.sql("SELECT COALESCE(MAX(id), 0) FROM t_audit_events")[0][0]


def events_after(srv, since, count, timeout=15):
    """The events stored after id `since`, oldest first, once there are `count` of them (the writer
    stores them just after the answers)."""
    deadline = time.time() + timeout
    while True:
        rows = srv.sql(f"SELECT {', '.join(FIELDS)} FROM t_audit_events WHERE id > ? ORDER BY id", (since,))
        if len(rows) >= count or time.time() > deadline:
            return [dict(zip(FIELDS, r)) for r in rows]
        time.sleep(0.05)


def brief(e):
    return (e["actor"], e["category"], e["action"], e["target"], e["result"])


def test_events_of_each_area(device):
    srv = device
    started = int(time.time())
    since = last_id(srv)
    admin = signed_in(srv, "admin")
    viewer = signed_in(srv, "viewer")
    stranger = Client(srv)
    expected = [("admin", "auth", "sign-in", "admin", "success", ""),
                ("viewer", "auth", "sign-in", "viewer", "success", "")]
    clients = [admin, viewer]

    def act(client, method, path, body=None, headers=None, event=None):
        r = client.request(method, path, json=body, headers=headers)
        if event:
            expected.append(event)
            clients.append(client)
        return r

    # Sign-in: a refusal names the name tried and no actor; a locked account says so.
    r = act(stranger, "POST", "/api/auth/login", {"username": "dora", "password": "wrong"},
            event=(None, "auth", "sign-in", "dora", "failure", "Invalid credentials"))
    assert r.status == 401
    for _ in range(2):
        act(stranger, "POST", "/api/auth/login", {"username": "dora", "password": "wrong"},
            event=(None, "auth", "sign-in", "dora", "failure", "Invalid credentials"))
    r = act(stranger, "POST", "/api/auth/login", {"User": "dora", "password": "dora-pass"},
            event=(None, "auth", "sign-in", "dora", "failure", "account locked due to too many failed attempts"))
    assert r.status == 423

    # The guard's refusals of a signed-in account; nothing else is recorded for them.
    assert answer(act(viewer, "GET", "/api/audit", event=("viewer", "access", "access-denied", "GET /api/audit",
                                                          "failure", ""))) == DENIED
    assert answer(act(viewer, "POST", "/api/reboot", event=("viewer", "access", "access-denied", "POST /api/reboot",
                                                            "failure", ""))) == DENIED

    # Accounts, by name, refusals included.
    assert act(admin, "POST", "/api/users", {"username": "carol", "password": "carol-secret-1", "role_id": 3},
               event=("admin", "accounts", "user-created", "carol", "success", "")).status == 201
    carol = srv.sql("SELECT id FROM t_users WHERE username = 'carol'")[0][0]
    assert act(admin, "PUT", f"/api/users/{carol}/password", {"password": "carol-secret-2"},
               event=("admin", "accounts", "password-set", "carol", "success", "")).status == 200
    assert act(admin, "PUT", "/api/users/1/role", {"role_id": 2},
               event=("admin", "accounts", "role-changed", "admin", "failure", "Cannot change your own role")
               ).status == 400
    assert act(admin, "PUT", f"/api/users/{carol}/toggle",
               event=("admin", "accounts", "user-disabled", "carol", "success", "")).status == 200
    assert act(admin, "PUT", f"/api/users/{carol}/toggle",
               event=("admin", "accounts", "user-enabled", "carol", "success", "")).status == 200
    assert act(admin, "DELETE", f"/api/users/{carol}/sessions",
               event=("admin", "accounts", "sessions-ended", "carol", "success", "")).status == 200
    assert act(admin, "DELETE", f"/api/users/{carol}",
               event=("admin", "accounts", "user-deleted", "carol", "success", "")).status == 200

    # One's own password: a wrong current one is a failure.
    assert act(viewer, "POST", "/api/auth/password",
               {"current_password": "nope-nope", "new_password": "viewer-new-pass-1"},
               event=("viewer", "auth", "password-changed", "viewer", "failure", "Invalid credentials")).status == 401
    assert act(viewer, "POST", "/api/auth/password",
               {"current_password": "viewer-pass", "new_password": "viewer-new-pass-1"},
               event=("viewer", "auth", "password-changed", "viewer", "success", "")).status == 200

    # The device areas, failures included.
    assert act(admin, "POST", "/api/cellular/interface/toggle", {"interface": "ppp0", "enabled": False},
               event=("admin", "cellular", "interface-toggled", "ppp0", "success", "")).status == 200
    assert answer(act(admin, "POST", "/api/cellular/interface/toggle", {"interface": "eth0", "enabled": True},
                      event=("admin", "cellular", "interface-toggled", "eth0", "failure", "invalid request"))) == INVALID
    act(admin, "POST", "/api/cellular/apn/create",
        {"plmn": "99999", "config": {"apn": "x", "user": "u", "pass": "apn-secret-pass"}},
        event=("admin", "cellular", "apn-created", "99999", None, None))
    act(admin, "POST", "/api/network/config", {"interface": "eth0/../x", "dhcp": True},
        event=("admin", "network", "interface-configured", "eth0/../x", "failure", None))
    act(admin, "POST", "/api/wifi/config", {"ssid": "Home", "password": "wifi-secret-pass"},
        event=("admin", "wifi", "station-configured", "Home", None, None))
    assert act(admin, "POST", "/api/reboot", event=("admin", "system", "reboot", "system", "success", "")).status == 200
    act(admin, "GET", "/api/logs/download?path=/var/log/none.log",
        event=("admin", "system", "log-downloaded", "/var/log/none.log", "failure", None))
    act(admin, "GET", "/api/system/snapshot", event=("admin", "system", "snapshot-downloaded", "snapshot", None, None))

    # Sign-out closes the viewer's part.
    assert act(viewer, "POST", "/api/auth/logout", event=("viewer", "auth", "sign-out", "viewer", "success", "")
               ).status == 200

    got = events_after(srv, since, len(expected))
    assert len(got) == len(expected), [brief(e) for e in got]
    for e, want, client in zip(got, expected, clients):
        actor, category, action, target, result, detail = want
        assert (e["actor"], e["category"], e["action"], e["target"]) == (actor, category, action, target), e
        if result is not None:
            assert e["result"] == result, e
        if detail is not None:
            assert e["detail"] == detail, e
        elif e["result"] == "failure":
            assert e["detail"], e
        assert e["address"] == client.address
        assert started <= e["time"] <= time.time()
    assert [e["id"] for e in got] == sorted(e["id"] for e in got)

    # The same events over HTTP, newest first, each with its fields in order.
    listed = admin.get(f"/api/audit?limit={len(got)}").json()["events"]
    assert [list(e) for e in listed] == [FIELDS] * len(got)
    assert listed == got[::-1]

    # Reading is not an event.
    mark = last_id(srv)
    for path in ["/api/users", "/api/cellular/status", "/api/network/status", "/api/audit", "/api/auth/sessions"]:
        assert admin.get(path).status == 200, path
    stranger.post("/api/auth/login", json={"username": "nobody", "password": "x"})
    [e] = events_after(srv, mark, 1)
    assert brief(e) == (None, "auth", "sign-in", "nobody", "failure")

    # Each event is one line of the log, the same record.
    logged = {}
    for line in srv.log_text().splitlines():
        head, sep, record = line.partition("[INFO] Audit event: ")
        if sep:
            logged[json.loads(record)["id"]] = json.loads(record)
    for e in got:
        assert logged[e["id"]] == e


def test_network_changes(device):
    """A change waiting for confirmation: confirmed, undone and expired are events of its area."""
    srv = device
    since = last_id(srv)
    admin = signed_in(srv, "admin")
    toggle = {"interface": "eth0", "action": "down"}
    ids = []
    for _ in range(3):
        r = admin.post("/api/network/interface/toggle", json=toggle, headers={"Confirm-Timeout": "10"})
        assert r.status == 200, r
        ids.append(r.header("Change-Id"))
        if len(ids) == 1:
            assert admin.post(f"/api/network/changes/{ids[0]}/confirm").status == 200
        elif len(ids) == 2:
            assert admin.post(f"/api/network/changes/{ids[1]}/revert").status == 200
    got = events_after(srv, since, 7, timeout=40)[1:]  # after the sign-in
    assert [brief(e) for e in got] == [
        ("admin", "network", "interface-toggled", "eth0", "success"),
        ("admin", "network", "change-confirmed", ids[0], "success"),
        ("admin", "network", "interface-toggled", "eth0", "success"),
        ("admin", "network", "change-undone", ids[1], "success"),
        ("admin", "network", "interface-toggled", "eth0", "success"),
        (None, "network", "change-expired", ids[2], "success"),
    ]
    assert [got[i]["detail"] for i in (0, 2, 4)] == [f"change {i}" for i in ids]
    assert got[1]["detail"] == got[3]["detail"] == "/api/network/interface/toggle"
    assert got[5]["detail"] == "timeout: /api/network/interface/toggle" and got[5]["address"] == ""


def test_no_secrets_anywhere(device):
    """No password, token or cookie value in the trail, the database files or the log."""
    srv = device
    c = signed_in(srv, "admin")
    values = list(c.cookies.values())
    c.post("/api/auth/logout")
    events_after(srv, 0, 1)
    stored = json.dumps(srv.sql("SELECT * FROM t_audit_events"))
    files = b"".join(p.read_bytes() for p in srv.db.parent.glob(srv.db.name + "*"))
    log = srv.log_text()
    for secret in SECRETS + [v for v in values if len(v) > 8]:
        assert secret not in stored
        assert secret.encode() not in files
        assert secret not in log


def test_query_export_and_bound(tmp_path):
    users = [("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)]
    srv = Server(tmp_path, modules=["auth", "audit"], users=users, config={"audit": {"max_events": 5}})
    with srv:
        admin = signed_in(srv, "admin")
        stranger = Client(srv)
        for i in range(7):
            stranger.post("/api/auth/login", json={"username": f"n{i}", "password": "x"})
        events_after(srv, 0, 8)
        # The bound holds: the newest five are kept.
        deadline = time.time() + 10
        while srv.sql("SELECT MIN(id) FROM t_audit_events")[0][0] < 4 and time.time() < deadline:
            time.sleep(0.05)
        rows = srv.sql("SELECT id, target FROM t_audit_events ORDER BY id")
        assert rows == [(4, "n2"), (5, "n3"), (6, "n4"), (7, "n5"), (8, "n6")]

        # Pages, newest first, and the id to ask for next.
        r = admin.get("/api/audit?limit=2")
        assert r.status == 200 and r.header("Content-Type").startswith("application/json")
        page = r.json()
        assert list(page) == ["events", "next"]
        assert [e["id"] for e in page["events"]] == [8, 7] and page["next"] == 7
        page = admin.get("/api/audit?limit=2&before=7").json()
        assert [e["id"] for e in page["events"]] == [6, 5] and page["next"] == 5
        page = admin.get("/api/audit?limit=2&before=5").json()
        assert [e["id"] for e in page["events"]] == [4] and page["next"] is None
        assert admin.get("/api/audit").json()["next"] is None

        # Filters.
        admin.get("/api/audit?category=nothing")  # reading: no event
        viewer = signed_in(srv, "viewer")
        assert answer(viewer.get("/api/audit/export")) == DENIED
        events_after(srv, 8, 2)
        cases = {
            "category=access": [("viewer", "access", "access-denied", "GET /api/audit/export", "failure")],
            "actor=viewer&category=auth": [("viewer", "auth", "sign-in", "viewer", "success")],
            "result=success": [("viewer", "auth", "sign-in", "viewer", "success")],
            "actor=n6": [],  # a refused sign-in has no actor
            "result=failure&category=auth&limit=2": [(None, "auth", "sign-in", "n6", "failure"),
                                                      (None, "auth", "sign-in", "n5", "failure")],
            "category=": None,
        }
        for query, want in cases.items():
            r = admin.get(f"/api/audit?{query}")
            assert r.status == 200, query
            if want is not None:
                assert [brief(e) for e in r.json()["events"]] == want, query

        # Anything else is refused.
        for query in ["limit=0", "limit=1001", "limit=abc", "limit=-1", "limit=+5", "limit=1.5", "before=0",
                      "before=x", "before=-3", "result=ok", "result=Success", "category=" + "c" * 257]:
            assert answer(admin.get(f"/api/audit?{query}")) == INVALID, query
        assert admin.get("/api/audit?limit=1000").status == 200

        # The export: every kept event, oldest first, one JSON object a line, as an attachment.
        r = admin.get("/api/audit/export")
        assert r.status == 200
        assert r.header("Content-Type") == "application/x-ndjson"
        assert r.header("Content-Disposition").startswith("attachment")
        lines = r.body.decode().splitlines()
        kept = admin.get("/api/audit?limit=1000").json()["events"]
        assert [json.loads(line) for line in lines] == kept[::-1]
        assert [list(json.loads(line)) for line in lines] == [FIELDS] * len(lines)

    # Kept across a restart; ids go on increasing.
    before = srv.sql("SELECT * FROM t_audit_events ORDER BY id")
    with srv:
        Client(srv).post("/api/auth/login", json={"username": "after", "password": "x"})
        rows = events_after(srv, before[-1][0], 1)
        assert [brief(e) for e in rows] == [(None, "auth", "sign-in", "after", "failure")]
        assert srv.sql("SELECT * FROM t_audit_events ORDER BY id")[:-1] == before[1:]


def test_existing_database_gets_table_and_permission(tmp_path):
    """A database made before the trail: the table and ("audit", "view") for the administrators'
    role appear at start, and the viewer stays without it."""
    import sqlite3
    srv = Server(tmp_path, modules=["auth", "audit"], users=[("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)])
    con = sqlite3.connect(srv.db)
    con.execute("DROP TABLE t_audit_events")
    con.execute("DELETE FROM t_role_permissions WHERE permission_id IN "
                "(SELECT id FROM t_permissions WHERE module = 'audit')")
    con.execute("DELETE FROM t_permissions WHERE module = 'audit'")
    con.commit()
    con.close()
    with srv:
        admin = signed_in(srv, "admin")
        assert admin.get("/api/audit").status == 200
        assert {"module": "audit", "name": "view"} in \
            [{k: p[k] for k in ("module", "name")} for p in admin.get("/api/auth/permissions").json()["permissions"]]
        assert answer(signed_in(srv, "viewer").get("/api/audit")) == DENIED
