"""The cellular module through the real server: modem state from real telemetry segments, the
service switch over a private system bus, the link toggle through a recording `ip`, and the APN
table with its ownership rules on a real APN file bound over /etc/dorvel. One server per variant:
taviro-web follows the product's rules, taviro-web-full the rules of the variant "full"."""

import json
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus
from telemetry import publish

# ids 1 to 4, in this order
USERS = [("admin", "admin-pass", 1), ("alice", "alice-pass", 2), ("bob", "bob-pass", 2), ("viewer", "viewer-pass", 3)]
VENDOR = {"23450": {"name": "Vendor", "country": "GB", "apns": [{"desc": "Vendor internet", "apn": "internet",
                                                                "user": "", "pass": ""}]}}


class Device:
    """One server with its own APN directory, last-APN file and telemetry publisher."""

    def __init__(self, root, variant, bus, fakes, telemetry):
        self.root = root
        self.etc = root / "etc-dorvel"
        self.lib = root / "var-lib-dorvel"
        self.lib.mkdir(parents=True)
        (self.lib / "net-last-apn").write_text(json.dumps({"name": "internet.op"}))
        self.net = publish(self.etc / "dorvel.d", "net", telemetry)
        env = {**fakes.env(), **bus.env()}
        self.server = Server(root / "srv", modules=["auth", "cellular"], variant=variant, users=USERS,
                             path_prepend=[fakes.bin], env=env,
                             binds={"/etc/dorvel": str(self.etc), "/var/lib/ulvane/dorvel": str(self.lib)})

    @property
    def apn(self):
        return self.etc / "apn.json"

    def reset(self, content=VENDOR):
        """A fresh APN file (none for content=None) and no ownership rows."""
        if content is None:
            self.apn.unlink(missing_ok=True)
        else:
            self.apn.write_text(content if isinstance(content, str) else json.dumps(content))
        self.server.sql("DELETE FROM t_apn_ownership")
        self.server.sql("DELETE FROM t_apn_entries")

    def file(self):
        return json.loads(self.apn.read_text())

    def client(self, name="admin"):
        c = Client(self.server)
        c.login(name, f"{name}-pass")
        return c


@pytest.fixture(scope="module")
def sandbox():
    root = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-cellular-"))
    subprocess.run(["ip", "link", "add", "ppp0", "type", "veth", "peer", "name", "modem0"], check=True)
    Path("/proc/sys/net/ipv6/conf/ppp0/disable_ipv6").write_text("1")  # no link-local address
    subprocess.run(["ip", "addr", "add", "100.64.0.9/32", "dev", "ppp0"], check=True)
    subprocess.run(["ip", "link", "set", "ppp0", "up"], check=True)
    subprocess.run(["ip", "link", "set", "modem0", "up"], check=True)
    fakes = FakePrograms(root)
    with SystemBus(root) as bus:
        bus.set_unit("dorvel-net.service", active="active", file="enabled")
        bus.set_unit("ulvaned-dorvel-net.service", file="disabled")
        yield root, bus, fakes
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def monitor(sandbox):
    root, bus, fakes = sandbox
    d = Device(root / "monitor", "monitor", bus, fakes,
               {"connected": 1, "gsm.rat": 2.7, "gsm.q": 3.9, "gsm.cell0.plmn": 23450})
    with d.server:
        yield d


@pytest.fixture(scope="module")
def full(sandbox):
    root, bus, fakes = sandbox
    d = Device(root / "full", "full", bus, fakes,
               {"connected": 1, "gsm.rat": 9, "gsm.q": -1, "gsm.cell0.plmn": 26201})
    with d.server:
        yield d


def answer(r):
    return r.status, r.json()


def test_status_interfaces_and_card(monitor, full):
    c = monitor.client("viewer")
    r = c.get("/api/cellular/status")
    assert r.body == b'{"enabled":true,"connected":true,"operator":"23450","signal":"3","technology":"3G"}'
    r = c.get("/api/cellular/interfaces")
    assert r.status == 200
    assert r.json() == [{"name": "ppp0", "connected": True, "signal": "3", "operator": "23450", "technology": "3G",
                         "apn": "internet.op", "ips_detailed": [{"address": "100.64.0.9/32", "type": "DHCP"}]}]
    card = c.get("/api/widgets/cellular/status").json()
    assert list(card) == ["content"]
    assert '<i class="bi bi-reception-2" style="font-size: 2rem;"></i>' in card["content"]
    assert "background-color: #d4edda; color: #155724; border-radius: 4px;" in card["content"]
    assert "<small>23450 3G</small>" in card["content"]

    c = full.client("viewer")
    assert c.get("/api/cellular/status").json()["technology"] == "5G"
    content = c.get("/api/widgets/cellular/status").json()["content"]
    assert '"bi bi-reception-4"' in content and "<small>26201 5G</small>" in content, content


