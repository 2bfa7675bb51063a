"""The Wi-Fi module through the real server: every route of taviro-web-full against the device
sandbox (fake systemd on a private bus, fake device programs, /etc made writable for this file
only, veth links standing in for the Wi-Fi interfaces), and every route closed in taviro-web."""

import json
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus, private_etc, sh

ETC_DIRS = ["/etc/wpa_supplicant", "/etc/hostapd", "/etc/network", "/etc/systemd/network"]
STATION = Path("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf")
NETWORKD = Path("/etc/systemd/network")

ROUTES = [
    ("GET", "/api/wifi/interfaces"), ("POST", "/api/wifi/interface/config"),
    ("POST", "/api/wifi/interface/toggle"), ("GET", "/api/wifi/hotspot/status"), ("GET", "/api/wifi/scan"),
    ("GET", "/api/wifi/status"), ("POST", "/api/wifi/config"), ("POST", "/api/wifi/enable"),
    ("POST", "/api/wifi/setup-networkd"), ("POST", "/api/wifi/ap-config"), ("POST", "/api/wifi/ap-toggle"),
]

SUCCESS = {"success": True}
INVALID = (400, {"error": "invalid request"})


@pytest.fixture(scope="module")
def etc():
    with private_etc(ETC_DIRS, prefix="taviro-wifi-etc-") as mounted:
        if not mounted:
            pytest.skip("needs the private mount namespace of tests/e2e/run")
        yield


@pytest.fixture(scope="module")
def links():
    # Wi-Fi station and first access point as veth links of this namespace; the peers' names are
    # not Wi-Fi names. No uap1.
    for name, peer in (("mlan0", "peer-m"), ("uap0", "peer-u"), ("eth0", "peer-e")):
        sh("ip", "link", "add", name, "type", "veth", "peer", "name", peer)
        Path(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6").write_text("1")  # no link-local address
        sh("ip", "link", "set", peer, "up")
        sh("ip", "link", "set", name, "up")
    sh("ip", "addr", "add", "192.168.20.1/24", "dev", "uap0")
    yield
    for name in ("mlan0", "uap0", "eth0"):
        subprocess.run(["ip", "link", "del", name], check=False)


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory, etc, links):
    tmp = tmp_path_factory.mktemp("wifi")
    fp = FakePrograms(tmp)
    fp.passthrough("ip")  # links really go up and down
    with SystemBus(tmp) as bus:
        srv = Server(tmp / "srv", modules=["auth", "network", "wifi"], variant="full", path_prepend=[fp.bin],
                     env={"FAKE_DIR": str(fp.dir), **bus.env()})
        with srv:
            yield srv, fp, bus


@pytest.fixture
def device(sandbox):
    """The server with a fresh device: empty Wi-Fi files, no program rules, no recorded calls."""
    srv, fp, bus = sandbox
    for d in ETC_DIRS:
        # The overlay is this file's own: the packages' scripts and hook directories go as well.
        for p in Path(d).iterdir():
            shutil.rmtree(p) if p.is_dir() and not p.is_symlink() else p.unlink()
    for prog in ("wpa_cli", "hostapd_cli", "ulvane-bt-wifi", "networkctl"):
        fp.set(prog, [])
    fp.clear()
    bus.clear_calls()
    (bus.state / "units.json").write_text("{}")
    sh("ip", "link", "set", "uap0", "up")
    assert wait_operstate("uap0", "up") == "up"
    c = Client(srv)
    c.login()
    return c, fp, bus


def wait_operstate(name, want, timeout=5):
    """The kernel settles a veth link's operational state shortly after the change."""
    path = Path(f"/sys/class/net/{name}/operstate")
    deadline = time.time() + timeout
    while path.read_text().strip() != want and time.time() < deadline:
        time.sleep(0.01)
    return path.read_text().strip()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def answer(r):
    return r.status, r.json()


def test_monitor_variant_closes_every_route(tmp_path):
    with Server(tmp_path, modules=["auth", "wifi"], variant="monitor") as srv:
        anonymous = Client(srv)
        c = Client(srv)
        c.login()
        for method, path in ROUTES:
            body = {} if method == "POST" else None
            r = c.request(method, path, json=body)
            assert answer(r) == (403, {"error": "Module not available in this version"}), path
            assert anonymous.request(method, path, json=body).status == 401, path


