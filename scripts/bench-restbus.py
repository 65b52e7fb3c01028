#!/usr/bin/env python3
"""Rest bus benchmark: generated networks of 200 messages with cycles of 10 to 1000 ms (20 of
them with a 4-bit counter) played by talvero-restbus on the simulated board for SECONDS (default
10), recorded by the board. Prints the CPU the whole process took (the rest bus, the board and
its bus), and, from the recording frame by frame, each message's periods: how many kept their
cycle exactly (start of frame to start of frame), the median, and the worst lateness. Two
networks: one that fits the bus (about 45 % at 500 kbit/s), and one that asks about 106 %, where
the frames that win arbitration by identifier should keep their periods. Then 20 messages of
10 ms on python-can's virtual bus, where the rest bus sends on its own clock.
    scripts/bench-restbus.py [--seconds N] [--build build/release]
Everything goes in a temporary folder, removed afterwards."""
import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from talvero_can.frame_bits import frame_bits  # noqa: E402
from talvero_can.network import load_network  # noqa: E402

CYCLES = [(10, 5), (20, 10), (50, 25), (100, 60), (200, 40), (500, 30), (1000, 30)]


def write_network(path, scale):
    """200 messages; `scale` multiplies the frames a second of the shorter cycles' share."""
    rng = random.Random(200)
    lines = ['VERSION ""', "NS_ :", "BS_:", "BU_: Rest Tested"]
    attrs = []
    k = 0
    for cycle, count in CYCLES:
        for _ in range(count * (scale if cycle <= 20 else 1)):
            if k >= 200:
                break
            ident = 0x100 + k * 5
            length = rng.choice([2, 4, 6, 8, 8]) if scale == 1 else 8
            lines.append(f"BO_ {ident} M{k:03d}: {length} Rest")
            lines.append(f' SG_ S{k:03d} : 0|{8 * length - 8}@1+ (1,0) [0|0] "" Tested' if length > 1 else "")
            lines.append(f' SG_ C{k:03d} : {8 * length - 4}|4@1+ (1,0) [0|15] "" Tested')
            attrs.append(f'BA_ "GenMsgCycleTime" BO_ {ident} {cycle};')
            k += 1
    lines += ['BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;', 'BA_DEF_DEF_ "GenMsgCycleTime" 0;', *attrs]
    Path(path).write_text("\n".join(x for x in lines if x) + "\n")
    return k


def judge(record, cycles, seconds):
    """Per message, from the starts of its frames: whether every period, or the median, is its
    cycle; the worst period against the cycle; and the messages that lost frames."""
    starts = {}
    for line in Path(record).read_text().splitlines():
        stamp, _, frame = line.split()
        ident, data = frame.split("#")
        ident, payload = int(ident, 16), bytes.fromhex(data)
        end = round(float(stamp[1:-1]) * 1e6)
        starts.setdefault(ident, []).append(end - 2 * frame_bits(ident, False, False, len(payload), payload))
    exact = medians = 0
    worst = 0
    short = []
    for ident, cycle in sorted(cycles.items()):
        at = starts.get(ident, [])
        periods = [b - a for a, b in zip(at, at[1:])]
        exact += bool(periods) and set(periods) == {cycle}
        medians += bool(periods) and statistics.median(periods) == cycle
        worst = max([worst] + [abs(p - cycle) for p in periods])
        if len(at) < int(seconds * 1e6 / cycle) - 2:
            short.append(ident)
    return exact, medians, worst, short