def test_service_switch(monitor, full, sandbox):
    _, bus, _ = sandbox
    bus.clear_calls()
    r = monitor.client().post("/api/cellular/enable", json={"enabled": True})
    assert answer(r) == (403, {"error": "API not available in this version"})
    assert bus.calls("StartUnit") == [] and bus.calls("StopUnit") == []

    c = full.client("alice")
    assert answer(c.post("/api/cellular/enable", json={})) == (200, {"success": True})
    assert bus.calls("StopUnit") == [["dorvel-net.service", "replace"]]
    assert bus.unit("dorvel-net.service")["active"] == "inactive"
    assert answer(c.post("/api/cellular/enable", json={"enabled": True})) == (200, {"success": True})
    assert bus.calls("StartUnit") == [["dorvel-net.service", "replace"]]
    assert answer(c.post("/api/cellular/enable", body="x", headers={"Content-Type": "application/json"})) == \
        (400, {"error": "invalid request"})
    assert answer(full.client("viewer").post("/api/cellular/enable", json={}))[0] == 401

    # systemd took the job but it did not end "done": the switch says so.
    bus.set_unit("dorvel-net.service", result="failed", job_delay=0.2)
    assert answer(c.post("/api/cellular/enable", json={"enabled": True})) == (
        500, {"error": "failed to start dorvel-net service"})
    assert bus.unit("dorvel-net.service")["active"] == "failed"
    bus.set_unit("dorvel-net.service", result="canceled")
    assert answer(c.post("/api/cellular/enable", json={})) == (500, {"error": "failed to stop dorvel-net service"})
    bus.set_unit("dorvel-net.service", result=None, job_delay=None, active="active")


def test_interface_toggle(monitor, sandbox):
    _, _, fakes = sandbox
    fakes.clear("ip")
    c = monitor.client("alice")
    for name in ["eth0", "pp", ""]:
        r = c.post("/api/cellular/interface/toggle", json={"interface": name, "enabled": True})
        assert answer(r) == (400, {"error": "invalid request"}), name
    assert fakes.calls("ip") == []
    r = c.post("/api/cellular/interface/toggle", json={"interface": "ppp0", "enabled": False})
    assert answer(r) == (200, {"success": True})
    assert fakes.calls("ip") == [["link", "set", "ppp0", "down"]]


def test_apn_query_and_list(monitor):
    monitor.reset({**VENDOR, "dns": {"name": "D"}, "26201": {"country": "DE"}, "x": 5})
    c = monitor.client("viewer")
    assert c.get("/api/cellular/apn").json() == {"23450": VENDOR["23450"]}
    assert answer(c.get("/api/cellular/apn?plmn=11111")) == (500, {"error": "PLMN does not exist: 11111"})
    r = c.get("/api/cellular/apnlist")
    no_rights = {"can_delete": False, "can_edit": False, "can_view": True}
    assert r.json() == {"23450": {"name": "Vendor", "permissions": no_rights},
                        "26201": {"name": "/", "permissions": no_rights}}
    monitor.reset({**VENDOR, "multi": {"name": "M"}})
    assert c.get("/api/cellular/apn").json() == {"multi": {"name": "M"}}


