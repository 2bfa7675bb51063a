"""The device on a desk (tests/device/run prepares the root): the package installed on a booted Debian
12 with systemd as PID 1, signed into with its first password; then the full build in the packaged
unit, and for each route that operates units or the network, what systemd and the kernel did. The
tests run in order on one container; the reboot comes last.

Stand-ins, for what cannot run here: the maker's cellular units (a unit that stays up), and a radio
for the second access point (hostapd@uap1 replaced by a unit that stays up once hostapd's file is
written). The first access point runs Debian's own hostapd@.service, which fails without a radio."""

import os
import re
import stat

import pytest

from desk import Desk, wait_for

PASSWORD_FILE = "/etc/taviro/monitor/initial-admin-password"
DB = "/var/lib/taviro/taviro.db"
INVALID = {"error": "invalid request"}


@pytest.fixture(scope="module")
def desk():
    d = Desk(os.environ["DESK_ROOT"], os.environ["DESK_STATE"])
    try:
        d.boot()
        yield d
    finally:
        d.stop()


def sign_in(desk):
    assert desk.request("POST", "/api/auth/login", {"username": "admin", "password": desk.password})[0] == 200


def restart_server(desk):
    desk.systemctl("restart", "taviro-web.service")
    wait_for("the server to listen", desk.listening, timeout=20)
    sign_in(desk)


def test_install_signs_in_with_the_first_password(desk):
    r = desk.sh("dpkg", "-i", "/root/taviro-web.deb", timeout=120)
    assert f"Database {DB} created; the first password of the account admin is in {PASSWORD_FILE}" \
        in r.stdout.splitlines(), r.stdout

    st = os.stat(desk.file(PASSWORD_FILE))
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, 0)
    password = desk.file(PASSWORD_FILE).read_text()
    assert re.fullmatch(r"[2-9a-zA-Z]{16,}\n", password)
    assert password.strip() not in r.stdout
    desk.password = password.strip()

    # Started at once, nothing to wait for.
    unit = desk.unit("taviro-web.service")
    assert (unit["is-enabled"], unit["ActiveState"]) == ("enabled", "active"), unit
    wait_for("the server to listen", desk.listening, timeout=20)
    assert desk.request("POST", "/api/auth/login", {"username": "admin", "password": "admin"})[0] == 401
    sign_in(desk)
    # The product closes the Wi-Fi module.
    assert desk.request("GET", "/api/wifi/status") == (403, {"error": "Module not available in this version"})

    # A purge takes the configuration and the first password with it and keeps the database (the
    # same file), which the next installation leaves as it is: the password still signs in.
    inode = os.stat(desk.file(DB)).st_ino
    desk.sh("dpkg", "--purge", "taviro-web", timeout=120)
    assert [desk.file(f).exists() for f in (PASSWORD_FILE, "/etc/taviro/monitor/config.json", DB)] == \
        [False, False, True]
    r = desk.sh("dpkg", "-i", "/root/taviro-web.deb", timeout=120)
    assert f"Database {DB} exists; left as it is" in r.stdout.splitlines(), r.stdout
    assert os.stat(desk.file(DB)).st_ino == inode and not desk.file(PASSWORD_FILE).exists()
    wait_for("the server to listen again", desk.listening, timeout=20)
    sign_in(desk)


def test_full_build_in_the_packaged_unit(desk):
    dropin = desk.file("/etc/systemd/system/taviro-web.service.d/full.conf")
    dropin.parent.mkdir(parents=True)
    dropin.write_text("[Service]\nExecStart=\nExecStart=/usr/local/bin/taviro-web-full\n")
    desk.systemctl("daemon-reload")
    restart_server(desk)
    assert "/usr/local/bin/taviro-web-full" in desk.systemctl("show", "-p", "ExecStart", "taviro-web").stdout
    # The packaged configuration enables every module the full build has.
    status, body = desk.request("GET", "/api/wifi/hotspot/status")
    assert status == 200 and set(body) == {"uap0", "uap1"}, body


def test_logs_journal_reads_the_real_journal(desk):
    # journald of the booted root holds systemd's own lines about the server's unit by now.
    status, body = desk.request("GET", "/api/logs/journal?unit=taviro-web.service&lines=50")
    assert status == 200, body
    entries = body["entries"]
    assert any("taviro-web" in (e["message"] or "") for e in entries), entries
    times = [e["time"] for e in entries]
    assert times == sorted(times, reverse=True)
    assert all(set(e) == {"time", "unit", "identifier", "priority", "message"} for e in entries)
    # Nothing of the server's unit is an emergency.
    assert desk.request("GET", "/api/logs/journal?unit=taviro-web.service&priority=emerg") == (200, {"entries": []})