def test_interfaces_and_hotspot_status(device):
    c, fp, _ = device
    fp.set("wpa_cli", {"args": ["-i", "mlan0", "status"], "stdout": "wpa_state=COMPLETED\nssid=Home\n"})
    r = c.get("/api/wifi/interfaces")
    assert r.status == 200
    entries = r.json()
    assert [e["name"] for e in entries] == ["mlan0"]
    mlan = entries[0]
    assert list(mlan) == ["config", "connected", "enabled", "frequency", "ips", "ips_detailed", "mac", "name",
                          "ssid", "state"]
    assert (mlan["enabled"], mlan["state"], mlan["ssid"], mlan["frequency"]) == (True, "up", "Home", "")
    assert mlan["mac"] == Path("/sys/class/net/mlan0/address").read_text().strip()
    assert mlan["config"] == {"dhcp": True, "staticIPs": []}

    Path("/etc/hostapd/uap0.conf").write_text("interface=uap0\nssid=Gate\nchannel=x\nchannel=44\n")
    fp.set("hostapd_cli", {"args": ["-i", "uap0", "list_sta"], "stdout": "02:00:00:00:00:01\n02:00:00:00:00:02\n\n"})
    r = c.get("/api/wifi/hotspot/status")
    assert r.status == 200
    uap0_mac = Path("/sys/class/net/uap0/address").read_text().strip()
    assert r.json() == {
        "uap0": {"channel": 44, "clients": 2, "enabled": True, "ips": ["192.168.20.1/24"], "mac": uap0_mac,
                 "ssid": "Gate", "status": "active"},
        "uap1": {"channel": 11, "clients": 0, "enabled": False, "ips": [], "mac": "", "ssid": "",
                 "status": "inactive"},
    }
    assert list(r.json()["uap0"]) == ["channel", "clients", "enabled", "ips", "mac", "ssid", "status"]

    # Setting the access point's link down: inactive, clients not asked.
    r = c.post("/api/wifi/ap-toggle", json={"interface": "uap0", "enabled": False})
    assert answer(r) == (200, SUCCESS)
    assert fp.calls("ip")[-1] == ["link", "set", "uap0", "down"]
    assert wait_operstate("uap0", "down") == "down"
    fp.clear("hostapd_cli")
    uap0 = c.get("/api/wifi/hotspot/status").json()["uap0"]
    assert (uap0["enabled"], uap0["status"], uap0["clients"], uap0["channel"]) == (False, "inactive", 0, 44)
    assert fp.calls("hostapd_cli") == []
    r = c.post("/api/wifi/interface/toggle", json={"interface": "uap0", "enabled": True})
    assert answer(r) == (200, {"status": "success"})
    assert wait_operstate("uap0", "up") == "up"
    r = c.post("/api/wifi/interface/toggle", json={"interface": "nosuch0", "enabled": True})
    assert r.status == 500 and r.json()["error"].startswith("exit status ")


def test_status_and_scan(device):
    c, fp, _ = device
    fp.set("wpa_cli", {"args": ["-i", "mlan0", "status"],
                       "stdout": "bssid=02:00:00:00:00:09\nfreq=5180\nssid=Home\nwpa_state=COMPLETED\n"})
    assert answer(c.get("/api/wifi/status")) == (
        200, {"connected": True, "ssid": "Home", "enabled": True, "frequency": "5GHz"})
    assert c.get("/api/wifi/status").body == b'{"connected":true,"ssid":"Home","enabled":true,"frequency":"5GHz"}'

    # wpa_cli failing: the kernel is asked, and this machine has no Wi-Fi.
    fp.set("wpa_cli", {"args": ["-i", "mlan0", "status"], "status": 255})
    assert answer(c.get("/api/wifi/status")) == (
        200, {"connected": False, "ssid": "", "enabled": False, "frequency": ""})

    status, body = answer(c.get("/api/wifi/scan"))
    assert status == 500
    assert body in ({"error": "error creating wifi client: nl80211 family not found"},
                    {"error": "no wifi interfaces found"})