# The APN right of the product: no row, nobody; an administrator every APN created here; a user their own.
def test_apn_rights_of_the_product(monitor):
    monitor.reset()
    admin, alice, bob = monitor.client("admin"), monitor.client("alice"), monitor.client("bob")
    r = admin.get("/api/cellular/apn/23450")
    assert r.json() == {"23450": {**VENDOR["23450"], "operator_code": "23450",
                                  "permissions": {"can_delete": False, "can_edit": False, "can_view": True}}}
    assert answer(admin.delete("/api/cellular/apn/delete/23450")) == \
        (500, {"error": "insufficient permissions to delete APN"})
    assert answer(admin.post("/api/cellular/apn/23450/config", json={"name": "x"})) == \
        (500, {"error": "insufficient permissions to edit APN configuration"})

    assert answer(alice.post("/api/cellular/apn/create", json={"plmn": "26201", "config": {"name": "A"}})) == \
        (200, {"success": True})
    for who, allowed in [(admin, True), (alice, True), (bob, False)]:
        rights = who.get("/api/cellular/apnlist").json()["26201"]["permissions"]
        assert rights == {"can_delete": allowed, "can_edit": allowed, "can_view": True}
    assert answer(bob.delete("/api/cellular/apn/delete/26201")) == \
        (500, {"error": "insufficient permissions to delete APN"})
    assert answer(admin.post("/api/cellular/apn", json={"26201": {"name": "by admin"}})) == (200, {"success": True})
    assert monitor.file()["26201"] == {"name": "by admin"}
    assert answer(alice.post("/api/cellular/apn/create", json={"plmn": "26201", "config": {}})) == \
        (500, {"error": "APN 26201 already exists"})


def test_apn_rights_of_the_full_variant(full):
    full.reset()
    alice, bob = full.client("alice"), full.client("bob")
    assert alice.post("/api/cellular/apn/create", json={"plmn": "26201", "config": {"name": "A"}}).status == 200
    rights = bob.get("/api/cellular/apnlist").json()
    assert rights["26201"]["permissions"]["can_edit"] is True
    assert rights["23450"]["permissions"]["can_edit"] is False
    assert full.client("admin").get("/api/cellular/apn/23450").json()["23450"]["permissions"]["can_edit"] is True
    # Every entry of an APN with an owner is open to every user.
    entries = bob.get("/api/cellular/apn/23450/entries").json()["apns"]
    assert [e["editable"] for e in entries] == [False]
    assert bob.post("/api/cellular/apn/26201/entries", json={"apns": [{"apn": "b"}]}).status == 200
    entries = alice.get("/api/cellular/apn/26201/entries").json()["apns"]
    assert [(e["apn"], e["editable"], e["user_created"]) for e in entries] == [("b", True, False)]


def test_entries(monitor):
    monitor.reset()
    admin, alice, bob = monitor.client("admin"), monitor.client("alice"), monitor.client("bob")
    r = bob.post("/api/cellular/apn/23450/entries",
                 json={"apns": [{"desc": "Bob", "apn": "bob.apn", "user": "", "pass": None, "n": 3}]})
    assert answer(r) == (200, {"success": True})
    body = alice.get("/api/cellular/apn/23450/entries").json()
    assert list(body) == ["apns", "permissions"]
    assert [(e["index"], e["editable"], e["user_created"]) for e in body["apns"]] == [(0, False, False), (1, False, False)]
    assert [e["editable"] for e in admin.get("/api/cellular/apn/23450/entries").json()["apns"]] == [False, False]
    mine = bob.get("/api/cellular/apn/23450/entries").json()["apns"]
    assert mine[1] == {"apn": "bob.apn", "desc": "Bob", "editable": True, "index": 1, "n": 3, "user_created": True}

    # A foreign index is dropped; the vendor entry stays at the head as it was.
    r = bob.post("/api/cellular/apn/23450/entries",
                 json={"apns": [{**mine[1], "apn": "bob.edited"}, {"index": 0, "apn": "hijack", "desc": "x"}]})
    assert r.status == 200
    assert monitor.file()["23450"]["apns"] == [VENDOR["23450"]["apns"][0],
                                               {"apn": "bob.edited", "desc": "Bob", "n": 3}]
    # Without his editable entries in the list, they are gone.
    assert bob.post("/api/cellular/apn/23450/entries", json={"apns": []}).status == 200
    assert monitor.file()["23450"]["apns"] == VENDOR["23450"]["apns"]
    assert answer(bob.post("/api/cellular/apn/99999/entries", json={"apns": []})) == \
        (500, {"error": "PLMN does not exist: 99999"})


