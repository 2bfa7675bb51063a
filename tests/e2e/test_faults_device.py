"""Device faults through the real server (taviro-web-full): a full disk under every device file the
server rewrites, and device programs missing from the machine.

A full disk is a small tmpfs, filled to the last page, bound in place of the device directories. For
every write the old file must stay whole (same bytes, same mode), no temporary file may be left
beside it, nothing that follows the write (reload, service restart, ownership row) may run, and the
answer is the module's error with the disk's cause. Once space is freed the same request succeeds,
which shows that the disk, and nothing else, refused it. (The cellular adapter's own full-disk case
is tests/unit/cellular/dorvel_cellular_repository_test.cpp; here the APN file goes through HTTP.)

Missing programs: the server runs with a PATH that holds none of the device's programs. Every route
that runs one answers the module's error with the cause, or the fallback its module describes."""

import errno
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus, sh
from test_wifi import etc  # noqa: F401  (/etc as a private overlay, so binds may create directories)

NO_SPACE = "no space left on device"
UNITS = ["dorvel-net.service", "wpa_supplicant@mlan0.service", "hostapd@uap0.service", "systemd-networkd.service"]

# Device directories as the server sees them, and where each lives on the small disk.
DISK_DIRS = {"/etc/systemd/network": "network", "/etc/wpa_supplicant": "wpa_supplicant",
             "/etc/hostapd": "hostapd", "/etc/network": "ifaces", "/etc/dorvel": "dorvel"}

APN = {"23450": {"name": "Vendor", "country": "GB", "apns": [{"desc": "Vendor internet", "apn": "internet"}]}}
SEEDS = {
    "network/10-eth0.network": ("[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n", 0o644),
    "network/20-lan.network": ("[Match]\nName=lan\n", 0o640),
    "wpa_supplicant/wpa_supplicant-mlan0.conf": ('network={\n   ssid="Old"\n   psk="old secret"\n}\n', 0o600),
    "hostapd/uap0.conf": ("interface=uap0\nssid=Old AP\nchannel=6\n", 0o600),
    "dorvel/apn.json": (json.dumps(APN, indent=3), 0o644),
}


def answer(r):
    return r.status, r.json()


@pytest.fixture(scope="module")
def root():
    # Outside /tmp, which the second server sees replaced.
    path = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-faults-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def bus(root):
    with SystemBus(root) as b:
        for unit in UNITS:
            b.set_unit(unit, file="enabled", active="active")
        yield b


# ---------------------------------------------------------------------------------------------------
# A full disk