def test_ssid_from_wpa_cli_is_decoded_everywhere_it_is_shown(device):
    # wpa_cli prints "Café \ #1" escaped; the station status, the interface list and the network
    # module's summary and card show the name itself.
    c, fp, _ = device
    fp.set("wpa_cli", {"args": ["-i", "mlan0", "status"],
                       "stdout": "bssid=02:00:00:00:00:09\nssid=Caf\\xc3\\xa9 \\\\ #1\nwpa_state=COMPLETED\n"})
    name = "Caf\u00e9 \\ #1"
    assert c.get("/api/wifi/status").json()["ssid"] == name
    assert c.get("/api/wifi/interfaces").json()[0]["ssid"] == name
    assert c.get("/api/network/status").json()["wifi"] == {"connected": True, "enabled": True, "iface": "mlan0",
                                                           "ssid": name}
    assert f"<small>{name}</small>" in c.get("/api/widgets/network/wifi/status").json()["content"]

    # A byte that is no UTF-8 is shown as U+FFFD, as in every answer.
    fp.set("wpa_cli", {"args": ["-i", "mlan0", "status"], "stdout": "ssid=\\xff\\x41\\q\n"})
    assert c.get("/api/wifi/status").body == (
        b'{"connected":false,"ssid":"\\ufffdA\\\\q","enabled":true,"frequency":""}')


def test_station_configuration(device):
    c, fp, bus = device
    bus.set_unit("wpa_supplicant@mlan0.service", active="active", file="enabled")
    STATION.write_text("network={\n   ssid=\"Kept\"\n}\n")
    for body in ({"ssid": "Ho\"me", "password": "password"}, {"ssid": "Home", "password": "pass\nword"},
                 {"ssid": "Home\r", "password": "password"}, {"ssid": 5}, {"ssid": "Ho\0me", "password": "password"},
                 {"ssid": "Home", "password": "pass\vword"}, {"ssid": "Home", "password": ""}):
        assert answer(c.post("/api/wifi/config", json=body)) == INVALID, body
    assert c.post("/api/wifi/config", body="ssid=Home", headers={"Content-Type": "text/plain"}).status == 400
    assert STATION.read_text() == "network={\n   ssid=\"Kept\"\n}\n"
    assert bus.calls("RestartUnit") == []

    assert answer(c.post("/api/wifi/config", json={"ssid": "My Net", "password": "secret pw"})) == (200, SUCCESS)
    assert STATION.read_text() == ("ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\n"
                                   "update_config=1\nap_scan=1\n\nnetwork={\n   ssid=\"My Net\"\n"
                                   "   psk=\"secret pw\"\n}\n")
    assert mode(STATION) == 0o600
    assert bus.calls("RestartUnit") == [["wpa_supplicant@mlan0.service", "replace"]]

    bus.remove_unit("wpa_supplicant@mlan0.service")
    assert answer(c.post("/api/wifi/config", json={"ssid": "X", "password": "password"})) == (
        500, {"error": "failed to restart wpa_supplicant service"})


