"""The system module through the real server: the statistics routes' members and the snapshot
download, with a script of ours standing in for ulvane-info.sh and a private directory bound on /tmp."""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import Client, Server

SCRIPT = """#!/bin/sh
# Stand-in for the maker's diagnostic script: behaves as the word in ./mode says.
here=$(dirname "$0")
case "$(cat "$here/mode")" in
  ok) cp "$here/payload" /tmp/ulvane-info.tar.gz ;;
  fail) exit 3 ;;
  empty) : > /tmp/ulvane-info.tar.gz ;;
  two) echo one > /tmp/ulvane-info.tar.gz; mkdir -p /tmp/sub; echo two > /tmp/sub/ulvane-info.tar.gz ;;
  alien) mv /tmp/.alien /tmp/ulvane-info.tar.gz ;;
  nested) mkdir -p /tmp/sub; echo planted > /tmp/sub/ulvane-info.tar.gz ;;
esac
exit 0
"""

RFC3339_FRACTION = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


@pytest.fixture(scope="module")
def device():
    # Outside /tmp, which the server sees replaced by `tmp`.
    root = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-system-"))
    for d in ("srv", "tmp", "bin"):
        (root / d).mkdir()
    script = root / "bin" / "ulvane-info.sh"
    script.write_text(SCRIPT)
    script.chmod(0o755)
    (root / "bin" / "payload").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def server(device):
    srv = Server(device / "srv", modules=["auth", "system"], path_prepend=[device / "bin"],
                 binds={"/tmp": str(device / "tmp")})
    with srv:
        yield srv


@pytest.fixture
def client(server):
    c = Client(server)
    c.login()
    return c


def snapshot(client, device, mode):
    (device / "bin" / "mode").write_text(mode)
    return client.get("/api/system/snapshot")


