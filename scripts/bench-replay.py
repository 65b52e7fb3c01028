#!/usr/bin/env python3
"""Replay benchmark: a generated two-interface candump trace of N frames (default 2,000,000)
replayed in fast pace through the wrapper and the monitor (output to /dev/null), and, in the
same run, the same file converted by can-utils' log2asc. Prints both times, their ratio and the
replay's peak memory; with --also-5x, the same for a trace five times longer.
    scripts/bench-replay.py [--frames N] [--also-5x] [--build build/release]
The traces are written to a temporary folder and removed afterwards."""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def write_trace(path, frames):
    """Busy traffic on can0 and can1: 0 to 8 bytes, standard and extended identifiers, some
    remote frames, about 4,000 frames a second."""
    rng = random.Random(frames)
    t = 1766000000_000000
    with open(path, "w") as out:
        chunk = []
        for i in range(frames):
            t += rng.randrange(100, 400)
            iface = "can0" if i % 3 else "can1"
            if i % 50 == 0:
                frame = f"{rng.randrange(0x800):03X}#R{rng.randrange(9)}"
            elif i % 7 == 0:
                frame = f"{rng.randrange(0x20000000):08X}#" + os.urandom(rng.randrange(9)).hex().upper()
            else:
                frame = f"{rng.randrange(0x800):03X}#" + os.urandom(rng.randrange(9)).hex().upper()
            chunk.append(f"({t // 1000000:010d}.{t % 1000000:06d}) {iface} {frame}\n")
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))


def run(cmd, env=None):
    """Wall time and peak resident memory (MB) of one command run to completion."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.decode()[-400:]}")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return elapsed, max(peak, before) / 1024.0


def peak_of(cmd):
    """Peak resident memory of one command alone (a process of its own, so no earlier child's
    peak hides it)."""
    probe = ("import resource,subprocess,sys;"
             "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL);"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss);sys.exit(r.returncode)")
    out = subprocess.run([sys.executable, "-c", probe] + cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({out.returncode})")
    return int(out.stdout.strip()) / 1024.0


def measure(build, folder, frames):
    trace = os.path.join(folder, f"trace-{frames}.log")
    write_trace(trace, frames)
    size_mb = os.path.getsize(trace) / 1e6
    replay = [os.path.join(build, "talvero-sim"), "--replay", trace, "--fast", "--",
              os.path.join(build, "apps", "talvero-monitor"), "--count", str(frames)]
    log2asc = ["log2asc", "-I", trace, "-O", os.path.join(folder, "out.asc"), "can0", "can1"]
    subprocess.run(["cat", trace], stdout=subprocess.DEVNULL, check=True)  # both start warm
    t_replay, _ = run(replay)
    t_log2asc, _ = run(log2asc)
    peak = peak_of(replay)
    os.remove(trace)
    os.remove(os.path.join(folder, "out.asc"))
    print(f"{frames:>10,} frames ({size_mb:.0f} MB): replay {t_replay:.2f} s, log2asc {t_log2asc:.2f} s, "
          f"ratio {t_replay / t_log2asc:.2f}, replay peak memory {peak:.1f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=2_000_000)
    ap.add_argument("--also-5x", action="store_true")
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    args = ap.parse_args()
    if not shutil.which("log2asc"):
        sys.exit("log2asc is missing: install can-utils (scripts/deps.sh)")
    folder = tempfile.mkdtemp(prefix="talvero-bench-")
    try:
        measure(args.build, folder, args.frames)
        if args.also_5x:
            measure(args.build, folder, 5 * args.frames)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
