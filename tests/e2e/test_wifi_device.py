"""The station and access point files the Wi-Fi routes write, read by the device's own programs:
each file goes through the real server (taviro-web-full, fake systemd on a private bus), then the real
wpa_supplicant (wired driver on a veth link named as the station) or hostapd (its driver line
switched to wired, on veth links named as the access points) parses it and derives the key, which
must be PBKDF2-SHA1(pass phrase, SSID, 4096, 32) or the raw key given. What the routes refuse is what
these programs refuse: each is run on the file the server used to write for those values."""

import hashlib
import os
import re
import select
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from harness import Client, Server
from sandbox import FakePrograms, SystemBus, private_etc, sh

WPA_SUPPLICANT = shutil.which("wpa_supplicant", path="/usr/sbin:/sbin:/usr/bin")
HOSTAPD = shutil.which("hostapd", path="/usr/sbin:/sbin:/usr/bin")
pytestmark = pytest.mark.skipif(not (WPA_SUPPLICANT and HOSTAPD),
                                reason="needs wpa_supplicant and hostapd (scripts/install-deps)")

ETC_DIRS = ["/etc/wpa_supplicant", "/etc/hostapd", "/etc/network", "/etc/systemd/network"]
STATION = Path("/etc/wpa_supplicant/wpa_supplicant-mlan0.conf")
INVALID = (400, {"error": "invalid request"})
SUCCESS = (200, {"success": True})
AP_RULE = (500, {"error": "SSID required and password must be at least 8 characters"})

KEY = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"
E16 = "\u00e9" * 16  # 32 bytes
# Every run of a device program ends within this; a 5 GHz access point waits up to 5 s for a
# regulatory update the wired driver never sends.
RUN_LIMIT = 20

# (case, SSID, pass phrase or raw key)
ACCEPTED = [
    ("pass phrase", "Home", "secret pw"),
    ("8 bytes", "Edge", "12345678"),
    ("63 bytes", "Edge", "a" * 60 + "\u00e9z"),
    ("raw key", "Raw", KEY),
    ("spaces, non-ASCII and #", "Caf\u00e9 Net #1", " pass #word 1 "),
    ("32-byte SSID", E16, "12345678"),
]
# Refused by the routes and by the programs alike: (case, SSID, pass phrase).
REFUSED = [
    ("7 bytes", "Home", "1234567"),
    ("64 bytes, not hexadecimal", "Home", "g" + KEY[1:]),
    ("70 bytes", "Home", "p" * 70),
    ("33-byte SSID", E16 + "x", "12345678"),
]


def old_station(ssid, passphrase):
    """The station file as the server wrote it before the bounds: the pass phrase always quoted."""
    return ("ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\nupdate_config=1\nap_scan=1\n\n"
            f"network={{\n   ssid=\"{ssid}\"\n   psk=\"{passphrase}\"\n}}\n")


def old_hostapd(iface, ssid, channel, passphrase):
    """The 2.4 GHz access point file as the server wrote it before the bounds, driver wired."""
    return (f"ctrl_interface=/var/run/hostapd\nctrl_interface_group=0\ninterface={iface}\ndriver=wired\n"
            f"ssid={ssid}\nignore_broadcast_ssid=0\nhw_mode=g\nchannel={channel}\nmacaddr_acl=0\nauth_algs=1\n"
            f"wpa=2\nwpa_passphrase={passphrase}\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n")


def expected_key(ssid, secret):
    if re.fullmatch(r"[0-9a-fA-F]{64}", secret):
        return bytes.fromhex(secret)
    return hashlib.pbkdf2_hmac("sha1", secret.encode(), ssid.encode(), 4096, 32)


