"""Frames for the tools: from a trace in any format python-can reads, or from a live channel of
any python-can interface. A line python-can cannot read is reported with its file and line
(python-can's readers do not say where they stopped), and so is what its readers would pass over
without a word: a line of an ASC file that is neither a frame nor a known event, a frame with
fewer data bytes than it says, an entry they warn about and drop, a BLF file cut short or not
made of the containers they read."""

import gzip
import io
import logging
import os
import pathlib
import re
import time
import zlib
from typing import Any, Callable, Iterator, List, Optional, Tuple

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


# What python-can's ASC reader takes as its header. It reads the line that ends the header and
# drops it, unless that is the events line.
_ASC_HEADER = re.compile(r"date\s+\w+\s+.+|base\s+(hex|dec)|//|(no)?\s*internal\s+events\s+logged", re.I)
# Lines of an ASC file that carry no frame: header, trigger blocks, comments; and events after a
# time: one named by a word (Start of measurement, CAN 1 Status:, SV:), or on a channel a word
# that is no identifier (Statistic:, J1939TP).
_ASC_NO_FRAME = re.compile(r"\s*(|date\s.*|base\s.*|//.*|(no\s+)?internal\s+events\s+logged.*|begin\s+triggerblock\b.*"
                           r"|end\s+triggerblock\s*|\d+\.\d+\s+([^\d\s]|\d+\s+(?![0-9a-f]+x?(\s|$))\S).*)", re.I | re.A)


class _AscLines(_CountedLines):
    """An ASC file's lines, each kept until python-can's reader makes a message of a later one,
    so that those it passed over can be judged."""

    def __init__(self, f: Any) -> None:
        super().__init__(f)
        self.since: List[Tuple[int, str]] = []
        self._passes = 0

    def __iter__(self) -> Iterator[str]:  # type: ignore[override]
        self._passes += 1
        if self._passes == 2 and self.text.strip() and not _ASC_HEADER.match(self.text.strip()):
            yield self.text  # the reader took it to end its header, and dropped it
        for text in self._f:
            self.line += 1
            self.text = text
            self.since.append((self.line, text))
            yield text

    def passed_over(self, path: str, lines: List[Tuple[int, str]]) -> None:
        """Refuses a line the reader made nothing of that is no known line without a frame."""
        for line, text in lines:
            if not _ASC_NO_FRAME.fullmatch(text.rstrip("\r\n")):
                raise InputError(f"{path}:{line}: malformed entry (neither a frame nor an event that python-can's "
                                 f"reader knows): {text.strip()[:100]!r}")


class _Warnings(logging.Handler):
    """What python-can's readers warn about while reading: an entry they drop."""

    def __init__(self, where: Callable[[], str]) -> None:
        super().__init__(logging.WARNING)
        self.where = where
        self.first: Optional[str] = None

    def emit(self, record: logging.LogRecord) -> None:
        if self.first is None:
            self.first = f"{self.where()}: malformed entry (python-can's reader drops it: {record.getMessage()})"

    def check(self) -> None:
        if self.first is not None:
            raise InputError(self.first)


def _short(msg: can.Message) -> Optional[str]:
    """Why a frame of a text trace is malformed by its length, if it is: fewer data bytes than its
    length says (a data frame; a classic frame's length above 8 stands for 8 bytes)."""
    if msg.is_remote_frame or msg.is_error_frame:
        return None
    want = msg.dlc if msg.is_fd else min(msg.dlc, 8)
    return f"{len(msg.data)} data bytes for a length of {msg.dlc}" if len(msg.data) < want else None


