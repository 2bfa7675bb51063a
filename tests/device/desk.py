"""A Debian root booted with systemd as PID 1 in `systemd-nspawn --boot --private-network`, and the
ways in: commands in all of its namespaces (nsenter into its leader), HTTPS requests from inside its
network namespace (curl under nsenter --net), and the end of it. Every wait is bounded."""

import json
import os
import subprocess
import time
from pathlib import Path

INNER_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def wait_for(what, check, timeout=15, step=0.1):
    """Polls `check` until it answers something true and returns that; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(step)


class Desk:
    def __init__(self, root, state):
        self.root = Path(root)  # the container's file system, as the host sees it
        self.state = Path(state)  # a directory of the host for pid files, the console log, cookies
        self.proc = None
        self.leader = None
        self.requests = 0

    # ---------------------------------------------------------------- life

    def boot(self, timeout=60):
        self.console = open(self.state / "console.log", "ab")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--boot", "--private-network", "--register=no", "--keep-unit",
             "--console=passive", "--machine=taviro-desk", "--directory", str(self.root)],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        (self.state / "nspawn.pid").write_text(str(self.proc.pid))
        self.leader = wait_for("the container's init", self._find_leader, timeout)
        (self.state / "leader.pid").write_text(str(self.leader))
        # "running", or "degraded" when a unit that needs hardware failed; both are up. Until its
        # manager listens, systemctl answers nothing.
        def up():
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended with {self.proc.returncode}: {self.console_tail()}")
            state = self.sh("systemctl", "is-system-running", check=False).stdout.strip()
            return state in ("running", "degraded")
        wait_for("the container to boot", up, timeout, step=0.2)

    def _find_leader(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended with {self.proc.returncode}: {self.console_tail()}")
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        except OSError:
            return None
        for pid in children:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            except OSError:
                pass
        return None

    def wait_end(self, timeout=60):
        """The exit status of systemd-nspawn once the container has ended by itself."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the container did not end within {timeout} s") from None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # nspawn asks the container's systemd to power off
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                if self.leader:
                    try:
                        os.kill(self.leader, 9)
                    except ProcessLookupError:
                        pass
                self.proc.wait(15)
        if getattr(self, "console", None):
            self.console.close()

    def console_tail(self, lines=40):
        try:
            return "\n".join((self.state / "console.log").read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    # ---------------------------------------------------------------- inside

    def sh(self, *args, check=True, timeout=30, input=None):
        """A command in every namespace of the container, with a clean environment."""
        r = subprocess.run(["nsenter", "--target", str(self.leader), "--mount", "--uts", "--ipc", "--net",
                            "--pid", "--cgroup", "--", "env", "-i", f"PATH={INNER_PATH}", "LANG=C.UTF-8",
                            *args], capture_output=True, text=True, timeout=timeout, input=input)
        if check:
            assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout}{r.stderr}"
        return r

    def systemctl(self, *args, check=True):
        return self.sh("systemctl", "--no-pager", *args, check=check)

    def unit(self, name):
        """What the manager holds in memory (LoadState, ActiveState, NeedDaemonReload ...) and what
        the unit file says (is-enabled)."""
        props = "LoadState,ActiveState,SubState,UnitFileState,NeedDaemonReload"
        out = self.systemctl("show", "-p", props, name).stdout
        state = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        state["is-enabled"] = self.systemctl("is-enabled", name, check=False).stdout.strip()
        return state

    def write(self, path, text):
        """Writes a file as the container sees it (/run, say, is its own)."""
        self.sh("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", path, input=text)

    def file(self, path):
        return self.root / path.lstrip("/")

    # ---------------------------------------------------------------- HTTP

    def request(self, method, path, body=None, port=443, timeout=30):
        """(status, JSON or text) of one HTTPS request to the server from inside the container's
        network namespace. Each request has its own loopback source address (the server admits 50
        requests per 5 s per address); one cookie jar keeps the session."""
        self.requests += 1
        n = self.requests
        source = f"127.0.{n // 250}.{n % 250 + 2}"
        out = self.state / "body"
        cmd = ["nsenter", "--target", str(self.leader), "--net", "--",
               "curl", "--silent", "--show-error", "--insecure", "--max-time", str(timeout),
               "--interface", source, "--cookie", str(self.state / "cookies"),
               "--cookie-jar", str(self.state / "cookies"), "--request", method, "--output", str(out),
               "--write-out", "%{http_code}"]
        if body is not None:
            cmd += ["--header", "Content-Type: application/json", "--data-binary", "@-"]
        cmd.append(f"https://127.0.0.1:{port}{path}")
        r = subprocess.run(cmd, input=json.dumps(body) if body is not None else None, capture_output=True,
                           text=True, timeout=timeout + 5)
        assert r.returncode == 0, f"curl {method} {path}: {r.returncode} {r.stderr}"
        text = out.read_text(errors="replace")
        try:
            return int(r.stdout), json.loads(text)
        except ValueError:
            return int(r.stdout), text

    def listening(self, port=443):
        r = subprocess.run(["nsenter", "--target", str(self.leader), "--net", "--", "curl", "--silent",
                            "--insecure", "--max-time", "2", "--output", "/dev/null",
                            f"https://127.0.0.1:{port}/login.html"], capture_output=True, timeout=10)
        return r.returncode == 0
