"""The `changepass` command under a pseudo-terminal: the dialogue, echo switched off for passwords and
restored on every way out, the checks, the update, and signing in with the new password."""

import fcntl
import json
import os
import select
import signal
import sqlite3
import subprocess
import termios
import time

import bcrypt
import pytest

from harness import BUILD, Client, Server, make_database

BINARY = str(BUILD / "taviro-web")
BANNER = "Taviro password change\n======================\n"


class Terminal:
    """The command running with a fresh pseudo-terminal as its controlling terminal."""

    def __init__(self, env, cwd):
        self.master, self.slave = os.openpty()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                os.chdir(cwd)
                os.execve(BINARY, [BINARY, "changepass"], env)
            finally:
                os._exit(127)
        self.out = b""
        self.status = None

    def read_until(self, text, timeout=10):
        deadline = time.time() + timeout
        while text.encode() not in self.out:
            ready, _, _ = select.select([self.master], [], [], max(0, deadline - time.time()))
            if not ready:
                raise AssertionError(f"no {text!r} in {self.out!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"terminal closed before {text!r}: {self.out!r}")
            self.out += chunk

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_echo(self, on, timeout=10):
        deadline = time.time() + timeout
        while self.echo() != on:
            assert time.time() < deadline, f"echo never turned {'on' if on else 'off'}"
            time.sleep(0.01)

    def type_password(self, password):
        self.wait_echo(False)  # typed while echo is off, so it cannot appear
        os.write(self.master, password.encode() + b"\n")

    def finish(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                break
            assert time.time() < deadline, "command did not end"
            self._drain(0.05)
        self._drain(0.2)
        return self

    def _drain(self, wait):
        while select.select([self.master], [], [], wait)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.out += chunk
            wait = 0.05

    @property
    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n")

    @property
    def code(self):
        return os.waitstatus_to_exitcode(self.status)

    def close(self):
        for fd in (self.master, self.slave):
            os.close(fd)


@pytest.fixture
def device(tmp_path):
    db = make_database(tmp_path / "accounts.db", [("admin", "admin-pass", 1), ("operator", "operator-pass", 2)])
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"database": {"path": str(db)}}))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TAVIRO_CONFIG": str(config)}
    return {"db": db, "env": env, "dir": tmp_path}


def stored_hash(db, name):
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT password FROM t_users WHERE username = ?", (name,)).fetchone()[0]
    finally:
        con.close()


def change(device, username, password, confirm=None, env=None, cwd=None):
    t = Terminal(env or device["env"], cwd or device["dir"])
    try:
        t.read_until("Username (default: admin): ")
        assert t.echo()
        os.write(t.master, username.encode() + b"\n")
        t.read_until("New password: ")
        t.type_password(password)
        t.read_until("Confirm password: ")
        t.type_password(password if confirm is None else confirm)
        t.finish()
        assert t.echo(), "echo left off"
        return t
    finally:
        t.close()


def test_default_account_then_sign_in(device, tmp_path):
    old = stored_hash(device["db"], "admin")
    t = change(device, "", "new-secret")
    assert t.text == BANNER + "Username (default: admin): \nNew password: \nConfirm password: \n" \
                              "Password changed successfully\n"
    assert "new-secret" not in t.text
    assert t.code == 0
    new = stored_hash(device["db"], "admin")
    assert new != old and new.startswith("$2b$10$") and bcrypt.checkpw(b"new-secret", new.encode())
    assert stored_hash(device["db"], "operator") != new

    with Server(tmp_path / "srv", modules=["auth"], db=device["db"]) as srv:
        c = Client(srv)
        assert c.post("/api/auth/login", json={"username": "admin", "password": "admin-pass"}).status == 401
        c.login("admin", "new-secret")


def test_ends_the_accounts_sessions(device, tmp_path):
    # The server runs on the same database file while the command changes the password.
    with Server(tmp_path / "srv", modules=["auth"], db=device["db"]) as srv:
        admin, operator = Client(srv), Client(srv)
        admin.login("admin", "admin-pass")
        operator.login("operator", "operator-pass")
        assert admin.get("/api/auth/permissions").status == 200
        assert change(device, "admin", "new-secret").code == 0
        r = admin.get("/api/auth/permissions")
        assert (r.status, r.json()) == (401, {"error": "Access denied"})
        assert operator.get("/api/auth/permissions").status == 200
        admin.login("admin", "new-secret")
        assert admin.get("/api/auth/permissions").status == 200