class Disk:
    def __init__(self, path):
        self.path = path

    def reset(self):
        """The seeded device files on an empty disk. The directories stay: the server holds them bound."""
        for d in DISK_DIRS.values():
            (self.path / d).mkdir(exist_ok=True)
            for p in (self.path / d).iterdir():
                shutil.rmtree(p) if p.is_dir() else p.unlink()
        (self.path / "filler").unlink(missing_ok=True)
        for rel, (content, mode) in SEEDS.items():
            (self.path / rel).write_text(content)
            (self.path / rel).chmod(mode)

    def fill(self):
        """Writes one file until the disk refuses even a single byte."""
        with open(self.path / "filler", "wb", buffering=0) as f:
            for chunk in (1 << 16, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
        assert os.statvfs(self.path).f_bavail == 0

    def free(self):
        (self.path / "filler").unlink()

    def tree(self):
        """Every file but the filler: path -> (bytes, mode)."""
        return {str(p.relative_to(self.path)): (p.read_bytes(), p.stat().st_mode & 0o7777)
                for p in sorted(self.path.rglob("*")) if p.is_file() and p.name != "filler"}


@pytest.fixture(scope="module")
def full_disk_device(root, bus, etc):  # noqa: F811
    disk = root / "disk"
    disk.mkdir()
    sh("mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(disk))
    fp = FakePrograms(root, "disk-fakes")
    try:
        srv = Server(root / "disk-srv", modules=["auth", "network", "ethernet", "wifi", "cellular"], variant="full",
                     path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()},
                     binds={target: str(disk / d) for target, d in DISK_DIRS.items()})
        device = Disk(disk)
        device.reset()  # the bound directories exist before the server starts
        srv.start()
        yield srv, device, fp
        assert srv.stop() == 0, srv.stdout()  # a clean shutdown: no crash, no sanitizer report
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


def on_disk(path):
    """The message of a write refused by the full disk."""
    return f"write {path}: {NO_SPACE}"


# (name, route, body, file the request rewrites or creates, expected error)
WRITES = [
    ("networkd file created", "/api/network/config-file",
     {"filename": "30-new.network", "content": "[Match]\nName=eth1\n", "action": "create"},
     "network/30-new.network", on_disk("/etc/systemd/network/30-new.network")),
    ("networkd file updated", "/api/network/config-file",
     {"filename": "20-lan.network", "content": "[Match]\nName=lan2\n", "action": "update"},
     "network/20-lan.network", on_disk("/etc/systemd/network/20-lan.network")),
    ("addressing edits a file", "/api/network/config",
     {"interface": "eth0", "address": "10.1.1.2/24", "dhcp": False},
     "network/10-eth0.network", on_disk("/etc/systemd/network/10-eth0.network")),
    ("addressing creates a file", "/api/ethernet/interface/config",
     {"interface": "eth1", "dhcp": True, "address": ""},
     "network/10-eth1.network", on_disk("/etc/systemd/network/10-eth1.network")),
    ("Wi-Fi addressing", "/api/wifi/interface/config",
     {"interface": "mlan0", "dhcp": False, "address": "10.2.0.2/24"},
     "network/10-mlan0.network", on_disk("/etc/systemd/network/10-mlan0.network")),
    ("station configuration", "/api/wifi/config", {"ssid": "Home", "password": "new secret"},
     "wpa_supplicant/wpa_supplicant-mlan0.conf", on_disk("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf")),
    ("station placeholder", "/api/wifi/setup-networkd", None,
     "wpa_supplicant/wpa_supplicant-mlan0.conf",
     "failed to create wpa_supplicant config: " + on_disk("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf")),
    ("access point", "/api/wifi/ap-config",
     {"interface": "uap0", "enabled": True, "ssid": "New AP", "password": "12345678", "channel": 6},
     "hostapd/uap0.conf", "failed to write hostapd config: " + on_disk("/etc/hostapd/uap0.conf")),
    ("APN created", "/api/cellular/apn/create", {"plmn": "26201", "config": {"name": "Own"}},
     "dorvel/apn.json", "failed to write APN config: " + on_disk("/etc/dorvel/apn.json")),
    ("APN renamed", "/api/cellular/apn/23450/config", {"name": "Renamed"},
     "dorvel/apn.json", "failed to write APN config: " + on_disk("/etc/dorvel/apn.json")),
]


@pytest.mark.parametrize("route, body, target, error", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_full_disk_keeps_the_old_file(full_disk_device, bus, route, body, target, error):
    srv, disk, fp = full_disk_device
    disk.reset()
    c = Client(srv)
    c.login()

    disk.fill()
    fp.clear()
    bus.clear_calls()
    srv.sql("DELETE FROM t_apn_ownership")
    before = disk.tree()
    assert answer(c.post(route, json=body)) == (500, {"error": error})
    # Byte for byte and mode for mode as before; no temporary file, no new file.
    assert disk.tree() == before
    # Nothing that follows a write ran: no reload, no service restart, no ownership row.
    assert fp.calls("networkctl") == []
    assert bus.calls("RestartUnit") == []
    if route != "/api/wifi/setup-networkd":  # the move to networkd enables its units before it writes
        assert bus.calls() == []
    assert srv.sql("SELECT plmn FROM t_apn_ownership") == []

    # With room on the disk the same request goes through and changes the file.
    disk.free()
    r = c.post(route, json=body)
    assert r.status == 200, r
    after = disk.tree()
    assert target in after and after[target][0] != before.get(target, (b"",))[0]
    assert [n for n in after if ".tmp" in n] == []


# ---------------------------------------------------------------------------------------------------
# Missing device programs


@pytest.fixture(scope="module")
def links():
    # Wired, station, access point and cellular links of this namespace, every one up.
    for name, peer in (("eth0", "peer-e"), ("mlan0", "peer-m"), ("uap0", "peer-u"), ("ppp0", "peer-p")):
        sh("ip", "link", "add", name, "type", "veth", "peer", "name", peer)
        Path(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6").write_text("1")
        sh("ip", "link", "set", peer, "up")
        sh("ip", "link", "set", name, "up")
    sh("ip", "addr", "add", "100.64.0.9/32", "dev", "ppp0")
    yield
    for name in ("eth0", "mlan0", "uap0", "ppp0"):
        subprocess.run(["ip", "link", "del", name], check=False)


@pytest.fixture(scope="module")
def bare_device(root, bus, etc, links):  # noqa: F811
    """A server whose PATH holds only what the test harness itself needs to start it."""
    tools = root / "tools"
    tools.mkdir()
    for prog in ("unshare", "mount", "mkdir"):
        (tools / prog).symlink_to(shutil.which(prog))
    dirs = {"/etc/systemd/network": "network", "/etc/wpa_supplicant": "wpa", "/etc/hostapd": "hostapd",
            "/etc/network": "ifaces", "/tmp": "tmp"}
    for d in dirs.values():
        (root / "bare" / d).mkdir(parents=True)
    srv = Server(root / "bare-srv", modules=["auth", "network", "ethernet", "wifi", "cellular", "system", "alerts"],
                 variant="full", env={"PATH": str(tools), **bus.env()},
                 binds={target: str(root / "bare" / d) for target, d in dirs.items()})
    srv.start()
    yield srv, root / "bare", tools
    assert srv.stop() == 0, srv.stdout()


def missing(prog):
    return {"error": f'exec: "{prog}": executable file not found in $PATH'}


def hotspot_without_clients(body):
    uap0 = body["uap0"]
    return (uap0["status"], uap0["enabled"], uap0["clients"]) == ("active", True, 0)


def status_without_wpa_cli_and_dorvel_cli(body):
    ppp0 = next(i for i in body["interfaces"] if i["name"] == "ppp0")
    return (body["wifi"] == {"connected": False, "enabled": True, "iface": "mlan0", "ssid": ""}
            and (ppp0["connected"], ppp0["state"]) == (False, "down"))


def wifi_card_disconnected(body):
    return "bi bi-wifi-off" in body["content"] and "Disconnected" in body["content"]


def station_without_ssid(body):
    (mlan0,) = body
    return mlan0["name"] == "mlan0" and mlan0["ssid"] == "" and mlan0["enabled"] is True


def cellular_link_down(body):
    return [(i["name"], i["connected"]) for i in body] == [("ppp0", False)]


IP, NETWORKCTL = missing("ip"), missing("networkctl")
# (method, route, body, status, expected body or a check of it); programs in the comments.
MISSING = [
    # ip
    ("POST", "/api/network/interface/toggle", {"interface": "eth0", "action": "up"}, 500, IP),
    ("POST", "/api/ethernet/interface/toggle", {"interface": "eth0", "enabled": False}, 500, IP),
    ("POST", "/api/wifi/interface/toggle", {"interface": "mlan0", "enabled": False}, 500, IP),
    ("POST", "/api/wifi/ap-toggle", {"interface": "uap0", "enabled": False}, 500, IP),
    ("POST", "/api/cellular/interface/toggle", {"interface": "ppp0", "enabled": False}, 500, IP),
    # networkctl: the addressing routes write their file, then fail at the reload
    ("POST", "/api/network/reload", None, 500, NETWORKCTL),
    ("POST", "/api/network/interface/reload", {"interface": "eth0"}, 500, NETWORKCTL),
    ("POST", "/api/network/config", {"interface": "eth0", "dhcp": True}, 500, NETWORKCTL),
    ("POST", "/api/ethernet/interface/config", {"interface": "eth0", "dhcp": False, "address": "10.0.0.2/24"},
     500, NETWORKCTL),
    ("POST", "/api/wifi/interface/config", {"interface": "mlan0", "dhcp": True}, 500, NETWORKCTL),
    # networkctl: an access point's reload counts while networkd runs (here it does); moving to networkd
    # from the classic scripts ignores it (networkd reads the file when it starts)
    ("POST", "/api/wifi/ap-config", {"interface": "uap0", "enabled": True, "ssid": "AP", "password": "12345678",
                                     "channel": 6}, 500,
     {"error": "failed to reload networkd: " + missing("networkctl")["error"]}),
    ("POST", "/api/wifi/setup-networkd", None, 200, {"success": True}),
    # ulvane-bt-wifi, ulvane-info.sh
    ("POST", "/api/wifi/enable", {"enabled": False}, 500, missing("ulvane-bt-wifi")),
    ("GET", "/api/system/snapshot", None, 500, {"error": "failed to create snapshot"}),
    # readers with a fallback: journalctl, wpa_cli (then nl80211, absent here), hostapd_cli,
    # dorvel-cli, dmidecode
    ("GET", "/api/widgets/alerts/system-errors", None, 200, {"count": 0, "errors": None}),
    ("GET", "/api/wifi/status", None, 200, {"connected": False, "ssid": "", "enabled": False, "frequency": ""}),
    ("GET", "/api/wifi/interfaces", None, 200, station_without_ssid),
    ("GET", "/api/wifi/hotspot/status", None, 200, hotspot_without_clients),
    ("GET", "/api/network/status", None, 200, status_without_wpa_cli_and_dorvel_cli),
    ("GET", "/api/widgets/network/wifi/status", None, 200, wifi_card_disconnected),
    ("GET", "/api/cellular/interfaces", None, 200, cellular_link_down),
    ("GET", "/api/widgets/system/details", None, 200, lambda body: body["sn"] == "N/A"),
]


def test_missing_programs(bare_device):
    srv, dirs, tools = bare_device
    c = Client(srv, timeout=20)
    c.login()
    failures = []
    for method, route, body, status, want in MISSING:
        r = c.request(method, route, json=body)
        got = r.json() if r.header("Content-Type") == "application/json" else r.body
        ok = r.status == status and (want(got) if callable(want) else got == want)
        if not ok:
            failures.append((method, route, r.status, got))
    assert failures == []
    assert srv.proc.poll() is None

    # The maker's script back, `find` still missing: the archive is not found.
    script = tools / "ulvane-info.sh"
    script.write_text("#!/bin/sh\necho archive > /tmp/ulvane-info.tar.gz\n")
    script.chmod(0o755)
    assert answer(c.get("/api/system/snapshot")) == (500, {"error": "snapshot file not found"})
    assert (dirs / "tmp" / "ulvane-info.tar.gz").read_text() == "archive\n"  # the script did run

    # A failed reload leaves the written file in place.
    written = (dirs / "network" / "10-eth0.network").read_text()
    assert written.startswith("[Match]\nName=eth0\n\n[Network]\nDHCP=no\n") and "\nAddress=10.0.0.2/24" in written