def test_config_only_and_full_updates(monitor):
    monitor.reset()
    alice, bob = monitor.client("alice"), monitor.client("bob")
    for plmn, who in [("26201", alice), ("26202", bob)]:
        assert who.post("/api/cellular/apn/create",
                        json={"plmn": plmn, "config": {"name": plmn, "dns1": "1.1.1.1", "apns": []}}).status == 200
    r = alice.post("/api/cellular/apn/26201/config", json={"name": "Own", "country": "DE", "dns2": "9.9.9.9"})
    assert answer(r) == (200, {"success": True})
    assert monitor.file()["26201"] == {"name": "Own", "country": "DE", "dns2": "9.9.9.9", "apns": []}

    before = monitor.apn.read_bytes()
    r = alice.post("/api/cellular/apn", json={"26201": {"name": "x"}, "26202": {"name": "y"}})
    assert answer(r) == (500, {"error": "insufficient permissions to edit APN 26202"})
    assert monitor.apn.read_bytes() == before


def test_creation_on_a_fresh_device_and_sub_apns(monitor):
    monitor.reset(None)
    alice, bob = monitor.client("alice"), monitor.client("bob")
    r = alice.post("/api/cellular/apn/create", json={"plmn": "26201", "parent_plmn": None, "config": {"name": "Own"}})
    assert answer(r) == (200, {"success": True})
    assert monitor.apn.read_text() == '{\n   "26201": {\n      "name": "Own"\n   }\n}'
    assert monitor.apn.stat().st_mode & 0o777 == 0o644
    r = bob.post("/api/cellular/apn/create", json={"plmn": "26201-iot", "parent_plmn": "26201", "config": {"name": "IoT"}})
    assert r.status == 200
    assert monitor.server.sql("SELECT plmn, parent_plmn, created_by FROM t_apn_ownership ORDER BY plmn") == \
        [("26201", None, 2), ("26201-iot", "26201", 3)]
    assert answer(alice.delete("/api/cellular/apn/delete/26201")) == (200, {"success": True})
    assert monitor.file() == {"26201-iot": {"name": "IoT"}}
    assert monitor.server.sql("SELECT plmn, parent_plmn FROM t_apn_ownership") == [("26201-iot", "26201")]
    out = monitor.server.stdout()
    assert "CreateAPNWithPermissions: plmn=26201, parentPLMN=<nil>, userID=2\nCalling CreateAPN for main APN: 26201\n" in out
    assert ("CreateAPNWithPermissions: plmn=26201-iot, parentPLMN=26201, userID=3\n"
            "Creating sub-APN under parent: 26201\nCalling CreateSubAPN with parent=26201, sub=26201-iot\n") in out


def test_a_list_file_is_never_touched(monitor):
    content = '[{"23450": {"name": "x"}}]'
    monitor.reset(content)
    monitor.server.sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('23450', 2)")
    c = monitor.client("alice")
    calls = [("GET", "/api/cellular/apn", None), ("GET", "/api/cellular/apn/23450", None),
             ("GET", "/api/cellular/apn/23450/entries", None), ("GET", "/api/cellular/apnlist", None),
             ("POST", "/api/cellular/apn/23450/config", {"name": "y"}),
             ("POST", "/api/cellular/apn/23450/entries", {"apns": [{"apn": "z"}]}),
             ("POST", "/api/cellular/apn", {"23450": {}}),
             ("POST", "/api/cellular/apn/create", {"plmn": "1", "config": {}}),
             ("DELETE", "/api/cellular/apn/delete/23450", None)]
    for method, path, body in calls:
        r = c.request(method, path, json=body)
        assert r.status == 500, (method, path, r)
        assert r.json()["error"].startswith(("failed to parse APN config: ", "failed to parse existing config: ")), r
    assert monitor.apn.read_text() == content


