"""Telemetry publishers for end-to-end tests: real System V shared-memory segments in the layout the
dorvel platform writes, and the descriptor files that name them.

    from telemetry import publish

    descriptors = tmp_path / "etc-dorvel" / "dorvel.d"
    net = publish(descriptors, "net", {"connected": 1, "gsm.q": 23, "gsm.rat": 7})
    with Server(tmp_path, binds={"/etc/dorvel": str(tmp_path / "etc-dorvel")}) as srv:
        ...
    net.update({"connected": 0})     # seen by the server's next read cycle (every 10 s)
    net.remove()                     # also done at exit for every segment still present

The server looks the segment key up once, at its first read cycle right after start, so publish
before starting the server. Values: bool -> "bool" (code 2), int -> "int" (code 0), float ->
"float64" (code 4), str -> "string" (code 6, no value); or an explicit (type_code, value) pair, e.g.
(1, 1.5) for a float32 or (5, -7) for an int32. Every update writes a new timestamp for each tag, so
the server takes all values anew.
"""

import atexit
import ctypes
import ctypes.util
import errno
import json
import random
import struct
from pathlib import Path

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmget.restype = ctypes.c_int
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

_IPC_CREAT, _IPC_EXCL, _IPC_RMID = 0o1000, 0o2000, 0
_HEADER, _ELEMENT = 8, 64

_live = []


def _element(tag, value, ts):
    name = tag.encode()
    if len(name) > 32:
        raise ValueError(f"tag name longer than 32 bytes: {tag}")
    if isinstance(value, tuple):
        code, v = value
    elif isinstance(value, bool):
        code, v = 2, value
    elif isinstance(value, int):
        code, v = 0, value
    elif isinstance(value, float):
        code, v = 4, value
    elif isinstance(value, str):
        code, v = 6, None
    else:
        raise TypeError(f"no telemetry type for {value!r}")
    packers = {0: "<q", 1: "<f", 2: "<B", 3: "<Q", 4: "<d", 5: "<i"}
    raw = struct.pack(packers[code], int(v) if code in (0, 2, 3, 5) else v) if code in packers else b""
    return struct.pack("<I4x32s8sQQ", code, name, raw.ljust(8, b"\0"), 1, ts)


class Segment:
    """One publisher's segment. `capacity` is the number of elements it has room for."""

    def __init__(self, descriptor_dir, publisher, capacity):
        self.publisher = publisher
        self.capacity = capacity
        size = _HEADER + _ELEMENT * capacity
        for _ in range(100):
            key = random.randint(0x55000000, 0x55FFFFFF)
            shmid = _libc.shmget(key, size, _IPC_CREAT | _IPC_EXCL | 0o600)
            if shmid >= 0:
                break
            if ctypes.get_errno() != errno.EEXIST:
                raise OSError(ctypes.get_errno(), "shmget")
        else:
            raise RuntimeError("no free segment key")
        addr = _libc.shmat(shmid, None, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            _libc.shmctl(shmid, _IPC_RMID, None)
            raise OSError(ctypes.get_errno(), "shmat")
        self.key, self.shmid, self.addr = key, shmid, addr
        self.ts = 0
        self.values = {}
        self.descriptor = Path(descriptor_dir) / f"{publisher}.json"
        self.descriptor.parent.mkdir(parents=True, exist_ok=True)
        self.descriptor.write_text(json.dumps({publisher: {"pub": publisher, "shmid": key}}))
        _live.append(self)

    def update(self, values):
        """Merges `values` into the published tags and rewrites every element with a new timestamp."""
        self.values.update(values)
        if len(self.values) > self.capacity:
            raise ValueError("more tags than the segment has room for")
        self.ts += 1
        body = b"".join(_element(tag, v, self.ts) for tag, v in self.values.items())
        ctypes.memmove(self.addr + _HEADER, body, len(body))
        self.set_count(len(self.values))

    def set_count(self, count):
        """Overwrites the element count in the header only."""
        ctypes.memmove(self.addr, struct.pack("<q", count), _HEADER)

    def remove(self):
        """Removes the segment (the descriptor file stays)."""
        if self.addr is not None:
            _libc.shmdt(self.addr)
            _libc.shmctl(self.shmid, _IPC_RMID, None)
            self.addr = None
        if self in _live:
            _live.remove(self)


def publish(descriptor_dir, publisher, values, capacity=32):
    """Creates a segment for `publisher` under a fresh key, writes its descriptor
    `<descriptor_dir>/<publisher>.json`, publishes `values` and returns the Segment."""
    seg = Segment(descriptor_dir, publisher, max(capacity, len(values)))
    seg.update(values)
    return seg


@atexit.register
def _remove_all():
    for seg in list(_live):
        seg.remove()
