"""The ``talvero`` Bus: one board per process, shared by the Bus objects of its two channels.

The legacy interface delivers both channels' events as one stream (``CANPC_read_ac``). One
thread at a time, the reader, reads it and sorts each event into its channel's queue, so that
nothing is lost, doubled or reordered when both channels are read from different threads. On
our channel libraries the reader blocks in the library until the next event
(``talvero_wait_event``); the other threads wait for the reader. The maker's library has no
such wait, and the reader polls it.
"""

import collections
import ctypes
import logging
import threading
import time
from typing import Any, Deque, Dict, List, Optional, Sequence, Tuple, Union

import can
from can import BusABC, BusState, CanInitializationError, CanOperationError, Message

log = logging.getLogger("can.talvero")
# What it logs (frames lost, a restart) reaches the handlers the application set up; an
# application that set up none (can.viewer's screen, say) is not written over by logging's
# last-resort handler. frames_lost counts the loss either way.
log.addHandler(logging.NullHandler())

LIBRARY = "libTalveroWrapper.so.5"

# The channel libraries' codes and event kinds (talvero/talvero_standins.h).
E_BUS = -12  # the interface refused the frame: its transmit buffer is full, or it is down
EV_DATA, EV_REMOTE, EV_TX_ACK, EV_BUS_STATE, EV_EXTENDED = 1, 2, 3, 4, 0x100
BUS_STATES = {0: BusState.ACTIVE, 1: BusState.ACTIVE, 3: BusState.PASSIVE, 2: BusState.ERROR}

CLOCK_HZ = 16000000  # the board's controller clock
MOST_OBJECTS = 4096  # TALVERO_MOST_OBJECTS: our channel libraries' objects a channel, when raised


class ParamStruct(ctypes.Structure):
    """One event as CANPC_read_ac delivers it (param_struct of card_can.h)."""

    _fields_ = [
        ("Ident", ctypes.c_uint32),
        ("DataLength", ctypes.c_int32),
        ("RecOverrun_flag", ctypes.c_int32),
        ("RCV_fifo_lost_msg", ctypes.c_int32),
        ("RCV_data", ctypes.c_uint8 * 8),
        ("AckOverrun_flag", ctypes.c_int32),
        ("XMT_ack_fifo_lost_acks", ctypes.c_int32),
        ("XMT_rmt_fifo_lost_remotes", ctypes.c_int32),
        ("Bus_state", ctypes.c_int32),
        ("Error_state", ctypes.c_int32),
        ("Can", ctypes.c_int32),
        ("Time", ctypes.c_uint32),
    ]


assert ctypes.sizeof(ParamStruct) == 52