def test_names_and_keys_out_of_bounds_are_refused_before_anything_changes(device):
    # Also when the change is to be confirmed: nothing is recorded, nothing pending, no unit asked
    # to change.
    c, fp, bus = device
    srv = c.server
    STATION.write_text("kept\n")
    key = "0123456789abcdef" * 4
    station = [{"ssid": "", "password": "password"}, {"ssid": "\u00e9" * 16 + "x", "password": "password"},
               {"ssid": "Home", "password": "1234567"}, {"ssid": "Home", "password": "g" + key[1:]},
               {"ssid": "Home", "password": key + "0"}, {"ssid": "Home", "password": "p" * 70}]
    ap = [{"interface": "uap0", "enabled": True, "channel": 6, **b} for b in station[1:] if b["password"] != "1234567"]
    for headers in ({}, {"Confirm-Timeout": "60"}):
        for path, bodies in (("/api/wifi/config", station), ("/api/wifi/ap-config", ap)):
            for body in bodies:
                r = c.post(path, json=body, headers=headers)
                assert answer(r) == INVALID, (path, body, headers)
                assert r.header("Change-Id") is None
    assert STATION.read_text() == "kept\n"
    assert list(Path("/etc/hostapd").iterdir()) == []
    changes = {"StartUnit", "StopUnit", "RestartUnit", "ReloadUnit", "EnableUnitFiles", "DisableUnitFiles",
               "MaskUnitFiles", "UnmaskUnitFiles"}
    assert [call for call in bus.calls() if call[0] in changes] == []
    assert c.get("/api/network/changes").json() is None
    assert not any((srv.tmp / "pending").iterdir())

    # The edges are written: a 32-byte name, 8 and 63 bytes, a raw key unquoted.
    bus.set_unit("wpa_supplicant@mlan0.service")
    for ssid, password in (("\u00e9" * 16, "12345678"), ("Home", "p" * 63), ("Home", key.upper())):
        assert answer(c.post("/api/wifi/config", json={"ssid": ssid, "password": password})) == (200, SUCCESS)
    assert STATION.read_text().endswith(f'   ssid="Home"\n   psk={key.upper()}\n}}\n')


def test_radio_switch_and_networkd_setup(device):
    c, fp, bus = device
    # Off needs no networkd check.
    assert answer(c.post("/api/wifi/enable", json={})) == (200, SUCCESS)
    assert fp.calls("ulvane-bt-wifi") == [["0"]]
    assert bus.calls("GetUnitFileState") == []

    # On, while the classic scripts still run the network: refused, the tool is not run.
    bus.set_unit("networking.service", file="enabled", active="active")
    bus.set_unit("systemd-networkd.service", file="enabled")
    bus.set_unit("wpa_supplicant@mlan0.service", file="disabled")
    assert answer(c.post("/api/wifi/enable", json={"enabled": True})) == (
        409, {"error": "networkd_not_configured", "message": "systemd-networkd is not configured for WiFi"})
    assert fp.calls("ulvane-bt-wifi") == [["0"]]

    Path("/etc/network/interfaces").write_text("auto lo\niface lo inet loopback\n")
    (NETWORKD / "30-mlan0.network").write_text("[Match]\nName=mlan0\n")
    assert answer(c.post("/api/wifi/setup-networkd")) == (200, SUCCESS)
    # The check stopped at networking.service, enabled.
    # systemd reloads once to see the changed unit files, as nothing is started here.
    assert [c[0] for c in bus.calls()] == ["GetUnitFileState"] * 2 + ["StopUnit"] * 2 + ["DisableUnitFiles"] * 3 + \
        ["MaskUnitFiles"] * 3 + ["UnmaskUnitFiles"] * 2 + ["EnableUnitFiles"] * 2 + ["Reload"]
    assert bus.calls("EnableUnitFiles") == [[["systemd-networkd.service"], False, True],
                                            [["wpa_supplicant@mlan0.service"], False, True]]
    assert bus.unit("networking.service")["file"] == "masked"
    assert not Path("/etc/network/interfaces").exists()
    assert Path("/etc/network/interfaces.bak").read_text() == "auto lo\niface lo inet loopback\n"
    assert STATION.read_text().endswith("autoscan=periodic:10\ndisable_scan_offload=1\n\nnetwork={\n"
                                        "   ssid=\"<yourssid>\"\n   psk=\"<wifi_key_here>\"\n}\n")
    assert mode(STATION) == 0o600
    assert (NETWORKD / "30-mlan0.network").read_text() == (
        "[Match]\nName=mlan0\n\n[Network]\nDHCP=yes\nIgnoreCarrierLoss=3s\n\n[DHCP]\nRouteMetric=1\n")
    assert not (NETWORKD / "05-mlan0.network").exists()
    assert fp.calls("networkctl") == [["reload"]]

    # Now networkd runs the Wi-Fi: switching on runs the tool; its failure is answered.
    assert answer(c.post("/api/wifi/enable", json={"enabled": True})) == (200, SUCCESS)
    fp.set("ulvane-bt-wifi", {"status": 1})
    assert answer(c.post("/api/wifi/enable", json={"enabled": True})) == (500, {"error": "exit status 1"})
    assert fp.calls("ulvane-bt-wifi") == [["0"], ["1"], ["1"]]

    bus.remove_unit("systemd-networkd.service")
    assert answer(c.post("/api/wifi/setup-networkd")) == (500, {"error": "failed to enable systemd-networkd"})


