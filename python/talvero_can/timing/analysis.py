"""The timing of a bus: each identifier's period, jitter and gaps, each channel's bus load, and
the check of them against expected periods.

The analysis streams: what it keeps grows with the identifiers and channels seen, not with the
frames. Periods are counted in a histogram of whole microseconds a series, so that the median
and the percentiles are exact; a series whose periods spread over more than MAX_BINS distinct
values has its bins merged two by two (the resolution halves), which the report shows."""

import math
from array import array
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

from talvero_can.errors import InputError
from talvero_can.frame_bits import DEFAULT_BITRATE, INTERMISSION_BITS, bits_with, head

MAX_BINS = 4096
KNOWN_DATA = 64  # data of a series whose bits are kept: counters and alternating values
DEFAULT_WINDOW_US = 100_000


class Expectation:
    """A frame expected every period_us, within tolerance_us: a line of an expectations file, or
    a message of a network's description (its name)."""

    __slots__ = ("channel", "ident", "extended", "period_us", "tolerance_us", "where", "name")

    def __init__(self, channel: str, ident: int, extended: bool, period_us: int, tolerance_us: int,
                 where: str, name: str = "") -> None:
        self.channel, self.ident, self.extended = channel, ident, extended
        self.period_us, self.tolerance_us, self.where, self.name = period_us, tolerance_us, where, name


def ident_text(ident: int, extended: bool) -> str:
    """The identifier as candump writes it: 3 hex digits, or 8 for an extended one."""
    return f"{ident:08X}" if extended else f"{ident:03X}"


def _milliseconds(text: str, what: str, where: str, positive: bool) -> int:
    try:
        value = float(text)
    except ValueError:
        raise InputError(f"{where}: {what} {text!r} is not a number of milliseconds") from None
    if not math.isfinite(value) or value < 0 or (positive and value == 0):
        raise InputError(f"{where}: {what} {text!r} must be {'above' if positive else 'at least'} 0 ms")
    return round(value * 1000)


def network_expectations(where: str, messages: Iterable[Any], tolerance_percent: Optional[float] = None,
                         tolerance_ms: Optional[float] = None) -> List[Expectation]:
    """Every message of a network's description with a cycle time (network.Message), on any
    channel, within tolerance_ms, or else tolerance_percent of its cycle (default 10)."""
    out = []
    for m in messages:
        if not m.cycle_ms:
            continue
        period_us = round(m.cycle_ms * 1000)
        if tolerance_ms is not None:
            tolerance_us = round(tolerance_ms * 1000)
        else:
            tolerance_us = round(period_us * (10.0 if tolerance_percent is None else tolerance_percent) / 100)
        out.append(Expectation("*", m.ident, m.extended, period_us, tolerance_us, f"{where}: {m.name}", m.name))
    return out


