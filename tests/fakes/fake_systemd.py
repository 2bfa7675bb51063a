#!/usr/bin/python3
"""A stand-in for the systemd manager on a private bus: org.freedesktop.systemd1 at
/org/freedesktop/systemd1 (interface org.freedesktop.systemd1.Manager) and one object per unit
under /org/freedesktop/systemd1/unit/ with the standard properties interface.

State lives in <state-dir>/units.json, re-read on every call and written back after a change,
under an flock on <state-dir>/units.lock (tests change it the same way). One entry per unit:
    {"active": "active", "load": "loaded", "file": "enabled", "sub": "running",
     "fail": {"StartUnit": ["org.freedesktop.systemd1.NoSuchUnit", "message"]},
     "delay": 0.0, "result": "done", "job_delay": 0.0, "memory": "masked"}
All members are optional (defaults: loaded, inactive, disabled). "fail" makes a method answer
that error; "delay" holds every answer about the unit for that many seconds (other calls go on).
A value of another JSON type than a string ("file": 5) is sent as that type, so callers can be
tested against malformed answers.

Jobs end as systemd's do: the reply names the job, and the signal JobRemoved(id, job, unit,
result) follows "job_delay" seconds later with the unit's "result" ("done" unless the entry says
"failed", "canceled", "timeout", "dependency" ...). The unit's state changes when the job ends: to
its new state on "done", to "failed" on "failed" or "timeout", not at all otherwise.

"file" is the unit file state on disk; "memory" is the state the manager loaded at its last
Reload, present only while it differs from "file" (a unit file change sets it, Reload drops it). A
unit masked in memory refuses start, restart and reload with org.freedesktop.systemd1.UnitMasked,
whatever the files say; GetUnitFileState reads the files. The entry named "" holds the manager's
own "fail" and "delay" (for Reload).

Every call is appended to <state-dir>/calls.jsonl as
    {"interface": ..., "member": ..., "path": ..., "args": [...]}
and <state-dir>/ready appears once the name is owned.

Usage: fake_systemd.py --address ADDRESS --state DIR
"""

import argparse
import fcntl
import json
import os
import signal
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT_IFACE = "org.freedesktop.systemd1.Unit"
UNIT_PREFIX = "/org/freedesktop/systemd1/unit"
PROPS = "org.freedesktop.DBus.Properties"
NO_SUCH_UNIT = "org.freedesktop.systemd1.NoSuchUnit"
FILE_NOT_FOUND = "org.freedesktop.DBus.Error.FileNotFound"
UNIT_MASKED = "org.freedesktop.systemd1.UnitMasked"


class Failure(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name)


def escape_unit(name):
    """systemd's bus path escaping: [A-Za-z0-9] kept, every other byte as _xx."""
    if not name:
        return "_"
    out = []
    for i, b in enumerate(name.encode()):
        c = chr(b)
        if (c.isascii() and c.isalnum()) and not (i == 0 and c.isdigit()):
            out.append(c)
        else:
            out.append("_%02x" % b)
    return "".join(out)


def unescape_unit(label):
    if label == "_":
        return ""
    out = bytearray()
    i = 0
    while i < len(label):
        if label[i] == "_" and i + 3 <= len(label):
            out.append(int(label[i + 1:i + 3], 16))
            i += 3
        else:
            out += label[i].encode()
            i += 1
    return out.decode(errors="replace")


def loaded_state(entry):
    """The unit file state the manager has in memory."""
    return entry.get("memory", entry.get("file", "disabled"))


def set_file(entry, value):
    """Changes the unit file state on disk; the manager's memory keeps the old one until Reload."""
    if "memory" not in entry:
        entry["memory"] = entry.get("file", "disabled")
    entry["file"] = value
    if entry["memory"] == value:
        del entry["memory"]


def to_dbus(value, default_signature):
    """A JSON value as a D-Bus value; strings take `default_signature` (s or o)."""
    if isinstance(value, str):
        return dbus.ObjectPath(value) if default_signature == "o" else dbus.String(value)
    if isinstance(value, bool):
        return dbus.Boolean(value)
    if isinstance(value, int):
        return dbus.Int32(value)
    if isinstance(value, float):
        return dbus.Double(value)
    if isinstance(value, list):
        return dbus.Array([to_dbus(v, "s") for v in value], signature="s" if all(
            isinstance(v, str) for v in value) and value else None)
    return dbus.String(json.dumps(value))