def _check_blf(path: str, compressed: bool) -> None:
    """A BLF file's framing, which python-can's reader does not check: its header, then objects
    that are each a container it reads, whole. Cut short, or something else, it would read as
    fewer frames or none, without a word."""
    from can.io import blf  # pylint: disable=import-outside-toplevel
    head_size, base_size, container_size = (blf.FILE_HEADER_STRUCT.size, blf.OBJ_HEADER_BASE_STRUCT.size,
                                            blf.LOG_CONTAINER_STRUCT.size)
    try:
        with (gzip.open(path, "rb") if compressed else open(path, "rb")) as f:
            size = None if compressed else os.fstat(f.fileno()).st_size

            def skip(n: int) -> bool:
                """Moves n bytes on; whether the file had them."""
                if size is not None:
                    return f.seek(n, io.SEEK_CUR) <= size
                while n > 0:
                    got = len(f.read(min(n, 1 << 20)))
                    if not got:
                        return False
                    n -= got
                return True

            head = f.read(head_size)
            if len(head) < head_size or head[:4] != b"LOGG":
                raise InputError(f"{path}: not a BLF file: it does not start with a BLF file header")
            header = blf.FILE_HEADER_STRUCT.unpack(head)
            if header[1] < head_size or not skip(header[1] - head_size):
                raise InputError(f"{path}: byte 4: a file header of {header[1]} bytes, which the file does not hold")
            at, said = header[1], header[10]  # the file's size as its writer closed it
            while True:
                base = f.read(base_size)
                if not base:
                    if said > at:
                        raise InputError(f"{path}: byte {at}: cut short: its header says {said} bytes")
                    return
                if len(base) < base_size:
                    raise InputError(f"{path}: byte {at}: cut short inside an object's header")
                signature, _, _, obj_size, obj_type = blf.OBJ_HEADER_BASE_STRUCT.unpack(base)
                if signature != b"LOBJ":
                    raise InputError(f"{path}: byte {at}: no object starts here (corrupt)")
                if obj_type != blf.LOG_CONTAINER:
                    raise InputError(f"{path}: byte {at}: an object of type {obj_type} where a container should be "
                                     "(corrupt, or a kind python-can's reader passes over)")
                container = f.read(container_size)
                if obj_size < base_size + container_size or len(container) < container_size:
                    raise InputError(f"{path}: byte {at}: a container of {obj_size} bytes, cut short or corrupt")
                method = blf.LOG_CONTAINER_STRUCT.unpack(container)[0]
                if method not in (blf.NO_COMPRESSION, blf.ZLIB_DEFLATE):
                    raise InputError(f"{path}: byte {at}: a container compressed by method {method}, which "
                                     "python-can's reader does not know")
                if not skip(obj_size - base_size - container_size):
                    raise InputError(f"{path}: byte {at}: cut short inside a container of {obj_size} bytes")
                f.read(obj_size % 4)  # padding, which the file's end may lack
                at += obj_size + obj_size % 4
    except (OSError, EOFError, zlib.error) as e:
        raise InputError(f"{path}: cannot read it: {getattr(e, 'strerror', None) or e}") from None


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
        if suffix == ".blf":
            _check_blf(path, compressed)
    asc = suffix == ".asc"
    counted = (_AscLines(raw) if asc else _CountedLines(raw)) if text else None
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
        warned = _Warnings(where)
        readers_log = logging.getLogger("can.io")
        readers_log.addHandler(warned)
        try:
            if isinstance(counted, _AscLines):
                for msg in reader:
                    warned.check()
                    counted.passed_over(path, counted.since[:-1])
                    del counted.since[:]
                    why = _short(msg)
                    if why:
                        raise InputError(f"{where()}: malformed entry ({why}): {counted.text.strip()[:100]!r}")
                    yield msg
                warned.check()
                counted.passed_over(path, counted.since)
            elif counted is not None:
                for msg in reader:
                    warned.check()
                    why = _short(msg)
                    if why:
                        raise InputError(f"{where()}: malformed entry ({why}): {counted.text.strip()[:100]!r}")
                    yield msg
                warned.check()
            else:
                for msg in reader:
                    warned.check()
                    count[0] += 1
                    yield msg
                warned.check()
                if getattr(reader, "_tail", b"").strip(b"\0"):
                    raise InputError(f"{where()}: cut short inside an object")
        except InputError:
            raise
        except Exception as e:  # pylint: disable=broad-except
            line = f": {counted.text.strip()[:100]!r}" if counted is not None else ""
            raise InputError(f"{where()}: malformed entry ({_why(e)}){line}") from None
        finally:
            readers_log.removeHandler(warned)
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
