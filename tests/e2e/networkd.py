"""The device's own systemd-networkd for end-to-end tests: networkd in this test file's network
namespace on a private system bus, reading /etc/systemd/network, and a DHCP server (dnsmasq) in a
second namespace at the far end of a veth pair.

    with Networkd(tmp) as nd:                        # a private bus, /etc/systemd/network empty
        nd.load({"10-eth1.network": "..."})            # written and reloaded
        with nd.link("eth1", "192.0.2.1/24"):          # eth1 here, its peer with a DHCP server there
            wait_until(lambda: addresses("eth1") == ["192.0.2.20/24"], "static address")

Needs the private mount and network namespace of ./run (mounts go over /etc and /run/systemd).
"""

import ipaddress
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

from sandbox import SystemBus, private_etc, sh, stop_process

NETWORKD = "/lib/systemd/systemd-networkd"
NETWORK_DIR = Path("/etc/systemd/network")
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"


def wait_until(predicate, message, timeout=30, show=None):
    """Polls `predicate` until it holds; fails at the deadline with `message` and what `show()`
    gives (the last value of the predicate by default)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} (after {timeout} s: {show() if show else value!r})")
        time.sleep(0.2)


def addresses(link, family="-4"):
    """The link's global addresses as "a/prefix", sorted."""
    out = subprocess.run([IP, "-j", family, "addr", "show", "dev", link], check=True,
                         capture_output=True, text=True).stdout
    return sorted(f"{a['local']}/{a['prefixlen']}" for i in json.loads(out or "[]")
                  for a in i.get("addr_info", []) if a.get("scope") == "global")


def default_gateway(link):
    """The gateway of the IPv4 default route through `link`, or None."""
    out = subprocess.run([IP, "-j", "-4", "route", "show", "default", "dev", link], check=True,
                         capture_output=True, text=True).stdout
    routes = json.loads(out or "[]")
    return routes[0].get("gateway") if routes else None


def in_pool(address, first, last):
    ip = ipaddress.ip_address(address.split("/")[0])
    return ipaddress.ip_address(first) <= ip <= ipaddress.ip_address(last)


class Networkd:
    """networkd and its surroundings; `bus` is the private SystemBus it owns its name on and `env`
    the environment that reaches it (for the server and networkctl)."""

    def __init__(self, log_dir):
        self.log_dir = Path(log_dir)
        self._stack = ExitStack()

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self._stack.close()

    def _start(self):
        # /etc/systemd/network: empty, private to this test file, the directory the server writes.
        if not self._stack.enter_context(private_etc([str(NETWORK_DIR)], prefix="taviro-networkd-etc-")):
            raise RuntimeError("needs the private mount namespace of tests/e2e/run")
        self._tmpfs(NETWORK_DIR)
        # networkd's state directory, owned by the user it runs as, away from the host's /run.
        self._tmpfs(Path("/run/systemd"))
        user = pwd.getpwnam("systemd-network")
        netif = Path("/run/systemd/netif")
        netif.mkdir(mode=0o755)
        os.chown(netif, user.pw_uid, user.pw_gid)
        # The bus socket must be reachable by that user too: a directory of its own, not pytest's.
        bus_dir = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taviro-networkd-bus-"))
        self._stack.callback(shutil.rmtree, bus_dir, ignore_errors=True)
        os.chmod(bus_dir, 0o755)
        self.bus = self._stack.enter_context(SystemBus(bus_dir))
        self.env = {**os.environ, **self.bus.env(), "SYSTEMD_LOG_LEVEL": "debug",
                    "SYSTEMD_LOG_TARGET": "console"}
        # With /sys writable networkd waits for udev, which does not run here; a read-only view of
        # /sys in networkd's own mount namespace tells it so.
        self._spawn(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                     f"mount -o remount,bind,ro /sys && exec {NETWORKD}"], "networkd.log")
        wait_until(lambda: self.networkctl("reload", check=False).returncode == 0,
                   "networkd did not take its bus name", timeout=20)

    def _tmpfs(self, target):
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", str(target))
        self._stack.callback(subprocess.run, ["umount", "-l", str(target)], check=False)

    def _spawn(self, argv, log=None, stack=None, log_dir=None):
        stack = stack or self._stack
        out = open(Path(log_dir or self.log_dir) / log, "wb") if log else subprocess.DEVNULL
        if log:
            stack.callback(out.close)
        proc = subprocess.Popen(argv, env=getattr(self, "env", None), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
        stack.callback(stop_process, proc)
        return proc

    @contextmanager
    def link(self, name, far_address, pool=("192.0.2.100", "192.0.2.150"), log_dir=None):
        """A fresh veth pair while the block runs: `name` here, its peer in a namespace of its own
        with `far_address` (also the router announced) and a DHCP server leasing from `pool`.
        networkd configures the new link from the files it has loaded (write and reload first)."""
        with ExitStack() as stack:
            far = self._spawn(["unshare", "--net", "--", "sleep", "86400"], stack=stack)
            wait_until(lambda: os.readlink(f"/proc/{far.pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                       "the far namespace was not made", timeout=10)
            peer = "far-" + name
            sh(IP, "link", "add", name, "type", "veth", "peer", "name", peer)
            stack.callback(subprocess.run, [IP, "link", "del", name], check=False, capture_output=True)
            sh(IP, "link", "set", peer, "netns", str(far.pid))
            enter = ["nsenter", "-t", str(far.pid), "-n", "--"]
            sh(*enter, IP, "addr", "add", far_address, "dev", peer)
            sh(*enter, IP, "link", "set", peer, "up")
            logs = Path(log_dir or self.log_dir)
            self._spawn(enter + ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
                                 f"--interface={peer}", "--bind-interfaces",
                                 f"--dhcp-range={pool[0]},{pool[1]},255.255.255.0,1h",
                                 f"--dhcp-option=option:router,{far_address.split('/')[0]}",
                                 f"--dhcp-leasefile={logs / (name + '.leases')}",
                                 f"--pid-file={logs / (name + '.dnsmasq.pid')}"],
                        f"dnsmasq-{name}.log", stack=stack, log_dir=logs)
            yield name

    def networkctl(self, *args, check=True):
        """The real networkctl, talking to this networkd."""
        r = subprocess.run(["networkctl", *args], env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"networkctl {' '.join(args)}: {r.returncode} {r.stderr}")
        return r

    def load(self, files):
        """`files` ({name: content}) as the only .network files, loaded by networkd."""
        for p in NETWORK_DIR.iterdir():
            p.unlink()
        for name, content in files.items():
            (NETWORK_DIR / name).write_text(content)
        self.networkctl("reload")


