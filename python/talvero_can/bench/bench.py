"""A test bench: the application under test on a named simulated bus of its own, the rest of the
network played from its description, and everything on the bus heard, decoded and judged by the
bus's own stamps.

    with Bench("network.dbc", under_test=["Dashboard"], program=["./dashboard"]) as bench:
        bench.set("WheelSpeeds.WheelSpeedFL", 50)
        bench.expect("DashRequests.ChimeRequest", 0, within=0.2)

Three programs share the bus: the program under test (``talvero-sim --bus NAME -- PROGRAM``), the
rest bus (``talvero-restbus`` of every node not under test, driven by its control lines), and a
listener (``talvero-monitor``) whose board records every frame with its bus stamp. The bench
reads that recording as it grows. Bus time is in seconds from the bench's start.

By default the bus runs in virtual time (``talvero-sim --virtual-time``), and the bench is one of
its programs: bus time does not run on while the test's own code runs, only inside the bench's
calls that wait (wait, expect, set, stop, start, send), as fast as the programs allow. Every stamp,
and so every verdict, then follows from the programs alone. ``virtual_time=False`` runs the bus in
real time.

A verdict comes from the stamps: an expectation is met by the first frame of its message stamped
no later than ``within`` after the bus time of the last action (set, send, start, stop), whenever
the test process got to look; it is unmet only once the bus has been heard past that bus time. A
program of the bench that ended before then ends the window: unmet by its end, a BenchError.
"""

import itertools
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from talvero_can import candump
from talvero_can.decoding import Decoder, MessagePlan, SignalPlan
from talvero_can.errors import InputError
from talvero_can.network import load_network
from talvero_can.virtual_clock import VirtualClock, VirtualTimeError

Expected = Union[float, int, str, Callable[[Any], bool]]
_START_S = 10.0    # the most a bench may take to hear its first frame
_SILENT_S = 2.0    # on a bus that goes silent, how long past a bus time before it counts as heard
_LAST_LINES = 20   # of a program's output, in an error
_STEP_S = 0.001    # virtual time: the least bus time a wait for a frame looks again after
_ACK_S = 10.0      # virtual time: the most the rest bus may take to take a control line (wall)


class BenchError(Exception):
    """A bench that cannot start, or whose program ended: what, with the program's last lines."""


class Frame:
    """A frame heard: its bus time (seconds from the bench's start) and its signals."""

    __slots__ = ("time", "values", "raws")

    def __init__(self, time_s: float, values: Dict[str, Any], raws: Dict[str, int]) -> None:
        self.time, self.values, self.raws = time_s, values, raws

    def __repr__(self) -> str:
        return f"Frame({self.time:.6f}, {self.values})"


class _Process:
    """A program of the bench, with its output in a file, and when it was last seen running and
    seen ended (wall clock)."""

    def __init__(self, name: str, cmd: Sequence[str], folder: Path, stdin: Optional[int] = None,
                 clock: Callable[[], float] = time.time, pass_fds: Sequence[int] = ()) -> None:
        self.name = name
        self.output = folder / f"{name}.out"
        self.status: Optional[int] = None
        self.clock = clock  # the bench's clock: wall time, or the bus's in virtual time
        self.running_at = clock()
        self.ended_at = 0.0
        self.heard = -1.0  # the latest stamp heard when it was seen ended
        self._out = open(self.output, "wb")
        try:
            self.proc = subprocess.Popen(list(cmd), stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                         stdout=self._out, stderr=subprocess.STDOUT, start_new_session=True,
                                         pass_fds=tuple(pass_fds))
        except OSError as e:
            self._out.close()
            raise BenchError(f"{name}: {cmd[0]} cannot start: {e.strerror or e}") from None

    def poll(self) -> bool:
        """Whether it is seen ended now, for the first time. One thread polls at a time: a poll
        while another waits says nothing, which would pass for running."""
        if self.status is not None:
            return False
        before = self.clock()
        status = self.proc.poll()
        if status is None:
            self.running_at = before
            return False
        self.status, self.ended_at = status, self.clock()
        return True

    def last_lines(self) -> str:
        try:
            lines = self.output.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join(lines[-_LAST_LINES:])

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self._out.close()


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise BenchError(f"{name} is not on PATH: install talvero-tools, or put the build's folder on PATH")
    return path


