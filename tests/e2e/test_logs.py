"""The logs module through the real server: listing, tails and downloads confined to /var/log (and
/tmp/snapshot-* files), over a fixture tree bind-mounted on /var/log. The server's own files live under
/tmp, so the snapshot is a real file there, removed afterwards."""

import os
import re
from urllib.parse import quote

import pytest

from harness import Client, Server

DENIED = "access denied: path must be within /var/log"
DENIED_DOWNLOAD = "access denied: path must be within /var/log or be a snapshot file"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("device")
    log = root / "varlog"
    outside = root / "outside"
    for d in (log / "sub", outside):
        d.mkdir(parents=True)
    (log / "messages").write_text("".join(f"line {i}\n" for i in range(1, 151)))
    (log / "three.log").write_text("a\r\nb\nc")
    (log / "empty.log").write_text("")
    (log / ".keep").write_text("")
    (log / "sub" / "inner.log").write_text("inner\n")
    (log / "long.log").write_text("start\n" + "x" * (65 * 1024) + "\nend\n")
    (log / "syslog.2.gz").write_bytes(b"\x1f\x8b\x08\x00binary\x00\xff")
    (log / "wtmp").write_bytes(b"\x07\x00\x00\x00pts/0\x00\x00")
    (log / "follow.log").write_text("one\ntwo\n")
    (outside / "secret").write_text("root:hash\n")
    os.symlink(outside / "secret", log / "escape")
    snapshot = f"/tmp/snapshot-e2e-{os.getpid()}.tar.gz"
    with open(snapshot, "wb") as f:
        f.write(b"snapshot bytes")
    yield {"log": log, "snapshot": snapshot}
    os.unlink(snapshot)


@pytest.fixture(scope="module")
def server(tree, tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("srv"), modules=["auth", "logs"], variant="full",
                 binds={"/var/log": str(tree["log"])})
    with srv:
        yield srv


@pytest.fixture
def client(server):
    c = Client(server)
    c.login()
    return c


def files(c, path=None):
    return c.get("/api/logs/files" + ("" if path is None else "?path=" + quote(path, safe="")))


def content(c, path, lines=None):
    q = "?path=" + quote(path, safe="")
    if lines is not None:
        q += "&lines=" + quote(lines, safe="")
    return c.get("/api/logs/content" + q)


def test_listing_defaults_to_var_log_and_hides_dot_entries(client):
    for r in (files(client), files(client, ""), files(client, "/var/log/"), files(client, "/var/log/sub/..")):
        assert r.status == 200, r
        entries = r.json()
        assert [e["name"] for e in entries] == ["empty.log", "escape", "follow.log", "long.log", "messages", "sub",
                                                "syslog.2.gz", "three.log", "wtmp"]
    by_name = {e["name"]: e for e in entries}
    assert list(by_name["messages"]) == ["name", "path", "size", "mod_time", "is_dir"]
    assert by_name["messages"]["path"] == "/var/log/messages"
    assert by_name["messages"]["size"] == len("".join(f"line {i}\n" for i in range(1, 151)))
    assert by_name["sub"]["is_dir"] is True and by_name["escape"]["is_dir"] is False
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", by_name["messages"]["mod_time"])

    sub = files(client, "/var/log/sub")
    assert sub.status == 200 and [e["path"] for e in sub.json()] == ["/var/log/sub/inner.log"]


def test_listing_refusals_and_errors(client, tree):
    for path in ("/var/log/../etc", "/var/logs", "/etc", "var/log"):
        r = files(client, path)
        assert (r.status, r.json()) == (500, {"error": DENIED}), path
    r = files(client, "/var/log/messages")
    assert (r.status, r.json()) == (500, {"error": "open /var/log/messages: not a directory"})
    (tree["log"] / "quiet").mkdir(exist_ok=True)
    (tree["log"] / "quiet" / ".hidden").write_text("")
    r = files(client, "/var/log/quiet")
    assert r.status == 200 and r.body == b"null"


