"""The decoded frames as text: a line a frame (its time as candump writes it, its channel, its
message's name and each signal as Name=value unit, a value table's name in place of the number;
a frame the description does not know as candump writes it), or a row a signal a frame in CSV
(time,channel,message,signal,value,unit,label) or JSON (one object a line, the same fields).

Each signal's fixed part of a row is made once, so that a row is a few joined strings."""

import csv
import io
import json
from typing import Any, Dict, IO, List, Tuple

import can

from talvero_can.decoding import MessagePlan, SignalPlan

COLUMNS = ["time", "channel", "message", "signal", "value", "unit", "label"]
_FLUSH = 1 << 16


def stamp(t: float) -> str:
    """A time as candump writes it: (SECONDS.MICROSECONDS), the seconds ten digits at least."""
    return f"({t:017.6f})"


def raw_frame(msg: can.Message) -> str:
    """The frame as candump writes it: IDENT#DATA, IDENT#R for a remote frame."""
    ident = msg.arbitration_id | (0x20000000 if msg.is_error_frame else 0)
    text = f"{ident:08X}" if msg.is_extended_id or msg.is_error_frame else f"{ident:03X}"
    if msg.is_remote_frame:
        return f"{text}#R{msg.dlc or ''}"
    return f"{text}{'##0' if msg.is_fd else '#'}{bytes(msg.data).hex().upper()}"


def channel_text(channel: Any) -> str:
    return "-" if channel is None else str(channel)


def number(signal: SignalPlan, value: float) -> float:
    """The physical value as the number it is: rounded to its factor's decimals."""
    return value if not signal.digits else round(value, signal.digits)


class _Buffered:
    """Text gathered and written in pieces of some 64 KB; live, at once."""

    def __init__(self, out: IO[str], live: bool = False) -> None:
        self.out = out
        self.parts: List[str] = []
        self.size = 0
        self.flush_at = 0 if live else _FLUSH

    def put(self, text: str) -> None:
        self.parts.append(text)
        self.size += len(text)
        if self.size >= self.flush_at:
            self.flush()

    def flush(self) -> None:
        if self.parts:
            self.out.write("".join(self.parts))
            self.parts, self.size = [], 0
        self.out.flush()


class Lines(_Buffered):
    """A line a frame."""


    def frame(self, msg: can.Message, plan: MessagePlan, items: List[Tuple[SignalPlan, int]]) -> None:
        """The frame's line; one that holds no signal whole (no data bytes, say) is its name."""
        fields = ", ".join([f"{s.name}={s.shown(raw)}" for s, raw in items])
        self.put(f"{stamp(msg.timestamp)} {channel_text(msg.channel)} {plan.name}{' ' if fields else ''}{fields}\n")

    def unknown(self, msg: can.Message) -> None:
        self.put(f"{stamp(msg.timestamp)} {channel_text(msg.channel)} {raw_frame(msg)}\n")

    def finish(self) -> None:
        self.flush()


def _csv_field(text: str) -> str:
    if not text:
        return ""
    out = io.StringIO()
    csv.writer(out, lineterminator="").writerow([text])
    return out.getvalue()


class Csv(_Buffered):
    """A row a signal a frame."""

    def __init__(self, out: IO[str], live: bool = False) -> None:
        super().__init__(out, live)
        self.put(",".join(COLUMNS) + "\n")
        # Each signal's fields around its value (a signal belongs to one message), each channel's.
        self._fixed: Dict[SignalPlan, Tuple[str, str, Dict[int, str]]] = {}
        self._channels: Dict[Any, str] = {}

    def _parts(self, plan: MessagePlan, s: SignalPlan) -> Tuple[str, str, Dict[int, str]]:
        parts = (f"{_csv_field(plan.name)},{_csv_field(s.name)},", f",{_csv_field(s.unit)},",
                 {raw: _csv_field(label) for raw, label in s.labels.items()})
        self._fixed[s] = parts
        return parts

    def frame(self, msg: can.Message, plan: MessagePlan, items: List[Tuple[SignalPlan, int]]) -> None:
        channel = self._channels.get(msg.channel)
        if channel is None:
            channel = self._channels[msg.channel] = "" if msg.channel is None else _csv_field(str(msg.channel))
        head = f"{msg.timestamp:.6f},{channel},"
        fixed = self._fixed
        rows = []
        for s, raw in items:
            names, unit, labels = fixed.get(s) or self._parts(plan, s)
            rows.append(f"{head}{names}{s.text_of(raw)}{unit}{labels.get(raw, '')}\n")
        self.put("".join(rows))

    def unknown(self, msg: can.Message) -> None:
        """A frame without signals has no row."""

    def finish(self) -> None:
        self.flush()


class Json(_Buffered):
    """An object a signal a frame, one a line."""

    def frame(self, msg: can.Message, plan: MessagePlan, items: List[Tuple[SignalPlan, int]]) -> None:
        rows = []
        for s, raw in items:
            rows.append(json.dumps({"time": round(msg.timestamp, 6), "channel": msg.channel, "message": plan.name,
                                    "signal": s.name, "value": number(s, s.value(raw)), "unit": s.unit,
                                    "label": s.labels.get(raw, "")}) + "\n")
        self.put("".join(rows))

    def unknown(self, msg: can.Message) -> None:
        """A frame without signals has no object."""

    def finish(self) -> None:
        self.flush()

