"""The device stand-ins themselves: rule matching of the fake programs and the fake systemd
manager's answers, and the harness's choice of server ports, which every other test relies on."""

import os
import socket
import subprocess
from pathlib import Path

import dbus
import pytest
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from harness import Server, next_port
from sandbox import FakePrograms, SystemBus


def run(fp, *argv):
    env = {**os.environ, **fp.env()}
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=30)


def test_fake_program_rules(tmp_path):
    fp = FakePrograms(tmp_path)
    written = tmp_path / "out" / "file.txt"
    fp.set("wpa_cli", [
        {"args": ["-i", "mlan0", "status"], "stdout": "wpa_state=COMPLETED\n"},
        {"args": ["-i"], "prefix": True, "stderr": "bad iface\n", "status": 4},
        {"args": ["scan"], "files": {str(written): "done"}, "sleep": 0.01},
    ])
    fp.set("ip", {"stdout": "any\n"})
    cases = [
        (["wpa_cli", "-i", "mlan0", "status"], 0, "wpa_state=COMPLETED\n", ""),
        (["wpa_cli", "-i", "wlan1", "status"], 4, "", "bad iface\n"),  # prefix rule
        (["wpa_cli", "-i", "mlan0", "status", "extra"], 4, "", "bad iface\n"),  # exact rule missed
        (["wpa_cli", "scan"], 0, "", ""),
        (["wpa_cli", "scan", "now"], 0, "", ""),  # no rule matched
        (["ip", "link", "show"], 0, "any\n", ""),  # rule without args
        (["networkctl", "reload"], 0, "", ""),  # no rules file
    ]
    for argv, status, out, err in cases:
        r = run(fp, *argv)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), argv
    assert written.read_text() == "done"
    assert fp.calls("wpa_cli") == [c[0][1:] for c in cases[:5]]
    assert fp.calls("networkctl") == [["reload"]]
    assert fp.calls("hostapd_cli") == []


def test_fake_program_passthrough_runs_the_real_program(tmp_path):
    fp = FakePrograms(tmp_path)
    fp.set("ip", [{"args": ["link", "set", "eth9", "up"], "status": 2}])
    fp.passthrough("ip")
    assert run(fp, "ip", "link", "set", "eth9", "up").returncode == 2
    real = run(fp, "ip", "-o", "link", "show", "lo")
    assert real.returncode == 0 and "lo:" in real.stdout
    assert fp.calls("ip") == [["link", "set", "eth9", "up"], ["-o", "link", "show", "lo"]]


@pytest.fixture
def bus(tmp_path):
    with SystemBus(tmp_path) as b:
        yield b


def manager(b):
    conn = dbus.bus.BusConnection(b.address)
    obj = conn.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1")
    return conn, dbus.Interface(obj, "org.freedesktop.systemd1.Manager")


def test_fake_manager_tracks_unit_state_and_calls(bus):
    bus.set_unit("hostapd.service", file="disabled")
    conn, m = manager(bus)
    m.StartUnit("hostapd.service", "replace")
    m.EnableUnitFiles(["hostapd.service"], False, True)
    path = m.GetUnit("hostapd.service")
    assert path == "/org/freedesktop/systemd1/unit/hostapd_2eservice"
    props = dbus.Interface(conn.get_object("org.freedesktop.systemd1", path),
                           "org.freedesktop.DBus.Properties")
    assert props.Get("org.freedesktop.systemd1.Unit", "ActiveState") == "active"
    assert m.GetUnitFileState("hostapd.service") == "enabled"
    m.MaskUnitFiles(["hostapd.service"], False, True)
    # The manager still holds the files as they were when it last read them.
    assert bus.unit("hostapd.service") == {"active": "active", "file": "masked", "memory": "disabled"}
    assert bus.calls("EnableUnitFiles") == [[["hostapd.service"], False, True]]
    assert [c[0] for c in bus.calls()] == ["StartUnit", "EnableUnitFiles", "GetUnit",
                                           "GetUnitFileState", "MaskUnitFiles"]


