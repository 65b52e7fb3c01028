"""A classic CAN frame's time on the wire, in bits, as the simulated bus and talvero-monitor
count it (standins/candump/frame_bits.c): start of frame through the CRC with bit stuffing (a
complement bit after five equal bits, the stuff bit counted in the run that follows), then CRC
delimiter, ACK slot, ACK delimiter and seven bits of end of frame. The three bits of
intermission come after. The tests check this against the C function, frame by frame.

The bits are worked two bytes at a time through tables, and what the identifier and length
give is worked once (head) for all the frames of a series, so that a trace of millions of
frames is counted at the pace python-can reads it."""

import struct
from array import array
from typing import List, Tuple

INTERMISSION_BITS = 3
DEFAULT_BITRATE = 500_000  # what the tools count a bus's time at when they are given no rate
_TAIL_BITS = 10  # CRC delimiter, ACK slot, ACK delimiter, end of frame


def _crc_byte_table() -> List[int]:
    table = []
    for byte in range(256):
        crc = 0
        for i in range(7, -1, -1):
            nxt = (byte >> i & 1) ^ (crc >> 14 & 1)
            crc = crc << 1 & 0x7FFF
            if nxt:
                crc ^= 0x4599
        table.append(crc)
    return table


_CRC8 = _crc_byte_table()


def _crc_word_tables() -> List[array]:
    """The CRC is linear: a frame's is the XOR of what each 16-bit word of it gives, followed
    by the bits after it, from a register of 0. _WORD_CRC[k][w]: word w followed by k words."""
    first = array("H", ((_CRC8[w >> 8] << 8 & 0x7FFF) ^ _CRC8[(_CRC8[w >> 8] >> 7 ^ w) & 0xFF]
                        for w in range(1 << 16)))
    tables = [first]
    for _ in range(3):
        # Sixteen zero bits more: the register fed a word of 0.
        tables.append(array("H", (first[c << 1 & 0xFFFF] for c in tables[-1])))
    return tables


_WORD_CRC = _crc_word_tables()
_CRC_0, _CRC_1, _CRC_2, _CRC_3 = _WORD_CRC

# The stuffing state between chunks of bits: the last bit's level and how long its run is (1 to
# 4), as last * 5 + run; 0 before the first bit. An entry of a table is the stuff bits within
# the chunk, times 16, plus the state after it: _STUFF8[width][state << 8 | chunk] for a chunk
# of width bits (1 to 8), _STUFF16[state << 16 | chunk] for 16 bits.
_STATES = 10


def _stuff_tables() -> List[bytes]:
    tables = [b""]
    for width in range(1, 9):
        table = bytearray(_STATES << 8)
        for state in range(_STATES):
            for chunk in range(1 << width):
                last, run = (state // 5, state % 5) if state else (2, 0)
                stuffed = 0
                for i in range(width - 1, -1, -1):
                    bit = chunk >> i & 1
                    run = run + 1 if bit == last else 1
                    last = bit
                    if run == 5:
                        stuffed += 1
                        last ^= 1
                        run = 1
                table[state << 8 | chunk] = stuffed << 4 | (last * 5 + run)
        tables.append(bytes(table))
    return tables


_STUFF8 = _stuff_tables()


def _stuff16() -> bytes:
    """Two bytes in a row: the second byte's row of the state the first leaves, its counts raised
    by the first's (at most 3 and 3 stuff bits, so the sum fits the high nibble)."""
    row8 = [_STUFF8[8][state << 8:(state + 1) << 8] for state in range(_STATES)]
    plus = [bytes((b + (n << 4)) & 0xFF for b in range(256)) for n in range(8)]
    out = bytearray()
    for state in range(_STATES):
        for hi in range(256):
            first = _STUFF8[8][state << 8 | hi]
            out += row8[first & 15].translate(plus[first >> 4])
    return bytes(out)


_STUFF16 = _stuff16()
_WORDS = [struct.Struct(f">{n}H") for n in range(5)]



def head(ident: int, extended: bool, remote: bool, dlc: int) -> Tuple[int, int, int, int]:
    """What start of frame through the DLC gives, the same for every frame of one identifier and
    length: the CRC it contributes (followed by the data bits), the stuffing state after it, its
    bits with their stuff bits, and the data bytes that follow."""
    rtr = 1 if remote else 0
    if extended:
        # SOF, base 11, SRR, IDE, extension 18, RTR, r1, r0, DLC 4
        value = ((ident >> 18 & 0x7FF) << 27 | 3 << 25 | (ident & 0x3FFFF) << 7 | rtr << 6
                 | (dlc & 0xF))
        width = 39
    else:
        # SOF, identifier 11, RTR, IDE, r0, DLC 4
        value = (ident & 0x7FF) << 7 | rtr << 6 | (dlc & 0xF)
        width = 19
    count = 0 if remote else min(dlc, 8)
    crc = state = stuffed = 0
    for i in range(width + 8 * count - 1, -1, -1):
        bit = value >> (i - 8 * count) & 1 if i >= 8 * count else 0
        nxt = bit ^ (crc >> 14 & 1)
        crc = crc << 1 & 0x7FFF
        if nxt:
            crc ^= 0x4599
        if i >= 8 * count:
            x = _STUFF8[1][state << 8 | bit]
            stuffed += x >> 4
            state = x & 15
    return crc, state, stuffed + width, count


def frame_bits(ident: int, extended: bool, remote: bool, dlc: int, data: bytes) -> int:
    """Bits of the frame from start of frame through end of frame. dlc is the 4-bit field as
    sent (9 to 15 go with 8 data bytes, missing ones counted as 0); a remote frame carries no
    data."""
    return bits_with(head(ident, extended, remote, dlc), data)


def bits_with(start: Tuple[int, int, int, int], data: bytes) -> int:
    """frame_bits of the frame that head() began, with these data bytes."""
    crc, state, bits, count = start
    if count == 8 and len(data) == 8:
        # The most common frame, unrolled: the same steps as the loop below.
        a, b, c, d = _WORDS[4].unpack(data)
        crc ^= _CRC_3[a] ^ _CRC_2[b] ^ _CRC_1[c] ^ _CRC_0[d]
        x = _STUFF16[state << 16 | a]
        bits += x >> 4
        x = _STUFF16[(x & 15) << 16 | b]
        bits += x >> 4
        x = _STUFF16[(x & 15) << 16 | c]
        bits += x >> 4
        x = _STUFF16[(x & 15) << 16 | d]
        bits += (x >> 4) + 64
        state = x & 15
    elif count:
        payload = data if len(data) == count else bytes(data[:count]).ljust(count, b"\0")
        words = count >> 1
        if count & 1:
            # An odd byte first: its CRC as a word of its own, its stuffing a byte at a time.
            crc ^= _WORD_CRC[words][payload[0]]
            x = _STUFF8[8][state << 8 | payload[0]]
            bits += x >> 4
            state = x & 15
        for word in _WORDS[words].unpack_from(payload, count & 1):
            words -= 1
            crc ^= _WORD_CRC[words][word]
            x = _STUFF16[state << 16 | word]
            bits += x >> 4
            state = x & 15
        bits += 8 * count
    # The CRC's 15 bits: 7, then 8.
    x = _STUFF8[7][state << 8 | crc >> 8]
    bits += x >> 4
    bits += _STUFF8[8][(x & 15) << 8 | (crc & 0xFF)] >> 4
    return bits + 15 + _TAIL_BITS
