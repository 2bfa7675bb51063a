"""Network changes that undo themselves unless confirmed, through the real server (taviro-web-full,
and the product for its own routes): /etc as a private overlay, veth links that really go up and
down, a fake systemd on a private bus, and the pending record in a directory of the test."""

import base64
import grp
import json
import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus, private_etc, sh

ETC_DIRS = ["/etc/wpa_supplicant", "/etc/hostapd", "/etc/network", "/etc/systemd/network"]
NETWORKD = Path("/etc/systemd/network")
HEADER = {"Confirm-Timeout": "60"}
BUSY = (409, {"error": "a network change is waiting for confirmation"})
NO_CHANGE = (404, {"error": "no pending change"})
SUCCESS = (200, {"success": True})
LINKS = ("eth0", "mlan0", "uap0")
# Units the Wi-Fi routes switch, as the device has them before any change.
UNITS = {
    "networking.service": {"active": "active", "file": "enabled"},
    "dnsmasq.service": {"active": "active", "file": "enabled"},
    "wpa_supplicant.service": {"active": "inactive", "file": "enabled"},
    "systemd-networkd.service": {"active": "active", "file": "disabled"},
    "wpa_supplicant@.service": {"file": "masked"},
    "wpa_supplicant@mlan0.service": {"active": "active", "file": "disabled"},
    "hostapd.service": {"active": "active", "file": "enabled"},
    "hostapd@uap0.service": {"active": "inactive", "file": "disabled"},
}


