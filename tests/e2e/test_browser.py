"""Browser tests: each tests/browser/*.mjs scenario drives headless chromium (playwright-core)
against a real server of its own (fresh database, web copy, device directories), reached at its
own loopback address so the browser's requests have their own rate-limit budget. Screenshots go
to tests/artifacts/browser/."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import SOURCE, Server
from sandbox import FakePrograms, SystemBus
from telemetry import publish

BROWSER_TESTS = SOURCE / "tests" / "browser"
ARTIFACTS = SOURCE / "tests" / "artifacts" / "browser"
LINK, PEER, LINK_ADDRESS = "web0", "web1", "10.99.0.1/24"

# The scenarios run against the product (taviro-web) unless named here: the pages of the modules
# the product closes (Wi-Fi, logs, reboot) are seen with taviro-web-full.
VARIANT = {"full": "full", "empty": "full", "a11y": "full", "bar": "full", "rights": "full", "idle_full": "full"}

# Scenarios of a device without a modem: no telemetry and no APN file.
NO_MODEM = {"empty"}

# Two journal entries for the recent-errors card of the full build.
JOURNAL = (
    "-- Journal begins at Mon 2026-01-05 08:00:00 UTC. --\n"
    "Jan 05 09:12:01 gateway modemd[812]: modem reset after fatal firmware error\n"
    "Jan 05 09:14:30 gateway kernel: usb 1-1: device descriptor read error\n"
)

# The logs page's journal panel as it first loads (warnings and worse, 100 entries), in the form
# the real journalctl writes with these arguments.
JOURNAL_JSON_ARGS = ["--no-pager", "--reverse", "-o", "json",
                     "--output-fields=MESSAGE,PRIORITY,_SYSTEMD_UNIT,SYSLOG_IDENTIFIER", "-n", "100", "-p", "4"]
JOURNAL_JSON = (
    '{"__REALTIME_TIMESTAMP":"1767604470000000","PRIORITY":"3","_SYSTEMD_UNIT":"hostapd@uap0.service",'
    '"SYSLOG_IDENTIFIER":"hostapd","MESSAGE":"uap0: could not configure driver mode"}\n'
    '{"__REALTIME_TIMESTAMP":"1767604321000000","PRIORITY":"4","SYSLOG_IDENTIFIER":"kernel",'
    '"MESSAGE":"usb 1-1: device descriptor read error"}\n'
)

SCENARIOS = sorted(p.stem for p in BROWSER_TESTS.glob("*.mjs"))

# Every module of the harness, and the audit trail the administrators' Audit page reads.
MODULES = sorted({*Server.ALL_MODULES, "audit"})


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def _own_address(index):
    """A loopback address whose connections leave from itself (not 127.0.0.1), so the server's
    per-address rate limiter counts this scenario's browser apart from the others."""
    net = 10 + index
    _ip("route", "replace", "local", f"127.0.{net}.0/24", "dev", "lo", "src", f"127.0.{net}.1", "table", "local")
    return f"127.0.{net}.1"


def _test_link():
    subprocess.run(["ip", "link", "del", LINK], capture_output=True)
    _ip("link", "add", LINK, "type", "veth", "peer", "name", PEER)
    _ip("addr", "add", LINK_ADDRESS, "dev", LINK)
    _ip("link", "set", LINK, "up")
    _ip("link", "set", PEER, "up")


def _prerequisites():
    for path, hint in [
        (SOURCE / "node_modules" / "playwright-core", "run scripts/web-deps"),
        (SOURCE / "web" / "css" / "bootstrap.min.css", "run scripts/web-deps"),
        (SOURCE / "web" / "data" / "land-110m.json", "run scripts/web-deps"),
        (Path(os.environ.get("CHROMIUM", "/usr/bin/chromium")), "run scripts/install-deps"),
    ]:
        assert path.exists(), f"{path} is missing: {hint}"
    assert shutil.which("node"), "node is missing: run scripts/install-deps"


@pytest.mark.parametrize("name", SCENARIOS)
def test_browser(name):
    _prerequisites()
    # The server gets a private /tmp, so its own files live elsewhere.
    with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="taviro-browser-") as work, \
            SystemBus(Path(work)) as bus:
        # The platform's network service: APN edits restart it over the system bus.
        bus.set_unit("dorvel-net.service", active="active", file="enabled")
        # The reboot button's job, which systemd takes.
        bus.set_unit("systemd-reboot.service", active="inactive", file="static")
        _run_scenario(name, Path(work), bus)