def bit_timing(bitrate: int) -> Tuple[int, int, int, int]:
    """The legacy timing (presc, sjw, tseg1, tseg2) of a bit rate on the board's 16 MHz clock:
    8 to 25 time quanta a bit (the most that divide exactly), the sample point near 80 %."""
    if not isinstance(bitrate, int) or not 10000 <= bitrate <= 1000000 or CLOCK_HZ % bitrate:
        raise ValueError(
            f"bit rate {bitrate!r} cannot be made by the board's 16 MHz clock: use 10000 to 1000000 "
            "bit/s that 16 MHz divides into 8 to 25 time quanta (10000, 20000, 50000, 100000, "
            "125000, 250000, 500000, 800000, 1000000, ...)")
    per_bit = CLOCK_HZ // bitrate
    for quanta in range(25, 7, -1):
        if per_bit % quanta or per_bit // quanta > 64:
            continue
        tseg2 = max((quanta + 2) // 5, quanta - 17, 2)
        return per_bit // quanta, 1, quanta - 1 - tseg2, tseg2
    raise ValueError(f"bit rate {bitrate} cannot be made by the board's 16 MHz clock")


def _channel_number(channel: Any) -> int:
    if channel in (1, 2, "1", "2"):
        return int(channel)
    raise ValueError(f"channel {channel!r}: the board has channels 1 and 2")


class _Board:
    """The board of this process: opened with the first Bus, closed with the last."""

    def __init__(self) -> None:
        self.lock = threading.Lock()  # opening, closing, configuring
        # Guards the queues, whether a thread is the reader, and how many threads wait on each
        # channel. A channel's waiters are notified one per event sorted for it, and one when
        # the reader's part falls free: never all of them at once.
        self.mutex = threading.Lock()
        self.ready = {1: threading.Condition(self.mutex), 2: threading.Condition(self.mutex)}
        self.waiting = {1: 0, 2: 0}
        self.reader = False
        self.room = {1: threading.Lock(), 2: threading.Lock()}  # held by the sender that waits for room
        self.lib: Optional[ctypes.CDLL] = None
        # The same library, called holding the GIL: for the calls that never block (reads once the
        # board's own wait is off, sends), so that a reader draining the board among many threads
        # does not queue for the GIL again after every event.
        self.quick: Optional[ctypes.PyDLL] = None
        self.wait: Any = None  # the channel library's talvero_wait_event, where it has one
        self.align: Any = None  # and its talvero_align_cyclic
        self.origin_us = 0  # time.monotonic() in microseconds less the board's counter
        self.buses: Dict[int, "TalveroBus"] = {}
        self.queues: Dict[int, Deque[Tuple[int, ParamStruct]]] = {1: collections.deque(), 2: collections.deque()}
        self.timing: Dict[int, Tuple[int, int, int, int]] = {}
        self.acks = {1: False, 2: False}
        # The wall clock at counter 0, and the counter extended across its wraps.
        self.epoch = 0.0
        self.last_raw = 0
        self.extended = 0

    def library(self) -> ctypes.CDLL:
        if self.lib is None:
            try:
                lib = ctypes.CDLL(LIBRARY)
            except OSError as e:
                raise CanInitializationError(
                    f"{LIBRARY} cannot be loaded ({e}): install libtalverowrapper5, and run under "
                    "talvero-sim or talvero-can where the maker's channel library is absent") from e
            lib.CANPC_read_ac.argtypes = [ctypes.POINTER(ParamStruct)]
            self.quick = ctypes.PyDLL(LIBRARY)
            self.quick.CANPC_read_ac.argtypes = [ctypes.POINTER(ParamStruct)]
            # The wrapper needs the channel library: its symbols are looked up through it.
            self.wait = getattr(lib, "talvero_wait_event", None)
            if self.wait is not None:
                self.wait.argtypes = [ctypes.c_uint]
                self.wait.restype = ctypes.c_int
            # Our channel libraries give a channel more than the maker's 64 objects on request,
            # so that every periodic send gets a cyclic object of its own.
            raise_limit = getattr(lib, "talvero_set_object_limit", None)
            if raise_limit is not None:
                raise_limit.argtypes = [ctypes.c_uint]
                raise_limit.restype = ctypes.c_int
                raise_limit(MOST_OBJECTS)
            self.align = getattr(lib, "talvero_align_cyclic", None)
            if self.align is not None:
                self.align.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_uint]
                self.align.restype = ctypes.c_int
            self.lib = lib
        return self.lib

    def call(self, name: str, *args: Any, quick: bool = False) -> int:
        # Unsigned 32-bit arguments (identifiers, codes and masks) past INT32's range as such.
        args = tuple(ctypes.c_uint32(a) if isinstance(a, int) and a > 0x7FFFFFFF else a for a in args)
        lib = self.library()
        return int(getattr(self.quick if quick else lib, name)(*args))

    def channel_call(self, name: str, channel: int, *args: Any, quick: bool = False) -> int:
        """The legacy call of the channel: NAME for channel 1, NAME2 for channel 2."""
        return self.call(name if channel == 1 else name + "2", *args, quick=quick)

    def attach(self, bus: "TalveroBus", channel: int, bitrate: Optional[int], acks: bool) -> None:
        timing = bit_timing(bitrate) if bitrate is not None else None
        with self.lock:
            if channel in self.buses:
                raise CanInitializationError(f"channel {channel} of the board is in use by another Bus already")
            if not self.buses:
                self.open()
            if timing is not None and self.timing.get(channel) != timing:
                self.retime(channel, timing)
            if acks and not self.acks[channel]:
                self.check(self.channel_call("CANPC_enable_fifo_transmit_ack", channel), "enabling acknowledgements")
                self.acks[channel] = True
            self.queues[channel].clear()
            self.buses[channel] = bus

    def detach(self, channel: int) -> None:
        with self.lock:
            self.buses.pop(channel, None)
            if not self.buses and self.lib is not None:
                self.call("INIPC_close_board")
                self.timing.clear()
                self.acks = {1: False, 2: False}

    def open(self) -> None:
        lib = self.library()
        r = self.call("INIPC_initialize_board", None)
        if r != 0:
            self.call("INIPC_close_board")
            raise CanInitializationError(f"the board did not open: channel library code {r}", error_code=r)
        default = bit_timing(500000)
        self.timing = {1: default, 2: default}
        try:
            self.check(self.call("CANPC_reset_chip"), "resetting the controllers")
            for ch in (1, 2):
                self.check(self.channel_call("CANPC_initialize_chip", ch, *self.timing[ch], 0), f"setting channel {ch}'s bit rate")
            self.check(self.call("CANPC_initialize_interface", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0), "switching the FIFOs on")
            self.check(self.call("CANPC_start_chip"), "starting the controllers")
            now = ctypes.c_uint32()
            self.check(lib.CANPC_get_time(ctypes.byref(now)), "reading the board's time")
        except CanInitializationError:
            self.call("INIPC_close_board")  # so that the next Bus opens it afresh
            raise
        self.epoch = time.time() - now.value / 1e6
        self.origin_us = round(time.monotonic() * 1e6) - now.value
        self.last_raw = self.extended = now.value
        if self.wait is not None:
            self.wait(0)  # from now on the board's reads do not wait: the reader blocks in block()

    def retime(self, channel: int, timing: Tuple[int, int, int, int]) -> None:
        """Another bit rate: the controllers are stopped for it (both: the legacy reset is)."""
        if any(ch != channel for ch in self.buses):
            log.warning("channel %d takes a new bit rate: both controllers restart, and events waiting are lost", channel)
        self.timing[channel] = timing
        self.check(self.call("CANPC_reset_chip"), "resetting the controllers")
        for ch in (1, 2):
            self.check(self.channel_call("CANPC_initialize_chip", ch, *self.timing[ch], 0), f"setting channel {ch}'s bit rate")
        self.check(self.call("CANPC_start_chip"), "starting the controllers")

    @staticmethod
    def check(r: int, what: str) -> None:
        if r != 0:
            raise CanInitializationError(f"{what} failed: channel library code {r}", error_code=r)

    def stamp(self, raw: int) -> float:
        """Seconds on the wall clock of a 32-bit microsecond stamp, extended across its wraps."""
        step = (raw - self.last_raw) & 0xFFFFFFFF
        self.extended += step if step < 0x80000000 else step - 0x100000000
        self.last_raw = raw
        return self.epoch + self.extended / 1e6

    def receive(self, channel: int, timeout: Optional[float], poll: float) -> Optional[Tuple[int, ParamStruct, float]]:
        """The channel's next event, waiting up to `timeout` seconds (None: for ever, 0: not at
        all). A failure of the channel library, a closed board say, raises at once with its
        code, and nothing is queued for it.

        Whoever finds no reader becomes it, also with events queued, so that the board is
        drained at the pace its events are taken: it reads what is there, then blocks in the
        library until the next event while its own channel has none. The others wait their
        channel's turn."""
        deadline = None if timeout is None else time.monotonic() + timeout
        queue, ready = self.queues[channel], self.ready[channel]
        with self.mutex:
            try:
                while True:
                    if not self.reader:
                        self.reader = True
                        self.mutex.release()
                        try:
                            self.drain(channel)
                            left = None if deadline is None else deadline - time.monotonic()
                            if not queue and (left is None or left > 0):
                                self.block(channel, left, poll)
                                self.drain(channel)
                        finally:
                            self.mutex.acquire()
                            self.reader = False
                    if queue:
                        return queue.popleft()
                    if deadline is not None and deadline <= time.monotonic():
                        return None
                    if self.reader:
                        self.waiting[channel] += 1
                        try:
                            ready.wait(None if deadline is None else deadline - time.monotonic())
                        finally:
                            self.waiting[channel] -= 1
            finally:
                if not self.reader:
                    self.hand_over()

    def hand_over(self) -> None:
        """With no reader, wakes one thread that waits on a channel with fewer events queued
        than waiters, to read for them. (Held: the mutex.)"""
        for ch in (1, 2):
            if self.waiting[ch] > len(self.queues[ch]):
                self.ready[ch].notify()
                return

    def drain(self, channel: int) -> None:
        """Reads the merged stream until it is empty (the reads do not wait: see block), then
        sorts the events into both channels' queues, waking a waiter of the channel for each."""
        self.library()
        read = self.quick.CANPC_read_ac
        events: List[Tuple[int, ParamStruct, float]] = []
        try:
            while True:
                p = ParamStruct()
                kind = int(read(ctypes.byref(p)))
                if kind == 0:
                    break
                if kind < 0:
                    raise CanOperationError(f"reading channel {channel} failed: channel library code {kind}",
                                            error_code=kind)
                events.append((kind, p, self.stamp(p.Time)))
        finally:
            self.sort(events, channel)  # what was read before a failure too

    def sort(self, events: List[Tuple[int, ParamStruct, float]], channel: int) -> None:
        if not events:
            return
        counts = {1: 0, 2: 0}
        with self.mutex:
            for event in events:
                ch = event[1].Can if event[1].Can in (1, 2) else channel
                self.queues[ch].append(event)
                counts[ch] += 1
            for ch, n in counts.items():
                if n:
                    self.ready[ch].notify(n)

    def block(self, channel: int, left: Optional[float], poll: float) -> None:
        """Until the next event, or `left` seconds: in the channel library where it can wait (a
        second at most at a time, so that a lost wake-up costs no more), else a poll's pause."""
        if self.wait is None:
            time.sleep(poll if left is None else min(poll, left))
            return
        r = int(self.wait(int(1e6 * (1.0 if left is None else min(left, 1.0)))))
        if r < 0:
            raise CanOperationError(f"reading channel {channel} failed: channel library code {r}", error_code=r)


