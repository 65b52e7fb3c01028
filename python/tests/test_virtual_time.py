"""A bus in virtual time (talvero-sim --virtual-time): the programs' clocks, sleeps and waits
follow the bus's time, which moves on only while every program on the bus waits. Each test
asserts stamps and clock readings, which follow from the programs alone: so they hold on an
idle machine and on a loaded one alike. Unchanged programs: tests/sim/clock_app.c (C, legacy)
and short Python scripts."""

import os
import signal
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import BUILD, SOURCE

sys.path.insert(0, str(SOURCE))
from talvero_can import candump  # noqa: E402
from talvero_can.frame_bits import frame_bits  # noqa: E402

SIM = str(BUILD / "talvero-sim")
APP = str(BUILD / "tests" / "clock_app")
MONITOR = str(BUILD / "apps" / "talvero-monitor")
BITRATE = 500000


def bus_name():
    return f"vt-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def frames(path):
    """(start, end, interface, id, data) of each frame of a recording, in seconds from the first
    frame's start; the start follows from the frame's bits at 500 kbit/s."""
    out = []
    for line in path.read_text().splitlines():
        m = candump.parse_line(line + "\n")
        bits = frame_bits(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data))
        out.append((m.timestamp - bits / BITRATE, m.timestamp, m.channel, m.arbitration_id, bytes(m.data)))
    first = out[0][0]
    return [(round(s - first, 6), round(e - first, 6), ch, i, d) for s, e, ch, i, d in out]


