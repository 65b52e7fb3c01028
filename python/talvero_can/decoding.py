"""What a frame says: each signal's raw and physical value and its value table's name, by the
message's layout in the network's description.

A plan is made once for each message from canmatrix's layout: where each signal's bits sit in
the payload read as one little-endian and one big-endian number, its sign, factor and offset,
and its multiplexer's page. Decoding a frame is then two conversions of its payload and a shift
and a mask a signal, several times faster than canmatrix's own decoding, which the tests check
it against. A frame shorter than its message shows only the signals its bytes hold whole.
Messages whose multiplexing has more than one level are left to canmatrix."""

import decimal
import struct
from typing import Dict, List, Optional, Tuple, Union

from talvero_can.network import Message, Network

Number = Union[int, float]


class SignalPlan:
    """One signal: where its bits are, and how its raw value becomes a physical one."""

    __slots__ = ("name", "unit", "intel", "shift", "mask", "sign_bit", "top_byte", "factor", "offset",
                 "float_format", "digits", "number_format", "labels", "page", "signal")

    def __init__(self, signal: object, length: int) -> None:
        s = signal
        self.signal = s
        self.name: str = s.name  # type: ignore[attr-defined]
        self.unit: str = s.unit or ""  # type: ignore[attr-defined]
        size: int = int(s.size)  # type: ignore[attr-defined]
        start: int = int(s.start_bit)  # type: ignore[attr-defined]
        # canmatrix numbers an intel signal's bits from its least significant one, byte by byte;
        # a motorola signal's from its most significant one, counting the payload's bits from
        # the first byte's highest.
        self.intel = bool(s.is_little_endian)  # type: ignore[attr-defined]
        self.shift = start if self.intel else 8 * length - start - size
        self.top_byte = (start + size - 1) // 8
        self.mask = (1 << size) - 1
        self.sign_bit = 1 << (size - 1) if s.is_signed and not s.is_float else 0  # type: ignore[attr-defined]
        self.float_format = ("<f" if size == 32 else "<d") if s.is_float else None  # type: ignore[attr-defined]
        factor = decimal.Decimal(str(s.factor))  # type: ignore[attr-defined]
        offset = decimal.Decimal(str(s.offset))  # type: ignore[attr-defined]
        integral = factor == factor.to_integral_value() and offset == offset.to_integral_value()
        self.factor: Number = int(factor) if integral else float(factor)
        self.offset: Number = int(offset) if integral else float(offset)
        # The physical value has the decimals of its factor and offset, no more.
        self.digits = 0 if integral else max(-factor.normalize().as_tuple().exponent,  # type: ignore[operator]
                                             -offset.normalize().as_tuple().exponent, 0)
        self.number_format = f".{self.digits}f"
        self.labels: Dict[int, str] = {int(k): str(v) for k, v in (s.values or {}).items()}  # type: ignore[attr-defined]
        mux = s.mux_val if not s.is_multiplexer else None  # type: ignore[attr-defined]
        self.page: Optional[int] = None if mux is None else int(mux)

    def value(self, raw: int) -> Number:
        """The physical value of a raw one."""
        if self.float_format:
            raw_float = struct.unpack(self.float_format, raw.to_bytes(4 if self.float_format == "<f" else 8, "little"))[0]
            return raw_float * self.factor + self.offset
        return raw * self.factor + self.offset

    def text_of(self, raw: int) -> str:
        """The physical value of a raw one as a number, with its factor's decimals."""
        if self.float_format:
            return repr(float(self.value(raw)))
        value = raw * self.factor + self.offset
        return str(value) if not self.digits else format(value, self.number_format)

    def shown(self, raw: int, unit: bool = True) -> str:
        """A raw value as a person reads it: its value table's name, or the number (and unit)."""
        label = self.labels.get(raw)
        if label is not None:
            return label
        return f"{self.text_of(raw)} {self.unit}" if unit and self.unit else self.text_of(raw)


class MessagePlan:
    """One message: its signals in the description's order, and its multiplexer's if any."""

    __slots__ = ("message", "name", "length", "signals", "multiplexer", "complex")

    def __init__(self, message: Message) -> None:
        frame = message.frame
        self.message = message
        self.name = message.name
        self.length = message.length
        self.signals = [SignalPlan(s, self.length) for s in frame.signals]  # type: ignore[attr-defined]
        muxers = [p for p, s in zip(self.signals, frame.signals) if s.is_multiplexer]  # type: ignore[attr-defined]
        self.multiplexer = muxers[0] if muxers else None
        self.complex = bool(getattr(frame, "is_complex_multiplexed", False))

    def raws(self, data: bytes) -> List[Tuple[SignalPlan, int]]:
        """Each signal the frame carries, with its raw value: a multiplexed message's signals of
        the page its multiplexer names, and those of every page."""
        if self.complex:
            return self._by_canmatrix(data)
        held = len(data)
        if held != self.length:
            data = bytes(data[:self.length]).ljust(self.length, b"\0")
        little = int.from_bytes(data, "little")
        big = int.from_bytes(data, "big")
        page = None
        mux = self.multiplexer
        if mux is not None and mux.top_byte < held:
            page = ((little if mux.intel else big) >> mux.shift) & mux.mask
        out = []
        for s in self.signals:
            if s.top_byte >= held or (s.page is not None and s.page != page):
                continue
            raw = ((little if s.intel else big) >> s.shift) & s.mask
            if raw & s.sign_bit:
                raw -= s.sign_bit << 1
            out.append((s, raw))
        return out

    def _by_canmatrix(self, data: bytes) -> List[Tuple[SignalPlan, int]]:
        if len(data) < self.length:
            return []
        decoded = self.message.frame.decode(bytearray(data[:self.length]))  # type: ignore[attr-defined]
        return [(s, int(decoded[s.name].raw_value)) for s in self.signals if s.name in decoded]


class Decoder:
    """The plans of a network's messages, by identifier."""

    def __init__(self, network: Network) -> None:
        self.network = network
        self.plans: Dict[Tuple[int, bool], MessagePlan] = {}
        for m in network.messages:
            self.plans.setdefault((m.ident, m.extended), MessagePlan(m))

    def plan(self, ident: int, extended: bool) -> Optional[MessagePlan]:
        """The message of that identifier, or None when the description does not know it."""
        return self.plans.get((ident, extended))