@pytest.mark.parametrize("path,lines,want_lines,total", [
    ("/var/log/messages", None, [f"line {i}" for i in range(51, 151)], 150),
    ("/var/log/messages", "abc", [f"line {i}" for i in range(51, 151)], 150),
    ("/var/log/messages", "2", ["line 149", "line 150"], 150),
    ("/var/log/messages", "0", [f"line {i}" for i in range(1, 151)], 150),
    ("/var/log/messages", "-5", [f"line {i}" for i in range(1, 151)], 150),
    ("/var/log/three.log", "10", ["a", "b", "c"], 3),
    ("/var/log/empty.log", None, None, 0),
])
def test_tail(client, path, lines, want_lines, total):
    r = content(client, path, lines)
    assert r.status == 200, r
    assert r.json() == {"lines": want_lines, "total": total}
    assert list(r.json()) == ["lines", "total"]


def test_tail_errors(client):
    cases = [
        ("/var/log", DENIED),
        ("/var/log/../etc/passwd", DENIED),
        ("/var/log/sub", "read /var/log/sub: is a directory"),
        ("/var/log/missing.log", "open /var/log/missing.log: no such file or directory"),
        ("/var/log/escape", DENIED),
        ("/var/log/long.log", "read /var/log/long.log: line too long"),
    ]
    for path, error in cases:
        r = content(client, path)
        assert (r.status, r.json()) == (500, {"error": error}), path
    for route in ("/api/logs/content", "/api/logs/content?path=", "/api/logs/download"):
        r = client.get(route)
        assert (r.status, r.json()) == (400, {"error": "path parameter required"}), route


def test_downloads(client, tree):
    r = client.get("/api/logs/download?path=" + quote(tree["snapshot"]))
    assert r.status == 200 and r.body == b"snapshot bytes"
    assert r.header("Content-Disposition") == f'attachment; filename="{os.path.basename(tree["snapshot"])}"'
    assert r.header("Content-Type") == "text/plain"

    r = client.get("/api/logs/download?path=" + quote("/var/log/syslog.2.gz"))
    assert r.status == 200 and r.body == b"\x1f\x8b\x08\x00binary\x00\xff"
    assert r.header("Content-Type") == "text/plain"
    assert r.header("Content-Disposition") == 'attachment; filename="syslog.2.gz"'

    for path, error in [
        ("/tmp/other", DENIED_DOWNLOAD),
        ("/tmp/snapshot-x/../../etc/passwd", DENIED_DOWNLOAD),
        ("/var/log/escape", DENIED_DOWNLOAD),
        ("/var/log/sub", "read /var/log/sub: is a directory"),
    ]:
        r = client.get("/api/logs/download?path=" + quote(path))
        assert (r.status, r.json()) == (500, {"error": error}), path


def test_download_name_cannot_break_the_header(client, tree):
    (tree["log"] / 'we"ird\\name').write_text("odd\n")
    r = client.get("/api/logs/download?path=" + quote('/var/log/we"ird\\name', safe=""))
    assert r.status == 200 and r.body == b"odd\n"
    assert r.header("Content-Disposition") == 'attachment; filename="we\\"ird\\\\name"'


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])


def test_large_logs_cost_no_memory_in_proportion(tmp_path):
    # A 64 MiB log read whole by every route: the server's peak memory grows by a small fixed amount
    # (the answers are read from the file as they are sent), not by the file's size.
    log = tmp_path / "varlog"
    log.mkdir()
    row = "Mar  1 14:00:05 gw kernel: eth0: link up, 1000 Mbps, full duplex <&> \u2028 \"quoted\"\n"
    count = 64 * 1024 * 1024 // len(row.encode())
    (log / "big.log").write_text(row * count)
    size = (log / "big.log").stat().st_size
    with Server(tmp_path / "srv", modules=["auth", "logs"], variant="full", binds={"/var/log": str(log)}) as srv:
        c = Client(srv, timeout=300)
        c.login()
        before = peak_kib(srv.proc.pid)
        r = c.get("/api/logs/download?path=/var/log/big.log")
        assert (r.status, len(r.body), r.header("Content-Length")) == (200, size, str(size))
        del r
        for lines in ("0", "-1", str(count - 3), "100"):
            r = content(c, "/var/log/big.log", lines)
            assert r.status == 200 and r.header("Content-Type") == "application/json", lines
            body = r.json()
            assert body["total"] == count and set(body["lines"]) == {row[:-1]}, lines
            assert len(body["lines"]) == (100 if lines == "100" else count - 3 if lines != "0" and lines != "-1" else count)
            del r, body
        r = c.get("/api/logs/search?path=/var/log/big.log&q=" + quote(row[:8]) + "&limit=1000")
        assert r.status == 200 and r.json()["matched"] == count and 0 < len(r.json()["matches"]) <= 1000
        del r
        grown = peak_kib(srv.proc.pid) - before
    assert grown < 32 * 1024, f"peak memory grew by {grown} KiB for a {size} byte log"