_board = _Board()


class _CyclicTask(can.broadcastmanager.ModifiableCyclicTaskABC):
    """A message sent by one of the board's cyclic objects: the board keeps the period, and new
    data goes from the next period on."""

    def __init__(self, bus: "TalveroBus", obj: int, message: Message, period: float) -> None:
        super().__init__(message, period)
        self.bus, self.obj = bus, obj

    def modify_data(self, messages: Union[Sequence[Message], Message]) -> None:
        checked = self._check_and_convert_messages(messages)
        self._check_modified_messages(checked)
        msg = checked[0]
        if msg.is_remote_frame or msg.is_extended_id != self.messages[0].is_extended_id:
            raise ValueError("a cyclic object's new data is a data frame of the same identifier")
        self.write(bytes(msg.data))
        self.messages = checked

    def write(self, data: bytes) -> None:
        """New data, at most 8 bytes, from the next period on: modify_data without a Message."""
        buffer = (ctypes.c_uint8 * 8).from_buffer_copy(data[:8].ljust(8, b"\0"))
        r = _board.channel_call("CANPC_write_object", self.bus.number, self.obj, len(data[:8]), buffer, quick=True)
        if r != 0:
            raise CanOperationError(f"CANPC_write_object failed: channel library code {r}", error_code=r)

    def align(self, first: float) -> bool:
        """Its next frame at `first` (time.monotonic()'s seconds) and every period after, where
        the channel library can: so that tasks started one after another keep their phases to
        each other to the microsecond, whenever Python got round to starting each."""
        if _board.align is None:
            return False
        due = (round(first * 1e6) - _board.origin_us) & 0xFFFFFFFF
        return int(_board.align(self.bus.number, self.obj, due)) == 0

    def stop(self) -> None:
        _board.channel_call("CANPC_define_cyclic", self.bus.number, self.obj, 0, 0)
        self.bus._idle_objects.setdefault(self.messages[0].arbitration_id, []).append(self.obj)


