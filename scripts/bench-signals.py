#!/usr/bin/env python3
"""talvero-signals benchmark.
  From a file: a candump log of N frames (default 1,000,000) of the sample network's messages with
  random payloads, decoded to CSV, against python-can reading the same file alone (a loop over
  can.LogReader); best of three runs each, and talvero-signals' peak memory, also for a log five
  times longer (--also-5x).
  Live: SECONDS (default 10) of a full 500 kbit/s bus of the sample network's messages, replayed
  in real time onto the simulated board, decoded by talvero-signals on the talvero interface:
  the frames it printed against those on the bus, and its CPU in a share of a core, less that of
  the same run on an idle bus (python's start, the listening's own polling).
    scripts/bench-signals.py [--frames N] [--also-5x] [--seconds S] [--build build/release]
Everything goes in a temporary folder, removed afterwards."""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from talvero_can.frame_bits import frame_bits  # noqa: E402
from talvero_can.network import load_network  # noqa: E402

NETWORK = ROOT / "data" / "sample-network.dbc"
PYTHON = "/usr/bin/python3"  # Debian's, which has python-can and canmatrix


def write_log(path, frames, full_bus=False):
    """Frames of the sample network's messages, random payloads, about 4,000 a second, or back
    to back at 500 kbit/s (each ends its bits and intermission after the one before)."""
    rng = random.Random(frames)
    messages = load_network(str(NETWORK)).messages
    t = 1766000000_000000
    with open(path, "w") as out:
        chunk = []
        for _ in range(frames):
            m = messages[rng.randrange(len(messages))]
            payload = bytes(rng.randrange(256) for _ in range(m.length))
            t += 2 * (frame_bits(m.ident, m.extended, False, m.length, payload) + 3) if full_bus else rng.randrange(150, 350)
            chunk.append(f"({t // 1000000}.{t % 1000000:06d}) can0 {m.ident:03X}#{payload.hex().upper()}\n")
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))
    return t


def best_of(cmd, env, runs=3):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.monotonic() - start)
        if done.returncode != 0:
            sys.exit(f"{' '.join(map(str, cmd))} failed ({done.returncode}): {done.stderr.decode()[-400:]}")
    return min(times)


def peak_mb(cmd, env):
    """Peak resident memory of one command alone, in a process of its own."""
    probe = ("import resource,subprocess,sys;"
             "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL);"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss);sys.exit(r.returncode)")
    out = subprocess.run([PYTHON, "-c", probe, *map(str, cmd)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed ({out.returncode})")
    return int(out.stdout.strip()) / 1024.0


def from_file(folder, frames, env):
    log = Path(folder) / f"frames-{frames}.log"
    write_log(log, frames)
    reading = [PYTHON, "-c", "import can, sys\nfor m in can.LogReader(sys.argv[1]): pass", str(log)]
    signals = [PYTHON, "-m", "talvero_can.signals", str(log), "--dbc", str(NETWORK), "--csv"]
    subprocess.run(["cat", str(log)], stdout=subprocess.DEVNULL, check=True)  # both start warm
    t_read = best_of(reading, env)
    t_signals = best_of(signals, env)
    peak = peak_mb(signals, env)
    print(f"{frames:>10,} frames ({log.stat().st_size / 1e6:.0f} MB): python-can reads them in {t_read:.2f} s, "
          f"talvero-signals --csv {t_signals:.2f} s ({t_signals / t_read:.2f}x), peak memory {peak:.1f} MB")
    log.unlink()


def live(folder, build, seconds, env):
    per_second = 5600  # the sample network's frames, back to back
    trace = Path(folder) / "full.log"
    end = write_log(trace, int(seconds * per_second), full_bus=True)
    frames = sum(1 for _ in open(trace))
    span = (end - 1766000000_000000) / 1e6
    idle = Path(folder) / "idle.log"
    idle.write_text("")

    def run(replay):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([str(Path(build) / "talvero-sim"), "--replay1", str(replay), "--", PYTHON, "-m",
                               "talvero_can.signals", "-i", "talvero", "-c", "1", "--duration", f"{span + 1.5:.1f}",
                               "--dbc", str(NETWORK)], env=env, capture_output=True, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit(f"talvero-signals failed ({done.returncode}): {done.stderr[-400:]}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return len(done.stdout.splitlines()), cpu

    printed, cpu = run(trace)
    _, idle_cpu = run(idle)
    load = sum(2 * (frame_bits(int(f.split()[2][:3], 16), False, False, len(f.split()[2]) // 2 - 2,
                                bytes.fromhex(f.split()[2][4:])) + 3) for f in open(trace)) / (span * 1e6)
    print(f"live: {frames:,} frames in {span:.1f} s ({frames / span:,.0f} a second, {100 * load:.0f} % of "
          f"500 kbit/s): {printed:,} decoded, {frames - printed:,} lost; CPU {cpu:.2f} s, on an idle bus "
          f"{idle_cpu:.2f} s: {100 * (cpu - idle_cpu) / span:.1f} % of a core for the frames")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=1_000_000)
    ap.add_argument("--also-5x", action="store_true")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="talvero-bench-")
    try:
        site = Path(folder) / "site" / "talvero_can-5.0.0.dist-info"
        site.mkdir(parents=True)
        (site / "METADATA").write_text("Metadata-Version: 2.1\nName: talvero-can\nVersion: 5.0.0\n")
        (site / "entry_points.txt").write_text("[can.interface]\ntalvero = talvero_can:TalveroBus\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site.parent), str(ROOT / "python")]))
        from_file(folder, args.frames, env)
        if args.also_5x:
            from_file(folder, 5 * args.frames, env)
        live(folder, args.build, args.seconds, env)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