class Bench:
    """The bench; a context manager, or close() it."""

    def __init__(self, description: Union[str, os.PathLike], under_test: Iterable[str] = (),
                 program: Optional[Sequence[str]] = None, *, bitrate: int = 500000,
                 bus: Optional[str] = None, record: Optional[Union[str, os.PathLike]] = None,
                 virtual_time: bool = True) -> None:
        self.description = str(description)
        self.under_test = list(under_test)
        try:
            self.network = load_network(self.description)
        except InputError as e:
            raise BenchError(str(e)) from None
        try:
            self.network.sent_by(self.under_test)
        except InputError as e:
            raise ValueError(f"under_test: {e}") from None
        self.decoder = Decoder(self.network)
        self.bus = bus or f"bench-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self._folder = Path(tempfile.mkdtemp(prefix="talvero-bench-"))
        self.record = Path(record) if record is not None else self._folder / "bus.log"
        self._by_name = {m.name: m for m in self.network.messages}
        self._heard: Dict[str, List[Frame]] = {}
        self._until = -1.0          # the latest stamp heard
        self._mark: Optional[float] = None
        self._cond = threading.Condition()
        self._stopping = False
        self._drained = False       # the listener ended and all it recorded has been read
        self._playing = False       # the rest bus said it plays
        self._processes: List[_Process] = []
        self.program: Optional[_Process] = None
        self._rest: Optional[_Process] = None
        self.virtual_time = virtual_time
        self._clock: Optional[VirtualClock] = None
        self._ack: Optional[int] = None  # the rest bus's acknowledgements of control lines
        self._file: Optional[Any] = None  # the recording, read by the caller in virtual time
        self._rest_of_line = b""
        self._origin = time.time()
        try:
            self._start(program, bitrate)
        except BaseException:
            self.close()
            raise

    # ---- starting and ending ------------------------------------------------------------------

    def _time(self) -> float:
        """The bench's clock: the bus's real-time clock in virtual time, else the machine's."""
        return self._clock.realtime() if self._clock is not None else time.time()

    def _start(self, program: Optional[Sequence[str]], bitrate: int) -> None:
        sim = [_tool("talvero-sim")]
        played = [m for m in self.network.messages if m.senders and not set(m.senders) & set(self.under_test)]
        listen = ["--bus1", self.bus]
        if self.virtual_time:
            # The bus's time stays at its start until every program and the bench have joined.
            # The listener waits for a frame watching its board: the bus's time moves on only once
            # it has recorded what reached it.
            programs = 2 + bool(program) + bool(played)
            sim += ["--virtual-time", "--start-with", str(programs)]
            listen += ["--wait", "1000000"]
        self.record.parent.mkdir(parents=True, exist_ok=True)
        self.record.unlink(missing_ok=True)
        listener = _Process("listener", [*sim, *listen, "--record", str(self.record), "--",
                                         _tool("talvero-monitor"), "--bitrate", str(bitrate)], self._folder)
        self._processes.append(listener)
        self._listener = listener
        # The listener's board makes the recording as it opens, just before it joins the bus: the
        # others start once it is there, so that it hears their first frames too.
        deadline = time.monotonic() + _START_S
        while not self.record.exists():
            with self._cond:
                self._poll()  # the reader polls once it runs
                self._check()
            if time.monotonic() > deadline:
                raise BenchError(f"bus {self.bus}: the listener made no recording in {_START_S:g} s{self._outputs()}")
            time.sleep(0.005)
        if self.virtual_time:
            try:
                self._clock = VirtualClock(self.bus)
            except (VirtualTimeError, OSError) as e:
                raise BenchError(f"bus {self.bus}: the bench cannot follow its time: {e}{self._outputs()}") from None
            self._origin = self._clock.realtime()
            listener.clock = self._time
            listener.running_at = self._time()
            self._file = open(self.record, "rb")
        else:
            self._reader = threading.Thread(target=self._read, name="talvero-bench-reader", daemon=True)
            self._reader.start()
        if program:
            self.program = _Process(Path(program[0]).name, [*sim, "--bus", self.bus, "--", *program], self._folder,
                                    clock=self._time)
            self._processes.append(self.program)
        if played:
            cmd = [*sim, "--bus", self.bus, "--", sys.executable, "-m", "talvero_can.restbus", self.description,
                   "-i", "talvero", "-c", "1", "--bitrate", str(bitrate)]
            for node in self.under_test:
                cmd += ["--node", node]
            fds: Tuple[int, ...] = ()
            if self.virtual_time:
                self._ack, ack_w = os.pipe()
                cmd += ["--ack-fd", str(ack_w)]
                fds = (ack_w,)
            try:
                self._rest = _Process("restbus", cmd, self._folder, stdin=subprocess.PIPE, clock=self._time,
                                      pass_fds=fds)
            finally:
                for fd in fds:
                    os.close(fd)
            self._processes.append(self._rest)
        # Started once the rest bus plays (its bus open: it says so), and has sent the first frame
        # of its cycles if it has any: one of only messages sent on event sends nothing by itself.
        # Without a rest bus, once any frame is heard. Every program still running.
        cycled = {m.name for m in played if m.cycle_ms}
        deadline = time.monotonic() + _START_S
        with self._cond:
            while not self._started(cycled):
                self._check()
                if time.monotonic() > deadline:
                    if self._rest is None:
                        what = "no frame heard"
                    else:
                        what = "no frame of the rest bus heard" if self._playing else "the rest bus did not start playing"
                    raise BenchError(f"bus {self.bus}: {what} in {_START_S:g} s{self._outputs()}")
                # The rest bus plays once it has started, in wall time; its first frames come in
                # bus time.
                self._pause(self.now + _STEP_S if self._playing else None)

    def _started(self, cycled: Iterable[str]) -> bool:
        if self._rest is None:
            return self._until >= 0
        if not self._playing:
            try:
                self._playing = b"talvero-restbus: playing " in self._rest.output.read_bytes()
            except OSError:
                return False
        return self._playing and (not cycled or any(n in self._heard for n in cycled))

    def close(self) -> None:
        """Ends the programs, the rest bus and the listener; the recording stays where it was
        asked for (record=), else goes with the bench's folder."""
        # The reader first: it polls the programs, which stop() waits for. In virtual time the
        # bench leaves the bus's time first: the programs end in bus time of their own.
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.join()
        for closing in (self._clock, self._file):
            if closing is not None:
                closing.close()
        self._clock = self._file = None
        if self._ack is not None:
            os.close(self._ack)
            self._ack = None
        for p in reversed(self._processes):
            p.stop()
        self._processes = []
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> "Bench":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _outputs(self, first: Optional[_Process] = None) -> str:
        parts = []
        for p in sorted(self._processes, key=lambda p: p is not first):
            lines = p.last_lines()
            if lines:
                parts.append(f"\n--- {p.name}'s last lines:\n{lines}")
        return "".join(parts)

    def _poll(self) -> None:
        """Notes (under the lock) each program seen ended, with the latest stamp heard then."""
        for p in self._processes:
            if p.poll():
                p.heard = self._until
                self._cond.notify_all()

    def _ended(self) -> Optional[_Process]:
        """The program of the bench seen ended first, if any (under the lock)."""
        ended = [p for p in self._processes if p.status is not None]
        return min(ended, key=lambda p: p.ended_at) if ended else None

    def _end_text(self, p: _Process) -> str:
        what = "the program under test" if p is self.program else f"the bench's {p.name}"
        # It ended after it was last seen running and before it was seen ended.
        heard = f"the last frame heard by then at {p.heard:.6f} s" if p.heard >= 0 else "no frame heard by then"
        return (f"{what} ({p.name}) ended with status {p.status} between bus time "
                f"{p.running_at - self._origin:.3f} s and {p.ended_at - self._origin:.3f} s ({heard})"
                f"{self._outputs(first=p)}")

    def _check(self) -> None:
        """Raises BenchError when a program of the bench has ended (under the lock)."""
        p = self._ended()
        if p is not None:
            raise BenchError(self._end_text(p))

    # ---- hearing --------------------------------------------------------------------------------

    def _lines(self, chunk: bytes) -> List[Any]:
        """The frames of the whole lines of the recording read so far."""
        lines = (self._rest_of_line + chunk).split(b"\n")
        self._rest_of_line = lines.pop()
        frames = []
        for line in lines:
            try:
                msg = candump.parse_line(line.decode() + "\n")
            except (candump.Malformed, UnicodeDecodeError):
                continue
            if msg is not None:
                frames.append(msg)
        return frames

    def _catch_up(self) -> None:
        """Virtual time (under the lock): reads all the recording holds. The bus's time is where
        the bench waited to, and the listener recorded every frame up to it before the bus's time
        could move on: so every frame stamped up to now is heard."""
        assert self._file is not None
        self._poll()
        listener_ended = self._listener.status is not None
        while True:
            chunk = self._file.read(1 << 16)
            if not chunk:
                break
            self._take(self._lines(chunk))
        if listener_ended:
            self._drained = True

    @staticmethod
    def _step(messages: Sequence[Any]) -> float:
        """Virtual time: how often a wait for frames of these messages looks, in bus time: twice
        a cycle (the frame found is the same; the wait ends at most half a cycle after it), or
        each 10 ms for messages sent on event."""
        cycles = [m.cycle_ms / 2000 for m in messages if m.cycle_ms]
        return min(max(min(cycles, default=0.01), _STEP_S), 0.1)

    def _held(self) -> None:
        """Virtual time: a wait that lasts in wall time; a program of the bench that ended (before
        it joined the bus, say, which holds the bus's time at its start) is an error."""
        self._poll()
        self._check()

    def _pause(self, until: Optional[float]) -> None:
        """Lets what the bench waits for come (under the lock): in real time, the reader a
        moment; in virtual time, the bus's time up to bus time `until` (None: a moment of wall
        time, the bus's held), after which what was recorded up to then is read."""
        if self._clock is None:
            self._cond.wait(0.02)
            return
        if until is None:
            time.sleep(0.005)
        else:
            try:
                self._clock.sleep_until(self._origin + until, meanwhile=self._held)
            except VirtualTimeError as e:
                raise BenchError(f"bus {self.bus}: {e}{self._outputs()}") from None
        self._catch_up()

    def _read(self) -> None:
        """Follows the recording as the listener writes it, a whole line at a time."""
        with open(self.record, "rb") as f:
            rest = b""
            while True:
                with self._cond:
                    self._poll()
                    listener_ended = self._listener.status is not None
                chunk = f.read(1 << 16)
                if not chunk:
                    with self._cond:
                        if listener_ended and not self._drained:
                            self._drained = True  # it ended before this read: nothing more comes
                            self._cond.notify_all()
                        if self._stopping:
                            return
                    time.sleep(0.002)
                    continue
                self._take(self._lines(chunk))

    def _take(self, messages: List[Any]) -> None:
        if not messages:
            return
        heard = []
        for msg in messages:
            plan = self.decoder.plan(msg.arbitration_id, msg.is_extended_id)
            if plan is not None and not msg.is_remote_frame and not msg.is_error_frame:
                items = plan.raws(msg.data)
                heard.append((plan.name, Frame(msg.timestamp - self._origin, {s.name: s.value(raw) for s, raw in items},
                                               {s.name: raw for s, raw in items})))
        latest = max(msg.timestamp for msg in messages) - self._origin
        with self._cond:
            for name, frame in heard:
                self._heard.setdefault(name, []).append(frame)
            self._until = max(self._until, latest)
            self._cond.notify_all()

    # ---- time -----------------------------------------------------------------------------------

    @property
    def now(self) -> float:
        """The bus time now, in seconds from the bench's start."""
        return max(self._time() - self._origin, self._until)

    def _heard_past(self, t: float) -> None:
        """Waits (under the lock) until every frame stamped up to bus time t has been heard: a
        later one was, or the bus has been silent that long and a while more."""
        if self._clock is not None:
            self._pause(t)
            self._check()
            return
        while self._until < t and not self._drained:
            self._check()
            if self.now > t + _SILENT_S:
                return
            self._cond.wait(0.02)

    def wait(self, seconds: float) -> float:
        """Waits `seconds` of bus time; afterwards every frame stamped up to then has been
        heard. Returns the bus time waited to."""
        target = self.now + seconds
        with self._cond:
            self._heard_past(target)
        return target

    # ---- what was heard -------------------------------------------------------------------------

    def _signal(self, target: str) -> Tuple[str, Optional[SignalPlan], MessagePlan]:
        name, _, signal_name = target.partition(".")
        message = self._by_name.get(name)
        if message is None:
            raise ValueError(f"{target}: no message {name!r} in {self.description}; its messages are "
                             f"{', '.join(self._by_name)}")
        plan = self.decoder.plan(message.ident, message.extended)
        assert plan is not None
        if not signal_name:
            return name, None, plan
        for s in plan.signals:
            if s.name == signal_name:
                return name, s, plan
        raise ValueError(f"{target}: {name} has no signal {signal_name!r}; its signals are "
                         f"{', '.join(s.name for s in plan.signals)}")

    def history(self, target: str) -> List[Tuple[float, Any]]:
        """Every (bus time, value) of the signal heard so far."""
        name, signal_plan, _ = self._signal(target)
        if signal_plan is None:
            raise ValueError(f"{target}: give MESSAGE.SIGNAL")
        with self._cond:
            return [(f.time, f.values[signal_plan.name]) for f in self._heard.get(name, [])
                    if signal_plan.name in f.values]

    def value(self, target: str) -> Any:
        """The signal's latest value heard, or None."""
        seen = self.history(target)
        return seen[-1][1] if seen else None

    # ---- driving --------------------------------------------------------------------------------

    def _control(self, line: str) -> float:
        """Hands the rest bus a control line; the bus time it was given at."""
        if self._rest is None or self._rest.proc.stdin is None:
            raise BenchError("every node is under test: there is no rest bus to drive")
        with self._cond:
            self._check()
        at = self.now
        try:
            self._rest.proc.stdin.write(line.encode() + b"\n")
            self._rest.proc.stdin.flush()
        except OSError:
            with self._cond:
                self._check()
            raise BenchError(f"the rest bus took no control line{self._outputs()}") from None
        if self._ack is not None:
            # In virtual time the bus's time is held until the rest bus has done the line: what
            # it does then is on the bus's schedule at the bus time it was given at.
            ready, _, _ = select.select([self._ack], [], [], _ACK_S)
            if not ready or not os.read(self._ack, 1):
                with self._cond:
                    self._poll()
                    self._check()
                raise BenchError(f"the rest bus did not take its control line {line!r}{self._outputs()}")
        return at

    def _played(self, name: str) -> None:
        senders = self._by_name[name].senders
        if not senders or set(senders) <= set(self.under_test):
            raise ValueError(f"{name} is sent by {', '.join(senders) or 'no node'}, which the rest bus does "
                             f"not play (under test: {', '.join(self.under_test) or 'none'})")

    @staticmethod
    def _raw(signal_plan: SignalPlan, value: float, target: str) -> int:
        """The raw value a frame carrying the physical value decodes to; out of range, ValueError."""
        from talvero_can.restbus.player import to_raw  # pylint: disable=import-outside-toplevel
        try:
            raw = to_raw(signal_plan.signal, value, target)
        except InputError as e:
            raise ValueError(str(e)) from None
        if signal_plan.float_format:
            # An IEEE float is decoded from its bits, which a 32-bit one rounds the value to.
            return int.from_bytes(struct.pack(signal_plan.float_format, raw), "little")
        return int(raw)  # type: ignore[call-overload]

    def set(self, target: str, value: float) -> float:
        """Gives the signal a physical value; returns once the first frame carrying it is heard,
        with that frame's bus time, from which the next expect() counts (a message without a
        cycle time: at once, with the bus time it was given at)."""
        name, signal_plan, _ = self._signal(target)
        if signal_plan is None:
            raise ValueError(f"{target}: give MESSAGE.SIGNAL")
        self._played(name)
        raw = self._raw(signal_plan, value, target)
        at = self._control(f"set {target} {value}")
        if not self._by_name[name].cycle_ms:
            # Sent only on event: the value goes with its next send, no frame before.
            self._mark = at
            return at
        return self._first_after([self._by_name[name]], at, f"set {target} {value}",
                                 lambda f: f.raws.get(signal_plan.name) == raw)

    def stop(self, name: str) -> float:
        """Stops a message, or every message of a node; returns once each has missed a frame,
        with the bus time its next frame was due, from which the next expect() counts."""
        cycled = [m for m in self._messages_of(name) if m.cycle_ms]
        called = self._control(f"stop {name}")
        with self._cond:
            while True:
                # Stopped once each has gone a cycle and a half without a frame (one never heard:
                # from the call on), the bus heard past that.
                last = self._latest(cycled)
                due = [(last[m.name] if last[m.name] is not None else called - m.cycle_ms / 1000) + m.cycle_ms / 1000
                       for m in cycled]
                if all(self._until > t + m.cycle_ms / 2000 for t, m in zip(due, cycled)):
                    break
                self._check()
                self._pause(self.now + self._step(cycled))
        self._mark = max(due, default=called)
        return self._mark

    def start(self, name: str) -> float:
        """Starts a stopped message or node again; returns once the first frame of it is heard,
        with that frame's bus time, from which the next expect() counts."""
        messages = [m for m in self._messages_of(name) if m.cycle_ms]
        return self._first_after(messages, self._control(f"start {name}"), f"start {name}")

    def send(self, message: str, **signals: float) -> float:
        """Sends a message once, with these signals' physical values in that frame only (the
        others as they are); returns once a frame of it carrying them is heard, with its bus
        time, from which the next expect() counts. A value out of range sends nothing."""
        if "." in message:
            raise ValueError(f"{message}: give MESSAGE, and its signals' values as SIGNAL=VALUE")
        self._signal(message)
        self._played(message)
        raws = {}
        for signal_name, value in signals.items():
            target = f"{message}.{signal_name}"
            _, signal_plan, _ = self._signal(target)
            assert signal_plan is not None
            raws[signal_plan.name] = self._raw(signal_plan, value, target)
        line = " ".join([f"send {message}", *(f"{k}={v}" for k, v in signals.items())])
        return self._first_after([self._by_name[message]], self._control(line), line,
                                 lambda f: all(f.raws.get(k) == raw for k, raw in raws.items()))

    def _messages_of(self, name: str) -> List[Any]:
        name = self._message_or_node(name)
        return [self._by_name[name]] if name in self._by_name else self.network.sent_by([name])

    def _latest(self, messages: Sequence[Any]) -> Dict[str, Optional[float]]:
        with self._cond:
            return {m.name: (self._heard[m.name][-1].time if self._heard.get(m.name) else None) for m in messages}

    def _first_after(self, messages: Sequence[Any], since: float, what: str,
                     carries: Callable[[Frame], bool] = lambda f: True) -> float:
        """The bus time of the first frame of the messages heard from `since` on that carries
        what was asked; it becomes the mark the next expect() counts from."""
        deadline = since + _START_S  # bus time
        with self._cond:
            while True:
                times = [f.time for m in messages
                         for f in itertools.takewhile(lambda f: f.time >= since, reversed(self._heard.get(m.name, [])))
                         if carries(f)]
                if times:
                    self._mark = min(times)
                    return self._mark
                self._check()
                if self.now > deadline:
                    raise BenchError(f"{what}: no frame of it heard in {_START_S:g} s{self._outputs()}")
                self._pause(self.now + self._step(messages))

    def _message_or_node(self, name: str) -> str:
        if name in self._by_name:
            self._played(name)
            return name
        if name in self.network.nodes:
            if name in self.under_test:
                raise ValueError(f"{name} is under test: the rest bus plays none of its messages")
            return name
        raise ValueError(f"{name}: neither a message nor a node of {self.description}; its nodes are "
                         f"{', '.join(self.network.nodes)}")

    # ---- expecting ------------------------------------------------------------------------------

    def expect(self, target: str, expected: Expected, within: float, tolerance: Optional[float] = None) -> Frame:
        """Waits for the first frame of the message stamped within `within` seconds after the
        bus time of the last set, send, start or stop (or of this call, if none came) that
        meets the expectation: for MESSAGE.SIGNAL a value (a number, within `tolerance`; a
        value table's name) or a callable taking the value; for MESSAGE a callable taking the
        frame's signals (a dict). Returns that frame (its .time and .values); raises
        AssertionError, with what was seen, when none was, or BenchError when a program of the
        bench ended before the window's end and none met it by then."""
        name, signal_plan, _ = self._signal(target)
        if signal_plan is None and not callable(expected):
            raise ValueError(f"{target}: a message's expectation is a callable taking its signals")
        meets, wanted = self._judge(signal_plan, expected, tolerance)
        since = self._mark if self._mark is not None else self.now
        deadline = since + within
        with self._cond:
            checked = 0
            while True:
                # A program of the bench that ended ends the window too: what came after it is
                # not judged, so that the verdict is the same whenever the test looks.
                ended = self._ended()
                until = deadline if ended is None else min(deadline, ended.ended_at - self._origin)
                frames = self._heard.get(name, [])
                for frame in frames[checked:]:
                    if frame.time > until:
                        break
                    if frame.time >= since and meets(frame):
                        return frame
                    checked += 1
                if self._until >= until or self._drained or (frames and frames[-1].time > until):
                    break
                # In virtual time the bus has been heard up to now (to its microsecond: the
                # seconds here are floating point).
                if self.now >= until - 1e-6 if self._clock is not None else self.now > until + _SILENT_S:
                    break
                self._pause(min(until, self.now + self._step([self._by_name[name]])))
            ended = self._ended()
            if ended is not None and ended.ended_at - self._origin <= deadline:
                raise BenchError(f"{target}: expected {wanted} within {within:g} s of bus time {since:.6f} s, "
                                 f"but {self._end_text(ended)}")
            seen = [f for f in self._heard.get(name, []) if f.time <= deadline][-3:]
        if signal_plan is not None:
            last = ", ".join(f"{signal_plan.shown(f.raws[signal_plan.name], unit=False)} at {f.time:.6f} s"
                             for f in seen if signal_plan.name in f.raws)
        else:
            last = "; ".join(f"{f.values} at {f.time:.6f} s" for f in seen)
        raise AssertionError(f"{target}: expected {wanted} within {within:g} s of bus time {since:.6f} s, by "
                             f"{deadline:.6f} s; last seen: {last or 'no frame of ' + name}; recording: {self.record}")

    @staticmethod
    def _judge(s: Optional[SignalPlan], expected: Expected, tolerance: Optional[float]) -> Tuple[Callable[[Frame], bool], str]:
        if s is None:
            return (lambda f: bool(expected(dict(f.values)))), getattr(expected, "__name__", "its predicate")  # type: ignore[operator]
        if callable(expected):
            return (lambda f: s.name in f.values and bool(expected(f.values[s.name]))), \
                getattr(expected, "__name__", "its predicate")
        if isinstance(expected, str):
            raws = [raw for raw, label in s.labels.items() if label == expected]
            if not raws:
                raise ValueError(f"{s.name} has no value named {expected!r}; its names are "
                                 f"{', '.join(s.labels.values()) or '(none)'}")
            return (lambda f: f.raws.get(s.name) in raws), repr(expected)
        # Within the tolerance, or else half the signal's resolution.
        margin = tolerance if tolerance is not None else abs(s.factor) / 2
        return (lambda f: s.name in f.values and abs(f.values[s.name] - expected) <= margin), \
            f"{expected}" + (f" \u00b1 {tolerance:g}" if tolerance is not None else "")

    # ---- timing ---------------------------------------------------------------------------------

    def timing(self, tolerance_percent: float = 10.0) -> "Timing":
        """talvero-timing's analysis of what was heard so far against the description's cycle
        times of the nodes under test's messages (every node's with none under test)."""
        from talvero_can import trace_input  # pylint: disable=import-outside-toplevel
        from talvero_can.timing import report  # pylint: disable=import-outside-toplevel
        from talvero_can.timing.analysis import Analysis, network_expectations  # pylint: disable=import-outside-toplevel
        messages = self.network.sent_by(self.under_test) if self.under_test else self.network.messages
        analysis = Analysis(expectations=network_expectations(self.description, messages, tolerance_percent=tolerance_percent))
        with self._cond:
            until = self._until
        analysis.consume(*trace_input.open_trace(str(self.record)))
        analysis.finish(round((until + self._origin) * 1e6) if until >= 0 else None)
        return Timing(analysis, report.breach_lines(analysis))


class Timing:
    """A timing analysis: .analysis (talvero-timing's), .breaches (its lines)."""

    def __init__(self, analysis: Any, breaches: List[str]) -> None:
        self.analysis, self.breaches = analysis, breaches

    def __repr__(self) -> str:
        return f"Timing({len(self.breaches)} breaches)"
