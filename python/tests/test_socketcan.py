"""The talvero interface on SocketCAN, in the VM of ../shared/vm (vcan0, vcan1, can-utils):
run by ctest (python_socketcan) as `run.sh -- python3 -m pytest` with TALVERO_IN_VM set."""

import os
import subprocess
import sys
import time

import pytest

from conftest import BUILD

pytestmark = pytest.mark.skipif(not os.environ.get("TALVERO_IN_VM"), reason="needs the VM's CAN stack")


def test_cansend_frames_arrive_at_a_bus_and_its_frames_appear_in_candump(run, tmp_path):
    dump = tmp_path / "dump.log"
    candump = subprocess.Popen(["candump", "-L", "vcan0"], stdout=open(dump, "w"))
    time.sleep(0.5)
    try:
        got = run("""
            import json, subprocess, can
            with can.Bus(interface="talvero", channel=1) as one:
                subprocess.run(["cansend", "vcan0", "123#DEADBEEF"], check=True)
                subprocess.run(["cansend", "vcan0", "1ABCDEF0#R"], check=True)
                received = [one.recv(2), one.recv(2)]
                one.send(can.Message(arbitration_id=0x456, data=b"\\x01\\x02", is_extended_id=False))
                one.send(can.Message(arbitration_id=0x18DAF110, data=b"\\x03", is_extended_id=True))
                print(json.dumps([[m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.data.hex()] for m in received]))
            """, "--can1", "vcan0", "--can2", "vcan1", launcher_path="talvero-can")
        time.sleep(0.5)
    finally:
        candump.send_signal(2)
        candump.wait(10)
    assert got == [[0x123, False, False, "deadbeef"], [0x1ABCDEF0, True, True, ""]]
    frames = [line.split()[2] for line in dump.read_text().splitlines()]
    assert frames[-2:] == ["456#0102", "18DAF110#03"]


def netem_on_vcan0(rate):
    """vcan0 with bus time (netem at `rate`, 10 frames queued), for one test alone."""
    subprocess.run(["tc", "qdisc", "add", "dev", "vcan0", "root", "netem", "rate", rate, "limit", "10"], check=True)
    yield
    subprocess.run(["tc", "qdisc", "del", "dev", "vcan0", "root"], check=True)


@pytest.fixture
def slow_vcan0():
    """About 60 frames a second."""
    yield from netem_on_vcan0("8kbit")


@pytest.fixture
def busy_vcan0():
    """About 4,500 frames a second, roughly a full 500 kbit/s bus."""
    yield from netem_on_vcan0("576kbit")


def test_a_full_transmit_buffer_is_retried_until_the_timeout(run, slow_vcan0):
    got = run("""
        import json, time, can
        with can.Bus(interface="talvero", channel=1) as one:
            msg = can.Message(arbitration_id=0x200, data=b"\\x00", is_extended_id=False)
            sent = 0
            try:
                for _ in range(2000):
                    before = time.monotonic()
                    one.send(msg, timeout=0)
                    sent += 1
            except can.CanOperationError as e:
                at_once = time.monotonic() - before  # the send that found the buffer full
                refused = [str(e), e.error_code]
            before = time.monotonic()
            try:
                one.send(msg, timeout=0.3)
                waited = None
            except can.CanOperationError as e:
                waited = time.monotonic() - before
            for _ in range(5):
                one.send(msg, timeout=None)  # each as soon as the bus takes a frame
            print(json.dumps({"sent": sent, "refused": refused, "at_once": at_once, "waited": waited}))
        """, "--can1", "vcan0", "--can2", "vcan1", launcher_path="talvero-can")
    assert 512 <= got["sent"] <= 540, "the FIFO's depth, and the few the bus took meanwhile"
    assert got["refused"][1] == -12 and "code -12" in got["refused"][0]
    assert got["at_once"] < 0.05, "timeout=0 raises at once"
    # At about 60 frames a second some room comes within 0.3 s: the send then succeeds.
    assert got["waited"] is None or got["waited"] >= 0.3


def test_one_bus_takes_every_frame_of_a_sender_that_keeps_the_bus_full(run, busy_vcan0):
    # Both channels on vcan0: channel 2 hears what channel 1 sends, as it leaves the bus. All
    # the process's threads on one CPU: vcan0 does not echo, so the kernel loops each frame back
    # to channel 2 in the context of the thread that sends it, through that CPU's backlog; the
    # caller and the transmit FIFO's thread take turns at sending, and on two CPUs of an emulated
    # machine, one stopped by its host, a frame then overtook the two before it (received 570,
    # 571, 572, 575, 573, 574, none lost), which a controller's own echo never does.
    got = run("""
        import json, os, threading, can
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        count = 5000
        with can.Bus(interface="talvero", channel=1) as one, can.Bus(interface="talvero", channel=2) as two:
            def send():
                for i in range(count):
                    one.send(can.Message(arbitration_id=0x100, data=i.to_bytes(8, "little"), is_extended_id=False),
                             timeout=None)
            sender = threading.Thread(target=send)
            sender.start()
            got, stamps = [], []
            while len(got) < count and (m := two.recv(timeout=5)) is not None:
                got.append(-1 if m.is_error_frame else int.from_bytes(m.data, "little"))  # -1: a bus state
                stamps.append(m.timestamp)
            sender.join()
            first = next((k for k, v in enumerate(got) if v != k), None)
            near = slice(max(0, (first or 0) - 3), (first or 0) + 5)
            print(json.dumps([got == list(range(count)), len(got), two.frames_lost, first, got[near],
                              [round((t - stamps[near][0]) * 1e6) for t in stamps[near]]]))
        """, "--can1", "vcan0", "--can2", "vcan0", launcher_path="talvero-can")
    exact, received, lost, first, around, micros = got
    assert exact, (f"{received} of 5000 received in order, {lost} counted lost; from frame {first}: {around}, "
                   f"received at these microseconds: {micros}")
    assert lost == 0


def test_can_player_onto_channel_1_is_received_by_the_monitor_on_channel_2(registered, tmp_path):
    trace = tmp_path / "trace.log"
    lines = [f"(1700000000.{i * 1000:06d}) can0 {0x100 + i:03X}#{i:02X}" for i in range(200)]
    trace.write_text("\n".join(lines) + "\n")
    out = tmp_path / "monitor.log"
    monitor = subprocess.Popen([str(BUILD / "talvero-can"), "--can1", "vcan1", "--can2", "vcan0", "--",
                                str(BUILD / "apps" / "talvero-monitor"), "--count", "200", "--time", "30"],
                               stdout=open(out, "w"))
    time.sleep(1.0)
    env = dict(os.environ, PYTHONPATH=registered)
    subprocess.run([str(BUILD / "talvero-can"), "--can1", "vcan0", "--can2", "vcan1", "--", sys.executable,
                    "-m", "can.player", "-i", "talvero", "-c", "1", str(trace)], env=env, check=True, timeout=60)
    monitor.wait(30)
    got = [line.split()[1:] for line in out.read_text().splitlines()]
    assert got == [["ch2", line.split()[2]] for line in lines]
