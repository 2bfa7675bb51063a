"""The end-to-end test harness: runs the real server programs in a temporary directory and talks to
them over real HTTP from chosen loopback source addresses.

Every test file runs inside a private mount and network namespace (see ./run), so ports, bind
mounts and interfaces are the test's own. Typical use:

    from harness import Server, Client

    def test_x(tmp_path):
        with Server(tmp_path, modules=["auth", "system"]) as srv:
            c = Client(srv, "127.0.0.2")
            c.login("admin", "admin-pass")
            r = c.get("/api/system/stats")
            assert r.status == 200 and r.json()["cpu_usage"] >= 0
"""

import http.client
import json as jsonlib
import itertools
import os
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import bcrypt

SOURCE = Path(os.environ.get("TAVIRO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("TAVIRO_BUILD_DIR", SOURCE / "build" / "release"))
FAKES = SOURCE / "tests" / "fakes"
# A command put in front of every server program, e.g. "qemu-aarch64-static -L /usr/aarch64-linux-gnu"
# to run an arm64 build (scripts/cross-build), or a restricting wrapper (scripts/test).
LAUNCHER = shlex.split(os.environ.get("TAVIRO_SERVER_LAUNCHER", ""))

def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Server ports lie below the kernel's range of ephemeral ports: the test clients' connections take
# ports from that range, and a client connection on a port (or its TIME_WAIT after the client
# closed it) keeps a listener from binding the same port, which made a server exit at start-up.
_PORT_LOW = 10000
_PORT_HIGH = max(_PORT_LOW + 1000, _ephemeral_low())
_port_counter = itertools.count((os.getpid() % 1000) * 20)
_addresses = itertools.count(2)


def next_port():
    return _PORT_LOW + next(_port_counter) % (_PORT_HIGH - _PORT_LOW)


def next_address():
    """A fresh 127.x.y.z source address, so each client has its own rate-limit budget."""
    n = next(_addresses)
    while n & 255 == 0:  # x.y.0 is skipped, not taken for x.y.1 (which comes next anyway)
        n = next(_addresses)
    return f"127.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"


def hash_password(password):
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=10)).decode()


def make_database(path, users=()):
    """Creates the account database from db/schema.sql and db/seed.sql and adds `users`, a list of
    (username, password, role_id[, active]) tuples. Returns the path."""
    con = sqlite3.connect(path)
    for name in ("schema.sql", "seed.sql"):
        f = SOURCE / "db" / name
        if f.exists():
            con.executescript(f.read_text())
    for u in users:
        username, password, role_id = u[0], u[1], u[2]
        enabled = u[3] if len(u) > 3 else 1
        con.execute(
            "INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, ?, ?)",
            (username, hash_password(password), role_id, enabled),
        )
    con.commit()
    con.close()
    return path


DEFAULT_USERS = [("admin", "admin-pass", 1)]


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def headers_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return jsonlib.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


