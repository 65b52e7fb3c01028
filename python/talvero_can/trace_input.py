"""Frames for the tools: from a trace in any format python-can reads, or from a live channel of
any python-can interface. A line python-can cannot read is reported with its file and line
(python-can's readers do not say where they stopped)."""

import gzip
import io
import pathlib
import time
from typing import Any, Callable, Iterator, Optional, Tuple

import can

from talvero_can import candump
from talvero_can.errors import InputError

TEXT_FORMATS = {".asc", ".log", ".csv", ".trc"}


class _CountedLines(io.TextIOBase):
    """A text file that counts the lines a python-can reader takes from it, and keeps the last."""

    def __init__(self, f: Any) -> None:
        super().__init__()
        self._f = f
        self.line = 0
        self.text = ""

    def __iter__(self) -> Iterator[str]:  # type: ignore[override]
        for text in self._f:
            self.line += 1
            self.text = text
            yield text

    def readline(self, size: int = -1) -> str:  # type: ignore[override]
        text = self._f.readline(size)
        if text:
            self.line += 1
            self.text = text
        return text

    def read(self, size: Optional[int] = -1) -> str:
        return self._f.read(size)

    def write(self, s: str) -> int:
        raise io.UnsupportedOperation("a trace is read, never written")

    def close(self) -> None:
        self._f.close()
        super().close()


def open_trace(path: str) -> Tuple[Iterator[can.Message], Callable[[], str]]:
    """The trace's messages, and a function that says where the reader is (file:line, or the
    message count for a binary format). Unreadable files and unknown formats raise InputError."""
    p = pathlib.PurePath(path)
    suffixes = [s.lower() for s in p.suffixes]
    compressed = bool(suffixes) and suffixes[-1] == ".gz"
    suffix = suffixes[-2] if compressed and len(suffixes) > 1 else (suffixes[-1] if suffixes else "")
    _load_plugins()
    readers = can.io.player.LogReader.message_readers
    reader_class = readers.get(suffix)
    if reader_class is None or (compressed and suffix == ".db"):
        raise InputError(f"{path}: unknown trace format {suffix or '(no suffix)'!r}: python-can "
                         f"reads {', '.join(sorted(readers))}, and those ending in .gz but .db")
    text = suffix in TEXT_FORMATS
    try:
        if compressed:
            raw = gzip.open(path, "rt" if text else "rb")
        elif text:
            raw = open(path, encoding="utf-8", errors="strict", newline=None)
        else:
            raw = open(path, "rb")
    except OSError as e:
        raise InputError(f"{path}: cannot read it: {e.strerror or e}") from None
    if not text:
        raw.close()
        raw = None
    counted = _CountedLines(raw) if text else None
    count = [0]

    def where() -> str:
        if counted is not None:
            return f"{path}:{counted.line}"
        return f"{path}: after message {count[0]}"

    def candump_messages() -> Iterator[can.Message]:
        assert counted is not None
        parse = candump.parse_line
        try:
            for line in counted:
                msg = parse(line)
                if msg is not None:
                    yield msg
        except candump.Malformed as e:
            raise InputError(f"{where()}: malformed entry ({e}): {counted.text.strip()[:100]!r}") from None
        except UnicodeDecodeError as e:
            raise InputError(f"{path}:{counted.line + 1}: malformed entry ({_why(e)})") from None
        finally:
            counted.close()

    def messages() -> Iterator[can.Message]:
        try:
            reader = reader_class(counted if counted is not None else path)
        except Exception as e:  # pylint: disable=broad-except
            raise InputError(f"{where()}: cannot read this {suffix} trace: {_why(e)}") from None
        try:
            if counted is not None:
                yield from reader
            else:
                for msg in reader:
                    count[0] += 1
                    yield msg
        except InputError:
            raise
        except Exception as e:  # pylint: disable=broad-except
            line = f": {counted.text.strip()[:100]!r}" if counted is not None else ""
            raise InputError(f"{where()}: malformed entry ({_why(e)}){line}") from None
        finally:
            reader.stop()

    return (candump_messages() if suffix == ".log" else messages()), where


_plugins_loaded = False


def _load_plugins() -> None:
    """Readers that other packages add to python-can, as its LogReader finds them."""
    global _plugins_loaded  # pylint: disable=global-statement
    if _plugins_loaded:
        return
    _plugins_loaded = True
    try:
        from pkg_resources import iter_entry_points  # pylint: disable=import-outside-toplevel
        for entry in iter_entry_points("can.io.message_reader"):
            can.io.player.LogReader.message_readers[entry.name] = entry.load()
    except Exception:  # pylint: disable=broad-except
        pass


def _why(e: BaseException) -> str:
    text = str(e)
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


Consumer = Callable[[Iterator[can.Message], Callable[[], str]], Any]


def listen(bus: can.BusABC, duration: Optional[float], consume: Consumer) -> Optional[int]:
    """Hands consume(messages, where) what the bus receives for duration seconds (None: until an
    interrupt); returns the end of the listening in the messages' clock, in microseconds, or
    None when nothing came."""
    deadline = None if duration is None else time.monotonic() + duration
    last_stamp, last_seen = None, time.monotonic()

    def messages() -> Iterator[can.Message]:
        nonlocal last_stamp, last_seen
        while True:
            left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
            if left <= 0:
                return
            msg = bus.recv(timeout=left)
            if msg is not None:
                last_stamp, last_seen = msg.timestamp, time.monotonic()
                yield msg

    try:
        consume(messages(), lambda: f"{bus.channel_info}")
    except KeyboardInterrupt:
        pass
    # The end, in the messages' clock: the last stamp and the time since it came.
    if last_stamp is None:
        return None
    return round((last_stamp + time.monotonic() - last_seen) * 1e6)