def read_expectations(path: str) -> List[Expectation]:
    """Reads lines CHANNEL IDENT PERIOD_MS TOLERANCE_MS, with blank lines and # comments. IDENT
    is hex, extended when written with more than 3 digits or above 7FF; CHANNEL * matches any."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"{path}: cannot read the expectations: {e}") from None
    found: Dict[Tuple[str, int, bool], Expectation] = {}
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 4:
            raise InputError(f"{where}: expected CHANNEL IDENT PERIOD_MS TOLERANCE_MS, found "
                             f"{len(fields)} field{'s' if len(fields) != 1 else ''}")
        channel, ident_field, period, tolerance = fields
        try:
            ident = int(ident_field, 16)
        except ValueError:
            raise InputError(f"{where}: identifier {ident_field!r} is not hexadecimal") from None
        extended = len(ident_field) > 3 or ident > 0x7FF
        if ident < 0 or ident > 0x1FFFFFFF:
            raise InputError(f"{where}: identifier {ident_field!r} is above 1FFFFFFF")
        key = (channel, ident, extended)
        if key in found:
            raise InputError(f"{where}: {channel} {ident_text(ident, extended)} is already expected "
                             f"at {found[key].where}")
        found[key] = Expectation(channel, ident, extended, _milliseconds(period, "period", where, True),
                                 _milliseconds(tolerance, "tolerance", where, False), where)
    return list(found.values())


class Breach:
    """One failure of the expectations. kind: period (a period outside the tolerance, at its
    end), gap (a period longer than the gap, from its start), stopped (no frame from the last
    to the end), missing (never seen) or unexpected (seen, not expected: with strict)."""

    __slots__ = ("series", "kind", "at_us", "value_us")

    def __init__(self, series: "Series", kind: str, at_us: Optional[int], value_us: Optional[int]) -> None:
        self.series, self.kind, self.at_us, self.value_us = series, kind, at_us, value_us

    def describe(self, a: "Analysis") -> str:
        s, e = self.series, self.series.expect
        at = "" if self.at_us is None else a.at(self.at_us)
        if self.kind == "period":
            return (f"period {_ms(self.value_us)} ms at {at}, expected {_ms(e.period_us)} "
                    f"\u00b1 {_ms(e.tolerance_us)} ms")
        if self.kind == "gap":
            return (f"gap of {_ms(self.value_us)} ms from {at}, more than {a.gap_periods:g} periods "
                    f"of {_ms(e.period_us)} ms")
        if self.kind == "stopped":
            return (f"stopped: no frame from {at} to the end at {a.at(a.end)} ({_ms(self.value_us)} "
                    f"ms, more than {a.gap_periods:g} periods of {_ms(e.period_us)} ms)")
        if self.kind == "missing":
            return f"never seen, expected every {_ms(e.period_us)} ms ({e.where})"
        return f"not expected: {s.frames} frame{'s' if s.frames != 1 else ''} from {at}"


class Series:
    """The frames of one identifier of one kind (data or remote) on one channel."""

    __slots__ = ("channel", "ident", "extended", "remote", "frames", "changes", "data", "last", "bins", "shift", "low", "high", "gap_us", "gap_from", "expect",
                 "breaches", "breach_count", "ch", "dlc", "head", "bits", "known", "plot_window", "plot_x", "plot_low", "plot_high",
                 "marked_x", "marked_value")

    def __init__(self, channel: str, ident: int, extended: bool, remote: bool) -> None:
        self.channel, self.ident, self.extended, self.remote = channel, ident, extended, remote
        self.frames = self.changes = 0
        self.data: Optional[bytes] = None
        self.last = 0
        self.bins: Dict[int, int] = {}
        self.shift = 0
        self.low = self.high = 0
        self.gap_us = -1
        self.gap_from = 0
        self.expect: Optional[Expectation] = None
        self.ch: Optional["Channel"] = None
        # The last frame's length, what its identifier and length give, and its bits.
        self.dlc = -1
        self.head: Optional[Tuple[int, int, int, int]] = None
        self.bits = -1
        self.known: Dict[bytes, int] = {}  # the bits of data seen last, with this length
        self.breaches: List[Breach] = []
        self.breach_count = 0
        # For the picture, each window's shortest and longest period.
        self.plot_window = -1
        self.plot_x = array("q")
        self.plot_low = array("q")
        self.plot_high = array("q")
        # For the picture, each window's breach that strays furthest, of every breach counted.
        self.marked_x = array("q")
        self.marked_value = array("q")

    @property
    def message(self) -> str:
        """The message's name, where its expectation came from a network's description."""
        return self.expect.name if self.expect is not None else ""

    @property
    def periods(self) -> int:
        return self.frames - 1 if self.frames else 0

    def coarsen(self) -> None:
        while len(self.bins) > MAX_BINS:
            merged: Dict[int, int] = {}
            for key, count in self.bins.items():
                merged[key >> 1] = merged.get(key >> 1, 0) + count
            self.bins = merged
            self.shift += 1

    def _rank(self, ordered: List[Tuple[int, int]], rank: int) -> int:
        """The period of the given rank (1 for the shortest), in microseconds."""
        seen = 0
        for key, count in ordered:
            seen += count
            if seen >= rank:
                return (key << self.shift) + ((1 << self.shift) >> 1)
        raise AssertionError("rank past the periods")

    def statistics(self) -> Optional[Dict[str, float]]:
        """Median, the 1st and 99th percentile (nearest rank) and the worst straying, in us."""
        n = self.periods
        if n == 0:
            return None
        ordered = sorted(self.bins.items())
        if n % 2:
            median = float(self._rank(ordered, (n + 1) // 2))
        else:
            median = (self._rank(ordered, n // 2) + self._rank(ordered, n // 2 + 1)) / 2
        p1 = self._rank(ordered, max(1, math.ceil(n * 0.01)))
        p99 = self._rank(ordered, max(1, math.ceil(n * 0.99)))
        return {"median": median, "p1": p1 - median, "p99": p99 - median,
                "worst": max(self.high - median, median - self.low),
                "resolution": float(1 << self.shift)}


class Channel:
    """One channel's frames and its bus load, window by window."""

    __slots__ = ("name", "bitrate", "frames", "bits", "error_frames", "fd_frames", "window",
                 "window_bits", "busiest_bits", "busiest_window", "loads_x", "loads_bits")

    def __init__(self, name: str, bitrate: int) -> None:
        self.name, self.bitrate = name, bitrate
        self.frames = self.bits = self.error_frames = self.fd_frames = 0
        self.window = 0
        self.window_bits = 0
        self.busiest_bits = 0
        self.busiest_window = 0
        self.loads_x = array("q")
        self.loads_bits = array("q")