class TalveroBus(BusABC):
    """A channel of the legacy board: ``channel`` 1 or 2 (or "1", "2")."""

    def __init__(self, channel: Any = 1, bitrate: Optional[int] = None,
                 receive_own_messages: bool = False, can_filters: Optional[can.typechecking.CanFilters] = None,
                 poll_interval: float = 0.0002, **kwargs: Any) -> None:
        self.number = _channel_number(channel)
        self.channel_info = f"Talvero board channel {self.number}"
        self._own = receive_own_messages
        self._poll = poll_interval
        self._hardware_filtered = False
        self._idle_objects: Dict[int, List[int]] = {}
        self._state = BusState.ACTIVE
        #: Frames the channel lost (its receive FIFO or the interface's overran), as the last
        #: event received counted them since the channel opened.
        self.frames_lost = 0
        _board.attach(self, self.number, bitrate, receive_own_messages)
        self._attached = True
        super().__init__(channel=self.number, can_filters=can_filters, **kwargs)
        self.channel = self.number

    # ---- receiving -------------------------------------------------------------------------

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            event = _board.receive(self.number, left, self._poll)
            if event is None:
                return None, False
            msg = self._message(*event)
            if msg is not None:
                return msg, self._hardware_filtered

    def _message(self, kind: int, p: ParamStruct, timestamp: float) -> Optional[Message]:
        self.frames_lost = p.RCV_fifo_lost_msg
        if p.RecOverrun_flag:
            log.warning("channel %d: frames were lost, %d since the counter was reset", self.number, p.RCV_fifo_lost_msg)
        base, extended = kind & 0xFF, bool(kind & EV_EXTENDED)
        if base == EV_BUS_STATE:
            self._state = BUS_STATES.get(p.Bus_state, BusState.ERROR)
            return Message(timestamp=timestamp, is_error_frame=True, channel=self.number,
                           arbitration_id=p.Error_state & 0x1FFFFFFF, is_extended_id=True, dlc=0)
        if base == EV_TX_ACK and not self._own:
            return None
        if base not in (EV_DATA, EV_REMOTE, EV_TX_ACK):
            log.error("channel %d: an event of kind %d is not known", self.number, kind)
            return None
        length = max(0, min(8, p.DataLength))
        remote = base == EV_REMOTE
        return Message(timestamp=timestamp, arbitration_id=p.Ident, is_extended_id=extended,
                       is_remote_frame=remote, dlc=length, channel=self.number, is_rx=base != EV_TX_ACK,
                       data=None if remote else bytes(p.RCV_data[:length]))

    @property
    def state(self) -> BusState:
        return self._state

    # ---- filters ---------------------------------------------------------------------------

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        """One filter of a stated width goes into the acceptance code and mask; anything else
        is filtered in software (the controller then passes everything)."""
        code_std, mask_std, code_xtd, mask_xtd = 0, 0, 0, 0
        self._hardware_filtered = False
        if filters and len(filters) == 1 and "extended" in filters[0]:
            f = filters[0]
            never = (1 << 31, 1 << 31)  # a bit no identifier has: nothing of that width passes
            if f["extended"]:
                code_std, mask_std = never
                code_xtd, mask_xtd = f["can_id"] & 0x1FFFFFFF, f["can_mask"] & 0x1FFFFFFF
            else:
                code_std, mask_std = f["can_id"] & 0x7FF, f["can_mask"] & 0x7FF
                code_xtd, mask_xtd = never
            self._hardware_filtered = True
        r = _board.channel_call("CANPC_set_acceptance", self.number, code_std, mask_std, code_xtd, mask_xtd)
        if r != 0:
            raise CanOperationError(f"setting the acceptance filter failed: channel library code {r}", error_code=r)

    # ---- sending ---------------------------------------------------------------------------

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        if msg.is_error_frame or msg.is_fd:
            raise CanOperationError("the board sends classic data and remote frames only")
        deadline = None if timeout is None else time.monotonic() + timeout
        xtd = 1 if msg.is_extended_id else 0

        def refused(r: int) -> CanOperationError:
            return CanOperationError(f"channel {self.number} refused the frame: channel library code {r}", error_code=r)

        def attempt() -> int:
            if msg.is_remote_frame:
                return _board.channel_call("CANPC_send_remote", self.number, msg.arbitration_id, xtd, msg.dlc,
                                           quick=True)
            data = (ctypes.c_uint8 * 8)(*msg.data[:8])
            return _board.channel_call("CANPC_send_data", self.number, msg.arbitration_id, xtd, len(msg.data[:8]), data,
                                       quick=True)

        r = attempt()
        if r == 0:
            return
        # A full transmit buffer: timeout None waits until it takes the frame, 0 raises at once,
        # a positive one tries until it runs out. One sender of the channel at a time tries
        # again; the others wait for it, rather than all asking the board.
        if r != E_BUS or timeout == 0:
            raise refused(r)
        room = _board.room[self.number]
        if not room.acquire(timeout=-1 if deadline is None else max(0.0, deadline - time.monotonic())):
            raise refused(r)
        try:
            while (r := attempt()) != 0:
                if r != E_BUS or (deadline is not None and time.monotonic() >= deadline):
                    raise refused(r)
                time.sleep(0.0005)
        finally:
            room.release()

    def _send_periodic_internal(self, msgs: Union[Sequence[Message], Message], period: float,
                                duration: Optional[float] = None) -> can.broadcastmanager.CyclicSendTaskABC:
        """One data frame every whole number of milliseconds: a cyclic object of the board,
        which keeps the period while Python sleeps. Anything else: python-can's thread."""
        msgs = [msgs] if isinstance(msgs, Message) else list(msgs)
        rate_ms = round(period * 1000)
        if len(msgs) != 1 or msgs[0].is_remote_frame or rate_ms < 1 or abs(rate_ms - period * 1000) > 1e-6:
            return super()._send_periodic_internal(msgs, period, duration)
        msg = msgs[0]
        cycles = 0 if duration is None else max(1, round(duration / period))
        spare = self._idle_objects.get(msg.arbitration_id)
        if spare:
            obj = spare.pop()
        else:
            number = ctypes.c_int32()
            r = _board.channel_call("CANPC_define_object", self.number, msg.arbitration_id, ctypes.byref(number), 1, 0, 0, 0)
            if r != 0:
                log.info("no cyclic object (code %d): python-can's thread sends it", r)
                return super()._send_periodic_internal(msgs, period, duration)
            obj = number.value
        data = (ctypes.c_uint8 * 8)(*msg.data[:8])
        for name, args in (("CANPC_write_object", (obj, len(msg.data[:8]), data)),
                           ("CANPC_define_cyclic", (obj, rate_ms, cycles))):
            r = _board.channel_call(name, self.number, *args)
            if r != 0:
                raise CanOperationError(f"{name} failed: channel library code {r}", error_code=r)
        return _CyclicTask(self, obj, msg, period)

    def shutdown(self) -> None:
        if getattr(self, "_attached", False):
            self._attached = False
            super().shutdown()
            _board.detach(self.number)
