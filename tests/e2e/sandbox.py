"""Device stand-ins for tests: fake device programs and a private system bus with a fake systemd
manager. See tests/README.md.

    fp = FakePrograms(tmp_path)
    fp.set("wpa_cli", [{"args": ["-i", "mlan0", "status"], "stdout": "wpa_state=COMPLETED\n"}])
    with SystemBus(tmp_path) as bus:
        bus.set_unit("hostapd.service", active="active", file="enabled")
        with Server(tmp_path, path_prepend=[fp.bin], env={**fp.env(), **bus.env()}) as srv: ...
        assert bus.calls("StartUnit") == [["hostapd.service", "replace"]]
"""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

SOURCE = Path(os.environ.get("TAVIRO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
FAKES = SOURCE / "tests" / "fakes"
FAKE_BIN = FAKES / "bin"
PYTHON = "/usr/bin/python3"

MANAGER = "org.freedesktop.systemd1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"


class FakePrograms:
    """The fake device programs of tests/fakes/bin answering from rules kept in `directory`."""

    bin = FAKE_BIN

    def __init__(self, tmp, name="fakes"):
        self.dir = Path(tmp) / name
        self.dir.mkdir(parents=True, exist_ok=True)

    def env(self):
        """FAKE_DIR, and PATH with the fake programs first (for subprocess or Server(env=...))."""
        return {"FAKE_DIR": str(self.dir),
                "PATH": os.pathsep.join([str(FAKE_BIN), os.environ.get("PATH", "")])}

    def set(self, prog, rules):
        """Replaces the rules of `prog` (a list of dicts, or one dict)."""
        if isinstance(rules, dict):
            rules = [rules]
        tmp = self.dir / f".{prog}.json.tmp"
        tmp.write_text(json.dumps(rules))
        os.replace(tmp, self.dir / f"{prog}.json")

    def passthrough(self, prog, on=True):
        """Unmatched calls of `prog` run the real program found later on PATH."""
        marker = self.dir / f"{prog}.passthrough"
        if on:
            marker.touch()
        elif marker.exists():
            marker.unlink()

    def calls(self, prog):
        """The argument lists `prog` was called with, in order."""
        try:
            text = (self.dir / f"{prog}.calls").read_text()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def clear(self, prog=None):
        for p in self.dir.glob(f"{prog or '*'}.calls"):
            p.unlink()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def stop_process(proc, timeout=10):
    """Ends a child process: SIGTERM, then SIGKILL after `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class SystemBus:
    """A private dbus-daemon on a unix socket in `tmp` with the fake systemd manager
    (tests/fakes/fake_systemd.py) on it. Use as a context manager or call start()/stop()."""

    def __init__(self, tmp, name="bus"):
        self.dir = Path(tmp) / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.state = self.dir / "state"
        self.state.mkdir(exist_ok=True)
        self.socket = self.dir / "system_bus_socket"
        self.address = f"unix:path={self.socket}"
        self.daemon = None
        self.manager = None

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def start(self, timeout=15):
        config = self.dir / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.socket))
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                        f"--config-file={config}"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        _wait_for(lambda: self.socket.exists(), timeout, "dbus-daemon did not listen",
                  self.daemon)
        ready = self.state / "ready"
        if ready.exists():
            ready.unlink()
        self._log = open(self.dir / "fake_systemd.log", "wb")
        self.manager = subprocess.Popen([PYTHON, str(FAKES / "fake_systemd.py"),
                                         "--address", self.address, "--state", str(self.state)],
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        _wait_for(ready.exists, timeout, "fake systemd did not start", self.manager)
        return self

    def stop(self):
        for proc in (self.manager, self.daemon):
            if proc:
                stop_process(proc)
        if getattr(self, "_log", None):
            self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @contextmanager
    def _units(self):
        with open(self.state / "units.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = self.state / "units.json"
            units = json.loads(path.read_text()) if path.exists() else {}
            yield units
            tmp = self.state / "units.json.tmp"
            tmp.write_text(json.dumps(units, indent=1, sort_keys=True))
            os.replace(tmp, path)

    def set_unit(self, unit, **fields):
        """Creates or updates a unit: active=, load=, file=, sub=, fail={method: [name, message]},
        delay=seconds, path=object path returned by GetUnit. A field set to None is removed."""
        with self._units() as units:
            entry = units.setdefault(unit, {})
            for k, v in fields.items():
                if v is None:
                    entry.pop(k, None)
                else:
                    entry[k] = v

    def remove_unit(self, unit):
        with self._units() as units:
            units.pop(unit, None)

    def unit(self, unit):
        """The unit's current entry (None when unknown), as changed by the calls received."""
        with self._units() as units:
            return units.get(unit)

    def all_calls(self):
        """Every call received: dicts with interface, member, path and args."""
        try:
            text = (self.state / "calls.jsonl").read_text()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def calls(self, member=None, interface=MANAGER):
        """The argument lists of the calls of `member` (all members when None) on `interface`."""
        return [c["args"] if member else [c["member"]] + c["args"] for c in self.all_calls()
                if c["interface"] == interface and (member is None or c["member"] == member)]

    def clear_calls(self):
        path = self.state / "calls.jsonl"
        if path.exists():
            path.unlink()


def _wait_for(predicate, timeout, message, proc):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{message} (exit status {proc.returncode})")
        time.sleep(0.02)
    raise RuntimeError(message)


class SysVSegment:
    """A System V shared-memory segment under `key`, as a device publisher leaves it. The e2e
    runner gives every test file its own IPC namespace, so keys cannot clash with the host's.

        seg = SysVSegment(0x4e4554, 8 + 64 * 4)
        seg.write(0, struct.pack("<q", 4)); ...; seg.remove()
    """

    IPC_CREAT, IPC_RMID = 0o1000, 0

    def __init__(self, key, size, mode=0o666):
        import ctypes
        import ctypes.util
        self._libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._libc.shmat.restype = ctypes.c_void_p
        self._libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self._libc.shmdt.argtypes = [ctypes.c_void_p]
        self._libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.key, self.size = key, size
        self.id = self._libc.shmget(ctypes.c_int32(key), ctypes.c_size_t(size), self.IPC_CREAT | mode)
        if self.id < 0:
            raise OSError(ctypes.get_errno(), f"shmget {key:#x}")
        self._addr = self._libc.shmat(self.id, None, 0)
        if self._addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), f"shmat {key:#x}")
        self._ctypes = ctypes

    def write(self, offset, data):
        if offset < 0 or offset + len(data) > self.size:
            raise ValueError("write outside the segment")
        self._ctypes.memmove(self._addr + offset, data, len(data))

    def read(self, offset, length):
        return self._ctypes.string_at(self._addr + offset, length)

    def remove(self):
        if self._addr is not None:
            self._libc.shmdt(self._ctypes.c_void_p(self._addr))
            self._addr = None
            self._libc.shmctl(self.id, self.IPC_RMID, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()



def sh(*argv):
    """Runs a command of the test set-up (ip, mount, ...); a failure fails the test."""
    subprocess.run(list(argv), check=True, capture_output=True)

@contextmanager
def private_etc(dirs, prefix="taviro-etc-"):
    """/etc as a copy-on-write overlay private to this test file's mount namespace (see ./run), with
    `dirs` made in it, so the server writes its device files there and the host's /etc stays as it
    was. Yields False (nothing mounted) outside the private namespace of ./run."""
    # ./run starts pytest in a mount namespace of its own; its parent stays in the host's.
    if os.readlink("/proc/self/ns/mnt") == os.readlink(f"/proc/{os.getppid()}/ns/mnt"):
        yield False
        return
    layer = Path(tempfile.mkdtemp(dir="/var/tmp", prefix=prefix))
    (layer / "upper").mkdir()
    (layer / "work").mkdir()
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={layer / 'upper'},workdir={layer / 'work'}", "/etc"],
                   check=True, capture_output=True)
    try:
        for d in dirs:
            os.makedirs(d, exist_ok=True)
        yield True
    finally:
        subprocess.run(["umount", "-l", "/etc"], check=False)
        subprocess.run(["rm", "-rf", str(layer)], check=False)
