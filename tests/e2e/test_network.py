"""The network module through the real server (the "full" program): networkd files in a private
directory bound on /etc/systemd/network, interfaces made in the test's own network namespace, fake
wpa_cli, networkctl and ip, a private system bus and a real telemetry segment for the cellular summary."""

import json
import os
import subprocess

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus
from telemetry import publish

USERS = [("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)]
SSID = "<b>Caf\u00e9 & 'Co'</b>"


def ip(*args):
    subprocess.run(["/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip", *args], check=True)


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    root = tmp_path_factory.mktemp("network")
    (root / "network").mkdir()
    # eth0 up with a carrier (a veth pair), a bridge that is down, and two Wi-Fi stand-ins that are
    # down: the Wi-Fi walk only looks at the names under /sys/class/net.
    ip("link", "add", "eth0", "type", "veth", "peer", "name", "peer0")
    ip("addr", "add", "10.9.0.2/24", "dev", "eth0")
    ip("link", "set", "peer0", "up")
    ip("link", "set", "eth0", "up")
    ip("link", "add", "br0", "type", "bridge")
    ip("link", "add", "wlan0", "type", "veth", "peer", "name", "mlan0")
    fp = FakePrograms(root)
    fp.set("wpa_cli", [
        {"args": ["-i", "wlan0", "status"], "stdout": f"bssid=02:00:00:00:00:01\nssid={SSID}\nwpa_state=COMPLETED\n"},
        {"args": ["-i", "mlan0", "status"], "stdout": "wpa_state=SCANNING\n"},
    ])
    descriptors = root / "etc-dorvel" / "dorvel.d"
    publish(descriptors, "net", {"connected": 1, "gsm.cell0.plmn": 23450, "gsm.q": 21.7, "gsm.rat": 9})
    with SystemBus(root) as bus:
        bus.set_unit("dorvel-net.service", active="active", file="enabled")
        srv = Server(root / "srv", modules=["auth", "network", "ethernet"], variant="full", users=USERS,
                     path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()},
                     binds={"/etc/systemd/network": str(root / "network"),
                            "/etc/dorvel": str(root / "etc-dorvel")})
        with srv:
            yield root, srv, fp


@pytest.fixture
def net(device):
    root, srv, fp = device
    for p in (root / "network").iterdir():
        p.unlink()
    for prog in ("ip", "networkctl"):
        fp.clear(prog)
        fp.set(prog, [])
    return root / "network", fp


@pytest.fixture
def admin(device):
    c = Client(device[1])
    c.login()
    return c


def test_config_file_list_and_priorities(admin, net):
    files, _ = net
    for name, content in [("eth0.network", "a"), ("10-eth0.network", "[Match]\nName=eth0\n"),
                          ("abc-eth0.network", "c"), ("-5-x.network", "d"), ("notes.txt", "not listed")]:
        (files / name).write_text(content)
    r = admin.get("/api/network/config-files")
    assert r.status == 200, r
    assert r.json() == {"files": [
        {"filename": "-5-x.network", "priority": 999, "content": "d", "exists": True},
        {"filename": "10-eth0.network", "priority": 10, "content": "[Match]\nName=eth0\n", "exists": True},
        {"filename": "abc-eth0.network", "priority": 999, "content": "c", "exists": True},
        {"filename": "eth0.network", "priority": 999, "content": "a", "exists": True},
    ]}
    r = admin.get("/api/network/config-file/10-eth0.network")
    assert r.body == b'{"filename":"10-eth0.network","priority":10,"content":"[Match]\\nName=eth0\\n","exists":true}'
    r = admin.get("/api/network/config-file/missing.network")
    assert (r.status, r.json()) == (200, {"filename": "missing.network", "priority": 999, "content": "",
                                          "exists": False})
    for name in ["eth0.conf", "..%2Fx.network"]:
        assert admin.get(f"/api/network/config-file/{name}").status in (400, 404), name
    assert admin.get("/api/network/config-file/eth0.conf").json() == {"error": "invalid request"}


def test_empty_directory_lists_null(admin, net):
    assert admin.get("/api/network/config-files").body == b'{"files":null}'


def test_config_file_actions(admin, net):
    files, fp = net

    def manage(**body):
        return admin.post("/api/network/config-file", json=body)

    r = manage(filename="20-lan.network", content="[Match]\nName=lan\n", action="create")
    assert (r.status, r.json()) == (200, {"status": "success"})
    assert (files / "20-lan.network").read_text() == "[Match]\nName=lan\n"
    assert (files / "20-lan.network").stat().st_mode & 0o777 == 0o644
    assert manage(filename="20-lan.network", content="v2", action="update").status == 200
    assert (files / "20-lan.network").read_text() == "v2"

    # Renaming onto an existing file replaces it.
    (files / "30-old.network").write_text("old")
    assert manage(filename="20-lan.network", action="rename", new_name="30-old.network").status == 200
    assert sorted(p.name for p in files.iterdir()) == ["30-old.network"]
    assert (files / "30-old.network").read_text() == "v2"

    r = manage(filename="30-old.network", content="x", action="Create")
    assert (r.status, r.json()) == (500, {"error": "invalid action: Create"})
    r = manage(filename="gone.network", action="delete")
    assert (r.status, r.json()) == (500, {"error": "remove /etc/systemd/network/gone.network: no such file or directory"})
    for body in [dict(filename="../x.network", content="x", action="create"),
                 dict(filename="eth0.conf", content="x", action="create"),
                 dict(filename="30-old.network", action="rename", new_name="../../etc/x.network")]:
        r = manage(**body)
        assert (r.status, r.json()) == (400, {"error": "invalid request"}), body
    assert sorted(p.name for p in files.iterdir()) == ["30-old.network"]
    assert not (files.parent / "x.network").exists()

    assert manage(filename="30-old.network", action="delete").status == 200
    assert list(files.iterdir()) == []
    # No file action reloads networkd.
    assert fp.calls("networkctl") == []


def test_addressing_writes_the_file_then_reloads(admin, net):
    files, fp = net
    r = admin.post("/api/network/config", json={"interface": "eth0", "address": "192.168.1.20/24",
                                                "gateway": "192.168.1.1", "dhcp": False})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert (files / "10-eth0.network").read_text() == \
        "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.20/24\nGateway=192.168.1.1\n"
    assert fp.calls("networkctl") == [["reload"]]

    # The Ethernet route takes no gateway: the one written stays.
    r = admin.post("/api/ethernet/interface/config", json={"interface": "eth0", "dhcp": True, "address": ""})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert (files / "10-eth0.network").read_text() == "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\nGateway=192.168.1.1\n"

    # Line breaks in the name, and addresses or gateways that are none, are refused before anything
    # is written, run or recorded for confirmation.
    for path, body in [("/api/ethernet/interface/config", {"interface": "eth1\n[Network]", "dhcp": True}),
                       ("/api/ethernet/interface/config",
                        {"interface": "eth1", "dhcp": False, "address": "10.0.0.1/24\nDNS=10.0.0.66"}),
                       ("/api/network/config", {"interface": "eth1", "address": "10.0.0.1/24\r\nX=y"}),
                       ("/api/network/config", {"interface": "eth1", "address": "10.0.0.256/24"}),
                       ("/api/network/config", {"interface": "eth1", "address": "10.0.0.1/24", "gateway": "10.0.0.1/24"}),
                       ("/api/ethernet/interface/config", {"interface": "eth1", "address": "fe80::1/129"})]:
        for headers in ({}, {"Confirm-Timeout": "30"}):
            r = admin.post(path, json=body, headers=headers)
            assert (r.status, r.json()) == (400, {"error": "invalid request"}), body
    assert not (files / "10-eth1.network").exists()
    assert admin.get("/api/network/changes").json() is None

    # A failed reload is reported and the file keeps its change.
    fp.set("networkctl", [{"args": ["reload"], "status": 1}])
    r = admin.post("/api/network/config", json={"interface": "eth2", "dhcp": True})
    assert (r.status, r.json()) == (500, {"error": "exit status 1"})
    assert (files / "10-eth2.network").exists()
    assert fp.calls("networkctl") == [["reload"], ["reload"], ["reload"]]


def test_config_file_size_is_bounded(admin, net):
    files, _ = net
    for size, want in [(64 * 1024, (200, {"status": "success"})), (64 * 1024 + 1, (400, {"error": "invalid request"}))]:
        r = admin.post("/api/network/config-file",
                       json={"filename": f"{size}.network", "content": "#" * size, "action": "create"})
        assert (r.status, r.json()) == want, size
    assert [p.name for p in files.iterdir()] == ["65536.network"]


def test_addressing_leaves_another_interfaces_file_alone(admin, net):
    # 20-eth10.network contains "eth1" in its name but configures eth10: eth1 gets its own file.
    files, fp = net
    eth10 = "[Match]\nName=eth10\n\n[Network]\nAddress=10.10.0.1/24\n"
    (files / "20-eth10.network").write_text(eth10)
    r = admin.post("/api/network/config", json={"interface": "eth1", "dhcp": False, "address": "10.1.0.1/24"})
    assert (r.status, r.json()) == (200, {"status": "configured"})
    assert (files / "20-eth10.network").read_text() == eth10
    assert (files / "10-eth1.network").read_text() == "[Match]\nName=eth1\n\n[Network]\nDHCP=no\nAddress=10.1.0.1/24\n"


def test_links_and_reloads(admin, net):
    _, fp = net
    for path, body in [("/api/network/interface/toggle", {"interface": "eth0", "action": "UP"}),
                       ("/api/network/interface/toggle", {"interface": "eth0", "action": "up"}),
                       ("/api/ethernet/interface/toggle", {"interface": "eth0", "enabled": False}),
                       ("/api/network/interface/reload", {"interface": "eth0"}),
                       ("/api/network/reload", None)]:
        r = admin.post(path, json=body)
        assert (r.status, r.json()) == (200, {"status": "success"}), path
    assert fp.calls("ip") == [["link", "set", "eth0", "down"], ["link", "set", "eth0", "up"],
                              ["link", "set", "eth0", "down"]]
    assert fp.calls("networkctl") == [["reload"], ["reconfigure", "eth0"], ["reload"]]

    # No interface: a reload alone; a name that is no interface name: refused.
    fp.clear("networkctl")
    assert admin.post("/api/network/interface/reload", json={}).status == 200
    r = admin.post("/api/network/interface/reload", json={"interface": "eth0 eth1"})
    assert (r.status, r.json()) == (400, {"error": "invalid request"})
    fp.set("networkctl", [{"args": ["reconfigure", "eth7"], "status": 1,
                           "stderr": 'Failed to resolve interface "eth7": No such device\n'}])
    r = admin.post("/api/network/interface/reload", json={"interface": "eth7"})
    assert (r.status, r.json()) == (500, {"error": 'Failed to resolve interface "eth7": No such device'})
    assert fp.calls("networkctl") == [["reload"], ["reload"], ["reconfigure", "eth7"]]
    fp.set("networkctl", [])

    r = admin.post("/api/network/interface/toggle", body="action=up",
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert (r.status, r.json()) == (400, {"error": "invalid request"})
    fp.set("ip", [{"status": 2}])
    r = admin.post("/api/ethernet/interface/toggle", json={"interface": "eth0", "enabled": True})
    assert (r.status, r.json()) == (500, {"error": "exit status 2"})


def test_interface_views_and_status(admin, net):
    r = admin.get("/api/ethernet/interfaces")
    assert r.status == 200, r
    (eth0,) = r.json()
    assert (eth0["name"], eth0["connected"], eth0["state"], eth0["ip"]) == ("eth0", True, "up", "10.9.0.2/24")
    assert list(eth0)[:2] == ["name", "connected"] and "speed" not in eth0 and "quality" not in eth0

    card = admin.get("/api/widgets/network/interfaces").json()
    assert sorted(i["name"] for i in card["interfaces"]) == ["eth0", "peer0"] and card["count"] == 2

    status = admin.get("/api/network/status").json()
    assert list(status) == ["interfaces", "wifi", "cellular"]
    assert {"eth0", "peer0", "br0", "wlan0", "mlan0"} <= {i["name"] for i in status["interfaces"]}
    assert status["wifi"] == {"connected": True, "enabled": True, "iface": "mlan0", "ssid": SSID}
    assert status["cellular"] == {"enabled": True, "connected": True, "operator": "23450", "signal": "21",
                                  "technology": "5G"}


def test_wifi_card_shows_the_ssid_as_text(admin):
    r = admin.get("/api/widgets/network/wifi/status")
    assert r.status == 200, r
    html = r.json()["content"]
    assert "background-color: #d4edda; color: #155724;" in html and "bi bi-wifi" in html
    assert "<small>&lt;b&gt;Caf\u00e9 &amp; &#39;Co&#39;&lt;/b&gt;</small>" in html
    assert "<b>" not in html
    assert b"\\u003cstrong\\u003eWiFi\\u003c/strong\\u003e" in r.body


def test_viewer_reads_but_does_not_edit(device, net):
    c = Client(device[1])
    c.login("viewer", "viewer-pass")
    assert c.get("/api/network/config-files").status == 200
    assert c.get("/api/ethernet/interfaces").status == 200
    for path in ["/api/network/reload", "/api/ethernet/interface/toggle", "/api/network/config-file"]:
        r = c.post(path, json={"interface": "eth0", "filename": "x.network", "action": "create"})
        assert (r.status, r.json()) == (401, {"error": "Access denied"}), path
    assert net[1].calls("ip") == [] and net[1].calls("networkctl") == []
    assert list(net[0].iterdir()) == []