def test_fake_manager_errors(bus):
    bus.set_unit("dorvel-net.service", fail={"RestartUnit": ["org.example.Boom", "it broke"]})
    _, m = manager(bus)
    with pytest.raises(dbus.DBusException) as e:
        m.RestartUnit("dorvel-net.service", "replace")
    assert e.value.get_dbus_name() == "org.example.Boom" and "it broke" in str(e.value)
    with pytest.raises(dbus.DBusException) as e:
        m.StartUnit("missing.service", "replace")
    assert e.value.get_dbus_name() == "org.freedesktop.systemd1.NoSuchUnit"
    with pytest.raises(dbus.DBusException):
        m.GetUnit("missing.service")
    assert m.DisableUnitFiles(["missing.service"], False) == []


def test_fake_manager_reads_unit_files_only_on_reload_and_ends_jobs_with_a_signal(bus):
    bus.set_unit("hostapd@uap0.service", file="masked")
    bus.set_unit("hostapd.service", file="disabled")
    bus.set_unit("broken.service", result="failed", job_delay=0.2)
    conn = dbus.bus.BusConnection(bus.address, mainloop=DBusGMainLoop())
    m = dbus.Interface(conn.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                       "org.freedesktop.systemd1.Manager")
    ended = []
    conn.add_signal_receiver(lambda *a: ended.append([str(x) for x in a]), signal_name="JobRemoved",
                             dbus_interface="org.freedesktop.systemd1.Manager")

    def jobs_end(n):
        loop = GLib.MainLoop()
        GLib.timeout_add(20, lambda: len(ended) < n or loop.quit())
        GLib.timeout_add(5000, loop.quit)
        loop.run()

    assert m.UnmaskUnitFiles(["hostapd@uap0.service"], False) != []
    assert m.MaskUnitFiles(["hostapd.service"], False, True) != []
    assert m.MaskUnitFiles(["hostapd.service"], False, True) == []  # nothing left to change
    assert m.GetUnitFileState("hostapd@uap0.service") == "disabled"
    # Until the manager reloads, the unit masked in memory refuses to start, while the one masked
    # on disk since still starts.
    with pytest.raises(dbus.DBusException) as e:
        m.StartUnit("hostapd@uap0.service", "replace")
    assert e.value.get_dbus_name() == "org.freedesktop.systemd1.UnitMasked"
    assert "Unit hostapd@uap0.service is masked." in str(e.value)
    job = m.StartUnit("hostapd.service", "replace")
    m.Reload()
    assert bus.unit("hostapd@uap0.service") == {"file": "disabled"}
    with pytest.raises(dbus.DBusException) as e:
        m.RestartUnit("hostapd.service", "replace")
    assert e.value.get_dbus_name() == "org.freedesktop.systemd1.UnitMasked"
    assert m.StopUnit("hostapd.service", "replace")  # stopping a masked unit is allowed
    started = m.StartUnit("hostapd@uap0.service", "replace")
    failed = m.StartUnit("broken.service", "replace")
    jobs_end(4)
    by_job = {e[1]: e for e in ended}
    assert by_job[str(job)][2:] == ["hostapd.service", "done"]
    assert by_job[str(started)][2:] == ["hostapd@uap0.service", "done"]
    assert by_job[str(failed)][2:] == ["broken.service", "failed"]
    assert bus.unit("broken.service")["active"] == "failed"
    assert bus.unit("hostapd@uap0.service")["active"] == "active"
    assert bus.calls("Reload") == [[]]


def test_server_ports_stay_clear_of_client_ports_and_an_early_exit_says_why(tmp_path):
    # A client connection that the client closed stays in TIME_WAIT on its ephemeral port, and while
    # it does a server cannot listen on that port.
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    listener = socket.create_server(("127.0.0.1", 0))
    client = socket.create_connection(listener.getsockname(), source_address=("127.0.0.9", 0))
    taken = client.getsockname()[1]
    accepted, _ = listener.accept()
    client.close()
    accepted.close()
    listener.close()
    assert taken >= low

    srv = Server(tmp_path, modules=[], config={"server": {"port": str(taken)}})
    srv.port = taken
    with pytest.raises(RuntimeError) as failed:
        srv.start()
    srv.stop()
    # The harness shows why: the log's last lines, not only what the server printed.
    assert f"Error starting server: listen tcp4 :{taken}: bind: address already in use" in str(failed.value)

    # So the harness hands out ports below the kernel's ephemeral range only.
    assert all(1024 < next_port() < low for _ in range(5000))
