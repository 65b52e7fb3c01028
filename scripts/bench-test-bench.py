#!/usr/bin/env python3
"""Test bench benchmark: how long a bench takes to start (the bus, the example's Dashboard
program, the rest bus of the sample network, the rest bus's first frame heard), over --starts
runs (default 10), and how long the example's tests take, pinned to two cores (--cores).
    scripts/bench-test-bench.py [--starts N] [--cores 0,1] [--build build/release]
Each bench's recording goes in a temporary folder, removed afterwards."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from talvero_can.bench import Bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = ap.parse_args()
    build = Path(args.build)
    os.environ["PATH"] = os.pathsep.join([str(build), str(build / "apps"), os.environ["PATH"]])
    os.environ["PYTHONPATH"] = str(ROOT / "python")
    dashboard = build / "examples" / "dashboard" / "dashboard"
    took = []
    with tempfile.TemporaryDirectory(prefix="talvero-bench-") as folder:
        for k in range(args.starts):
            start = time.monotonic()
            bench = Bench(ROOT / "data" / "sample-network.dbc", under_test=["Dashboard"], program=[str(dashboard)],
                          record=Path(folder) / f"bus-{k}.log")
            took.append(time.monotonic() - start)
            bench.close()
    print(f"a bench starts in {min(took):.3f} s at best, {statistics.median(took):.3f} s at the median, "
          f"{max(took):.3f} s at worst ({args.starts} starts)")
    with tempfile.TemporaryDirectory(prefix="talvero-bench-") as folder:
        start = time.monotonic()
        done = subprocess.run(["taskset", "-c", args.cores, "/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                               "-p", "talvero_can.bench.plugin", "--basetemp", folder, str(ROOT / "examples" / "dashboard")],
                              capture_output=True, text=True, env=dict(os.environ, DASHBOARD=str(dashboard)))
        elapsed = time.monotonic() - start
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr[-300:]
    print(f"the example's tests on cores {args.cores}: {elapsed:.1f} s ({summary})")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