def test_access_point_configuration(device):
    c, fp, bus = device
    for body in ({"interface": "uap/0", "enabled": True, "ssid": "AP", "password": "12345678", "channel": 6},
                 {"interface": "uap0", "enabled": True, "ssid": "AP\nwpa=0", "password": "12345678"},
                 {"interface": "uap0", "channel": "6"},
                 {"interface": "uap0", "enabled": True, "ssid": "A\0P", "password": "12345678", "channel": 6},
                 {"interface": "uap0", "enabled": True, "ssid": "AP", "password": "12345678", "channel": -1}):
        assert answer(c.post("/api/wifi/ap-config", json=body)) == INVALID, body
    assert answer(c.post("/api/wifi/ap-config", json={"interface": "uap0", "enabled": True, "ssid": "AP",
                                                      "password": "1234567"})) == (
        500, {"error": "SSID required and password must be at least 8 characters"})
    assert list(Path("/etc/hostapd").iterdir()) == []
    assert bus.calls() == []

    bus.set_unit("hostapd@uap1.service")
    bus.set_unit("hostapd.service", active="active", file="enabled")
    body = {"interface": "uap1", "enabled": True, "ssid": "Side AP", "password": "12345678", "channel": 36,
            "frequency": "2.4GHz"}
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (200, SUCCESS)
    hostapd = Path("/etc/hostapd/uap1.conf")
    assert hostapd.read_text() == (
        "ctrl_interface=/var/run/hostapd\nctrl_interface_group=0\ninterface=uap1\ndriver=nl80211\nhw_mode=a\n"
        "ieee80211d=1\ncountry_code=ES\nieee80211n=1\nieee80211ac=1\nwmm_enabled=1\nssid=Side AP\n"
        "wpa_passphrase=12345678\nauth_algs=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nchannel=36\n")
    assert mode(hostapd) == 0o600
    networkd = NETWORKD / "20-uap1.network"
    assert networkd.read_text() == (
        "[Match]\nName=uap1\n\n[Network]\nDHCPServer=yes\nAddress=192.168.21.1/24\nIPForward=ipv4\n"
        "IPMasquerade=yes\n\n[DHCPServer]\n# From 192.168.21.[100-120]\nPoolOffset=100\nPoolSize=20\n"
        "EmitDNS=yes\nDNS=1.1.1.1\n")
    assert mode(networkd) == 0o644
    assert [c[0] for c in bus.calls()] == ["StopUnit", "DisableUnitFiles", "MaskUnitFiles", "UnmaskUnitFiles",
                                          "EnableUnitFiles", "Reload", "RestartUnit"]
    assert bus.unit("hostapd.service")["file"] == "masked"
    assert bus.unit("hostapd@uap1.service")["active"] == "active"
    assert fp.calls("networkctl") == [["reload"]]

    # 2.4 GHz below channel 36; switching off leaves the files.
    body.update(channel=6, frequency="5GHz", ssid="Side", password="abcdefgh")
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (200, SUCCESS)
    assert "hw_mode=g\nchannel=6\n" in hostapd.read_text()
    bus.clear_calls()
    assert answer(c.post("/api/wifi/ap-config", json={"interface": "uap1", "enabled": False})) == (200, SUCCESS)
    assert bus.calls() == [["StopUnit", "hostapd@uap1.service", "replace"],
                           ["DisableUnitFiles", ["hostapd@uap1.service"], False], ["Reload"]]
    assert bus.unit("hostapd@uap1.service")["active"] == "inactive"
    assert hostapd.exists() and networkd.exists()

    # An interface without a unit cannot be enabled.
    assert answer(c.post("/api/wifi/ap-config", json={"interface": "uap0", "enabled": True, "ssid": "AP",
                                                      "password": "12345678", "channel": 1})) == (
        500, {"error": "failed to enable hostapd@uap0.service"})


