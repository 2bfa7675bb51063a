"""The dashboard catalogue and the per-user layouts through the real server."""

import pytest

from harness import Client, Server

USERS = [("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("widgets"), modules=["auth", "widgets", "system", "gps"],
                 users=USERS)
    with srv:
        yield srv


def login(server, name):
    c = Client(server)
    c.login(name, f"{name}-pass")
    return c


def layout(c):
    r = c.get("/api/widgets/user")
    assert r.status == 200, r
    return r.json()


def test_catalogue_of_enabled_modules(server):
    r = login(server, "viewer").get("/api/widgets/available")
    assert r.status == 200
    cards = r.json()
    assert [c["id"] for c in cards] == ["login-attempts", "gps-location", "system-cpu", "system-memory",
                                        "system-disk", "system-stats", "system-details", "system-snapshot"]
    assert list(cards[2]) == ["id", "title", "description", "endpoint", "size", "refresh_rate", "permission",
                              "type"]
    assert Client(server).get("/api/widgets/available").status == 401


def test_layouts(server):
    admin, viewer = login(server, "admin"), login(server, "viewer")
    assert layout(admin) is None

    r = admin.post("/api/widgets/user", json={"widgets": ["system-cpu", "b", "system-cpu", "no-such-card"]})
    assert (r.status, r.json()) == (200, {"success": True})
    rows = layout(admin)
    assert [(w["widget_id"], w["position"], w["enabled"]) for w in rows] == [
        ("system-cpu", 0, True), ("b", 1, True), ("system-cpu", 2, True), ("no-such-card", 3, True)]
    assert list(rows[0]) == ["id", "user_id", "widget_id", "position", "enabled"]
    assert {w["user_id"] for w in rows} == {server.sql("SELECT id FROM t_users WHERE username='admin'")[0][0]}
    assert layout(viewer) is None  # each user has an own layout

    for body in ({}, {"widgets": []}):
        assert admin.post("/api/widgets/user", json={"widgets": ["x"]}).status == 200
        assert admin.post("/api/widgets/user", json=body).json() == {"success": True}
        assert layout(admin) is None

    r = admin.post("/api/widgets/user", body="not json", headers={"Content-Type": "application/json"})
    assert (r.status, r.json()) == (400, {"error": "invalid request"})


def test_failed_save_keeps_the_old_layout(server):
    viewer = login(server, "viewer")
    assert viewer.post("/api/widgets/user", json={"widgets": ["one", "two"]}).status == 200
    server.sql("CREATE TRIGGER IF NOT EXISTS refuse_bad BEFORE INSERT ON t_user_widgets "
               "WHEN NEW.widget_id = 'bad' BEGIN SELECT RAISE(ABORT, 'bad card'); END")
    try:
        r = viewer.post("/api/widgets/user", json={"widgets": ["new", "newer", "bad", "last"]})
        assert (r.status, r.json()) == (500, {"error": "database error"})
        assert [w["widget_id"] for w in layout(viewer)] == ["one", "two"]
    finally:
        server.sql("DROP TRIGGER refuse_bad")
    uid = server.sql("SELECT id FROM t_users WHERE username='viewer'")[0][0]
    assert "Repository: Error inserting widget bad: bad card\n" in server.stdout()
    assert f"[ERROR] Error saving widgets for user {uid}: bad card\n" in server.log_text()


def test_user_id_must_name_the_session(server):
    # The user-id cookie is honoured only as the gate binds it to the token.
    admin = login(server, "admin")
    viewer_id = server.sql("SELECT id FROM t_users WHERE username='viewer'")[0][0]
    for value in ["abc", str(viewer_id)]:
        admin.cookies["user_id_monitor"] = value
        r = admin.get("/api/widgets/user")
        assert (r.status, r.json()) == (401, {"error": "Access denied"}), value


def test_layouts_are_bounded(server):
    # One 4 MiB save once stored 1.4 million rows; a layout holds 100 cards at most.
    viewer = login(server, "viewer")
    cards = [f"card-{i}" for i in range(100)]
    assert viewer.post("/api/widgets/user", json={"widgets": cards}).json() == {"success": True}
    for body in [{"widgets": cards + ["one-more"]},
                 '{"widgets":[' + ",".join(['"a"'] * 1000000) + ']}',
                 '{"widgets":' + "[" * 100000 + "]" * 100000 + "}"]:
        r = viewer.post("/api/widgets/user", **({"json": body} if isinstance(body, dict) else
                                                {"body": body, "headers": {"Content-Type": "application/json"}}))
        assert (r.status, r.json()) == (400, {"error": "invalid request"})
    assert [w["widget_id"] for w in layout(viewer)] == cards


def test_trace_lines_cannot_be_forged(server):
    viewer = login(server, "viewer")
    server.sql("CREATE TRIGGER refuse_forged BEFORE INSERT ON t_user_widgets "
               "WHEN NEW.widget_id LIKE 'forged%' BEGIN SELECT RAISE(ABORT, 'refused'); END")
    try:
        r = viewer.post("/api/widgets/user", json={"widgets": ["forged\n2024/01/01 00:00:00 x.cpp:1: [ERROR] fake\x1b[2J"]})
        assert (r.status, r.json()) == (500, {"error": "database error"})
    finally:
        server.sql("DROP TRIGGER refuse_forged")
    out = server.stdout()
    assert ("Repository: Error inserting widget forged\\n2024/01/01 00:00:00 x.cpp:1: [ERROR] fake\\x1b[2J: refused\n"
            in out)
    assert not [line for line in out.splitlines() if line.startswith("2024/01/01")]
