#!/usr/bin/env python3
"""Writes the bundled sample trace data/sample-two-channels.log: 3 seconds of a small vehicle
network on two interfaces in candump's log format, deterministic (fixed seed).

can0: engine 0x100 every 10 ms (rpm, rising counter), 0x200 every 20 ms, a remote request
      0x7DF every 500 ms; event-driven door 0x3A0 at random moments.
can1: body 0x300 every 10 ms (5 ms after can0's), an extended 0x18FF1234 every 50 ms, and
      event-driven bursts of 0x7E8 answers.
"""
import random
import sys

START = 1766000000_000000  # microseconds; any epoch works, replay keeps only the spacing
DURATION = 3_000_000


def frame(ident, data=b"", ext=False, remote=False, length=0):
    text = (f"{ident:08X}" if ext else f"{ident:03X}") + "#"
    if remote:
        return text + "R" + (str(length) if length else "")
    return text + data.hex().upper()


def main(path):
    rng = random.Random(2026)
    lines = []
    for t in range(0, DURATION, 10_000):
        counter = (t // 10_000) & 0xFF
        rpm = 800 + (t // 10_000) % 3000
        lines.append((t + rng.randrange(0, 200), "can0", frame(0x100, bytes([rpm >> 8, rpm & 0xFF, counter, 0]))))
        lines.append((t + 5_000 + rng.randrange(0, 200), "can1", frame(0x300, bytes([counter, 0x5A]))))
        if t % 20_000 == 0:
            lines.append((t + 1_000, "can0", frame(0x200, bytes(range(8)))))
        if t % 50_000 == 0:
            lines.append((t + 2_000, "can1", frame(0x18FF1234, bytes([counter, 1, 2]), ext=True)))
        if t % 500_000 == 0:
            lines.append((t + 3_000, "can0", frame(0x7DF, remote=True, length=8)))
    for _ in range(25):  # event-driven traffic
        t = rng.randrange(0, DURATION)
        lines.append((t, "can0", frame(0x3A0, bytes([rng.randrange(2)]))))
        for k in range(rng.randrange(1, 4)):
            lines.append((t + 300 + 250 * k, "can1", frame(0x7E8, bytes(rng.randrange(256) for _ in range(8)))))
    lines.sort(key=lambda line: line[0])
    with open(path, "w") as out:
        for t, iface, text in lines:
            stamp = START + t
            out.write(f"({stamp // 1_000_000:010d}.{stamp % 1_000_000:06d}) {iface} {text}\n")
    print(f"wrote {len(lines)} frames to {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/sample-two-channels.log")