def test_monitor_build_closes_every_route(tmp_path, tree):
    with Server(tmp_path, modules=["auth", "logs"], variant="monitor",
                binds={"/var/log": str(tree["log"])}) as srv:
        c = Client(srv)
        c.login()
        for route in ("/api/logs/files", "/api/logs/content?path=/var/log/messages",
                      "/api/logs/download?path=/var/log/messages", "/api/logs/search?path=/var/log/messages&q=1",
                      "/api/logs/follow?path=/var/log/messages", "/api/logs/journal"):
            r = c.get(route)
            assert (r.status, r.json()) == (403, {"error": "Module not available in this version"}), route


def test_text_listing_leaves_out_binary_files(client):
    r = client.get("/api/logs/files?text=1")
    assert r.status == 200
    names = [e["name"] for e in r.json()]
    assert "wtmp" not in names and "syslog.2.gz" in names and "messages" in names and "sub" in names


def test_search_within_a_file(client):
    r = client.get("/api/logs/search?path=/var/log/messages&q=LINE%2014&limit=3")
    assert r.status == 200, r
    assert r.json() == {"matches": [{"line": 147, "text": "line 147"}, {"line": 148, "text": "line 148"},
                                    {"line": 149, "text": "line 149"}], "matched": 11, "total": 150}
    default = client.get("/api/logs/search?path=/var/log/messages&q=line")
    assert default.status == 200 and len(default.json()["matches"]) == 150
    for query in ("path=/var/log/messages", "path=/var/log/messages&q=", "path=/var/log/messages&q=a&limit=0",
                  "path=/var/log/messages&q=a&limit=1001", "path=/var/log/messages&q=a&limit=x",
                  "path=/var/log/messages&q=" + "a" * 257):
        r = client.get("/api/logs/search?" + query)
        assert (r.status, r.json()) == (400, {"error": "invalid request"}), query
    r = client.get("/api/logs/search?q=a")
    assert (r.status, r.json()) == (400, {"error": "path parameter required"})
    r = client.get("/api/logs/search?path=/var/log/escape&q=root")
    assert (r.status, r.json()) == (500, {"error": DENIED})


def test_follow_sends_appended_lines_once(client, tree):
    r = client.get("/api/logs/follow?path=/var/log/follow.log")
    assert r.status == 200 and r.json() == {"lines": ["one", "two"], "offset": 8, "reset": False}
    with open(tree["log"] / "follow.log", "a") as f:
        f.write("three\nfou")
    r = client.get("/api/logs/follow?path=/var/log/follow.log&offset=8")
    assert r.json() == {"lines": ["three"], "offset": 14, "reset": False}
    (tree["log"] / "follow.log").write_text("new\n")
    r = client.get("/api/logs/follow?path=/var/log/follow.log&offset=14")
    assert r.json() == {"lines": ["new"], "offset": 4, "reset": True}
    for offset in ("-1", "x", "1.5", "99999999999999999999"):
        r = client.get("/api/logs/follow?path=/var/log/follow.log&offset=" + offset)
        assert (r.status, r.json()) == (400, {"error": "invalid request"}), offset
    r = client.get("/api/logs/follow?path=/var/log/../etc/passwd")
    assert (r.status, r.json()) == (500, {"error": DENIED})


def test_journal_queries(client):
    # The real journalctl reads the (empty) journal of this sandbox: the query's arguments are its.
    r = client.get("/api/logs/journal?unit=taviro-web.service&priority=err&lines=20")
    assert r.status == 200, r
    assert isinstance(r.json()["entries"], list)
    for query in ("unit=-all", "unit=a%20b", "unit=x%3Breboot", "priority=8", "priority=error", "lines=0",
                  "lines=1001", "lines=ten"):
        r = client.get("/api/logs/journal?" + query)
        assert (r.status, r.json()) == (400, {"error": "invalid request"}), query