def observe(desk, expected):
    """The same fields of the same units as `expected` ({unit: {field: value}}), from the container's
    systemd: "is-enabled" from the unit files, LoadState and ActiveState from the manager's memory."""
    return {name: {field: desk.unit(name)[field] for field in fields} for name, fields in expected.items()}


# Each test compares everything it observed at once (the route's answer and every unit), so a failure
# shows the whole picture.


def test_wifi_setup_networkd(desk):
    answer = desk.request("POST", "/api/wifi/setup-networkd")
    units = {
        "systemd-networkd.service": {"is-enabled": "enabled", "LoadState": "loaded"},
        "wpa_supplicant@mlan0.service": {"is-enabled": "enabled", "LoadState": "loaded"},
        # Masked in memory too (the route had systemd reload), so nothing starts them any more.
        "wpa_supplicant.service": {"is-enabled": "masked", "LoadState": "masked"},
        "networking.service": {"is-enabled": "masked", "LoadState": "masked"},
        "dnsmasq.service": {"is-enabled": "masked", "LoadState": "masked"},
    }
    assert {"answer": answer, **observe(desk, units)} == {"answer": (200, {"success": True}), **units}
    assert desk.file("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf").exists()


def test_access_point_without_a_radio(desk):
    body = {"interface": "uap0", "enabled": True, "ssid": "Desk AP", "password": "desk-pass-1", "channel": 6}
    answer = desk.request("POST", "/api/wifi/ap-config", body)
    units = {
        "hostapd@uap0.service": {"is-enabled": "enabled"},
        # Debian enables the plain hostapd.service; the route masks it, in memory too.
        "hostapd.service": {"is-enabled": "masked", "LoadState": "masked", "ActiveState": "inactive"},
    }
    observed = observe(desk, units)
    # hostapd cannot start without a radio: the route says so, and the unit is not running.
    assert {"answer": answer, "uap0 running": desk.unit("hostapd@uap0.service")["ActiveState"] == "active",
            **observed} == \
        {"answer": (500, {"error": "failed to start hostapd@uap0.service"}), "uap0 running": False, **units}
    assert "ssid=Desk AP" in desk.file("/etc/hostapd/uap0.conf").read_text().splitlines()
    assert desk.systemctl("start", "hostapd.service", check=False).returncode != 0


def test_access_point_with_a_radio_masked_earlier(desk):
    # The stand-in for hostapd on a radio, in /run so that masking and unmasking in /etc leave it.
    # Enabled once, then masked by hand: multi-user.target still wants it, so the manager keeps the
    # unit (masked) in memory.
    desk.write("/run/systemd/system/hostapd@uap1.service",
               "[Unit]\nDescription=hostapd on a radio (stand-in)\n"
               "[Service]\nExecStartPre=/usr/bin/test -s /etc/hostapd/uap1.conf\nExecStart=/bin/sleep infinity\n"
               "[Install]\nWantedBy=multi-user.target\n")
    desk.systemctl("enable", "hostapd@uap1.service")
    desk.systemctl("mask", "hostapd@uap1.service")
    assert desk.unit("hostapd@uap1.service")["LoadState"] == "masked"

    body = {"interface": "uap1", "enabled": True, "ssid": "Desk AP 2", "password": "desk-pass-2", "channel": 36}
    answer = desk.request("POST", "/api/wifi/ap-config", body)
    units = {"hostapd@uap1.service": {"is-enabled": "enabled", "LoadState": "loaded", "ActiveState": "active"}}
    assert {"answer": answer, **observe(desk, units)} == {"answer": (200, {"success": True}), **units}

    answer = desk.request("POST", "/api/wifi/ap-config", dict(body, enabled=False))
    units = {"hostapd@uap1.service": {"is-enabled": "disabled", "ActiveState": "inactive"}}
    assert {"answer": answer, **observe(desk, units)} == {"answer": (200, {"success": True}), **units}


