"""Start-up, configuration candidates, the start-up log, listening failures and orderly shutdown, with
the real program."""

import json
import os
import re
import signal
import socket
import sqlite3
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from harness import Client, Server, next_address

VARIANT_FILE = "/etc/taviro/monitor/config.json"
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: \[(INFO|ERROR)\] (.*)$")


def messages(text):
    """The (level, message) pairs of the log lines in `text`; other lines are skipped."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def no_variant_file():
    if os.path.exists(VARIANT_FILE):
        pytest.skip(f"{VARIANT_FILE} exists on this machine")


def test_config_from_working_directory_when_env_file_missing(tmp_path):
    srv = Server(tmp_path, modules=[], env={"TAVIRO_CONFIG": str(tmp_path / "missing.json")})
    with srv:
        pass
    out = srv.stdout().splitlines()
    assert out[:2] == ["Configuration loaded from: ./config.json", "Build type: monitor"]
    assert ("INFO", "Configuration loaded from: ./config.json") in messages(srv.log_text())


def test_port_as_json_number_moves_on_to_next_candidate(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"server": {"port": 8080}}))
    srv = Server(tmp_path, modules=[], env={"TAVIRO_CONFIG": str(bad)})
    with srv:
        r = Client(srv).get("/login.html")
        assert r.status == 200
    assert srv.stdout().splitlines()[0] == "Configuration loaded from: ./config.json"


@pytest.mark.parametrize("env_value", [None, ""])
def test_no_candidate_loads(tmp_path, env_value):
    no_variant_file()
    work = tmp_path / "empty"
    work.mkdir()
    srv = Server(tmp_path, cwd=work, wait=False)
    srv.env.pop("TAVIRO_CONFIG")
    if env_value is not None:
        srv.env["TAVIRO_CONFIG"] = env_value
    srv.start()
    assert srv.wait_exit() == 1
    assert srv.stdout() == (
        f"Error loading configuration from any path: open {VARIANT_FILE}: no such file or directory\n"
        f"Tried paths: [ ./config.json {VARIANT_FILE}]\n")


def test_malformed_files_report_the_last_candidate(tmp_path):
    no_variant_file()
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.json").write_text('{"server": {"https": {"enabled": "yes"}}}')
    env_file = tmp_path / "env.json"
    env_file.write_text("{not json")
    srv = Server(tmp_path, cwd=work, wait=False, env={"TAVIRO_CONFIG": str(env_file)})
    srv.start()
    assert srv.wait_exit() == 1
    assert srv.stdout().splitlines() == [
        f"Error loading configuration from any path: open {VARIANT_FILE}: no such file or directory",
        f"Tried paths: [{env_file} ./config.json {VARIANT_FILE}]",
    ]


def test_successful_start_and_stop_log_in_order(tmp_path):
    srv = Server(tmp_path, modules=["dashboard"], config={"modules": {"gps": {"enabled": False}}})
    with srv:
        pass
    assert srv.proc.returncode == 0
    assert srv.stdout() == f"Configuration loaded from: {srv.config_path}\nBuild type: monitor\n"
    assert messages(srv.log_text()) == [
        ("INFO", "Taviro Web Server starting..."),
        ("INFO", f"Configuration loaded from: {srv.config_path}"),
        ("INFO", "Build type: monitor"),
        ("INFO", f"Database: {srv.db}"),
        ("INFO", f"Static files: {srv.web}"),
        ("INFO", "Available modules: [alerts audit auth cellular gps logs network reboot system users widgets wifi]"),
        ("INFO", "Enabled modules: map[dashboard:true gps:false]"),
        ("INFO", "All modules initialized successfully"),
        ("INFO", f"Server running on http://localhost:{srv.port}"),
        ("INFO", "Shutting down server..."),
    ]
    # Every line of the file has the line format.
    assert all(LINE.match(l) for l in srv.log_text().splitlines())


def test_sigint_also_stops_in_order(tmp_path):
    srv = Server(tmp_path, modules=[]).start()
    assert srv.stop(signal.SIGINT) == 0
    assert messages(srv.log_text())[-1] == ("INFO", "Shutting down server...")


def test_empty_log_path_logs_to_stdout(tmp_path):
    srv = Server(tmp_path, modules=[], config={"log": {"path": ""}})
    with srv:
        pass
    lines = srv.stdout().splitlines()
    assert lines[:2] == [f"Configuration loaded from: {srv.config_path}", "Build type: monitor"]
    assert all(LINE.match(l) for l in lines[2:]), lines
    assert messages("\n".join(lines[2:]))[0] == ("INFO", "Taviro Web Server starting...")
    assert ("INFO", "Shutting down server...") in messages(srv.stdout())
    assert not srv.log.exists()


def test_modules_absent(tmp_path):
    srv = Server(tmp_path)
    cfg = json.loads(srv.config_path.read_text())
    del cfg["modules"]
    srv.config_path.write_text(json.dumps(cfg))
    with srv:
        c = Client(srv)
        # Only the gate and the static files answer: the sign-in path, which the gate lets through,
        # finds no route; other API paths stop at the gate.
        r = c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"})
        assert (r.status, r.text) == (404, "Cannot POST /api/auth/login")
        for path in ("/api/system/stats", "/api/users"):
            r = c.get(path)
            assert (r.status, r.json()) == (401, {"error": "Access denied"}), path
        assert c.get("/login.html").status == 200
    assert ("INFO", "Enabled modules: map[]") in messages(srv.log_text())


def test_log_in_new_directory_appends_across_restarts(tmp_path):
    log = tmp_path / "var" / "log" / "taviro" / "server.log"
    for run in range(2):
        with Server(tmp_path / f"run{run}", modules=[], config={"log": {"path": str(log)}}):
            pass
    starts = [m for m in messages(log.read_text()) if m[1] == "Taviro Web Server starting..."]
    assert len(starts) == 2


def test_start_up_failures(tmp_path):
    (tmp_path / "plain").write_text("x")
    cases = [
        ({"log": {"path": str(tmp_path / "plain" / "sub" / "x.log")}}, "stdout",
         f"Failed to initialize logger: failed to create log directory: mkdir {tmp_path / 'plain'}: "
         "not a directory"),
        ({"database": {"path": str(tmp_path / "no" / "such" / "dir" / "x.db")}}, "log",
         "Error connecting to database: "),
    ]
    for i, (config, where, text) in enumerate(cases):
        srv = Server(tmp_path / f"case{i}", modules=[], config=config, wait=False).start()
        assert srv.wait_exit() == 1, srv.stdout()
        if where == "stdout":
            assert srv.stdout().splitlines()[-1] == text
        else:
            errors = [m for lvl, m in messages(srv.log_text()) if lvl == "ERROR"]
            assert len(errors) == 1 and errors[0].startswith(text), errors


def test_port_in_use(tmp_path):
    srv = Server(tmp_path, modules=[], wait=False)
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", srv.port))
    blocker.listen()
    try:
        srv.start()
        assert srv.wait_exit() == 1
    finally:
        blocker.close()
    msgs = messages(srv.log_text())
    assert msgs[-2:] == [
        ("INFO", f"Server running on http://localhost:{srv.port}"),
        ("ERROR", f"Error starting server: listen tcp4 :{srv.port}: bind: address already in use"),
    ]


def make_certificate(directory):
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def test_https_with_self_signed_certificate(tmp_path):
    cert, key = make_certificate(tmp_path)
    srv = Server(tmp_path, modules=[], https={"cert_file": str(cert), "key_file": str(key)})
    with srv:
        # Verified against the certificate itself, so this is really our TLS endpoint.
        ctx = ssl.create_default_context(cafile=str(cert))
        ctx.check_hostname = False
        with socket.create_connection(("127.0.0.1", srv.port), source_address=(next_address(), 0)) as raw:
            with ctx.wrap_socket(raw) as tls:
                assert tls.version() in ("TLSv1.2", "TLSv1.3")
                tls.sendall(b"GET /login.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := tls.recv(65536):
                    data += chunk
        assert data.startswith(b"HTTP/1.1 200 ")
        assert data.endswith((srv.web / "login.html").read_bytes())
    assert ("INFO", f"Server running on https://localhost:{srv.port}") in messages(srv.log_text())


def test_https_answer_that_ends_the_connection_ends_with_close_notify(tmp_path):
    """A client that reads to the end (here OpenSSL's own) is told the end is the end: without
    close_notify it reports an unexpected end and drops the session it would resume next."""
    cert, key = make_certificate(tmp_path)
    srv = Server(tmp_path, modules=[], https={"cert_file": str(cert), "key_file": str(key)})
    with srv:
        for version in ("-tls1_2", "-tls1_3"):
            done = subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{srv.port}", "-ign_eof", version],
                input=b"GET /login.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                capture_output=True, timeout=20)
            assert b"HTTP/1.1 200 " in done.stdout, version
            assert b"unexpected eof" not in done.stderr, (version, done.stderr[-300:])
            assert done.returncode == 0, version


def descendants(pid):
    """The processes below `pid`, children first."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def test_session_ticket_keys_never_reach_a_file(tmp_path):
    """Full and resumed handshakes (tickets sealed and opened) over TLS 1.2 and 1.3, traced: after
    start-up the program opens no file for writing but its log and its database (whose content stays
    the same), and creates, renames or links none."""
    cert, key = make_certificate(tmp_path)
    trace = tmp_path / "trace"
    srv = Server(tmp_path, modules=[], https={"cert_file": str(cert), "key_file": str(key)})
    launch = srv.command
    srv.command = lambda: ["strace", "-f", "-qq", "-o", str(trace), "-e",
                           "trace=open,openat,openat2,creat,rename,renameat,renameat2,link,linkat,symlink,"
                           "symlinkat,mknod,mknodat"] + launch()
    stop = srv.stop

    def stop_traced():
        # A signal to strace is not handed on: it would detach and leave the program running.
        for pid in descendants(srv.proc.pid):
            os.kill(pid, signal.SIGTERM)
        srv.proc.wait(30)
        srv._reported = True  # it ended because it was asked to
        return stop()

    srv.stop = stop_traced
    def content():
        con = sqlite3.connect(srv.db)
        try:
            return list(con.iterdump())
        finally:
            con.close()

    before = content()
    with srv:
        started = trace.read_text().count("\n")
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            ctx = ssl.create_default_context(cafile=str(cert))
            ctx.check_hostname = False
            ctx.minimum_version = ctx.maximum_version = version
            session, reused = None, []
            for _ in range(3):
                with socket.create_connection(("127.0.0.1", srv.port), source_address=(next_address(), 0)) as raw:
                    with ctx.wrap_socket(raw, session=session) as tls:
                        tls.sendall(b"GET /login.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                        while tls.recv(65536):  # the TLS 1.3 ticket comes with the answer
                            pass
                        reused.append(tls.session_reused)
                        session = tls.session
            assert reused == [False, True, True], version
    lines = trace.read_text().splitlines()
    assert any(str(cert) in c for c in lines[:started])  # the trace follows the program itself
    calls = lines[started:]
    written = [c for c in calls if re.search(r"O_WRONLY|O_RDWR|O_CREAT", c)
               and f'"{srv.log}"' not in c and not re.search(f'"{re.escape(str(srv.db))}(-journal|-wal|-shm)?"', c)]
    made = [c for c in calls if re.search(r"\b(creat|rename\w*|link\w*|symlink\w*|mknod\w*)\(", c)]
    assert not written and not made, written + made
    assert content() == before


def test_https_with_unreadable_key(tmp_path):
    cert, _ = make_certificate(tmp_path)
    missing = tmp_path / "missing-key.pem"
    srv = Server(tmp_path, modules=[], https={"cert_file": str(cert), "key_file": str(missing)}, wait=False)
    srv.start()
    assert srv.wait_exit() == 1
    msgs = [m for _, m in messages(srv.log_text())]
    assert msgs[-3:] == [
        "All modules initialized successfully",
        f"Server running on https://localhost:{srv.port}",
        f"Error starting HTTPS server: open {missing}: no such file or directory",
    ]


def test_sigterm_lets_a_request_in_progress_finish(tmp_path):
    srv = Server(tmp_path, modules=[])
    size = 32 * 1024 * 1024
    body = bytes(range(256)) * (size // 256)
    (srv.web / "login.html").write_bytes(body)  # a public page, so no session is needed
    srv.start()
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a slow reader with a small window
    sock.bind((next_address(), 0))
    sock.connect(("127.0.0.1", srv.port))
    sock.sendall(b"GET /login.html HTTP/1.1\r\nHost: t\r\n\r\n")
    data = sock.recv(8192)
    assert data.startswith(b"HTTP/1.1 200 ")

    srv.proc.send_signal(signal.SIGTERM)
    time.sleep(1)
    assert srv.proc.poll() is None, "exited while an answer was still being sent"

    # Now read at full speed: a small window all the way would take minutes for 32 MiB.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    sock.settimeout(30)
    while len(data) < size + 200:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    sock.close()
    head, _, got = data.partition(b"\r\n\r\n")
    assert f"Content-Length: {size}".encode() in head
    assert got == body
    assert srv.wait_exit() == 0
    assert messages(srv.log_text())[-1] == ("INFO", "Shutting down server...")