def run_until(argv, done, limit=RUN_LIMIT):
    """Runs a device program with its output read as it comes, until `done(output)` holds, the
    program ends or `limit` seconds pass; a program still running then is stopped. Gives the exit
    status (None when it had to be stopped) and the output."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    out = b""
    deadline = time.monotonic() + limit
    try:
        while not done(out.decode("utf-8", "replace")):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:  # the program is ending
                try:
                    proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
                except subprocess.TimeoutExpired:
                    pass
                break
            out += chunk
    finally:
        status = proc.poll()
        if status is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        else:
            status = proc.wait()
        proc.stdout.close()
    return status, out.decode("utf-8", "replace")


def dumped_key(output):
    """The key a program derived from the pass phrase, or read as a raw key, from its key dump."""
    m = re.search(r"^PSK(?: \(from passphrase\))? - hexdump\(len=32\):((?: [0-9a-f]{2}){32})$", output, re.M)
    return bytes.fromhex(m.group(1).replace(" ", "")) if m else None


def dumped_ssid(output):
    """The SSID bytes a program read, from its hexdump (16 bytes a line, after four blanks)."""
    m = re.search(r"^(?:ssid|SSID) - hexdump_ascii\(len=(\d+)\):\n", output, re.M)
    if not m:
        return None
    size, data = int(m.group(1)), b""
    for line in output[m.end():].splitlines():
        if len(data) >= size:
            break
        data += bytes.fromhex(line[4:52].replace(" ", ""))
    return data[:size]


def supplicant(conf):
    """wpa_supplicant on `conf` for the station's veth link, key dumps shown, until it has taken the
    file and added the interface, or given up."""
    return run_until([WPA_SUPPLICANT, "-D", "wired", "-i", "mlan0", "-c", str(conf), "-dd", "-K"],
                     lambda out: "Added interface mlan0" in out)


def access_point(conf_text, tmp):
    """hostapd on an access point file with its driver line switched to wired, until the access
    point is enabled or hostapd gives up."""
    assert conf_text.count("\ndriver=nl80211\n") == 1
    conf = tmp / "hostapd-wired.conf"
    conf.write_text(conf_text.replace("\ndriver=nl80211\n", "\ndriver=wired\n"))
    return run_until([HOSTAPD, "-dd", "-K", str(conf)], lambda out: "AP-ENABLED" in out)


@pytest.fixture(scope="module")
def etc():
    with private_etc(ETC_DIRS, prefix="taviro-wifi-device-etc-") as mounted:
        if not mounted:
            pytest.skip("needs the private mount namespace of tests/e2e/run")
        # The programs' control sockets (/var/run/wpa_supplicant, /var/run/hostapd) stay in this
        # namespace.
        sh("mount", "-t", "tmpfs", "tmpfs", "/run")
        yield


@pytest.fixture(scope="module")
def links():
    for name in ("mlan0", "uap0", "uap1"):
        sh("ip", "link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
        sh("ip", "link", "set", "peer-" + name, "up")
        sh("ip", "link", "set", name, "up")
    yield
    for name in ("mlan0", "uap0", "uap1"):
        subprocess.run(["ip", "link", "del", name], check=False)


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory, etc, links):
    tmp = tmp_path_factory.mktemp("wifi-device")
    fp = FakePrograms(tmp)
    fp.set("networkctl", [])
    with SystemBus(tmp) as bus:
        srv = Server(tmp / "srv", modules=["auth", "wifi"], variant="full", path_prepend=[fp.bin],
                     env={"FAKE_DIR": str(fp.dir), **bus.env()})
        with srv:
            c = Client(srv)
            c.login()
            yield c, bus, tmp


@pytest.fixture
def device(sandbox):
    c, bus, tmp = sandbox
    units = ["wpa_supplicant@mlan0.service", "systemd-networkd.service", "hostapd@uap0.service",
             "hostapd@uap1.service"]
    for unit in units:
        bus.set_unit(unit)
    bus.clear_calls()
    return c, bus, tmp


@pytest.mark.parametrize("case,ssid,secret", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_wpa_supplicant_reads_every_station_file(device, case, ssid, secret):
    c, bus, tmp = device
    r = c.post("/api/wifi/config", json={"ssid": ssid, "password": secret})
    assert (r.status, r.json()) == SUCCESS
    status, out = supplicant(STATION)
    assert "Failed to read or parse configuration" not in out, out
    assert dumped_ssid(out) == ssid.encode(), out
    assert dumped_key(out) == expected_key(ssid, secret), out
    assert status is None, out  # still running when stopped: it took the file


def test_wpa_supplicant_reads_the_placeholder_station_file(device):
    c, bus, tmp = device
    r = c.post("/api/wifi/setup-networkd")
    assert (r.status, r.json()) == SUCCESS
    status, out = supplicant(STATION)
    assert dumped_ssid(out) == b"<yourssid>", out
    assert dumped_key(out) == expected_key("<yourssid>", "<wifi_key_here>"), out
    assert status is None, out


@pytest.mark.parametrize("case,ssid,secret", REFUSED, ids=[r[0] for r in REFUSED])
def test_what_the_station_route_refuses_wpa_supplicant_refuses(device, case, ssid, secret):
    c, bus, tmp = device
    STATION.write_text("kept\n")
    r = c.post("/api/wifi/config", json={"ssid": ssid, "password": secret})
    assert (r.status, r.json()) == INVALID
    assert STATION.read_text() == "kept\n"
    assert bus.calls("RestartUnit") == []

    old = tmp / "old-station.conf"
    old.write_text(old_station(ssid, secret))
    status, out = supplicant(old)
    assert (status, "Failed to read or parse configuration" in out) == (255, True), out


def test_the_old_forms_of_a_raw_key_and_of_the_placeholder_were_refused(device):
    c, bus, tmp = device
    old = tmp / "old-station.conf"
    old.write_text(old_station("Raw", KEY))
    status, out = supplicant(old)
    assert (status, "Failed to read or parse configuration" in out) == (255, True), out
    old.write_text(old_station("<yourssid>", "<wifi_key_here>").replace('ssid="<yourssid>"', "ssid=<yourssid>"))
    status, out = supplicant(old)
    assert (status, "failed to parse ssid" in out) == (255, True), out


AP_FILES = [(case, ssid, secret, 6) for case, ssid, secret in ACCEPTED] + \
           [(case, ssid, secret, 36) for case, ssid, secret in ACCEPTED if case in ("pass phrase", "raw key")]


@pytest.mark.parametrize("case,ssid,secret,channel", AP_FILES, ids=[f"{a[0]}:{a[3]}" for a in AP_FILES])
def test_hostapd_reads_every_access_point_file(device, case, ssid, secret, channel):
    c, bus, tmp = device
    iface = "uap1" if channel >= 36 else "uap0"
    body = {"interface": iface, "enabled": True, "ssid": ssid, "password": secret, "channel": channel}
    r = c.post("/api/wifi/ap-config", json=body)
    assert (r.status, r.json()) == SUCCESS
    text = Path(f"/etc/hostapd/{iface}.conf").read_text()
    assert ("hw_mode=a\n" in text) == (channel >= 36)
    status, out = access_point(text, tmp)
    assert "AP-ENABLED" in out and status is None, out
    assert f'Using interface {iface} with hwaddr' in out, out
    if secret == KEY:
        # hostapd shows no dump of a raw key; it took the line as one (a non-hexadecimal key on
        # that line is refused below), and WPA-PSK runs with it.
        assert "wpa_psk=" + KEY + "\n" in text and "wpa_passphrase" not in text
        assert "Deriving WPA PSK" not in out, out
    else:
        assert dumped_ssid(out) == ssid.encode(), out
        assert dumped_key(out) == expected_key(ssid, secret), out


@pytest.mark.parametrize("case,ssid,secret", REFUSED, ids=[r[0] for r in REFUSED])
def test_what_the_access_point_route_refuses_hostapd_refuses(device, case, ssid, secret):
    c, bus, tmp = device
    hostapd = Path("/etc/hostapd/uap0.conf")
    hostapd.write_text("kept\n")
    body = {"interface": "uap0", "enabled": True, "ssid": ssid, "password": secret, "channel": 6}
    r = c.post("/api/wifi/ap-config", json=body)
    # A short pass phrase keeps the access point's own answer.
    assert (r.status, r.json()) == (AP_RULE if case == "7 bytes" else INVALID)
    assert hostapd.read_text() == "kept\n"
    assert bus.calls() == []

    old = tmp / "old-hostapd.conf"
    old.write_text(old_hostapd("uap0", ssid, 6, secret))
    status, out = run_until([HOSTAPD, "-dd", "-K", str(old)], lambda out: "AP-ENABLED" in out)
    assert (status, "errors found in configuration file" in out) == (1, True), out


def test_hostapd_refuses_a_raw_key_as_pass_phrase_and_a_bad_digit_as_key(device):
    c, bus, tmp = device
    old = tmp / "old-hostapd.conf"
    old.write_text(old_hostapd("uap0", "Raw", 6, KEY))
    status, out = run_until([HOSTAPD, "-dd", "-K", str(old)], lambda out: "AP-ENABLED" in out)
    assert (status, "invalid WPA passphrase length 64" in out) == (1, True), out
    old.write_text(old_hostapd("uap0", "Raw", 6, KEY).replace("wpa_passphrase=" + KEY, "wpa_psk=g" + KEY[1:]))
    status, out = run_until([HOSTAPD, "-dd", "-K", str(old)], lambda out: "AP-ENABLED" in out)
    assert (status, "Invalid PSK" in out) == (1, True), out