def run(build, seconds, scale, folder):
    dbc = Path(folder) / f"net{scale}.dbc"
    count = write_network(dbc, scale)
    record = Path(folder) / f"rest{scale}.log"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    site = Path(folder) / "site" / "talvero_can-5.0.0.dist-info"
    site.mkdir(parents=True, exist_ok=True)
    (site / "METADATA").write_text("Metadata-Version: 2.1\nName: talvero-can\nVersion: 5.0.0\n")
    (site / "entry_points.txt").write_text("[can.interface]\ntalvero = talvero_can:TalveroBus\n")
    env["PYTHONPATH"] = os.pathsep.join([str(site.parent), str(ROOT / "python")])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([str(Path(build) / "talvero-sim"), "--record", str(record), "--", "/usr/bin/python3", "-m",
                           "talvero_can.restbus", str(dbc), "-i", "talvero", "-c", "1", "--duration", str(seconds),
                           "--counter-pattern", "^C0[0-1]"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode:
        sys.exit(f"talvero-restbus failed ({done.returncode}): {done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    cycles = {m.ident: round(m.cycle_ms * 1000) for m in load_network(str(dbc)).messages}
    exact, medians, worst, short = judge(record, cycles, seconds)
    print(f"{count} messages, {done.stderr.strip().splitlines()[0].split(': ', 1)[1]}")
    print(f"  CPU {cpu:.2f} s in {seconds:g} s: {100 * cpu / seconds:.1f} % of a core (its start included)")
    print(f"  every period exact: {exact} messages; median period equal to the cycle: {medians}; "
          f"worst period {worst} us off its cycle")
    print(f"  messages that lost frames: {len(short)}" +
          (f", identifiers {short[0]:03X} to {short[-1]:03X} (the lowest-priority {len(short)} of {count}: "
           f"{'yes' if short == sorted(cycles)[-len(short):] else 'no'})" if short else ""))


def virtual(seconds, folder):
    """20 messages of 10 ms on python-can's virtual bus: sent by the rest bus's own clock, then
    by python-can's periodic tasks (a thread each); each period's distance from 10 ms, as a
    listener in the same process stamps them."""
    import threading  # pylint: disable=import-outside-toplevel
    import time  # pylint: disable=import-outside-toplevel
    import can  # pylint: disable=import-outside-toplevel
    from talvero_can.restbus.player import Played, RestBus  # pylint: disable=import-outside-toplevel
    dbc = Path(folder) / "twenty.dbc"
    lines = ['VERSION ""', "NS_ :", "BS_:", "BU_: Rest Tested", 'BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;']
    for k in range(20):
        lines += [f"BO_ {0x100 + k} M{k}: 8 Rest", f' SG_ S{k} : 0|8@1+ (1,0) [0|255] "" Tested',
                  f'BA_ "GenMsgCycleTime" BO_ {0x100 + k} 10;']
    dbc.write_text("\n".join(lines) + "\n")
    network = load_network(str(dbc))

    def measure(name, play):
        listener = can.Bus(interface="virtual", channel=name)
        sender = can.Bus(interface="virtual", channel=name)
        heard = {}
        done = threading.Event()

        def listen():
            while not done.is_set():
                m = listener.recv(0.1)
                if m is not None:
                    heard.setdefault(m.arbitration_id, []).append(m.timestamp)

        thread = threading.Thread(target=listen)
        thread.start()
        play(sender)
        done.set()
        thread.join()
        sender.shutdown()
        listener.shutdown()
        off = sorted(abs((b - a) * 1e6 - 10000) for at in heard.values() for a, b in zip(at, at[1:]))
        print(f"20 messages of 10 ms on the virtual bus, {name}: {len(off)} periods, off by "
              f"{off[len(off) // 2]:.0f} us at p50, {off[int(len(off) * 0.99)]:.0f} us at p99, {off[-1]:.0f} us at worst")

    def rest_bus(bus):
        rest = RestBus(bus, network, [Played(m, []) for m in network.messages])
        start = time.monotonic()
        rest.start()
        rest.run(start + seconds, None)
        rest.stop_all()

    def python_can(bus):
        tasks = [bus.send_periodic(can.Message(arbitration_id=m.ident, data=bytes(8), is_extended_id=False), 0.01)
                 for m in network.messages]
        time.sleep(seconds)
        for t in tasks:
            t.stop()

    measure("the rest bus's own clock", rest_bus)
    measure("python-can's periodic tasks", python_can)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        run(args.build, args.seconds, 1, folder)
        run(args.build, args.seconds, 3, folder)
        virtual(args.seconds, folder)


if __name__ == "__main__":
    main()