def start(*args, **kw):
    return subprocess.Popen([SIM, "--virtual-time", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kw)


def finish(p, timeout=60):
    out, err = p.communicate(timeout=timeout)
    assert p.returncode == 0, f"{p.args} failed ({p.returncode}):\n{out}\n{err}"
    return out, err


def test_a_sleeping_legacy_program_sends_at_its_sleeps_in_bus_time(tmp_path):
    # usleep(100 ms) between sends, on the program's own bus: each frame starts 100 ms of bus
    # time after the one before, exactly.
    record = tmp_path / "bus.log"
    finish(start("--record", str(record), "--", APP, "sleeper", "20", "100000"))
    got = frames(record)
    assert [f[4] for f in got] == [bytes([i]) for i in range(20)]
    assert [f[0] for f in got] == [round(0.1 * i, 6) for i in range(20)]


def run_three(tmp_path, name):
    """A sleeper, a poller that answers it without ever waiting, and a recording listener, on
    one bus that starts once all three have joined: the recording."""
    bus, record = bus_name(), tmp_path / f"{name}.log"
    common = ["--bus", bus, "--start-with", "3"]
    listener = start("--bus1", bus, "--start-with", "3", "--record", str(record), "--", MONITOR, "--count", "20")
    poller = start(*common, "--", APP, "poller", "10")
    sleeper = start(*common, "--", APP, "sleeper", "10", "20000")
    for p in (sleeper, poller, listener):
        finish(p)
    return frames(record)


def test_a_polling_loop_answers_in_bus_time_and_runs_give_one_recording(tmp_path):
    first = run_three(tmp_path, "first")
    # The listener's channel 1 hears each request and its answer.
    heard = [f for f in first if f[2] == "can0"]
    assert [(f[3], f[4]) for f in heard] == [(ident, bytes([i])) for i in range(10) for ident in (0x100, 0x200)]
    for request, answer in zip(heard[::2], heard[1::2]):
        # The answer starts as the request ends (after the intermission), though the poller
        # never waits: each read that finds nothing lets bus time go on by a 100 us quantum.
        assert request[1] <= answer[0] <= request[1] + 100e-6 + 3 / BITRATE
    assert [f[0] for f in heard[::2]] == [round(0.02 * i, 6) for i in range(10)]
    assert run_three(tmp_path, "second") == first


def test_python_time_follows_the_bus(run):
    # time.sleep, time.monotonic, time.time and a timed wait of a thread, in bus time: an hour
    # of sleep passes at once.
    got = run("""
        import json, threading, time
        t0, w0 = time.monotonic(), time.time()
        time.sleep(0.25)
        t1 = time.monotonic()
        threading.Event().wait(0.5)
        t2 = time.monotonic()
        time.sleep(3600)
        print(json.dumps([round(t1 - t0, 6), round(t2 - t1, 6), round(time.monotonic() - t0, 6),
                          round(time.time() - w0, 6)]))
    """, "--virtual-time", timeout=60)
    assert got == [0.25, 0.5, 3600.75, 3600.75]


def test_a_thread_blocked_on_standard_input_holds_nothing(tmp_path):
    # A reader of standard input blocked without a timeout, as the rest bus's control lines
    # are read: the other thread's sleeps go on in bus time while it waits.
    script = tmp_path / "reader.py"
    script.write_text(textwrap.dedent("""
        import sys, threading, time
        reader = threading.Thread(target=sys.stdin.readline, daemon=True)
        reader.start()
        time.sleep(0.01)  # the reader is in its read by now
        t0 = time.monotonic()
        for _ in range(10):
            time.sleep(1)
        print(round(time.monotonic() - t0, 6))
    """))
    read_fd, write_fd = os.pipe()
    try:
        done = subprocess.run([SIM, "--virtual-time", "--", sys.executable, str(script)], stdin=read_fd,
                              capture_output=True, text=True, timeout=60)
    finally:
        os.close(read_fd)
        os.close(write_fd)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["10.0"]


def test_a_program_that_holds_time_is_named_and_one_killed_leaves(tmp_path):
    bus = bus_name()
    # Both join before the bus's time runs: the sleeper's sleeps wait for the spinner.
    spinner = start("--bus", bus, "--start-with", "2", "--held-after", "1", "--", APP, "spinner")
    try:
        sleeper = start("--bus", bus, "--start-with", "2", "--held-after", "1", "--", APP, "sleeper", "3", "100000")
        # The sleeper is told who holds the bus's time, with its command line, while it lasts.
        lines = []
        while not any(f"by pid {spinner.pid}" in line for line in lines):
            line = sleeper.stderr.readline()
            assert line, "the sleeper ended without naming the program that holds time"
            lines.append(line)
        assert "clock_app spinner" in lines[-1] and "neither waits nor reads" in lines[-1]
        assert sleeper.poll() is None
    finally:
        spinner.kill()
        spinner.wait()
    # Killed, it leaves the bus, and time goes on without it.
    out, err = sleeper.communicate(timeout=60)
    assert sleeper.returncode == 0, err


@pytest.mark.parametrize("first, second, why", [
    ([], ["--virtual-time"], "runs in real time"),
    (["--virtual-time"], [], "runs in virtual time"),
])
def test_a_bus_keeps_the_time_its_first_program_set(first, second, why):
    bus = bus_name()
    holder = subprocess.Popen([SIM, *first, "--bus", bus, "--", APP, "spinner"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The first program's board has joined once its host's socket is there.
        folder = os.environ.get("XDG_RUNTIME_DIR", "")
        folder = f"{folder}/talvero" if folder.startswith("/") else f"/tmp/talvero-{os.geteuid()}"
        while not os.path.exists(f"{folder}/{bus}.bus"):
            assert holder.poll() is None, holder.stderr.read()
        done = subprocess.run([SIM, *second, "--bus", bus, "--", APP, "sleeper", "1", "0"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode != 0 and why in done.stderr, done.stderr
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()


@pytest.mark.parametrize("args, why", [
    (["--ideal-bus"], "--virtual-time needs the timed bus"),
    (["--bus1", "a", "--bus2", "b"], "follows the time of one bus"),
    (["--quantum", "0"], "--quantum must be a whole number from 1 to 1000000"),
])
def test_bad_virtual_time_options_are_refused(args, why):
    done = subprocess.run([SIM, "--virtual-time", *args, "--", "true"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and why in done.stderr


def test_virtual_time_options_need_virtual_time():
    done = subprocess.run([SIM, "--start-with", "2", "--", "true"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "--start-with needs --virtual-time" in done.stderr