class Server:
    """One server process. Arguments:
    modules   names enabled in the configuration (default: every module and permission module)
    variant   "monitor" (taviro-web) or "full" (taviro-web-full)
    users     accounts to add to a fresh database (default: admin / admin-pass, role 1)
    db        an existing database file to use instead
    config    a dict merged over the generated configuration (or a full text with config_text)
    env       extra environment; path_prepend: directories put first on PATH (fake programs)
    binds     {device_path: host_path} bind-mounted in the server's own mount namespace
    """

    ALL_MODULES = ["alerts", "audit", "auth", "cellular", "dashboard", "ethernet", "gps", "logs", "network",
                   "reboot", "system", "users", "widgets", "wifi"]

    def __init__(self, tmp, modules=None, variant="monitor", users=None, db=None, config=None,
                 config_text=None, env=None, path_prepend=(), binds=None, https=None, cwd=None,
                 args=(), wait=True):
        self.tmp = Path(tmp)
        self.tmp.mkdir(parents=True, exist_ok=True)
        self.port = next_port()
        self.variant = variant
        self.binary = BUILD / ("taviro-web" if variant == "monitor" else "taviro-web-full")
        self.db = Path(db) if db else make_database(self.tmp / "taviro.db",
                                                    DEFAULT_USERS if users is None else users)
        self.web = self.tmp / "web"
        if not self.web.exists():
            shutil.copytree(SOURCE / "web", self.web, dirs_exist_ok=True) if (SOURCE / "web").exists() \
                else self.web.mkdir()
        self.log = self.tmp / "taviro.log"
        mods = self.ALL_MODULES if modules is None else modules
        cfg = {
            "server": {"port": str(self.port), "https": {"enabled": False}},
            "database": {"path": str(self.db)},
            "web": {"path": str(self.web)},
            "log": {"path": str(self.log)},
            "modules": {m: {"enabled": True} for m in mods},
            # A network change waiting for confirmation is kept here, never in the host's /var/lib.
            "network_changes": {"pending_dir": str(self.tmp / "pending")},
        }
        if https:
            cfg["server"]["https"] = {"enabled": True, **https}
        if config:
            _merge(cfg, config)
        self.config_path = self.tmp / "config.json"
        self.config_path.write_text(config_text if config_text is not None else jsonlib.dumps(cfg))
        self.scheme = "https" if https else "http"
        self.env = dict(os.environ)
        self.env["TAVIRO_CONFIG"] = str(self.config_path)
        if path_prepend:
            self.env["PATH"] = os.pathsep.join([str(p) for p in path_prepend] + [self.env.get("PATH", "")])
        if env:
            self.env.update(env)
        self.binds = binds or {}
        self.cwd = cwd or self.tmp
        self.args = list(args)
        self.proc = None
        self.stdout_path = self.tmp / "stdout.txt"
        self._wait = wait

    def command(self):
        cmd = [str(self.binary)] + self.args
        if not self.binds:
            return LAUNCHER + cmd
        # The program is opened before the mounts and run through its descriptor, so a bind over a
        # directory that holds the build tree (a checkout under /tmp, say) cannot hide it.
        script = 'set -e\nexec 3<"$1"\nshift\n'
        for i, (target, source) in enumerate(self.binds.items()):
            script += f'mkdir -p "{target}" 2>/dev/null || true\nmount --bind "{source}" "{target}"\n'
        script += f'exec {shlex.join(LAUNCHER)} /proc/self/fd/3 "$@"\n'
        return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh"] + cmd

    def start(self):
        self._out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(self.command(), cwd=self.cwd, env=self.env, stdout=self._out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if self._wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}\n{self.exit_report()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not listen\n" + self.exit_report())

    def exit_report(self, lines=30):
        """What a server that stopped on its own leaves to say why: its standard output and the last
        lines of its log file, where errors after start-up go."""
        tail = self.log_text().splitlines()[-lines:]
        return (f"--- stdout ({self.stdout_path})\n{self.stdout()}"
                f"--- last {len(tail)} lines of the log ({self.log})\n" + "\n".join(tail))

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc and self.proc.poll() is not None and not getattr(self, "_reported", False):
            # Exited before it was asked to: say why, for the test that now fails.
            self._reported = True
            print(f"server on port {self.port} exited early with {self.proc.returncode}\n{self.exit_report()}",
                  file=sys.stderr)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_out", None):
            self._out.close()
        return self.proc.returncode if self.proc else None

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout)

    def stdout(self):
        try:
            return self.stdout_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def sql(self, statement, args=()):
        con = sqlite3.connect(self.db, timeout=10)
        try:
            rows = con.execute(statement, args).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            _merge(dst[k], v)
        else:
            dst[k] = v


class Client:
    """An HTTP client bound to one loopback source address, with its own cookie jar."""

    def __init__(self, server, address=None, timeout=30):
        self.server = server
        self.address = address or next_address()
        self.cookies = {}
        self.timeout = timeout

    def _conn(self):
        if self.server.scheme == "https":
            import ssl
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.server.port, timeout=self.timeout,
                                               source_address=(self.address, 0), context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=self.timeout,
                                          source_address=(self.address, 0))

    def request(self, method, path, body=None, json=None, headers=None, cookies=True):
        hdrs = dict(headers or {})
        if json is not None:
            body = jsonlib.dumps(json).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        if cookies and self.cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        conn = self._conn()
        try:
            conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            resp = Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()
        for sc in resp.headers_all("Set-Cookie"):
            pair = sc.split(";", 1)[0]
            name, _, value = pair.partition("=")
            expired = "expires=" in sc.lower() and _is_past(sc)
            if expired or value == "":
                self.cookies.pop(name.strip(), None)
            else:
                self.cookies[name.strip()] = value
        return resp

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, json=None, **kw):
        return self.request("POST", path, json=json, **kw)

    def put(self, path, json=None, **kw):
        return self.request("PUT", path, json=json, **kw)

    def delete(self, path, json=None, **kw):
        return self.request("DELETE", path, json=json, **kw)

    def login(self, username="admin", password="admin-pass"):
        r = self.post("/api/auth/login", json={"username": username, "password": password})
        assert r.status == 200, r
        return r


def _is_past(set_cookie):
    from email.utils import parsedate_to_datetime
    for part in set_cookie.split(";"):
        k, _, v = part.strip().partition("=")
        if k.lower() == "expires":
            try:
                return parsedate_to_datetime(v).timestamp() < time.time()
            except (TypeError, ValueError):
                return False
    return False
