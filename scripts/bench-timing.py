#!/usr/bin/env python3
"""talvero-timing against python-can reading the same trace, and its memory on a short and a
long trace, in one run:
  scripts/bench-timing.py [--frames 2000000]
Two generated candump logs of two channels: "cyclic", 50 identifiers of periods from 1 to
100 ms whose data carries a rolling counter and a checksum, as the ECUs' frames do; and
"random", every frame's data drawn anew, the most bit counting there can be. Each is read by
python-can alone (can.LogReader, every message taken), then analysed by talvero-timing
(--json, to /dev/null), each in a process of its own, best of --runs; peak memory is the
process's maximum resident size. The traces go in a folder removed at the end."""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent / "python"
PYTHON = "/usr/bin/python3"


def generate(path: Path, frames: int, kind: str) -> None:
    rng = random.Random(1)
    periods = [1 + (n * 7) % 100 for n in range(50)]  # ms
    due = [rng.random() * p / 1000 for p in periods]
    counters = [0] * 50
    t0 = 1766000000.0
    with open(path, "w") as out:
        for _ in range(frames):
            n = min(range(50), key=due.__getitem__)
            t = due[n]
            due[n] += periods[n] / 1000 * (1 + rng.uniform(-0.01, 0.01))
            ident = 0x100 + n * 9 if n % 5 else 0x18FF0000 + n
            length = 8 if n % 3 else 1 + n % 8
            if kind == "random":
                data = bytes(rng.getrandbits(8) for _ in range(length))
            else:
                counters[n] = (counters[n] + 1) & 0x0F
                body = bytes([n, 0x20, 0, 0, 0, 0, counters[n]])[: length - 1]
                data = body + bytes([sum(body) & 0xFF])
            field = f"{ident:08X}" if ident > 0x7FF else f"{ident:03X}"
            out.write(f"({t0 + t:.6f}) can{n % 2} {field}#{data.hex().upper()}\n")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=2_000_000)
    p.add_argument("--runs", type=int, default=2)
    args = p.parse_args()
    read = [PYTHON, "-c", "import can, sys; sum(1 for _ in can.LogReader(sys.argv[1]))"]
    timing = [PYTHON, "-m", "talvero_can.timing", "--json"]
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'trace':<8} {'frames':>9} {'MB':>5} {'python-can':>11} {'talvero-timing':>15} "
              f"{'ratio':>6} {'peak memory':>12}")
        for kind in ("cyclic", "random"):
            for frames in (args.frames // 10, args.frames):
                path = Path(folder) / f"{kind}-{frames}.log"
                generate(path, frames, kind)
                reads, runs, peak = [], [], 0
                for _ in range(args.runs):
                    reads.append(subprocess_time(read + [str(path)])[0])
                    took, rss = subprocess_time(timing + [str(path)])
                    runs.append(took)
                    peak = max(peak, rss)
                print(f"{kind:<8} {frames:>9,} {path.stat().st_size / 1e6:>5.0f} {min(reads):>10.2f}s "
                      f"{min(runs):>14.2f}s {min(runs) / min(reads):>6.2f} {peak / 1024:>9.1f} MB")
                path.unlink()
    return 0


def subprocess_time(cmd) -> tuple:
    """Wall time and the peak resident size (KB) of the command: wait4 gives each child's own."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=str(SOURCE)))
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{cmd[:3]} failed with status {status}")
    return took, usage.ru_maxrss


if __name__ == "__main__":
    sys.exit(main())