def test_database_without_sessions_table(device):
    con = sqlite3.connect(device["db"])
    con.execute("DROP TABLE t_sessions")
    con.commit()
    con.close()
    t = change(device, "admin", "new-secret")
    assert (t.code, t.text.endswith("Password changed successfully\n")) == (0, True), t.text
    assert bcrypt.checkpw(b"new-secret", stored_hash(device["db"], "admin").encode())


def test_trimmed_name(device):
    t = change(device, "  operator \t", "op-secret")
    assert t.code == 0 and t.text.endswith("Password changed successfully\n")
    assert bcrypt.checkpw(b"op-secret", stored_hash(device["db"], "operator").encode())


@pytest.mark.parametrize("username,password,confirm,message", [
    ("admin", "ab", "cd", "Passwords do not match\n"),
    ("admin", "abc", "abc", "Password must be at least 4 characters long\n"),
    ("admin", "", "", "Password must be at least 4 characters long\n"),
    ("ghost", "ghost-pass", None, "Error changing password: user 'ghost' not found\n"),
    ("admin", "p" * 73, None, "Error changing password: error hashing password: password length exceeds 72 bytes\n"),
])
def test_refusals_leave_the_account_alone(device, username, password, confirm, message):
    before = stored_hash(device["db"], "admin")
    t = change(device, username, password, confirm)
    assert t.text.endswith("Confirm password: \n" + message), t.text
    assert t.code == 1
    assert stored_hash(device["db"], "admin") == before


def test_four_bytes_are_enough(device):
    t = change(device, "admin", "abcd")
    assert t.code == 0
    assert bcrypt.checkpw(b"abcd", stored_hash(device["db"], "admin").encode())


def test_piped_input_fails_at_the_first_password(device):
    before = stored_hash(device["db"], "admin")
    r = subprocess.run([BINARY, "changepass"], input=b"admin\nsecret1\nsecret1\n", capture_output=True,
                       env=device["env"], cwd=device["dir"], timeout=30)
    assert r.stdout.decode() == BANNER + "Username (default: admin): New password: \n" \
                                         "Error reading password: inappropriate ioctl for device\n"
    assert r.returncode == 1
    assert stored_hash(device["db"], "admin") == before


def test_configuration_candidates(device, tmp_path):
    # A missing file named by TAVIRO_CONFIG falls through to ./config.json.
    env = dict(device["env"], TAVIRO_CONFIG=str(tmp_path / "missing.json"))
    t = change(device, "admin", "from-cwd", env=env, cwd=device["dir"])
    assert t.code == 0
    assert bcrypt.checkpw(b"from-cwd", stored_hash(device["db"], "admin").encode())

    if os.path.exists("/etc/taviro/monitor/config.json"):
        pytest.skip("a device configuration is installed on this machine")
    empty = tmp_path / "empty"
    empty.mkdir()
    r = subprocess.run([BINARY, "changepass"], stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=empty,
                       timeout=30)
    assert r.stdout.decode() == BANNER + \
        "Error loading configuration: open /etc/taviro/monitor/config.json: no such file or directory\n"
    assert r.returncode == 1


@pytest.mark.parametrize("stop", ["ctrl-c", "sigterm"])
def test_interrupt_restores_echo(device, stop):
    before = stored_hash(device["db"], "admin")
    t = Terminal(device["env"], device["dir"])
    try:
        t.read_until("Username (default: admin): ")
        os.write(t.master, b"admin\n")
        t.read_until("New password: ")
        t.wait_echo(False)
        if stop == "ctrl-c":
            os.write(t.master, b"half\x03")
        else:
            os.kill(t.pid, signal.SIGTERM)
        t.finish()
        assert t.echo(), "echo left off"
        expected = signal.SIGINT if stop == "ctrl-c" else signal.SIGTERM
        assert os.WIFSIGNALED(t.status) and os.WTERMSIG(t.status) == expected
    finally:
        t.close()
    assert stored_hash(device["db"], "admin") == before
