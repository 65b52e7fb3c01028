"""talvero-signals --view: a full-screen table in the terminal, a row a message (by channel and
identifier), with its latest signals, its count and its last period, updated in place as frames
come; a trace is played through at its recorded pace. q (or Ctrl-C) ends it; at a trace's end
the table stays until then.

The screen is drawn at most ten times a second, however fast frames come."""

import argparse
import curses
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

import can

from talvero_can import command, trace_input
from talvero_can.signals.choice import Choice
from talvero_can.signals.output import raw_frame

_FRAME_S = 0.1  # between two drawings of the screen


class _Row:
    __slots__ = ("ident", "name", "count", "last", "period", "signals")

    def __init__(self, ident: str, name: str) -> None:
        self.ident, self.name = ident, name
        self.count = 0
        self.last: Optional[float] = None
        self.period: Optional[float] = None
        self.signals: Dict[str, str] = {}  # in the order first seen; every page's


class Table:
    """The rows and what the status line says; drawn on a curses window."""

    def __init__(self, choice: Choice, source: str) -> None:
        self.choice = choice
        self.source = source
        self.rows: Dict[Tuple[Any, bool, int], _Row] = {}
        self.frames = 0
        self.status = ""

    def add(self, msg: can.Message) -> None:
        plan, items = self.choice.pick(msg)
        if plan is None and not self.choice.everything:
            return
        if plan is not None and not items and not self.choice.bare(plan, msg):
            return
        key = (msg.channel, msg.is_extended_id, msg.arbitration_id)
        row = self.rows.get(key)
        if row is None:
            ident = f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"
            row = self.rows[key] = _Row(ident, plan.name if plan is not None else "")
        self.frames += 1
        row.count += 1
        if row.last is not None:
            row.period = msg.timestamp - row.last
        row.last = msg.timestamp
        if plan is None:
            row.signals = {"": raw_frame(msg).partition("#")[2]}
            return
        for s, raw in items:
            row.signals[s.name] = s.shown(raw)

    def lines(self, width: int, height: int) -> List[str]:
        """The screen's text, a line each, cut to the width."""
        out = [f"talvero-signals  {self.source}  {self.frames} frames  (q quits)",
               f"{'channel':<8} {'ident':<8} {'message':<16} {'count':>8} {'period ms':>10}  signals"]
        for key in sorted(self.rows, key=lambda k: (str(k[0]), k[1], k[2])):
            row = self.rows[key]
            period = f"{row.period * 1000:.1f}" if row.period is not None else "-"
            signals = ", ".join(f"{n}={v}" if n else v for n, v in row.signals.items())
            channel = "-" if key[0] is None else str(key[0])
            out.append(f"{channel:<8} {row.ident:<8} {row.name:<16} {row.count:>8} {period:>10}  {signals}")
        out = out[:max(0, height - 1)]
        out += [""] * (height - 1 - len(out)) + [self.status]
        return [line[:max(0, width - 1)] for line in out]

    def draw(self, screen: Any) -> None:
        height, width = screen.getmaxyx()
        for y, line in enumerate(self.lines(width, height)):
            screen.move(y, 0)
            screen.clrtoeol()
            screen.addstr(y, 0, line, curses.A_REVERSE if y == 0 else 0)
        screen.refresh()


def run(choice: Choice, args: argparse.Namespace) -> int:
    if args.trace is not None:
        messages, _ = trace_input.open_trace(args.trace)
        return curses.wrapper(lambda screen: _play(screen, Table(choice, args.trace), messages))
    with command.listening(args.interface, args.channel) as bus:
        return curses.wrapper(lambda screen: _listen(screen, Table(choice, f"{args.interface} channel {args.channel}"),
                                                     bus, args.duration))


def _quit(screen: Any, wait_s: float) -> bool:
    """Waits up to wait_s for a key: whether it was q."""
    screen.timeout(max(0, round(wait_s * 1000)))
    key = screen.getch()
    screen.timeout(0)
    return key in (ord("q"), ord("Q"))


def _play(screen: Any, table: Table, messages: Iterator[can.Message]) -> int:
    """The trace at its recorded pace, then the table until q."""
    curses.curs_set(0)
    start, first, drawn = time.monotonic(), None, 0.0
    try:
        for msg in messages:
            if first is None:
                first = msg.timestamp
            due = start + (msg.timestamp - first)
            while True:
                now = time.monotonic()
                if now - drawn >= _FRAME_S:
                    table.status = f"playing the recording: {msg.timestamp - first:.1f} s"
                    table.draw(screen)
                    drawn = now
                    if _quit(screen, 0):
                        return 0
                if due <= now:
                    break
                if _quit(screen, min(due - now, _FRAME_S)):
                    return 0
            table.add(msg)
        table.status = "end of the recording: q quits"
        table.draw(screen)
        while not _quit(screen, 1.0):
            table.draw(screen)
    except KeyboardInterrupt:
        pass
    return 0


def _listen(screen: Any, table: Table, bus: can.BusABC, duration: Optional[float]) -> int:
    """What the bus receives, for duration seconds (None: until q)."""
    curses.curs_set(0)
    end = None if duration is None else time.monotonic() + duration
    drawn = 0.0
    table.status = "listening"
    try:
        while end is None or time.monotonic() < end:
            msg = bus.recv(timeout=_FRAME_S)
            if msg is not None:
                table.add(msg)
            now = time.monotonic()
            if now - drawn >= _FRAME_S:
                table.draw(screen)
                drawn = now
                if _quit(screen, 0):
                    return 0
    except KeyboardInterrupt:
        pass
    return 0
