#!/usr/bin/python3
"""Virtual time's benchmark, each figure the median of RUNS runs (wall time of whole processes):
  1. the sample network's rest bus with the Dashboard example and a recording listener, for
     SECONDS of bus time in virtual time: the wall time, how much faster than real time, and
     whether every run made the same recording (stamps relative to its first frame);
  2. a full bus in virtual time: one program keeps a 1 Mbit/s bus full, another reads it, for
     2 s of bus time: the frames read and the reader's wall time against the bus time;
  3. the Dashboard example's six tests on the bench, in virtual time and in real time.
Run it pinned as CI's machine is (taskset -c 0,1) for the two-core figures.
  scripts/bench-virtual-time.py [SECONDS] [RUNS] [BUILD_DIR]      (default 60, 3, build/release)
"""

import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
BUILD = Path(sys.argv[3]) if len(sys.argv) > 3 else TOP / "build" / "release"
SIM = str(BUILD / "talvero-sim")
PY = "/usr/bin/python3"


def relative(path: Path) -> str:
    """The recording with its stamps from its first frame: what two runs must share."""
    lines = path.read_text().splitlines()
    first = float(lines[0][1:lines[0].index(")")])
    out = []
    for line in lines:
        stamp, rest = line[1:].split(")", 1)
        out.append(f"{float(stamp) - first:.6f}{rest}")
    return "\n".join(out)


def network_run(folder: Path, n: int) -> tuple:
    bus, record = f"vtbench-{os.getpid()}-{n}", folder / f"car-{n}.log"
    common = [SIM, "--virtual-time", "--start-with", "3"]
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    start = time.monotonic()
    listener = subprocess.Popen([*common, "--bus1", bus, "--record", str(record), "--wait", "1000000", "--",
                                 str(BUILD / "apps" / "talvero-monitor"), "--time", str(SECONDS)],
                                stdout=subprocess.DEVNULL)
    dashboard = subprocess.Popen([*common, "--bus", bus, "--", str(BUILD / "examples" / "dashboard" / "dashboard")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([*common, "--bus", bus, "--", PY, "-m", "talvero_can.restbus", str(TOP / "data" / "sample-network.dbc"),
                    "-i", "talvero", "-c", "1", "--node", "Dashboard", "--duration", str(SECONDS)],
                   env=env, stdout=subprocess.DEVNULL, check=True)
    listener.wait()
    wall = time.monotonic() - start
    dashboard.terminate()
    dashboard.wait()
    text = relative(record)
    return wall, hashlib.sha256(text.encode()).hexdigest(), text.count("\n") + 1


def full_bus_run(n: int) -> tuple:
    bus = f"vtfull-{os.getpid()}-{n}"
    tool = str(BUILD / "bench" / "shared_bus_bench")
    common = [SIM, "--virtual-time", "--start-with", "2", "--bus-bitrate", "1000000", "--bus", bus, "--"]
    start = time.monotonic()
    flood = subprocess.Popen([*common, tool, "flood", "2"], stdout=subprocess.DEVNULL)
    read = subprocess.run([*common, tool, "read", "2"], capture_output=True, text=True, check=True)
    wall = time.monotonic() - start
    flood.wait()
    words = read.stdout.split()
    return wall, int(words[words.index("frames") + 1]), float(words[words.index("seconds") + 1])


def example_run(real_time: bool) -> float:
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"), PYTHONDONTWRITEBYTECODE="1",
               PATH=f"{BUILD}:{BUILD / 'apps'}:{os.environ['PATH']}")
    cmd = [PY, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "talvero_can.bench.plugin",
           str(TOP / "examples" / "dashboard")] + (["--talvero-real-time"] if real_time else [])
    with tempfile.TemporaryDirectory() as tmp:
        start = time.monotonic()
        subprocess.run([*cmd, "--basetemp", tmp], env=env, stdout=subprocess.DEVNULL, check=True)
        return time.monotonic() - start


def main() -> int:
    cores = len(os.sched_getaffinity(0))
    print(f"on {cores} cores, median of {RUNS} runs")
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["XDG_RUNTIME_DIR"] = tmp  # buses of this run's own
        runs = [network_run(Path(tmp), n) for n in range(RUNS)]
        walls = [r[0] for r in runs]
        same = len({r[1] for r in runs}) == 1
        print(f"1. rest bus + Dashboard + listener, {SECONDS:g} s of bus time: {statistics.median(walls):.2f} s wall "
              f"(min {min(walls):.2f}, max {max(walls):.2f}), {SECONDS / statistics.median(walls):.1f}x real time, "
              f"{runs[0][2]} frames recorded, the same recording in every run: {'yes' if same else 'NO'}")
        full = [full_bus_run(n) for n in range(RUNS)]
        wall = statistics.median(f[0] for f in full)
        frames = statistics.median(f[1] for f in full)
        bus_s = statistics.median(f[2] for f in full)
        print(f"2. full 1 Mbit/s bus, {bus_s:.2f} s of bus time: {frames:.0f} frames read in {wall:.2f} s wall, "
              f"{bus_s / wall:.2f}x real time")
    if runtime is None:
        del os.environ["XDG_RUNTIME_DIR"]
    else:
        os.environ["XDG_RUNTIME_DIR"] = runtime
    virtual = [example_run(False) for _ in range(RUNS)]
    real = [example_run(True) for _ in range(RUNS)]
    print(f"3. the example's six tests: {statistics.median(virtual):.2f} s in virtual time, "
          f"{statistics.median(real):.2f} s in real time, {statistics.median(real) / statistics.median(virtual):.1f}x")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
