"""The GPS card, the journal errors card and reboot through the real server: a real "gps" telemetry
segment, a fake journalctl, a private system bus; and the same routes (with the Ethernet routes)
refused by the product program, which closes the ethernet, logs and reboot modules."""

import time

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus
from telemetry import publish

USERS = [("admin", "admin-pass", 1), ("operator", "operator-pass", 2)]
MODULES = ["auth", "gps", "alerts", "reboot", "network", "system", "logs", "ethernet"]

JOURNAL = """-- Journal begins at Mon 2024-01-01 00:00:01 UTC, ends at Sat 2024-03-02 10:00:00 UTC. --
Mar 01 14:00:05 gw nginx[812]: upstream timed out
Mar 01 14:00:06 gw dorveld[77]: modem: Errors(0/0) after reset
Mar 01 14:00:07 gw kernel: FATAL: thermal shutdown imminent
"""


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    root = tmp_path_factory.mktemp("cards")
    (root / "network").mkdir()
    fp = FakePrograms(root)
    fp.set("journalctl", [{"args": ["-p", "err", "-n", "10", "--no-pager", "-o", "short"], "stdout": JOURNAL}])
    descriptors = root / "etc-dorvel" / "dorvel.d"
    gps = publish(descriptors, "gps", {"latitude": 51.5072, "longitude": -0.1276, "numsat": 7.9,
                                       "lastdate": 1000.0, "lastvalid": 700.0})
    with SystemBus(root) as bus:
        srv = Server(root / "srv", modules=MODULES, variant="full", users=USERS,
                     path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()},
                     binds={"/etc/dorvel": str(root / "etc-dorvel"),
                            "/etc/systemd/network": str(root / "network")})
        with srv:
            yield srv, fp, bus, gps, root


def signed_in(server, name="admin"):
    c = Client(server)
    c.login(name, f"{name}-pass")
    return c


def test_gps_card(device):
    srv = device[0]
    c = signed_in(srv)
    # The first telemetry read runs as the server starts; wait for it rather than for a fixed time.
    deadline = time.time() + 10
    while True:
        r = c.get("/api/widgets/gps/location")
        assert r.status == 200, r
        if r.json()["satellites"] or time.time() > deadline:
            break
        time.sleep(0.05)
    assert r.json() == {"latitude": 51.5072, "longitude": -0.1276, "satellites": 7, "fix": True,
                        "last_update": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(700))}
    assert list(r.json()) == ["latitude", "longitude", "satellites", "fix", "last_update"]


def test_gps_card_without_publisher(tmp_path):
    with Server(tmp_path, modules=["auth", "gps"], variant="full",
                binds={"/etc/dorvel": str(tmp_path)}) as srv:
        r = signed_in(srv).get("/api/widgets/gps/location")
        assert r.json() == {"latitude": 0, "longitude": 0, "satellites": 0, "fix": True,
                            "last_update": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(0))}


def test_errors_card(device):
    srv, fp, _, _, _ = device
    r = signed_in(srv).get("/api/widgets/alerts/system-errors")
    assert r.status == 200, r
    year = time.localtime().tm_year
    assert r.json() == {"count": 2, "errors": [
        {"service": "kernel", "priority": "critical", "message": "FATAL: thermal shutdown imminent",
         "timestamp": f"{year}-03-01T14:00:07Z"},
        {"service": "nginx", "priority": "error", "message": "upstream timed out",
         "timestamp": f"{year}-03-01T14:00:05Z"},
    ]}
    assert fp.calls("journalctl")[-1] == ["-p", "err", "-n", "10", "--no-pager", "-o", "short"]


def test_errors_card_with_an_empty_journal(device):
    srv, fp, _, _, _ = device
    c = signed_in(srv)
    try:
        for rules in ([{"stdout": "-- No entries --\n"}], [{"stdout": ""}], [{"status": 1, "stdout": JOURNAL}]):
            fp.set("journalctl", rules)
            r = c.get("/api/widgets/alerts/system-errors")
            assert (r.status, r.body) == (200, b'{"count":0,"errors":null}'), rules
    finally:
        fp.set("journalctl", [{"stdout": JOURNAL}])


def test_reboot(device):
    srv, _, bus, _, _ = device
    bus.clear_calls()
    # Without the permission pair nothing is asked of systemd.
    r = signed_in(srv, "operator").post("/api/reboot")
    assert (r.status, r.json()) == (401, {"error": "Access denied"})
    assert bus.calls("RestartUnit") == []

    # systemd refuses the job: the answer says so, and the log keeps systemd's words.
    admin = signed_in(srv)
    bus.remove_unit("systemd-reboot.service")
    r = admin.post("/api/reboot")
    assert (r.status, r.json()) == (500, {"error": "failed to reboot system"})
    assert bus.calls("RestartUnit") == [["systemd-reboot.service", "replace"]]
    assert "DBUS (systemd-reboot.service.RestartUnit) failed" in srv.log_text()
    words = "Transaction for systemd-reboot.service/restart is destructive (poweroff.target has 'start' job queued)"
    bus.set_unit("systemd-reboot.service",
                 fail={"RestartUnit": ["org.freedesktop.systemd1.TransactionIsDestructive", words]})
    r = admin.post("/api/reboot")
    assert (r.status, r.json()) == (500, {"error": "failed to reboot system"})
    assert f"DBUS (systemd-reboot.service.RestartUnit) failed: {words}" in srv.log_text()

    # systemd takes the job: the reboot is under way.
    bus.set_unit("systemd-reboot.service", fail=None)
    r = admin.post("/api/reboot/")
    assert (r.status, r.body) == (200, b'{"message":"System reboot initiated","success":true}')
    assert len(bus.calls("RestartUnit")) == 3


CLOSED = [("GET", "/api/ethernet/interfaces", None),
          ("POST", "/api/ethernet/interface/config", {"interface": "eth0", "dhcp": True}),
          ("POST", "/api/ethernet/interface/toggle", {"interface": "eth0", "enabled": False}),
          ("GET", "/api/widgets/alerts/system-errors", None),
          ("POST", "/api/reboot", None)]


def test_closed_in_the_product(tmp_path):
    fp = FakePrograms(tmp_path)
    with SystemBus(tmp_path) as bus, \
            Server(tmp_path / "srv", modules=MODULES, variant="monitor", users=USERS, path_prepend=[fp.bin],
                   env={"FAKE_DIR": str(fp.dir), **bus.env()},
                   binds={"/etc/systemd/network": str(tmp_path)}) as srv:
        c = signed_in(srv)
        for method, path, body in CLOSED:
            r = c.request(method, path, json=body)
            assert (r.status, r.json()) == (403, {"error": "Module not available in this version"}), path
        assert fp.calls("ip") == [] and fp.calls("journalctl") == [] and bus.calls() == []
        # The rest of the network module and the GPS card stay open.
        assert c.get("/api/network/config-files").status == 200
        assert c.get("/api/widgets/gps/location").status == 200


def test_open_in_the_full_program(device):
    srv, fp, bus, _, root = device
    bus.set_unit("systemd-reboot.service", fail=None)
    c = signed_in(srv)
    for method, path, body in CLOSED:
        r = c.request(method, path, json=body)
        assert r.status == 200, (path, r)
    assert (root / "network" / "10-eth0.network").read_text().endswith("DHCP=yes\n")
    assert fp.calls("ip")[-1] == ["link", "set", "eth0", "down"]