def _modem(apn_dir):
    """The APN file with one APN that came with the device (no owner in the database), and the
    platform's telemetry: a modem on 23450 with 4G, and a GPS position with its fix. The server
    finds the segments at start, so they are published first."""
    (apn_dir / "apn.json").write_text(json.dumps({
        "23450": {"name": "Vendor network", "country": "GB",
                  "apns": [{"desc": "Vendor internet", "apn": "internet", "user": "", "pass": ""}]},
    }))
    publish(apn_dir / "dorvel.d", "net", {"connected": 1, "gsm.q": 23, "gsm.rat": 7, "gsm.cell0.plmn": 23450})
    now = float(int(time.time()))
    publish(apn_dir / "dorvel.d", "gps", {"latitude": 48.8566, "longitude": 2.3522, "numsat": 9.0,
                                          "lastdate": now, "lastvalid": now - 4})


def _run_scenario(name, tmp_path, bus):

    env = {}
    binds = {}
    path_prepend = []
    server_env = dict(bus.env())

    # The snapshot script of the device, faked: it leaves an archive in /tmp.
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    script = fakes / "ulvane-info.sh"
    script.write_text("#!/bin/sh\nprintf 'snapshot' > /tmp/ulvane-info.tar.gz\n")
    script.chmod(0o755)
    # networkd's reload, which an undone network change runs.
    (fakes / "networkctl").write_text("#!/bin/sh\nexit 0\n")
    (fakes / "networkctl").chmod(0o755)
    path_prepend.append(fakes)

    # The APN file: one APN that came with the device (no owner in the database).
    apn_dir = tmp_path / "dorvel"
    apn_dir.mkdir()
    binds["/etc/dorvel"] = str(apn_dir)
    env["TAVIRO_APN_FILE"] = str(apn_dir / "apn.json")
    if name not in NO_MODEM:
        _modem(apn_dir)


    # networkd's directory with one file, and a link of this namespace it describes.
    networkd = tmp_path / "networkd"
    networkd.mkdir()
    (networkd / f"10-{LINK}.network").write_text(f"[Match]\nName={LINK}\n\n[Network]\nAddress={LINK_ADDRESS}\n")
    binds["/etc/systemd/network"] = str(networkd)
    env.update(TAVIRO_NETWORKD_DIR=str(networkd), TAVIRO_TEST_LINK=LINK,
               TAVIRO_TEST_ADDRESS=LINK_ADDRESS.split("/")[0])
    _test_link()

    # A throwaway /tmp for the server (the snapshot script leaves its archive there).
    server_tmp = tmp_path / "server-tmp"
    server_tmp.mkdir()
    binds["/tmp"] = str(server_tmp)

    if VARIANT.get(name) == "full":
        # Log files to browse, and the journal behind the recent-errors card.
        logs = tmp_path / "var-log"
        (logs / "nginx").mkdir(parents=True)
        (logs / "messages").write_text("".join(
            f"Jan 05 {9 + i // 60:02d}:{i % 60:02d}:00 gateway daemon: line {i}\n" for i in range(150)))
        (logs / "nginx" / "error.log").write_text("upstream timed out\n")
        binds["/var/log"] = str(logs)
        fakes_dir = FakePrograms(tmp_path)
        fakes_dir.set("journalctl", [{"args": ["-p", "err", "-n", "10", "--no-pager", "-o", "short"],
                                      "stdout": JOURNAL},
                                     {"args": JOURNAL_JSON_ARGS, "stdout": JOURNAL_JSON}])
        path_prepend.append(FakePrograms.bin)
        server_env["FAKE_DIR"] = str(fakes_dir.dir)
        env["TAVIRO_LOG_DIR"] = str(logs)

    # The pages as they are installed: assets named with their content's version.
    subprocess.run([str(SOURCE / "scripts" / "stamp-web"), str(SOURCE / "web"), str(tmp_path / "web")], check=True)

    address = _own_address(SCENARIOS.index(name))
    # The administrator the scenarios sign in as, and a viewer (role 3) who may only look.
    users = [("admin", "admin-pass", 1), ("viewer", "viewer-pass", 3)]
    with Server(tmp_path, binds=binds, path_prepend=path_prepend, env=server_env, users=users,
                modules=MODULES, variant=VARIANT.get(name, "monitor")) as srv:
        env.update(
            TAVIRO_BASE_URL=f"http://{address}:{srv.port}",
            TAVIRO_ARTIFACTS=str(ARTIFACTS),
            TAVIRO_USER="admin",
            TAVIRO_PASSWORD="admin-pass",
            TAVIRO_DB=str(srv.db),
            HOME=str(tmp_path),
        )
        proc = subprocess.run(["node", str(BROWSER_TESTS / f"{name}.mjs")], cwd=SOURCE,
                              env={**os.environ, **env}, capture_output=True, text=True, timeout=300)
        print(proc.stdout)  # the figures a scenario prints (walk), shown with pytest -s
        assert proc.returncode == 0, (
            f"browser scenario {name} failed\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}\n"
            f"--- server log\n{srv.log_text()[-4000:]}")
    if name == "full":
        # The reboot button asked systemd to start the reboot.
        assert ["systemd-reboot.service", "replace"] in bus.calls("RestartUnit"), bus.calls()
