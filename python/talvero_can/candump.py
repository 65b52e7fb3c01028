"""candump's log lines, "(SECONDS.MICROSECONDS) INTERFACE FRAME [R|T]", read by the rules of
the board's replay (standins/candump): a line that does not start with '(' is a comment; an
identifier of 8 digits with the error flag is an error frame; FRAME is IDENT#DATA, IDENT#R[LEN],
IDENT##FLAGS DATA (CAN FD), with a raw DLC _9 to _F after 8 bytes. A line it refuses raises
Malformed with the board's reason.

python-can's own reader stops at a comment, takes odd hex digits and most error frames as data
frames, and turns hex into bytes a digit pair at a time; this one is several times faster: a
well-formed classic frame is one regular expression's match."""

import re
from typing import Optional

import can

CAN_ERR_FLAG = 0x20000000
_CANFD_BRS, _CANFD_ESI = 0x01, 0x02
_MAX_INTERFACE = 15

# The common line: a classic data frame, its stamp of six digits.
_PLAIN = re.compile(r"\(([0-9]{1,12}\.[0-9]{6})\)[ \t]+([!-~]{1,15})[ \t]+([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#"
                    r"((?:[0-9A-Fa-f]{2}){0,8})(?:[ \t]+([RT]))?[ \t]*\r?\n?")
_HEX = set("0123456789abcdefABCDEF")
_DECIMAL = re.compile(r"[0-9]+")
_BLANKS = re.compile(r"[ \t]+")


class Malformed(Exception):
    """A line the board's replay refuses: the reason."""


def parse_line(text: str) -> Optional[can.Message]:
    """The line's message, None for a comment (or an empty line); Malformed when refused."""
    m = _PLAIN.fullmatch(text)
    if m is not None:
        stamp, channel, ident_text, data, direction = m.groups()
        ident = int(ident_text, 16)
        extended = len(ident_text) == 8
        if ident <= (0x1FFFFFFF if extended else 0x7FF):
            return can.Message(timestamp=float(stamp), arbitration_id=ident, is_extended_id=extended,
                               data=bytes.fromhex(data), is_rx=direction != "T",
                               channel=int(channel) if channel.isdigit() else channel)
    return _parse_slowly(text)


def _parse_slowly(text: str) -> Optional[can.Message]:
    """Every other line, each rule in the board's order, so that a refusal gives its reason."""
    text = text.rstrip("\n")
    if text.endswith("\r"):
        text = text[:-1]
    if not text.startswith("("):
        return None
    close = text.find(")")
    dot = text.find(".", 0, close) if close >= 0 else -1
    seconds, fraction = text[1:dot], text[dot + 1:close]
    if (close < 0 or dot < 0 or not _digits(seconds, 12) or not _digits(fraction, 9)
            or len(fraction) not in (6, 9)):
        raise Malformed("timestamp must be (seconds.microseconds) with six digits of microseconds")
    stamp = int(seconds) + int(fraction[:6]) / 1e6
    rest = text[close + 1:]
    if not rest or rest[0] not in " \t":
        raise Malformed("expected a blank after the timestamp")
    fields = [f for f in _BLANKS.split(rest) if f]
    if len(fields) < 2:
        raise Malformed("expected an interface and a frame")
    iface, frame = fields[0], fields[1]
    if len(iface.encode("utf-8", "surrogateescape")) > _MAX_INTERFACE:
        raise Malformed("interface name longer than 15 bytes")
    if any(ord(c) <= 0x20 or ord(c) == 0x7F for c in iface):
        raise Malformed("interface name with a blank or control character")
    if len(fields) > 3 or (len(fields) == 3 and fields[2] not in ("R", "T")):
        raise Malformed("unexpected text after the frame")
    is_rx = not (len(fields) == 3 and fields[2] == "T")
    channel = int(iface) if iface.isdigit() else iface
    return _frame(frame, stamp, channel, is_rx)


def _digits(text: str, most: int) -> bool:
    return 0 < len(text) <= most and _DECIMAL.fullmatch(text) is not None


def _frame(frame: str, stamp: float, channel: object, is_rx: bool) -> can.Message:
    ident_text, hash_, data = frame.partition("#")
    if not hash_:
        raise Malformed("frame must be IDENTIFIER#DATA")
    if len(ident_text) not in (3, 8):
        raise Malformed("bad identifier: 3 hex digits (standard) or 8 (extended)")
    if any(c not in _HEX for c in ident_text):
        raise Malformed("bad identifier: not hexadecimal")
    ident, extended = int(ident_text, 16), len(ident_text) == 8
    common = dict(timestamp=stamp, channel=channel, is_rx=is_rx, is_extended_id=extended)
    if data.startswith("#"):  # CAN FD: a flags digit, then up to 64 bytes
        if len(data) < 2 or data[1] not in _HEX:
            raise Malformed("CAN FD frame without its flags digit")
        flags = int(data[1], 16)
        payload = _data_bytes(data[2:], 64, "bad CAN FD data: at most 64 bytes as hex pairs")
        return can.Message(arbitration_id=ident & 0x1FFFFFFF, data=payload, is_fd=True,
                           bitrate_switch=bool(flags & _CANFD_BRS), error_state_indicator=bool(flags & _CANFD_ESI),
                           **common)
    error = extended and ident & CAN_ERR_FLAG and ident <= 0x3FFFFFFF
    if not error and ident > (0x1FFFFFFF if extended else 0x7FF):
        raise Malformed("bad identifier: out of range")
    body, underscore, raw_dlc = data.partition("_")
    if body[:1] in ("R", "r"):
        length = body[1:]
        if len(length) > 1 or (length and length not in "012345678"):
            raise Malformed("remote frame length must be one digit 0 to 8")
        _check_raw_dlc(underscore, raw_dlc, length == "8")
        return can.Message(arbitration_id=ident, is_remote_frame=True, dlc=int(length or 0), **common)
    payload = _data_bytes(body, 8, None)
    _check_raw_dlc(underscore, raw_dlc, len(payload) == 8)
    if error:
        return can.Message(arbitration_id=ident & 0x1FFFFFFF, is_error_frame=True, data=payload, **common)
    return can.Message(arbitration_id=ident, data=payload, **common)


def _data_bytes(text: str, most: int, why: Optional[str]) -> bytes:
    """Hex pairs, each may follow a '.'; why: the one reason for any fault, else each its own."""
    out = bytearray()
    i, n = 0, len(text)
    while i < n:
        if text[i] == ".":
            i += 1
        if n - i < 2:
            raise Malformed(why or "odd number of hex digits in the data")
        if text[i] not in _HEX or text[i + 1] not in _HEX:
            raise Malformed(why or "bad data: not hexadecimal")
        if len(out) == most:
            raise Malformed(why or "too many data bytes: at most 8")
        out.append(int(text[i:i + 2], 16))
        i += 2
    return bytes(out)


def _check_raw_dlc(underscore: str, raw_dlc: str, eight: bool) -> None:
    if underscore and not (eight and len(raw_dlc) == 1 and raw_dlc in "9abcdefABCDEF"):
        raise Malformed("a raw DLC (_9 to _F) only follows 8 data bytes")