def plain(value):
    """A D-Bus argument as JSON."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (int,)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class State:
    def __init__(self, directory):
        self.dir = directory
        self.units_path = os.path.join(directory, "units.json")
        self.lock_path = os.path.join(directory, "units.lock")
        self.calls_path = os.path.join(directory, "calls.jsonl")
        self.jobs = 0

    def record(self, interface, member, path, args):
        line = json.dumps({"interface": interface, "member": member, "path": path,
                           "args": [plain(a) for a in args]}) + "\n"
        with open(self.calls_path, "a", encoding="utf-8") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(line)

    def change(self, fn):
        """Runs fn(units) under the lock and writes the units back; returns fn's result."""
        with open(self.lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            units = self._load()
            result = fn(units)
            tmp = self.units_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(units, f, indent=1, sort_keys=True)
            os.replace(tmp, self.units_path)
            return result

    def read(self):
        with open(self.lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            return self._load()

    def _load(self):
        try:
            with open(self.units_path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def next_job(self):
        self.jobs += 1
        return self.jobs, dbus.ObjectPath(f"/org/freedesktop/systemd1/job/{self.jobs}")


def answer(state, unit, method, reply, error, compute):
    """Runs `compute` (which may raise Failure) and answers, after the unit's delay if any."""
    units = state.read()
    entry = units.get(unit) or {}
    fail = (entry.get("fail") or {}).get(method)
    delay = float(entry.get("delay") or 0)

    def finish():
        try:
            if fail:
                raise Failure(fail[0], fail[1] if len(fail) > 1 else "")
            result = compute()
        except dbus.DBusException as e:
            error(e)
            return False
        if result is None:
            reply()
        elif isinstance(result, tuple):
            reply(*result)
        else:
            reply(result)
        return False

    if delay > 0:
        GLib.timeout_add(int(delay * 1000), finish)
    else:
        finish()


class Manager(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, MANAGER_PATH)
        self.state = state

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass

    def _job(self, method, unit, mode, reply, error, new_active):
        self.state.record(MANAGER, method, MANAGER_PATH, [unit, mode])

        def compute():
            def queue(units):
                entry = units.get(unit)
                if entry is None or entry.get("load", "loaded") != "loaded":
                    word = "not found" if method != "StopUnit" else "not loaded"
                    raise Failure(NO_SUCH_UNIT, f"Unit {unit} {word}.")
                if method != "StopUnit" and loaded_state(entry) == "masked":
                    raise Failure(UNIT_MASKED, f"Unit {unit} is masked.")
                return self.state.next_job(), entry.get("result", "done"), float(entry.get("job_delay") or 0)
            (job_id, job), result, job_delay = self.state.change(queue)

            def end():
                def settle(units):
                    entry = units.get(unit)
                    if entry is None:
                        return
                    if result == "done" and new_active is not None:
                        entry["active"] = new_active
                    elif result in ("failed", "timeout"):
                        entry["active"] = "failed"
                self.state.change(settle)
                self.JobRemoved(dbus.UInt32(job_id), job, unit, result)
                return False
            # After the reply has gone out, as systemd runs a job on a later turn of its loop.
            GLib.timeout_add(int(job_delay * 1000), end)
            return job

        answer(self.state, unit, method, reply, error, compute)

    # Signals go out whether or not anyone subscribed; the calls are accepted and not recorded.
    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Subscribe(self):
        pass

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Unsubscribe(self):
        pass

    @dbus.service.method(MANAGER, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"))
    def Reload(self, reply, error):
        self.state.record(MANAGER, "Reload", MANAGER_PATH, [])

        def compute():
            def reread(units):
                for entry in units.values():
                    if isinstance(entry, dict):
                        entry.pop("memory", None)
            self.state.change(reread)
        answer(self.state, "", "Reload", reply, error, compute)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o",
                         async_callbacks=("reply", "error"))
    def StartUnit(self, unit, mode, reply, error):
        self._job("StartUnit", str(unit), str(mode), reply, error, "active")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o",
                         async_callbacks=("reply", "error"))
    def StopUnit(self, unit, mode, reply, error):
        self._job("StopUnit", str(unit), str(mode), reply, error, "inactive")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o",
                         async_callbacks=("reply", "error"))
    def RestartUnit(self, unit, mode, reply, error):
        self._job("RestartUnit", str(unit), str(mode), reply, error, "active")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o",
                         async_callbacks=("reply", "error"))
    def ReloadUnit(self, unit, mode, reply, error):
        self._job("ReloadUnit", str(unit), str(mode), reply, error, None)

    def _files(self, method, names, args, reply, error, fn):
        self.state.record(MANAGER, method, MANAGER_PATH, [list(names)] + list(args))
        unit = str(names[0]) if names else ""
        answer(self.state, unit, method, reply, error,
               lambda: self.state.change(lambda units: fn(units, [str(n) for n in names])))

    @staticmethod
    def _link_changes(kind, names):
        return dbus.Array([dbus.Struct((kind, f"/etc/systemd/system/{n}", f"/lib/systemd/system/{n}"),
                                       signature="sss") for n in names], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)",
                         async_callbacks=("reply", "error"))
    def EnableUnitFiles(self, names, runtime, force, reply, error):
        def fn(units, names):
            for n in names:
                if n not in units or units[n].get("load", "loaded") == "not-found":
                    raise Failure(FILE_NOT_FOUND, f"Unit file {n} does not exist.")
                if units[n].get("file") == "masked":
                    raise Failure(UNIT_MASKED, f"Unit file {n} is masked.")
            changed = [n for n in names if units[n].get("file") != "enabled"]
            for n in changed:
                set_file(units[n], "enabled")
            return (False, self._link_changes("symlink", changed))
        self._files("EnableUnitFiles", names, [runtime, force], reply, error, fn)

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)",
                         async_callbacks=("reply", "error"))
    def DisableUnitFiles(self, names, runtime, reply, error):
        def fn(units, names):
            changed = [n for n in names if n in units and units[n].get("file") == "enabled"]
            for n in changed:
                set_file(units[n], "disabled")
            return self._link_changes("unlink", changed)
        self._files("DisableUnitFiles", names, [runtime], reply, error, fn)

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="a(sss)",
                         async_callbacks=("reply", "error"))
    def MaskUnitFiles(self, names, runtime, force, reply, error):
        def fn(units, names):
            changed = [n for n in names if n not in units or units[n].get("file") != "masked"]
            for n in changed:
                if n in units:
                    set_file(units[n], "masked")
                else:
                    units[n] = {"file": "masked"}
            return self._link_changes("symlink", changed)
        self._files("MaskUnitFiles", names, [runtime, force], reply, error, fn)

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)",
                         async_callbacks=("reply", "error"))
    def UnmaskUnitFiles(self, names, runtime, reply, error):
        def fn(units, names):
            changed = [n for n in names if n in units and units[n].get("file") == "masked"]
            for n in changed:
                set_file(units[n], "disabled")
            return self._link_changes("unlink", changed)
        self._files("UnmaskUnitFiles", names, [runtime], reply, error, fn)

    @dbus.service.method(MANAGER, in_signature="s", out_signature=None,
                         async_callbacks=("reply", "error"))
    def GetUnitFileState(self, unit, reply, error):
        unit = str(unit)
        self.state.record(MANAGER, "GetUnitFileState", MANAGER_PATH, [unit])

        def compute():
            entry = self.state.read().get(unit)
            if entry is None or entry.get("load") == "not-found":
                raise Failure(FILE_NOT_FOUND, "No such file or directory")
            return to_dbus(entry.get("file", "disabled"), "s")
        answer(self.state, unit, "GetUnitFileState", reply, error, compute)

    @dbus.service.method(MANAGER, in_signature="s", out_signature=None,
                         async_callbacks=("reply", "error"))
    def GetUnit(self, unit, reply, error):
        unit = str(unit)
        self.state.record(MANAGER, "GetUnit", MANAGER_PATH, [unit])

        def compute():
            entry = self.state.read().get(unit)
            if entry is None or entry.get("load", "loaded") != "loaded":
                raise Failure(NO_SUCH_UNIT, f"Unit {unit} not loaded.")
            path = entry.get("path", f"{UNIT_PREFIX}/{escape_unit(unit)}")
            return to_dbus(path, "o")
        answer(self.state, unit, "GetUnit", reply, error, compute)