class Analysis:
    """Takes frames one at a time (add) and, at the end (finish), reports their timing.

    bitrates maps a channel to its bit rate (None: every channel not named); gap_periods is
    how many expected periods without the frame make a gap; keep_plot keeps, window by window,
    what the picture draws; breach_limit is how many breaches of each series are kept, the
    others only counted."""

    def __init__(self, bitrates: Optional[Dict[Optional[str], int]] = None,
                 expectations: Iterable[Expectation] = (), window_us: int = DEFAULT_WINDOW_US,
                 gap_periods: float = 3.0, strict: bool = False, keep_plot: bool = False,
                 breach_limit: int = 100) -> None:
        self.bitrates = dict(bitrates or {})
        self.window_us = window_us
        self.gap_periods = gap_periods
        self.strict = strict
        self.keep_plot = keep_plot
        self.breach_limit = breach_limit
        self.expectations = {(e.channel, e.ident, e.extended): e for e in expectations}
        self.series: Dict[tuple, Series] = {}
        self.channels: Dict[str, Channel] = {}
        self.start: Optional[int] = None
        self.end = 0
        self.finished = False

    def consume(self, messages: Iterable[Any], where: Callable[[], str]) -> None:
        """Takes python-can messages in the order they came. where() names the place of the last
        one, for the error a message that no classic or FD frame can be raises. The hot path:
        one pass of this loop a frame."""
        series = self.series
        window_us = self.window_us
        keep_plot = self.keep_plot
        gap_periods = self.gap_periods
        start = self.start
        end = self.end
        try:
            for msg in messages:
                t_us = round(msg.timestamp * 1e6)
                if start is None:
                    start = self.start = t_us
                if t_us > end:
                    end = t_us
                if msg.is_error_frame:
                    channel = msg.channel
                    channel = "-" if channel is None else str(channel)
                    (self.channels.get(channel) or self._channel(channel)).error_frames += 1
                    continue
                ident = msg.arbitration_id
                extended = msg.is_extended_id
                remote = msg.is_remote_frame
                channel = msg.channel
                channel = "-" if channel is None else str(channel)
                key = (channel, ident, extended, remote)
                s = series.get(key)
                if s is None:
                    s = self._series(key, t_us)
                ch = s.ch
                ch.frames += 1
                data = bytes(msg.data)
                dlc = msg.dlc
                if dlc != s.dlc:
                    self._check(msg, where)
                    s.dlc = dlc
                    s.head = None
                    s.known.clear()
                    s.bits = -1
                if data != s.data:
                    if s.frames:
                        s.changes += 1
                    s.data = data
                    s.bits = s.known.get(data, -1)
                if msg.is_fd:
                    ch.fd_frames += 1
                else:
                    # The bits are worked only for data not among the series' last few.
                    bits = s.bits
                    if bits < 0:
                        if s.head is None:
                            s.head = head(ident, extended, remote, dlc)
                        bits = s.bits = bits_with(s.head, data) + INTERMISSION_BITS
                        known = s.known
                        if len(known) >= KNOWN_DATA:
                            known.clear()
                        known[data] = bits
                    window = (t_us - start) // window_us
                    if window > ch.window:
                        self._close_window(ch)
                        ch.window = window
                    ch.window_bits += bits
                    ch.bits += bits
                if s.frames == 0:
                    s.frames = 1
                    continue
                period = t_us - s.last
                s.last = t_us
                s.frames += 1
                b = s.bins
                k = period >> s.shift
                b[k] = b.get(k, 0) + 1
                if len(b) > MAX_BINS:
                    s.coarsen()
                if period < s.low:
                    s.low = period
                if period > s.high:
                    s.high = period
                if period > s.gap_us:
                    s.gap_us = period
                    s.gap_from = t_us - period
                e = s.expect
                if e is not None:
                    if period > gap_periods * e.period_us:
                        self._breach(s, "gap", t_us - period, period)
                    elif abs(period - e.period_us) > e.tolerance_us:
                        self._breach(s, "period", t_us, period)
                if keep_plot:
                    window = (t_us - start) // window_us
                    if window != s.plot_window:
                        s.plot_window = window
                        s.plot_x.append(window)
                        s.plot_low.append(period)
                        s.plot_high.append(period)
                    elif period < s.plot_low[-1]:
                        s.plot_low[-1] = period
                    elif period > s.plot_high[-1]:
                        s.plot_high[-1] = period
        except (TypeError, ValueError, OverflowError, AttributeError) as e:
            raise InputError(f"{where()}: a message that is no CAN frame ({e})") from None
        finally:
            self.end = end

    @staticmethod
    def _check(msg: Any, where: Callable[[], str]) -> None:
        ident, extended = msg.arbitration_id, msg.is_extended_id
        if not isinstance(ident, int) or not 0 <= ident <= (0x1FFFFFFF if extended else 0x7FF):
            raise InputError(f"{where()}: identifier {ident!r} does not fit a "
                             f"{'29' if extended else '11'}-bit identifier")
        if not msg.is_fd and not 0 <= msg.dlc <= 15:
            raise InputError(f"{where()}: length {msg.dlc} of a classic frame is not 0 to 8")

    def _channel(self, name: str) -> Channel:
        rate = self.bitrates.get(name, self.bitrates.get(None, DEFAULT_BITRATE))
        ch = self.channels[name] = Channel(name, rate)
        return ch

    def _series(self, key: tuple, t_us: int) -> Series:
        """A series seen first at t_us; its first frame is counted by the caller."""
        s = self.series[key] = Series(*key)
        channel, ident, extended, remote = key
        s.ch = self.channels.get(channel) or self._channel(channel)
        s.last = t_us
        s.low, s.high = 1 << 62, -(1 << 62)
        if not remote:
            s.expect = (self.expectations.get((channel, ident, extended))
                        or self.expectations.get(("*", ident, extended)))
        if s.expect is None and self.strict:
            self._breach(s, "unexpected", t_us, None)
        return s

    def _close_window(self, ch: Channel) -> None:
        if ch.window_bits > ch.busiest_bits:
            ch.busiest_bits, ch.busiest_window = ch.window_bits, ch.window
        if self.keep_plot:
            ch.loads_x.append(ch.window)
            ch.loads_bits.append(ch.window_bits)
        ch.window_bits = 0

    def _breach(self, s: Series, kind: str, at_us: Optional[int], value_us: Optional[int]) -> None:
        s.breach_count += 1
        if self.keep_plot and at_us is not None and value_us is not None and kind != "stopped":
            window = (at_us - (self.start or 0)) // self.window_us
            far = abs(value_us - s.expect.period_us) if s.expect else 0
            if s.marked_x and s.marked_x[-1] == window:
                if far > abs(s.marked_value[-1] - s.expect.period_us):
                    s.marked_value[-1] = value_us
            else:
                s.marked_x.append(window)
                s.marked_value.append(value_us)
        if len(s.breaches) < self.breach_limit:
            s.breaches.append(Breach(s, kind, at_us, value_us))

    def at(self, t_us: int) -> str:
        """A time as the reports give it: seconds from the trace's first frame."""
        return f"{(t_us - (self.start or 0)) / 1e6:.6f} s"

    def finish(self, end_us: Optional[int] = None) -> None:
        """Closes the last windows and the last gaps, at end_us (by default the last frame), and
        finds the expected identifiers never seen."""
        if self.finished:
            return
        self.finished = True
        if end_us is not None and end_us > self.end:
            self.end = end_us
        for ch in self.channels.values():
            self._close_window(ch)
        for s in self.series.values():
            tail = self.end - s.last
            # The time after the last frame is a gap too: a frame that stopped shows.
            if tail > s.gap_us:
                s.gap_us, s.gap_from = tail, s.last
            e = s.expect
            if e is not None and tail > self.gap_periods * e.period_us:
                self._breach(s, "stopped", s.last, tail)
        seen = {(s.channel, s.ident, s.extended) for s in self.series.values() if not s.remote}
        seen_any = {(i, x) for _, i, x in seen}
        for (channel, ident, extended), e in self.expectations.items():
            if (channel, ident, extended) in seen or (channel == "*" and (ident, extended) in seen_any):
                continue
            s = self.series.setdefault(("~missing", channel, ident, extended),
                                       Series(channel, ident, extended, False))
            s.expect = e
            self._breach(s, "missing", None, None)

    # What the reports read.
    def rows(self) -> List[Series]:
        return sorted((s for s in self.series.values() if s.frames),
                      key=lambda s: (s.channel, s.extended, s.ident, s.remote))

    def breaches(self) -> List[Breach]:
        """The breaches kept, in time order; those of no time (missing) last."""
        found = [b for s in self.series.values() for b in s.breaches]
        return sorted(found, key=lambda b: (b.at_us if b.at_us is not None else 1 << 62,
                                            b.series.channel, b.series.ident))

    def breach_total(self) -> int:
        return sum(s.breach_count for s in self.series.values())

    def span_us(self) -> int:
        return self.end - self.start if self.start is not None else 0

    def load(self, ch: Channel) -> Tuple[Optional[float], float, int]:
        """Average load in percent over the trace (None for a trace of no length), the busiest
        window's in percent, and that window's start in microseconds from the trace's start."""
        span = self.span_us()
        average = 100.0 * ch.bits * 1e6 / (ch.bitrate * span) if span > 0 else None
        busiest = 100.0 * ch.busiest_bits * 1e6 / (ch.bitrate * self.window_us)
        return average, busiest, ch.busiest_window * self.window_us


def _ms(us: float) -> str:
    return f"{us / 1000:.3f}"