def test_statistics_routes_members(client):
    r = client.get("/api/system/stats")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    stats = r.json()
    assert list(stats) == ["cpu_usage", "memory_usage", "disk_usage", "uptime", "load_avg", "temperature",
                           "cpu_info", "memory_info", "disk_info", "LastUpdate"]
    assert RFC3339_FRACTION.match(stats["LastUpdate"]), stats["LastUpdate"]
    assert 0 <= stats["memory_usage"] <= 100 and stats["cpu_info"].endswith("cores)")

    for card, label, info in [("cpu", "CPU Usage", "cpu_info"), ("memory", "Memory Usage", "memory_info"),
                              ("disk", "Disk Usage", "disk_info")]:
        body = client.get(f"/api/widgets/system/{card}").json()
        assert list(body) == ["info", "label", "unit", "value"], card
        assert (body["label"], body["unit"]) == (label, "%")
        assert isinstance(body["value"], (int, float)) and body["info"] == stats[info]

    body = client.get("/api/widgets/system/stats").json()
    assert list(body) == ["cpu", "cpu_info", "disk", "disk_info", "load_avg", "mem_info", "memory", "temp",
                          "timestamp", "uptime"]
    assert re.fullmatch(r"\d\d:\d\d:\d\d", body["timestamp"])

    body = client.get("/api/widgets/system/details").json()
    assert list(body) == ["sn", "machine", "firmware_version", "uptime", "datetime"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", body["datetime"])

    r = client.get("/api/widgets/system/snapshot")
    body = r.json()
    assert list(body) == ["content", "title"] and body["title"] == "Log Snapshot"
    assert body["content"].startswith("\n") and "window.downloadLogsSnapshot()" in body["content"]
    assert b"\\u003cdiv" in r.body


def test_routes_need_a_session(server):
    c = Client(server)
    for path in ["/api/system/stats", "/api/system/snapshot", "/api/widgets/system/details"]:
        r = c.get(path)
        assert (r.status, r.json()) == (401, {"error": "Access denied"}), path


def test_snapshot_download(client, device):
    (device / "tmp" / "ulvane-info-old.txt").write_text("left over")
    (device / "tmp" / "keep.txt").write_text("not ours")
    r = snapshot(client, device, "ok")
    assert r.status == 200, r
    names = [k.lower() for k, _ in r.headers]
    wanted = ["content-disposition", "content-type", "content-length", "cache-control"]
    assert [n for n in names if n in wanted] == wanted
    assert r.header("Content-Disposition") == 'attachment; filename="ulvane-info.tar.gz"'
    assert r.header("Content-Type") == "application/octet-stream"
    assert r.header("Cache-Control") == "no-cache"
    payload = (device / "bin" / "payload").read_bytes()
    assert r.header("Content-Length") == str(len(payload))
    assert r.body == payload
    assert sorted(p.name for p in (device / "tmp").iterdir()) == ["keep.txt"]


@pytest.mark.parametrize("mode,stale,error,left", [
    ("fail", True, "failed to create snapshot", []),
    ("none", False, "snapshot file not found", []),
    ("empty", False, "snapshot file is empty or missing", []),
    # Two finds make one path that does not exist; what the search found is left alone.
    ("two", False, "snapshot file is empty or missing", ["sub", "ulvane-info.tar.gz"]),
    # Only root's regular archive directly in /tmp is sent; another user's file is removed unsent, and
    # one in a subdirectory is neither sent nor touched.
    ("alien", False, "snapshot file is empty or missing", []),
    ("nested", False, "snapshot file is empty or missing", ["sub"]),
])
def test_snapshot_failures(client, device, mode, stale, error, left):
    tmp = device / "tmp"
    for p in tmp.iterdir():
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    if stale:
        (tmp / "ulvane-info.tar.gz").write_text("from an aborted run")
    if mode == "alien":
        # Made here: the server, restricted as its unit is, may not give a file away.
        (tmp / ".alien").write_text("planted\n")
        os.chown(tmp / ".alien", 65534, 65534)
    r = snapshot(client, device, mode)
    assert (r.status, r.json()) == (500, {"error": error})
    assert sorted(p.name for p in tmp.iterdir()) == left


def test_history_of_the_last_hour(server, client):
    # An interface that appears while the server runs is picked up by the next sample.
    subprocess.run(["ip", "link", "add", "hist0", "type", "veth", "peer", "name", "hist1"], check=True)
    for link in ("hist0", "hist1"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
    deadline = time.monotonic() + 30
    while True:
        r = client.get("/api/system/history")
        assert r.status == 200 and r.header("Content-Type") == "application/json"
        h = r.json()
        names = [i["name"] for i in h["interfaces"]]
        hist = next((i for i in h["interfaces"] if i["name"] == "hist0"), None)
        if hist and hist["rx"] and hist["rx"][-1] is not None:
            break
        assert time.monotonic() < deadline, h
        time.sleep(1)

    assert list(h) == ["interval", "time", "cpu", "memory", "interfaces"] and h["interval"] == 5
    n = len(h["time"])
    assert n >= 2 and h["time"] == sorted(h["time"]) and all(isinstance(t, int) for t in h["time"])
    assert len(h["cpu"]) == len(h["memory"]) == n
    assert all(0 <= v <= 100 for v in h["cpu"] + h["memory"])
    assert "lo" not in names and names == sorted(names)
    for i in h["interfaces"]:
        assert len(i["rx"]) == len(i["tx"]) == n, i["name"]
    assert hist["rx"][0] is None  # not there at the first point, or not seen before it
    assert isinstance(hist["rx"][-1], int) and isinstance(hist["tx"][-1], int) and hist["tx"][-1] >= 0

    newest = h["time"][-1]
    after = client.get(f"/api/system/history?since={newest - 1}").json()
    assert after["time"] == [newest] and all(len(i["rx"]) == 1 for i in after["interfaces"])
    assert client.get(f"/api/system/history?since={newest}").json()["time"] == []
    for bad in ("abc", "1.5", "99999999999999999999"):
        r = client.get(f"/api/system/history?since={bad}")
        assert (r.status, r.json()) == (400, {"error": "since must be a number of seconds"}), bad
    assert Client(server).get("/api/system/history").json() == {"error": "Access denied"}
