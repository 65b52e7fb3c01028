"""The rest of a network: every message the nodes not under test send, each at its cycle time
with its signals' values, on any python-can bus, and changed while it runs by control lines.

Where the interface keeps periods itself (the talvero board's cyclic objects, SocketCAN's
broadcast manager), each message is one of its periodic tasks, and data changes go to the task
to be sent from its next period on. A message whose payload changes every send (a counter, a
hook) is given its next payload halfway between two of its frames, where the task keeps its
schedule across new data (the board's). Anything else the rest bus sends itself, frame by
frame, on a clock of absolute deadlines, which does not drift."""

import decimal
import heapq
import itertools
import math
import re
import sys
import time
from typing import Callable, Dict, IO, Iterable, List, Optional, Sequence, Tuple

import can

from talvero_can.bus import TalveroBus
from talvero_can.frame_bits import frame_bits
from talvero_can.network import Message, Network
from talvero_can.errors import InputError

Hook = Callable[[str, bytes], bytes]


def _word(text: str) -> str:
    return f"{text!r}" if not re.fullmatch(r"[\w.\-]+", text) else text


def _range_text(signal: object) -> str:
    unit = f" {signal.unit}" if getattr(signal, "unit", "") else ""  # type: ignore[attr-defined]
    return f"{_number(signal.min)} to {_number(signal.max)}{unit}"  # type: ignore[attr-defined]


def _number(value: object) -> str:
    d = decimal.Decimal(str(value))
    return format(d.normalize(), "f") if d == d.to_integral_value() or abs(d) >= 1 else str(d)


def raw_limits(signal: object) -> Tuple[int, int]:
    """The raw values a signal's bits can carry."""
    size = int(signal.size)  # type: ignore[attr-defined]
    if signal.is_signed:  # type: ignore[attr-defined]
        return -(1 << (size - 1)), (1 << (size - 1)) - 1
    return 0, (1 << size) - 1


def to_raw(signal: object, physical: object, what: str) -> object:
    """The raw value of a physical one, refused outside the signal's range."""
    try:
        value = decimal.Decimal(str(physical).strip())
    except decimal.InvalidOperation:
        raise InputError(f"{what}: {_word(str(physical))} is not a number") from None
    if not value.is_finite():
        raise InputError(f"{what}: {physical} is not a number")
    low, high = decimal.Decimal(str(signal.min)), decimal.Decimal(str(signal.max))  # type: ignore[attr-defined]
    if not low <= value <= high:
        raise InputError(f"{what}: {_number(value)} is outside its range, {_range_text(signal)}")
    raw = (value - decimal.Decimal(str(signal.offset))) / decimal.Decimal(str(signal.factor))  # type: ignore[attr-defined]
    if signal.is_float:  # type: ignore[attr-defined]
        return float(raw)
    raw_int = int(raw.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))
    lo, hi = raw_limits(signal)
    if not lo <= raw_int <= hi:
        raise InputError(f"{what}: {_number(value)} does not fit its {signal.size} bits")  # type: ignore[attr-defined]
    return raw_int


def start_raw(signal: object) -> object:
    """The signal's start value (GenSigStartValue, which canmatrix gives in physical units), raw;
    one outside the signal's bits is taken as the nearest that fits."""
    raw = (decimal.Decimal(str(signal.initial_value)) - decimal.Decimal(str(signal.offset))) \
        / decimal.Decimal(str(signal.factor))  # type: ignore[attr-defined]
    if signal.is_float:  # type: ignore[attr-defined]
        return float(raw)
    lo, hi = raw_limits(signal)
    return max(lo, min(hi, int(raw.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))))


def _spread_order(n: int) -> List[int]:
    """0 to n-1 in the order that halves the gaps each time (bit reversal): taking the first free
    one of them spreads what comes over the whole range instead of packing it at the start."""
    bits = max(1, (n - 1).bit_length())
    order = [int(format(i, f"0{bits}b")[::-1], 2) for i in range(1 << bits)]
    return [i for i in order if i < n]