@pytest.fixture(scope="module")
def etc():
    with private_etc(ETC_DIRS, prefix="taviro-changes-etc-") as mounted:
        if not mounted:
            pytest.skip("needs the private mount namespace of tests/e2e/run")
        # Each device directory starts empty, whatever the host's packages put there (wpasupplicant
        # adds if-up.d and the like to /etc/network): the tests own every entry they compare.
        for d in ETC_DIRS:
            sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d)
        try:
            yield
        finally:
            for d in reversed(ETC_DIRS):
                subprocess.run(["umount", d], check=False)


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory, etc):
    for name in LINKS:
        sh("ip", "link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
        sh("ip", "link", "set", "peer-" + name, "up")
    tmp = tmp_path_factory.mktemp("changes")
    fp = FakePrograms(tmp)
    fp.passthrough("ip")
    with SystemBus(tmp) as bus:
        srv = Server(tmp / "srv", modules=["auth", "network", "ethernet", "wifi"], variant="full",
                     users=[("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)],
                     path_prepend=[fp.bin], env={"FAKE_DIR": str(fp.dir), **bus.env()},
                     config={"network_changes": {"pending_dir": str(tmp / "pending")}})
        with srv:
            yield srv, fp, bus, tmp / "pending"


@pytest.fixture
def device(sandbox):
    """A fresh device: a networkd file for eth0, a station file, an interfaces file, every link up,
    the units as in UNITS, no pending change, nothing recorded."""
    srv, fp, bus, pending = sandbox
    for d in ETC_DIRS:
        for p in Path(d).iterdir():
            p.unlink()
    (NETWORKD / "10-eth0.network").write_text("[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n")
    Path("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf").write_text('network={\n   ssid="Old"\n}\n')
    os.chmod("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf", 0o600)
    Path("/etc/network/interfaces").write_text("auto lo\n")
    for name in LINKS:
        sh("ip", "link", "set", name, "up")
    (bus.state / "units.json").write_text(json.dumps(UNITS))
    for prog in ("networkctl", "wpa_cli", "hostapd_cli", "ulvane-bt-wifi"):
        fp.set(prog, [])
    fp.clear()
    bus.clear_calls()
    c = Client(srv)
    c.login()
    current = c.get("/api/network/changes").json()
    if current:
        c.post(f"/api/network/changes/{current['id']}/revert")
    pending.mkdir(exist_ok=True)
    for p in pending.iterdir():
        p.unlink()
    return c, srv, fp, bus, pending


def state(bus):
    """Everything a change may touch: every file of the device directories with its mode, the
    links' up/down flag and the units' states."""
    files = {}
    for d in ETC_DIRS:
        for p in sorted(Path(d).iterdir()):
            files[str(p)] = (stat.S_IMODE(os.lstat(p).st_mode), p.read_bytes())
    links = {n: int(Path(f"/sys/class/net/{n}/flags").read_text(), 16) & 1 for n in LINKS}
    units = {n: (bus.unit(n) or {}) for n in UNITS}
    return files, links, {n: (u.get("active"), u.get("file")) for n, u in units.items()}


def change(c, path, body, timeout="60"):
    r = c.post(path, json=body, headers={"Confirm-Timeout": timeout})
    assert r.status == 200, r
    change_id = r.header("Change-Id")
    assert re.fullmatch(r"[0-9a-f]{32}", change_id or ""), r
    return change_id


def wait_settled(c, timeout=30):
    deadline = time.time() + timeout
    while c.get("/api/network/changes").json() is not None:
        assert time.time() < deadline, "the change was not undone"
        time.sleep(0.2)


def test_a_confirmed_change_stays(device):
    c, srv, fp, bus, pending = device
    cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"})
    changed = (NETWORKD / "10-eth0.network").read_text()
    assert "Address=10.1.2.3/24" in changed
    assert [p.name for p in pending.iterdir()] == [cid + ".json"]
    current = c.get("/api/network/changes").json()
    assert list(current) == ["id", "route", "user", "seconds_left"]
    assert current["id"] == cid and current["route"] == "/api/network/config" and current["user"] == "admin"
    assert 50 <= current["seconds_left"] <= 60

    # One at a time, with or without the header; the untracked route does not run.
    for headers in ({}, HEADER):
        r = c.post("/api/network/config-file", headers=headers,
                   json={"filename": "x.network", "content": "x", "action": "create"})
        assert (r.status, r.json()) == BUSY
        assert r.header("Change-Id") is None
    assert not (NETWORKD / "x.network").exists()

    viewer = Client(srv)
    viewer.login("viewer", "viewer-pass")
    assert viewer.post(f"/api/network/changes/{cid}/confirm").status == 401
    r = c.post("/api/network/changes/0123/confirm")
    assert (r.status, r.json()) == NO_CHANGE

    r = c.post(f"/api/network/changes/{cid}/confirm")
    assert (r.status, r.json()) == SUCCESS
    assert c.get("/api/network/changes").json() is None
    assert list(pending.iterdir()) == []
    for action in ("confirm", "revert"):
        r = c.post(f"/api/network/changes/{cid}/{action}")
        assert (r.status, r.json()) == NO_CHANGE
    assert (NETWORKD / "10-eth0.network").read_text() == changed
    assert "reverted" not in srv.log_text()
    # Without the header the route works as it always did.
    r = c.post("/api/network/config-file", json={"filename": "x.network", "content": "x", "action": "create"})
    assert (r.status, r.json(), r.header("Change-Id")) == (200, {"status": "success"}, None)


@pytest.mark.parametrize("value", ["9", "601", "0", "-60", "+60", "60s", "6O", "1e2", "60.0", "", "sixty",
                                   "99999999999999999999"])
def test_an_invalid_confirm_timeout_changes_nothing(device, value):
    c, srv, fp, bus, pending = device
    before = state(bus)
    r = c.post("/api/network/config", json={"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"},
               headers={"Confirm-Timeout": value})
    assert (r.status, r.json()) == (400, {"error": "invalid Confirm-Timeout"})
    assert state(bus) == before
    assert c.get("/api/network/changes").json() is None
    assert fp.calls("networkctl") == []


def test_a_failed_route_that_changed_nothing_leaves_nothing_pending(device):
    c, srv, fp, bus, pending = device
    r = c.post("/api/network/config-file", headers=HEADER,
               json={"filename": "x.network", "content": "x", "action": "Create"})
    assert (r.status, r.json()) == (500, {"error": "invalid action: Create"})
    assert r.header("Change-Id") is None
    assert c.get("/api/network/changes").json() is None
    assert list(pending.iterdir()) == []


# Every network-changing route, undone at once: the device is back as it was, byte for byte.
ROUTES = [
    ("/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"}),
    ("/api/network/config-file", {"filename": "20-x.network", "content": "[Match]\nName=x\n", "action": "create"}),
    ("/api/network/config-file", {"filename": "10-eth0.network", "content": "changed", "action": "update"}),
    ("/api/network/config-file", {"filename": "10-eth0.network", "action": "delete"}),
    ("/api/network/config-file", {"filename": "10-eth0.network", "new_name": "90-eth0.network", "action": "rename"}),
    ("/api/network/interface/reload", {"interface": "eth0"}),
    ("/api/network/interface/toggle", {"interface": "eth0", "action": "down"}),
    ("/api/network/reload", {}),
    ("/api/ethernet/interface/config", {"interface": "eth0", "dhcp": True, "address": "192.168.9.9/24"}),
    ("/api/ethernet/interface/toggle", {"interface": "eth0", "enabled": False}),
    ("/api/wifi/interface/config", {"interface": "mlan0", "dhcp": False, "address": "10.5.0.2/24"}),
    ("/api/wifi/interface/toggle", {"interface": "mlan0", "enabled": False}),
    ("/api/wifi/config", {"ssid": "New", "password": "new-pass-phrase"}),
    ("/api/wifi/enable", {"enabled": False}),
    ("/api/wifi/setup-networkd", {}),
    ("/api/wifi/ap-config", {"interface": "uap0", "enabled": True, "ssid": "Hotspot", "password": "12345678",
                             "channel": 36}),
    ("/api/wifi/ap-toggle", {"interface": "uap0", "enabled": False}),
]


@pytest.mark.parametrize("path,body", ROUTES, ids=[f"{p}:{b.get('action', '')}" for p, b in ROUTES])
def test_undo_now_puts_everything_back(device, path, body):
    c, srv, fp, bus, pending = device
    before = state(bus)
    cid = change(c, path, body)
    r = c.post(f"/api/network/changes/{cid}/revert")
    assert (r.status, r.json()) == SUCCESS
    assert state(bus) == before
    assert c.get("/api/network/changes").json() is None
    assert list(pending.iterdir()) == []
    assert ["reload"] in fp.calls("networkctl")
    assert f"Network change {cid} reverted: undone by admin" in srv.log_text()


def test_an_undo_judges_its_steps_as_the_route_did(device):
    """The access point route shrugs off a failing networkd reload while networkd does not run and
    the hand-over of hostapd.service; so does undoing it. A step the route counts still counts."""
    c, srv, fp, bus, pending = device
    bus.set_unit("systemd-networkd.service", active="inactive")
    fp.set("networkctl", [{"args": ["reload"], "status": 1}])
    body = {"interface": "uap0", "enabled": True, "ssid": "Hotspot", "password": "12345678", "channel": 6}
    cid = change(c, "/api/wifi/ap-config", body)
    bus.set_unit("hostapd.service", result="failed")  # started again by the undo, it fails
    r = c.post(f"/api/network/changes/{cid}/revert")
    assert (r.status, r.json()) == SUCCESS
    assert bus.unit("hostapd.service")["file"] == "enabled"
    assert bus.unit("hostapd@uap0.service") == {"active": "inactive", "file": "disabled"}
    assert ["reload"] in fp.calls("networkctl")

    cid = change(c, "/api/wifi/ap-config", body)
    bus.set_unit("hostapd@uap0.service", fail={"DisableUnitFiles": ["org.freedesktop.DBus.Error.AccessDenied",
                                                                    "denied"]})
    r = c.post(f"/api/network/changes/{cid}/revert")
    assert (r.status, r.json()) == (
        500, {"error": "reverted with errors: DisableUnitFiles hostapd@uap0.service failed"})


def test_an_unconfirmed_change_is_undone_at_its_deadline(device):
    """The one deadline this file waits out: the move of the Wi-Fi to networkd, which renames,
    writes and creates files and masks, disables and enables units."""
    c, srv, fp, bus, pending = device
    os.symlink("/dev/null", NETWORKD / "99-off.network")
    (NETWORKD / "10-eth0.network").chmod(0o640)
    before = state(bus)
    cid = change(c, "/api/wifi/setup-networkd", {}, timeout="10")
    during = state(bus)
    assert during != before
    assert not Path("/etc/network/interfaces").exists()
    assert bus.unit("networking.service")["file"] == "masked"
    # A route that toggles a link also has to wait.
    r = c.post("/api/ethernet/interface/toggle", json={"interface": "eth0", "enabled": False})
    assert (r.status, r.json()) == BUSY
    wait_settled(c)
    assert state(bus) == before
    assert os.readlink(NETWORKD / "99-off.network") == "/dev/null"
    assert f"Network change {cid} reverted: timeout" in srv.log_text()
    assert list(pending.iterdir()) == []
    r = c.post(f"/api/network/changes/{cid}/confirm")
    assert (r.status, r.json()) == NO_CHANGE


def restart(srv, sig):
    srv.proc.send_signal(sig)
    srv.proc.wait(15)
    srv.start()


def test_a_change_pending_when_the_server_is_killed_is_undone_before_it_listens(device):
    c, srv, fp, bus, pending = device
    before = state(bus)
    cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"})
    assert state(bus) != before
    restart(srv, signal.SIGKILL)
    assert state(bus) == before
    log = srv.log_text()
    reverted = log.rindex(f"Network change {cid} reverted: not confirmed before restart")
    assert reverted < log.rindex("Server running on")
    assert list(pending.iterdir()) == []


def test_a_record_that_cannot_be_read_is_moved_aside(device):
    c, srv, fp, bus, pending = device
    (pending / "0badc0de.json").write_text('{"version": 1, "id": "0badc0de", "files": [')
    before = state(bus)
    restart(srv, signal.SIGTERM)
    assert [p.name for p in pending.iterdir()] == ["0badc0de.json.corrupt"]
    assert (pending / "0badc0de.json.corrupt").read_text() == '{"version": 1, "id": "0badc0de", "files": ['
    assert "0badc0de.json cannot be read" in srv.log_text()
    assert state(bus) == before
    c = Client(srv)
    c.login()
    assert c.get("/api/network/changes").json() is None


def test_the_product_offers_it_on_its_own_routes(tmp_path, etc):
    (NETWORKD / "10-eth0.network").write_text("[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n")
    fp = FakePrograms(tmp_path)
    with Server(tmp_path / "srv", modules=["auth", "network", "ethernet"], path_prepend=[fp.bin],
                env={"FAKE_DIR": str(fp.dir)},
                config={"network_changes": {"pending_dir": str(tmp_path / "pending")}}) as srv:
        c = Client(srv)
        c.login()
        cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"})
        r = c.post("/api/ethernet/interface/toggle", json={"interface": "eth0", "enabled": False}, headers=HEADER)
        assert (r.status, r.json()) == (403, {"error": "Module not available in this version"})
        assert (c.post(f"/api/network/changes/{cid}/revert").status, c.get("/api/network/changes").json()) == \
            (200, None)
        assert (NETWORKD / "10-eth0.network").read_text() == "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n"


AP_BODY = '"enabled": true, "ssid": "Hotspot", "password": "12345678", "channel": 6'


@pytest.mark.parametrize("headers", [HEADER, {}], ids=["tracked", "untracked"])
@pytest.mark.parametrize("body", [
    '{"interface": "uap0", ' + AP_BODY + ', "Interface": "wlan9"}',
    '{"interface": "wlan9", ' + AP_BODY + ', "interface": "uap0"}',
    '{"INTERFACE": "uap0", ' + AP_BODY + ', "Enabled": false}',
], ids=["case", "exact", "other member"])
def test_a_body_naming_a_member_twice_is_refused(device, body, headers):
    """The record and the route read one decoded request: a body that could name two interfaces
    (the binder ignores letter case) is refused before anything is recorded or changed."""
    c, srv, fp, bus, pending = device
    before = state(bus)
    r = c.post("/api/wifi/ap-config", body=body,
               headers={"Content-Type": "application/json", **headers})
    assert (r.status, r.json(), r.header("Change-Id")) == (400, {"error": "invalid request"}, None)
    assert state(bus) == before
    assert c.get("/api/network/changes").json() is None
    assert list(pending.iterdir()) == []
    assert bus.calls("RestartUnit") == [] and bus.calls("StartUnit") == []


def peak_memory_mib(srv):
    status = Path(f"/proc/{srv.proc.pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) / 1024


def reset_peak_memory(srv):
    Path(f"/proc/{srv.proc.pid}/clear_refs").write_text("5")


def test_a_deeply_nested_body_costs_the_same_with_a_deadline(device):
    """A body nested too deep is refused before anything is built, whether or not the route is
    tracked; the record reads the route's own decoded request, not the raw text a second time."""
    c, srv, fp, bus, pending = device
    body = "[" * (4 * 1024 * 1024 - 64)
    answers = []
    for headers in ({}, HEADER):
        reset_peak_memory(srv)
        r = c.post("/api/wifi/ap-config", body=body, headers={"Content-Type": "application/json", **headers})
        answers.append((r.status, r.json(), r.header("Change-Id")))
        # The body itself is held once or twice; a parsed document of it would be hundreds of MiB.
        assert peak_memory_mib(srv) < 96
    assert answers == [(400, {"error": "invalid request"}, None)] * 2
    assert c.get("/api/network/changes").json() is None


@pytest.mark.parametrize("path,body", [
    ("/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"}),
    ("/api/network/config-file", {"filename": "10-eth0.network", "content": "changed", "action": "update"}),
    ("/api/network/config-file", {"filename": "10-eth0.network", "action": "delete"}),
], ids=["addressing", "update", "delete"])
def test_an_edited_and_restored_file_keeps_its_owner_group_and_mode(device, path, body):
    c, srv, fp, bus, pending = device
    network = NETWORKD / "10-eth0.network"
    try:
        group = grp.getgrnam("systemd-network").gr_gid
    except KeyError:
        group = 4242
    os.chown(network, 0, group)
    network.chmod(0o640)

    def owner():
        st = os.lstat(network)
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

    before = state(bus)
    cid = change(c, path, body)
    if network.exists():
        assert owner() == (0, group, 0o640)
    r = c.post(f"/api/network/changes/{cid}/revert")
    assert (r.status, r.json()) == SUCCESS
    assert owner() == (0, group, 0o640)
    assert state(bus) == before


def record(rid, scope, files=(), units=(), links=(), dirs=()):
    """A record as the server writes it."""
    full = {"dirs": [], "files": [], "links": False, "units": [], "restarts": [], "ignored": [],
            "reload": "counts", **scope}
    return json.dumps({
        "version": 1, "id": rid, "route": "/api/network/config", "user": "admin", "module": "network",
        "timeout": 60, "scope": full, "dirs": list(dirs),
        "files": [{"path": p, "kind": kind, "mode": mode,
                   "data": base64.urlsafe_b64encode(data).decode()}
                  for p, kind, mode, data in files],
        "links": [{"name": n, "up": up} for n, up in links],
        "units": [{"name": n, "active": a, "file": f} for n, a, f in units]})


def test_a_record_found_at_start_up_touches_only_what_a_route_may(device, tmp_path):
    """Hand-made records: each is moved aside, logged, and changes nothing; a valid one next to
    them is still undone."""
    c, srv, fp, bus, pending = device
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep.conf").write_text("keep")
    net = str(NETWORKD)
    bad = {
        "a" * 32: record("a" * 32, {"dirs": [str(victim)]}, dirs=[{"path": str(victim), "existed": True}]),
        "b" * 32: record("b" * 32, {"dirs": [net]},
                         files=[(net + "/50-x.network", "file", 0o4755, b"#!/bin/sh\n")]),
        "c" * 32: record("c" * 32, {"dirs": [net]},
                         files=[(net + "/50-x.network", "symlink", 0, b"/etc/shadow")]),
        "d" * 32: record("d" * 32, {"units": ["ssh.service"]}, units=[("ssh.service", "", "masked")]),
        "e" * 32: record("e" * 32, {"files": [str(victim / "keep.conf")]},
                         files=[(str(victim / "keep.conf"), "file", 0o644, b"replaced")]),
        "f" * 32: "[" * (31 * 1024 * 1024),
    }
    for rid, text in bad.items():
        (pending / (rid + ".json")).write_text(text)
    # A change of 10-eth0.network the server recorded itself, pending at the restart.
    cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"})
    before = state(bus)
    restart(srv, signal.SIGKILL)
    assert sorted(p.name for p in pending.iterdir()) == sorted(rid + ".json.corrupt" for rid in bad)
    log = srv.log_text()
    for rid, text in bad.items():
        assert (pending / (rid + ".json.corrupt")).read_text() == text
        why = "cannot be read" if rid == "f" * 32 else "reaches beyond the network routes"
        assert f"{rid}.json {why}, moved to {pending / (rid + '.json.corrupt')}: " in log
    assert f"Network change {cid} reverted: not confirmed before restart" in srv.log_text()
    assert (victim / "keep.conf").read_text() == "keep"
    assert not (NETWORKD / "50-x.network").exists()
    assert bus.calls("MaskUnitFiles") == []
    after = state(bus)
    assert after[0][str(NETWORKD / "10-eth0.network")][1] == b"[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n"
    assert after[1:] == before[1:]
    # Reading the records cost no more than their size.
    assert peak_memory_mib(srv) < 256


def test_a_reload_joins_the_save_it_applies(device):
    """A file saved with a deadline, then reloaded: the reload runs as part of that change (with or
    without its own header), and undoing the change takes the file back and reloads it."""
    c, srv, fp, bus, pending = device
    before = state(bus)
    body = {"filename": "10-eth0.network", "content": "[Match]\nName=eth0\n\n[Network]\nAddress=10.9.9.9/24\n",
            "action": "update"}
    cid = change(c, "/api/network/config-file", body)
    fp.clear("networkctl")
    for path, payload in (("/api/network/interface/reload", {"interface": "eth0"}), ("/api/network/reload", {})):
        for headers in ({}, HEADER):
            r = c.post(path, json=payload, headers=headers)
            assert (r.status, r.header("Change-Id")) == (200, cid), (path, headers, r)
    assert ["reconfigure", "eth0"] in fp.calls("networkctl")
    assert c.get("/api/network/changes").json()["id"] == cid
    assert [p.name for p in pending.iterdir()] == [cid + ".json"]
    assert f"Network change {cid}: /api/network/interface/reload joined it" in srv.log_text()
    # What the change does not cover still waits.
    r = c.post("/api/network/interface/toggle", json={"interface": "eth0", "action": "down"})
    assert (r.status, r.json()) == BUSY
    fp.clear("networkctl")
    r = c.post(f"/api/network/changes/{cid}/revert")
    assert (r.status, r.json()) == SUCCESS
    assert state(bus) == before
    assert ["reload"] in fp.calls("networkctl")


def test_the_check_reports_what_the_device_reaches(device):
    c, srv, fp, bus, pending = device
    sh("ip", "addr", "add", "10.77.0.2/24", "dev", "eth0")
    sh("ip", "addr", "add", "10.77.0.1/24", "dev", "peer-eth0")
    sh("ip", "route", "add", "default", "via", "10.77.0.1")
    try:
        cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.77.0.2/24"})
        r = c.post(f"/api/network/changes/{cid}/check", json={"name": "localhost"})
        assert r.status == 200, r
        report = r.json()
        assert list(report) == ["gateway", "gateway_reachable", "name", "resolved", "addresses"]
        assert (report["gateway"], report["gateway_reachable"], report["name"]) == ("10.77.0.1", True, "localhost")
        assert "127.0.0.1" in report["resolved"]
        assert {"interface": "eth0", "address": "10.77.0.2/24"} in report["addresses"]
        assert all(a["interface"] != "lo" for a in report["addresses"])
        # A gateway that does not answer, and a name that does not resolve.
        sh("ip", "route", "replace", "default", "via", "10.77.0.99")
        report = c.post(f"/api/network/changes/{cid}/check", json={"name": "no-such-name.invalid"}).json()
        assert (report["gateway"], report["gateway_reachable"], report["resolved"]) == ("10.77.0.99", False, [])
        sh("ip", "route", "del", "default")
        report = c.post(f"/api/network/changes/{cid}/check").json()
        assert (report["gateway"], report["gateway_reachable"], report["name"]) == (None, None, "example.com")

        for bad in ({"name": "a;reboot"}, {"name": "-x"}, {"name": 5}):
            r = c.post(f"/api/network/changes/{cid}/check", json=bad)
            assert (r.status, r.json()) == (400, {"error": "invalid request"}), bad
        r = c.post("/api/network/changes/0123/check")
        assert (r.status, r.json()) == NO_CHANGE
        viewer = Client(srv)
        viewer.login("viewer", "viewer-pass")
        assert viewer.post(f"/api/network/changes/{cid}/check").status == 401
        assert (c.post(f"/api/network/changes/{cid}/revert").status) == 200
    finally:
        subprocess.run(["ip", "route", "del", "default"], check=False, capture_output=True)
        subprocess.run(["ip", "addr", "flush", "dev", "eth0"], check=False)
        subprocess.run(["ip", "addr", "flush", "dev", "peer-eth0"], check=False)


def test_the_details_say_what_a_waiting_change_changed(device):
    """The waiting change's files with the lines removed and added, the addresses it moved and its
    units; secrets hidden; long diffs bounded; no such change 404."""
    c, srv, fp, bus, pending = device
    cid = change(c, "/api/network/config", {"interface": "eth0", "dhcp": False, "address": "10.1.2.3/24"})
    r = c.get(f"/api/network/changes/{cid}")
    assert r.status == 200, r
    d = r.json()
    assert (d["id"], d["route"], d["user"]) == (cid, "/api/network/config", "admin")
    assert 0 < d["seconds_left"] <= 60
    [f] = d["files"]
    assert (f["path"], f["before"], f["after"], f["truncated"]) == (str(NETWORKD / "10-eth0.network"), "file", "file", False)
    assert "DHCP=yes" in f["removed"] and "Address=10.1.2.3/24" in f["added"]
    assert "[Match]" not in f["removed"] + f["added"]
    assert d["addresses"] == [{"path": f["path"], "before": [], "after": ["10.1.2.3/24"]}]
    assert c.post(f"/api/network/changes/{cid}/revert").status == 200

    cid = change(c, "/api/wifi/config", {"ssid": "New", "password": "new-pass-phrase"})
    d = c.get(f"/api/network/changes/{cid}").json()
    text = json.dumps(d)
    assert "new-pass-phrase" not in text
    wpa = next(f for f in d["files"] if f["path"].endswith("wpa_supplicant-mlan0.conf"))
    assert any(line.strip().startswith("ssid=") and "New" in line for line in wpa["added"]), wpa
    assert [line for line in wpa["added"] if "psk" in line] == [line.split("=")[0] + "=********" for line in wpa["added"] if "psk" in line]
    assert "wpa_supplicant@mlan0.service" in d["units"]
    assert c.post(f"/api/network/changes/{cid}/revert").status == 200

    big = "[Match]\nName=eth0\n" + "".join(f"# line {i}\n" for i in range(300))
    cid = change(c, "/api/network/config-file", {"filename": "10-eth0.network", "content": big, "action": "update"})
    [f] = c.get(f"/api/network/changes/{cid}").json()["files"]
    assert f["truncated"] is True and len(f["removed"]) + len(f["added"]) == 200
    assert f["removed"] == ["", "[Network]", "DHCP=yes"]

    for path in (f"/api/network/changes/{'0' * 32}", "/api/network/changes/x"):
        assert (lambda r: (r.status, r.json()))(c.get(path)) == NO_CHANGE
    assert c.post(f"/api/network/changes/{cid}/revert").status == 200
    assert (lambda r: (r.status, r.json()))(c.get(f"/api/network/changes/{cid}")) == NO_CHANGE
    assert Client(srv).get(f"/api/network/changes/{'0' * 32}").status == 401