def test_cellular_enable_and_disable(desk):
    for name in ("dorvel-net.service", "ulvaned-dorvel-net.service"):
        desk.write(f"/etc/systemd/system/{name}",
                   f"[Unit]\nDescription={name} (stand-in)\n[Service]\nExecStart=/bin/sleep infinity\n"
                   "[Install]\nWantedBy=multi-user.target\n")
    desk.systemctl("daemon-reload")

    answer = desk.request("POST", "/api/cellular/enable", {"enabled": True})
    # The service was not enabled, so the route enabled the platform's unit before starting it.
    units = {"dorvel-net.service": {"ActiveState": "active"},
             "ulvaned-dorvel-net.service": {"is-enabled": "enabled"}}
    assert {"answer": answer, **observe(desk, units)} == {"answer": (200, {"success": True}), **units}
    assert desk.request("GET", "/api/cellular/status")[1]["enabled"] is True

    answer = desk.request("POST", "/api/cellular/enable", {"enabled": False})
    units = {"dorvel-net.service": {"ActiveState": "inactive"}}
    assert {"answer": answer, **observe(desk, units)} == {"answer": (200, {"success": True}), **units}

    # A service that fails as it starts is answered as a failure.
    desk.write("/etc/systemd/system/dorvel-net.service.d/fail.conf", "[Service]\nExecStartPre=/bin/false\n")
    desk.systemctl("daemon-reload")
    answer = desk.request("POST", "/api/cellular/enable", {"enabled": True})
    units = {"dorvel-net.service": {"ActiveState": "failed"}}
    assert {"answer": answer, **observe(desk, units)} == \
        {"answer": (500, {"error": "failed to start dorvel-net service"}), **units}


def addresses(desk, link="eth1"):
    return desk.sh("ip", "-o", "addr", "show", "dev", link).stdout


def eventually(check, timeout=10):
    try:
        return bool(wait_for("", check, timeout))
    except AssertionError:
        return False


STATIC = {"interface": "eth1", "dhcp": False, "address": "192.0.2.10/24", "gateway": "192.0.2.1"}


def test_network_static_address_and_gateway(desk):
    # A link with a carrier for networkd to manage (the far end stays unmanaged).
    desk.sh("ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1-far")
    desk.sh("ip", "link", "set", "eth1-far", "up")
    desk.systemctl("start", "systemd-networkd.service")

    answer = desk.request("POST", "/api/network/config", STATIC)
    observed = {
        "answer": answer,
        "address": eventually(lambda: "inet 192.0.2.10/24" in addresses(desk)),
        "default route": eventually(lambda: "default via 192.0.2.1 dev eth1" in desk.sh("ip", "route").stdout),
    }
    assert observed == {"answer": (200, {"status": "configured"}), "address": True, "default route": True}


def test_network_refuses_what_networkd_refuses(desk):
    files = {p: p.read_bytes() for p in desk.file("/etc/systemd/network").glob("*.network")}
    answers = {address: desk.request("POST", "/api/network/config", dict(STATIC, address=address))
               for address in ("192.0.2.300/24", "192.0.2.10/33", "abc")}
    assert answers == {address: (400, INVALID) for address in answers}
    assert {p: p.read_bytes() for p in desk.file("/etc/systemd/network").glob("*.network")} == files
    assert "inet 192.0.2.10/24" in addresses(desk)


def test_network_interface_reload_applies_the_file_again(desk):
    desk.sh("ip", "addr", "add", "198.51.100.7/24", "dev", "eth1")  # put there by hand
    answer = desk.request("POST", "/api/network/interface/reload", {"interface": "eth1"})
    observed = {"answer": answer[0], "stray address gone": eventually(lambda: "198.51.100.7" not in addresses(desk))}
    assert observed == {"answer": 200, "stray address gone": True}
    assert "inet 192.0.2.10/24" in addresses(desk)


def test_network_back_to_dhcp(desk):
    answer = desk.request("POST", "/api/network/config", {"interface": "eth1", "dhcp": True})
    observed = {"answer": answer, "static address gone": eventually(lambda: "192.0.2.10" not in addresses(desk))}
    assert observed == {"answer": (200, {"status": "configured"}), "static address gone": True}


def test_reboot_reboots_the_container(desk):
    assert desk.request("POST", "/api/reboot") == (200, {"message": "System reboot initiated", "success": True})
    # systemd-nspawn ends with 133 when its container reboots (and only the container does).
    assert desk.wait_end(timeout=60) == 133, desk.console_tail()