def stagger_offsets(played: Sequence["Played"], bitrate: int) -> List[float]:
    """Start offsets, in seconds, that spread the messages over their cycles so that on a free
    bus as few frames as can be fall due together. Time is cut into slots a little longer than
    the longest frame, within the cycles' greatest common divisor. A message whose description
    gives its start delay takes it; each other in turn, the shortest cycles first, takes the
    offset within its own cycle whose slots are least taken over the cycles' common multiple,
    the first in an order that halves the gaps among equals, so that a cycle's messages spread
    over all of it. Cycles with no small common multiple are spread evenly over each one's own
    cycle instead."""
    if not played:
        return []
    cycles = [round(p.period * 1e6) for p in played]
    delays = [p.message.start_delay_ms for p in played]
    common = 0
    for c in cycles:
        common = math.gcd(common, c)
    bit_us = 1e6 / bitrate
    longest = max(frame_bits(p.message.ident, p.message.extended, False, p.message.length,
                             bytes([0xAA] * p.message.length)) for p in played)
    per_common = max(1, int(common / ((longest + 20) * bit_us + 50)))  # stuffing's worst, a start's lateness
    multiple = 1
    for c in cycles:
        multiple = multiple * c // math.gcd(multiple, c)
    horizon = multiple // common * per_common
    slot_us = common / per_common
    offsets = [0.0 if d is None else d / 1000 for d in delays]
    if horizon > 200_000:
        return [o if d is not None else ((k * 0.6180339887) % 1.0) * p.period
                for k, (p, d, o) in enumerate(zip(played, delays, offsets))]
    taken = [0] * horizon
    orders: Dict[int, List[int]] = {}

    def take(start: int, step: int) -> None:
        for i in range(start % step, horizon, step):
            taken[i] += 1

    for k, d in enumerate(delays):
        if d is not None:
            take(int(d * 1000 / slot_us), cycles[k] // common * per_common)
    for k in sorted((k for k, d in enumerate(delays) if d is None), key=lambda k: (cycles[k], played[k].message.ident)):
        step = cycles[k] // common * per_common
        best, best_cost = 0, None
        for start in orders.setdefault(step, _spread_order(step)):
            cost = sum(taken[start::step])
            if best_cost is None or cost < best_cost:
                best, best_cost = start, cost
                if cost == 0:
                    break
        take(best, step)
        offsets[k] = best * slot_us / 1e6
    return offsets


class Played:
    """One message of the rest bus: its signals' raw values, its counters, whether it runs."""

    def __init__(self, message: Message, counters: Sequence[str] = ()) -> None:
        self.message = message
        self.frame = message.frame
        self.signals = {s.name: s for s in self.frame.signals}  # type: ignore[attr-defined]
        self.raw: Dict[str, object] = {name: start_raw(s) for name, s in self.signals.items()}
        self.counters = [self.signals[name] for name in counters]
        self.running = False
        self.task: Optional[can.broadcastmanager.CyclicSendTaskABC] = None
        self.generation = 0  # a new one each start and stop: older events are dropped
        self.failures = 0
        self.due = 0.0  # its next event's time
        self._payloads: Dict[Tuple[object, ...], bytes] = {}

    @property
    def name(self) -> str:
        return self.message.name

    @property
    def period(self) -> float:
        return self.message.cycle_ms / 1000.0

    def dynamic(self, hook: Optional[Hook]) -> bool:
        return bool(self.counters) or hook is not None

    def set_raw(self, name: str, raw: object) -> None:
        self.raw[name] = raw
        self._payloads.clear()

    def add_counter(self, signal: object) -> None:
        if signal not in self.counters:
            self.counters.append(signal)
            self._payloads.clear()

    def encoded(self, once: Optional[Dict[str, object]] = None) -> bytes:
        """The payload of the signals' values now, encoded whole by the description's layout;
        with `once`, those raw values in place of theirs, for this payload only."""
        if once:
            return self._encode(dict(self.raw, **once))
        key = tuple(self.raw[s.name] for s in self.counters)
        payload = self._payloads.get(key)
        if payload is None:
            payload = self._encode(dict(self.raw))
            if len(self._payloads) >= 256:
                self._payloads.clear()
            self._payloads[key] = payload
        return payload

    def _encode(self, raw: Dict[str, object]) -> bytes:
        try:
            data = bytes(self.frame.encode(raw))  # type: ignore[attr-defined]
        except Exception as e:  # pylint: disable=broad-except
            raise InputError(f"{self.name}: its signals cannot be encoded: {type(e).__name__}: {e}") from None
        return (data + bytes(self.message.length))[:self.message.length]

    def count(self) -> None:
        """Each counter one up, wrapping at its size."""
        if not self.counters:
            return
        for s in self.counters:
            lo, hi = raw_limits(s)
            value = int(self.raw[s.name]) + 1  # type: ignore[call-overload]
            self.raw[s.name] = lo if value > hi else value


def find_message(network: Network, played: Dict[str, Played], name: str) -> Played:
    """The played message of that name; else an error saying why it is not played, or which
    messages there are."""
    p = played.get(name)
    if p is not None:
        return p
    known = {m.name: m for m in network.messages}
    if name in known:
        raise InputError(f"{name} is sent by {', '.join(known[name].senders) or 'no node'}, "
                         "which the rest bus does not play")
    raise InputError(f"no message {name!r}; its messages are {', '.join(known) or '(none)'}")


def find_signal(network: Network, played: Dict[str, Played], target: str) -> Tuple[Played, object]:
    """MESSAGE.SIGNAL of a played message; else an error saying what there is."""
    name, dot, signal = target.partition(".")
    if not dot or not signal:
        raise InputError("expected MESSAGE.SIGNAL")
    p = find_message(network, played, name)
    s = p.signals.get(signal)
    if s is None:
        raise InputError(f"{name} has no signal {signal!r}; its signals are {', '.join(p.signals) or '(none)'}")
    return p, s


class RestBus:
    """Plays the messages on the bus. Single-threaded: start(), then run() until the end;
    control() takes one line meanwhile."""

    def __init__(self, bus: can.BusABC, network: Network, played: List[Played], hook: Optional[Hook] = None,
                 stagger: bool = True, err: IO[str] = sys.stderr, clock: Callable[[], float] = time.monotonic) -> None:
        self.bus, self.network, self.played, self.hook = bus, network, played, hook
        self.stagger, self.err, self.clock = stagger, err, clock
        self.by_name = {p.name: p for p in played}
        # Whether the interface keeps periods itself, or python-can would run a thread a message;
        # and whether its periodic tasks take new data on their running schedule (the board's
        # cyclic objects do; python-can's SocketCAN task restarts its timer on new data).
        self.timed = type(bus)._send_periodic_internal is not can.BusABC._send_periodic_internal
        self.keeps_schedule = isinstance(bus, TalveroBus)
        self._events: List[Tuple[float, int, str, Played, int]] = []
        self._seq = itertools.count()

    # ---- what it asks of the bus -----------------------------------------------------------

    def load(self, bitrate: int) -> Tuple[float, float]:
        """Frames a second and the share of the bus's bit rate the cycled messages ask."""
        frames = bits = 0.0
        for p in self.played:
            if p.period:
                m = p.message
                frames += 1 / p.period
                bits += frame_bits(m.ident, m.extended, False, m.length, p.encoded()) / p.period
        return frames, bits / bitrate

    # ---- running ---------------------------------------------------------------------------

    def start(self, bitrate: int = 500000) -> None:
        """Every message with a cycle time starts, each at its offset (stagger), else at once."""
        now = self.clock()
        cycled = [p for p in self.played if p.period]
        offsets = stagger_offsets(cycled, bitrate) if self.stagger else [0.0] * len(cycled)
        for p, offset in zip(cycled, offsets):
            p.running = True
            # Started now, its first frame put at its offset (by the board, where it can).
            p.due = now + offset
            self._at(now, "first", p)

    def run(self, until: Optional[float], lines: Optional[Callable[[Optional[float]], Iterable[str]]] = None) -> None:
        """Until the clock reaches `until` (None: for ever). `lines(timeout)` waits up to
        timeout seconds for control lines and returns those that came."""
        while True:
            now = self.clock()
            if until is not None and now >= until:
                return
            while self._events and self._events[0][0] <= now:
                _, _, what, p, generation = heapq.heappop(self._events)
                if generation == p.generation:
                    self._do(what, p)
            nxt = self._events[0][0] if self._events else None
            if until is not None:
                nxt = until if nxt is None else min(nxt, until)
            timeout = None if nxt is None else max(0.0, nxt - self.clock())
            if lines is None:
                if timeout is None:
                    return
                time.sleep(timeout)
                continue
            for line in lines(timeout):
                self.control(line)

    def stop_all(self) -> None:
        for p in self.played:
            self._halt(p)

    def _at(self, when: float, what: str, p: Played) -> None:
        heapq.heappush(self._events, (when, next(self._seq), what, p, p.generation))

    def _do(self, what: str, p: Played) -> None:
        if what == "first":  # the network's start: the message's first frame at its offset
            self._begin(p, p.due, first_now=True)
        elif what == "send":  # the rest bus's own clock: the frame, and the next at its deadline
            if self._send_now(p):
                p.due += p.period
                behind = self.clock() - p.due
                if behind > p.period:  # the machine stalled: the missed periods are missed
                    p.due += behind // p.period * p.period
                self._at(p.due, "send", p)
        elif what == "refresh":  # a periodic task's frame went: its payload for the next period
            p.count()
            if self._update(p):
                p.due += p.period
                self._at(p.due, "refresh", p)

    def _begin(self, p: Played, at: Optional[float] = None, first_now: bool = False) -> None:
        """Starts the message, its schedule counted from `at` (default: now): its first frame
        then, with first_now (the network's start), else a period after."""
        p.generation += 1
        p.running = True
        now = self.clock()
        at = now if at is None else at
        if not self.timed or (p.dynamic(self.hook) and not self.keeps_schedule):
            p.due = at
            self._at(at, "send", p)
            return
        payload = self._payload(p)
        if payload is None:
            return
        try:
            task = self.bus.send_periodic(self._frame(p, payload), p.period)
        except can.CanError as e:
            self._fail(p, f"its periodic send was refused: {e}")
            return
        if isinstance(task, can.broadcastmanager.ThreadBasedCyclicSendTask):
            # The interface had no room for it and python-can's thread would drift: our clock.
            task.stop()
            p.due = max(at, now) + (0 if first_now else p.period)
            self._at(p.due, "send", p)
            return
        p.task = task
        # Its first frame goes at `at` or a period after: the board puts it exactly there, whenever
        # this ran, where it can (the first such time still ahead).
        first = at if first_now else at + p.period
        while first < self.clock() + 0.001:
            first += p.period
        if hasattr(task, "align") and task.align(first):
            at = first - p.period
        if p.dynamic(self.hook):
            # Each refresh falls halfway between two frames.
            p.due = at + 1.5 * p.period
            self._at(p.due, "refresh", p)

    def _halt(self, p: Played) -> None:
        p.generation += 1
        p.running = False
        if p.task is not None:
            p.task.stop()
            p.task = None

    def _payload(self, p: Played, once: Optional[Dict[str, object]] = None) -> Optional[bytes]:
        """The next payload (with `once`'s raw values, for it only), the hook's if there is one;
        None (and the message stopped) when the hook fails: nothing half-made goes out."""
        try:
            payload = p.encoded(once)
        except InputError as e:
            self._fail(p, str(e).split(": ", 1)[-1])
            return None
        if self.hook is None:
            return payload
        try:
            made = self.hook(p.name, payload)
        except Exception as e:  # pylint: disable=broad-except
            self._fail(p, f"the hook failed: {type(e).__name__}: {e}")
            return None
        if not isinstance(made, (bytes, bytearray)) or len(made) != len(payload):
            self._fail(p, f"the hook returned {type(made).__name__} of length "
                          f"{len(made) if isinstance(made, (bytes, bytearray)) else '-'}, not {len(payload)} bytes")
            return None
        return bytes(made)

    def _fail(self, p: Played, why: str) -> None:
        print(f"talvero-restbus: {p.name} stopped: {why}", file=self.err, flush=True)
        self._halt(p)

    def _frame(self, p: Played, payload: bytes) -> can.Message:
        return can.Message(arbitration_id=p.message.ident, is_extended_id=p.message.extended, data=payload)

    def _send_now(self, p: Played, once: Optional[Dict[str, object]] = None) -> bool:
        payload = self._payload(p, once)
        if payload is None:
            return False
        try:
            self.bus.send(self._frame(p, payload), timeout=0)
        except can.CanError as e:
            p.failures += 1
            if p.failures == 1:
                print(f"talvero-restbus: {p.name}: a frame was refused ({e}); the rest are counted",
                      file=self.err, flush=True)
        p.count()
        return True

    def _update(self, p: Played) -> bool:
        """The task's data from its next period on."""
        payload = self._payload(p)
        if payload is None or p.task is None:
            return False
        try:
            if hasattr(p.task, "write"):  # the board's cyclic object: no Message to make
                p.task.write(payload)  # type: ignore[attr-defined]
            else:
                p.task.modify_data(self._frame(p, payload))  # type: ignore[attr-defined]
        except (can.CanError, AttributeError, ValueError) as e:
            self._fail(p, f"its data cannot be changed while it runs: {e}")
            return False
        return True

    # ---- control ---------------------------------------------------------------------------

    def control(self, line: str) -> None:
        """One control line; a bad one is reported and changes nothing."""
        try:
            self.command(line)
        except InputError as e:
            print(f"talvero-restbus: {line.strip()!r}: {e}", file=self.err, flush=True)

    def command(self, line: str) -> None:
        words = line.split()
        if not words or words[0].startswith("#"):
            return
        verb, rest = words[0], words[1:]
        if verb == "set" and len(rest) == 2:
            self.set(rest[0], rest[1])
        elif verb in ("stop", "start") and len(rest) == 1:
            targets = self._messages_of(rest[0])
            for p in targets:
                if verb == "stop" and p.running:
                    self._halt(p)
                elif verb == "start" and not p.running and p.period:
                    self._begin(p)
        elif verb == "send" and rest:
            self.send(rest[0], rest[1:])
        else:
            raise InputError("expected: set MESSAGE.SIGNAL VALUE, stop MESSAGE|NODE, "
                             "start MESSAGE|NODE, send MESSAGE [SIGNAL=VALUE ...]")

    def set(self, target: str, value: str) -> None:
        """A physical value for MESSAGE.SIGNAL, sent from the message's next frame on."""
        p, signal = self.signal(target)
        p.set_raw(signal.name, to_raw(signal, value, target))
        if p.task is not None:
            self._update(p)

    def send(self, name: str, values: Sequence[str] = ()) -> None:
        """The message once, now, with the next payload; SIGNAL=VALUE physical values go in this
        frame only, every one checked before anything is sent."""
        p = self.message(name)
        once: Dict[str, object] = {}
        for item in values:
            signal_name, eq, value = item.partition("=")
            if not eq or not signal_name:
                raise InputError(f"{item!r}: expected SIGNAL=VALUE")
            _, signal = self.signal(f"{name}.{signal_name}")
            once[signal.name] = to_raw(signal, value, f"{name}.{signal_name}")  # type: ignore[attr-defined]
        if self._send_now(p, once) and p.task is not None and p.dynamic(self.hook):
            self._update(p)

    def message(self, name: str) -> Played:
        return find_message(self.network, self.by_name, name)

    def signal(self, target: str) -> Tuple[Played, object]:
        return find_signal(self.network, self.by_name, target)

    def _messages_of(self, name: str) -> List[Played]:
        """A message by its name, else a node's messages."""
        if name in self.by_name:
            return [self.by_name[name]]
        if name in self.network.nodes:
            mine = [p for p in self.played if name in p.message.senders]
            if not mine:
                raise InputError(f"node {name} is under test: the rest bus plays none of its messages")
            return mine
        try:
            self.message(name)
        except InputError as e:
            raise InputError(f"{e}; its nodes are {', '.join(self.network.nodes)}") from None
        return []