# Several users at once: each creates APNs of their own and adds entries to one shared APN while its
# owner keeps changing its name. Nothing is lost and every entry keeps its owner.
def test_concurrent_users_lose_nothing(monitor):
    monitor.reset()
    names = [f"user{i}" for i in range(6)]
    admin = monitor.client("admin")
    assert admin.post("/api/cellular/apn/create",
                      json={"plmn": "shared", "config": {"name": "S0", "apns": [{"apn": "vendor"}]}}).status == 200
    hashed = monitor.server.sql("SELECT password FROM t_users WHERE username = 'alice'")[0][0]
    for n in names:
        monitor.server.sql("INSERT INTO t_users (username, password, role_id) VALUES (?, ?, 2)", (n, hashed))
    clients = {}
    for n in names:
        a, b = Client(monitor.server), Client(monitor.server)
        a.login(n, "alice-pass")  # the same password hash as alice's
        b.cookies = dict(a.cookies)
        clients[n] = (a, b)

    def create(n):
        return [clients[n][0].post("/api/cellular/apn/create", json={"plmn": f"{n}-{i}", "config": {"name": n}}).status
                for i in range(4)]

    def add(n):
        apns = [{"apn": f"{n}.{i}"} for i in range(3)]
        return [clients[n][1].post("/api/cellular/apn/shared/entries", json={"apns": apns}).status]

    def rename():
        return [admin.post("/api/cellular/apn/shared/config", json={"name": f"S{i}"}).status for i in range(1, 6)]

    with ThreadPoolExecutor(max_workers=len(names) * 2 + 1) as pool:
        jobs = [pool.submit(create, n) for n in names] + [pool.submit(add, n) for n in names] + [pool.submit(rename)]
        statuses = [s for j in jobs for s in j.result()]
    assert set(statuses) == {200}, statuses

    doc = monitor.file()
    assert doc["shared"]["name"] == "S5"
    assert set(doc) == {"23450", "shared"} | {f"{n}-{i}" for n in names for i in range(4)}
    assert sorted(e["apn"] for e in doc["shared"]["apns"]) == sorted(["vendor"] + [f"{n}.{i}" for n in names for i in range(3)])
    for n in names:
        entries = clients[n][1].get("/api/cellular/apn/shared/entries").json()["apns"]
        assert sorted(e["apn"] for e in entries if e["user_created"]) == [f"{n}.{i}" for i in range(3)], n


# Nesting past 64 levels is a bad request on every route that takes a JSON body (150,000 levels once
# crashed the server, 20,000 once wrote an APN file of 1.2 GB); a table too large to write is refused
# and the old file stays whole; request values in the trace lines cannot forge a line.
def test_hostile_bodies(monitor):
    monitor.reset()
    alice = monitor.client("alice")
    assert alice.post("/api/cellular/apn/create", json={"plmn": "26201", "config": {"name": "Own"}}).status == 200
    before = monitor.apn.read_bytes()
    json_type = {"Content-Type": "application/json"}
    for levels in (150000, 20000, 65):
        deep = "[" * levels + "]" * levels
        for path, body in [("/api/cellular/apn", '{"26201": %s}'),
                           ("/api/cellular/apn/create", '{"plmn": "26209", "config": {"x": %s}}'),
                           ("/api/cellular/apn/26201/config", '{"name": %s}'),
                           ("/api/cellular/apn/26201/entries", '{"apns": [{"apn": %s}]}')]:
            r = alice.request("POST", path, body=body % deep, headers=json_type)
            assert answer(r) == (400, {"error": "invalid request"}), (levels, path)
    assert monitor.apn.read_bytes() == before

    # Within the depth limit, 30,000 numbers under 60 levels are 90 KB as a body and over 5 MiB
    # with three spaces of indent per level.
    x = [0] * 30000
    for _ in range(60):
        x = [x]
    r = alice.post("/api/cellular/apn/create", json={"plmn": "26209", "config": {"name": "big", "x": x}})
    assert answer(r) == (500, {"error": "failed to marshal APN config: the APN table would be larger than 4194304 bytes"})
    assert monitor.apn.read_bytes() == before

    r = alice.post("/api/cellular/apn/create", json={"plmn": "x\n[ERROR] forged", "parent_plmn": "26201",
                                                     "config": {"name": "n"}})
    assert r.status == 200
    r = alice.post("/api/cellular/apn/create", json={"plmn": "y", "parent_plmn": "no\r\n[ERROR] forged",
                                                     "config": {"name": "n"}})
    assert answer(r) == (500, {"error": "parent PLMN no\r\n[ERROR] forged does not exist"})
    out = monitor.server.stdout()
    assert ("CreateAPNWithPermissions: plmn=x\\n[ERROR] forged, parentPLMN=26201, userID=2\n"
            "Creating sub-APN under parent: 26201\n"
            "Calling CreateSubAPN with parent=26201, sub=x\\n[ERROR] forged\n") in out
    assert "CreateSubAPN error: parent PLMN no\\r\\n[ERROR] forged does not exist\n" in out
    assert not [line for line in out.splitlines() if line.startswith("[ERROR]")]
