"""A Python process as a program on a named bus in virtual time, without the launcher.

A program that ``talvero-sim --virtual-time`` starts has its clock, sleeps and timeouts follow
the bus by the library the launcher loads into it. A process that was started otherwise (the
test bench inside pytest) joins the bus's time by this class instead: the bus's time moves on
only while it waits in ``sleep_until``, and it reads the time with ``now``. It speaks the bus
host's messages (48 bytes each) over the bus's socket and reads the host's time page.
"""

import mmap
import os
import socket
import struct
import time
from typing import Callable, Optional

_MAGIC = 0x54425553
_VERSION = 3
# kind, channel, time_us, frame (16 bytes), a, b, c
_MESSAGE = struct.Struct("=IiQ16sIIQ")
assert _MESSAGE.size == 48
_JOIN, _IDLE, _BUSY = 16, 17, 18
_WELCOME, _REFUSED = 32, 33
_TIME, _HELD = 48, 49
_REFUSED_MODE = 5
_NEVER = (1 << 64) - 1


class VirtualTimeError(Exception):
    """The bus could not be joined in virtual time."""


def bus_folder() -> str:
    """The user's folder of buses, as the board and the host name it."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return f"{runtime}/talvero" if runtime.startswith("/") else f"/tmp/talvero-{os.geteuid()}"


class VirtualClock:
    """The bus `bus`'s time, for a process that takes part in it. The bus must exist already
    (a program of it started first) or is made by the first board that joins: this process joins
    at once, and the host is started by whichever comes first, so ``start_with`` counts it too."""

    def __init__(self, bus: str, start_with: int = 0, held_s: int = 0, timeout: float = 5.0) -> None:
        folder = bus_folder()
        path = f"{folder}/{bus}.bus"
        self.bus = bus
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                self._sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self._sock.close()
                if time.monotonic() > deadline:
                    raise VirtualTimeError(f"bus {bus}: no host at {path}") from None
                time.sleep(0.01)
        self._sock.sendall(_MESSAGE.pack(_JOIN, min(held_s, 86400), 0, b"", _MAGIC, _VERSION, start_with))
        self._sock.settimeout(timeout)
        try:
            kind, channel, now, _, magic, version, real = _MESSAGE.unpack(self._sock.recv(_MESSAGE.size))
        except (socket.timeout, struct.error) as e:
            self._sock.close()
            raise VirtualTimeError(f"bus {bus}: its host did not answer as a bus does ({e})") from None
        self._sock.settimeout(None)
        if magic != _MAGIC or version != _VERSION or kind not in (_WELCOME, _REFUSED):
            self._sock.close()
            raise VirtualTimeError(f"bus {bus}: its host is of another version or not a bus")
        if kind == _REFUSED:
            self._sock.close()
            why = "runs in real time" if channel == _REFUSED_MODE else "refused this program"
            raise VirtualTimeError(f"bus {bus} {why}")
        self._start_us, self._real_start_us = now, real
        with open(f"{folder}/{bus}.time", "rb") as page:
            if os.fstat(page.fileno()).st_uid != os.geteuid():
                raise VirtualTimeError(f"bus {bus}: its time page is another user's")
            self._page = mmap.mmap(page.fileno(), 4096, prot=mmap.PROT_READ)
        self._seen = 0
        self.held: Optional[str] = None  # the host's last word on a program that holds time

    def now_us(self) -> int:
        """The bus's time: microseconds of the monotonic clock its programs read."""
        return struct.unpack_from("=Q", self._page, 0)[0]

    def realtime(self) -> float:
        """The real-time clock its programs read (the bus's start plus bus time), in seconds:
        the stamps of its recordings are in it."""
        return (self._real_start_us + self.now_us() - self._start_us) / 1e6

    def sleep_until(self, realtime: float, meanwhile: Optional[Callable[[], None]] = None,
                    every: float = 0.5) -> None:
        """Waits until the real-time clock of the bus reaches `realtime` (seconds); the bus's time
        moves on meanwhile as fast as its other programs allow. `meanwhile` is called each
        `every` seconds of wall time the wait lasts (to give up by raising, say)."""
        due = self._start_us + max(0, int(round(realtime * 1e6)) - self._real_start_us)
        if due <= self.now_us():
            return
        self._sock.sendall(_MESSAGE.pack(_IDLE, 0, due, b"", self._seen, 0, 0))
        self._sock.settimeout(every if meanwhile else None)
        while True:
            try:
                data = self._sock.recv(_MESSAGE.size)
            except socket.timeout:
                assert meanwhile is not None
                meanwhile()
                continue
            if not data:
                raise VirtualTimeError(f"bus {self.bus}: its host is gone")
            kind, _, _, _, a, b, c = _MESSAGE.unpack(data)
            if kind == _HELD:
                self.held = f"pid {a} has held the bus's time for {b} s"
                continue
            if kind != _TIME:
                continue
            self._seen = max(self._seen, a)
            if c >= due:
                return
            # Ended by the host for an earlier wait of ours: we wait still.
            self._sock.sendall(_MESSAGE.pack(_IDLE, 0, due, b"", self._seen, 0, 0))

    def close(self) -> None:
        self._sock.close()
        self._page.close()