class Units(dbus.service.FallbackObject):
    """Every object below /org/freedesktop/systemd1/unit: the unit named by the last label."""

    def __init__(self, bus, state):
        super().__init__(bus, UNIT_PREFIX)
        self.state = state

    def _properties(self, path):
        unit = unescape_unit(path.rsplit("/", 1)[-1])
        entry = self.state.read().get(unit)
        if entry is None:
            raise Failure("org.freedesktop.DBus.Error.UnknownObject", f"Unknown object '{path}'.")
        return unit, {
            "Id": to_dbus(unit, "s"),
            "LoadState": to_dbus("masked" if entry.get("load", "loaded") == "loaded"
                                 and loaded_state(entry) == "masked" else entry.get("load", "loaded"), "s"),
            "ActiveState": to_dbus(entry.get("active", "inactive"), "s"),
            "SubState": to_dbus(entry.get("sub", "dead"), "s"),
            "UnitFileState": to_dbus(entry.get("file", "disabled"), "s"),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", rel_path_keyword="rel",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error, rel=""):
        path = UNIT_PREFIX + rel
        self.state.record(PROPS, "Get", path, [interface, name])
        unit = unescape_unit(path.rsplit("/", 1)[-1])

        def compute():
            _, props = self._properties(path)
            if str(interface) != UNIT_IFACE or str(name) not in props:
                raise Failure("org.freedesktop.DBus.Error.UnknownProperty",
                              f"Unknown property {interface}.{name}")
            return props[str(name)]
        answer(self.state, unit, "Get", reply, error, compute)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", rel_path_keyword="rel",
                         async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply, error, rel=""):
        path = UNIT_PREFIX + rel
        self.state.record(PROPS, "GetAll", path, [interface])
        unit = unescape_unit(path.rsplit("/", 1)[-1])

        def compute():
            _, props = self._properties(path)
            return dbus.Dictionary(props if str(interface) == UNIT_IFACE else {}, signature="sv")
        answer(self.state, unit, "GetAll", reply, error, compute)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--state", required=True)
    opts = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(opts.address)
    state = State(opts.state)
    manager = Manager(bus, state)
    units = Units(bus, state)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    bus.add_signal_receiver(loop.quit, signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local",
                            path="/org/freedesktop/DBus/Local")
    with open(os.path.join(opts.state, "ready"), "w") as f:
        f.write(str(os.getpid()))
    loop.run()
    del manager, units, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