def test_access_point_starts_as_systemd_ends_its_job(device):
    c, fp, bus = device
    body = {"interface": "uap0", "enabled": True, "ssid": "AP", "password": "12345678", "channel": 6}
    # Masked when systemd last read its unit files: once unmasked and enabled, it starts because
    # systemd reads them again first.
    bus.set_unit("hostapd@uap0.service", file="masked")
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (200, SUCCESS)
    assert [c[0] for c in bus.calls()][-3:] == ["EnableUnitFiles", "Reload", "RestartUnit"]
    assert bus.unit("hostapd@uap0.service") == {"active": "active", "file": "enabled"}

    # hostapd fails after systemd queued the start: the route does not answer success.
    bus.set_unit("hostapd@uap0.service", result="failed", job_delay=0.3)
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (
        500, {"error": "failed to start hostapd@uap0.service"})
    assert bus.unit("hostapd@uap0.service")["active"] == "failed"


def test_access_point_needs_the_reload_of_a_running_networkd(device):
    c, fp, bus = device
    bus.set_unit("hostapd@uap0.service")
    bus.set_unit("systemd-networkd.service", active="active", file="enabled")
    fp.set("networkctl", [{"args": ["reload"], "status": 1}])
    body = {"interface": "uap0", "enabled": True, "ssid": "AP", "password": "12345678", "channel": 6}
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (
        500, {"error": "failed to reload networkd: exit status 1"})
    assert bus.calls("RestartUnit") == []
    assert bus.unit("hostapd@uap0.service").get("active", "inactive") == "inactive"

    # Where networkd does not run, it reads the file when it starts: the point starts.
    bus.set_unit("systemd-networkd.service", active="inactive")
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (200, SUCCESS)
    assert bus.calls("RestartUnit") == [["hostapd@uap0.service", "replace"]]


def test_access_point_leaves_another_interfaces_file_alone(device):
    # 10-eth0.network contains "eth" in its name but configures eth0 (address and gateway).
    c, fp, bus = device
    bus.set_unit("hostapd@eth.service")
    eth0 = "[Match]\nName=eth0\n\n[Network]\nAddress=10.0.0.2/24\nGateway=10.0.0.1\n"
    (NETWORKD / "10-eth0.network").write_text(eth0)
    body = {"interface": "eth", "enabled": True, "ssid": "AP", "password": "12345678", "channel": 6}
    assert answer(c.post("/api/wifi/ap-config", json=body)) == (200, SUCCESS)
    assert (NETWORKD / "10-eth0.network").read_text() == eth0
    assert (NETWORKD / "20-eth.network").read_text().startswith("[Match]\nName=eth\n\n[Network]\nDHCPServer=yes\n")


def test_interface_configuration(device):
    c, fp, _ = device
    assert answer(c.post("/api/wifi/interface/config", json={"interface": "mlan0/x", "dhcp": True})) == INVALID
    assert answer(c.post("/api/wifi/interface/config",
                         json={"interface": "mlan0", "address": "10.0.0.2/24\n[Network]"})) == INVALID
    assert list(NETWORKD.iterdir()) == []
    r = c.post("/api/wifi/interface/config", json={"interface": "mlan0", "dhcp": False, "address": "10.0.0.2/24"})
    assert answer(r) == (200, {"status": "configured"})
    assert (NETWORKD / "10-mlan0.network").read_text() == (
        "[Match]\nName=mlan0\n\n[Network]\nDHCP=no\nAddress=10.0.0.2/24\n")
    assert fp.calls("networkctl") == [["reload"]]
    mlan = c.get("/api/wifi/interfaces").json()[0]
    assert mlan["config"] == {"dhcp": False, "staticIPs": ["10.0.0.2/24"]}
    fp.set("networkctl", {"status": 1})
    assert answer(c.post("/api/wifi/interface/config", json={"interface": "mlan0", "dhcp": True})) == (
        500, {"error": "exit status 1"})
