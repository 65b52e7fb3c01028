"""The test bench: expectations met and unmet by a message's content, judged by the bus's stamps
whenever the test process looks; set, stop, start and send seen on the bus, a one-off send's
values in its frame only, a value out of range refused with nothing sent, IEEE float signals, a
rest bus that sends only on event; wait and history at the periods' exact spacing; timing()
finding a stopped message; a program that ends early or inside an expectation's window, a
description that does not load and an unknown node; the pytest plugin's fixture and its kept
recordings."""

import os
import re
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD, SOURCE, needs

sys.path.insert(0, str(SOURCE))
from talvero_can.bench import Bench, BenchError  # noqa: E402

pytest.importorskip("canmatrix")

NETWORK = SOURCE.parent / "data" / "sample-network.dbc"

# A tester that sends only on event, and an ECU whose readings are IEEE floats, 32 and 64 bits.
TESTER_DBC = """VERSION ""
NS_ :
BS_:
BU_: Tester Ecu
BO_ 1792 Request: 3 Tester
 SG_ Service : 0|8@1+ (1,0) [0|255] "" Ecu
 SG_ Data : 8|16@1+ (1,0) [0|65535] "" Ecu
BO_ 1800 Reading: 4 Ecu
 SG_ Level : 0|32@1- (1,0) [-1000|1000] "bar" Tester
BO_ 1801 Precise: 8 Ecu
 SG_ Value : 0|64@1- (1,0) [-1000000|1000000] "" Tester
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;
BA_DEF_DEF_ "GenMsgCycleTime" 0;
BA_ "GenMsgCycleTime" BO_ 1800 10;
BA_ "GenMsgCycleTime" BO_ 1801 10;
SIG_VALTYPE_ 1800 Level : 1;
SIG_VALTYPE_ 1801 Value : 2;
"""


@pytest.fixture
def tools(monkeypatch):
    """The build's talvero-sim and talvero-monitor first on PATH, as installed ones would be."""
    needs((BUILD / "talvero-sim").exists(), "the built talvero-sim")
    monkeypatch.setenv("PATH", os.pathsep.join([str(BUILD), str(BUILD / "apps"), os.environ["PATH"]]))
    monkeypatch.setenv("PYTHONPATH", str(SOURCE))


@pytest.fixture
def bench(tools, tmp_path):
    with Bench(NETWORK, record=tmp_path / "bus.log") as b:
        yield b


def test_an_expectation_is_met_by_the_content_of_a_frame_and_unmet_with_what_was_seen(bench):
    at = bench.set("EngineSpeed.Gear", 3)
    frame = bench.expect("EngineSpeed", lambda signals: signals["Gear"] == 3 and signals["EngineSpeed"] == 800,
                         within=0.05)
    assert frame.time == at and frame.values["Throttle"] == 0
    assert bench.expect("EngineSpeed.Gear", "Third", within=0.05).time == at
    with pytest.raises(AssertionError) as unmet:
        bench.expect("EngineSpeed.Gear", 5, within=0.1)
    text = str(unmet.value)
    for part in ("EngineSpeed.Gear: expected 5 within 0.1 s", f"of bus time {at:.6f} s", f"by {at + 0.1:.6f} s",
                 "last seen: Third at", str(bench.record)):
        assert part in text, text


def test_within_is_judged_by_the_stamps_not_by_when_the_test_looks(bench):
    at = bench.set("EngineSpeed.EngineSpeed", 2500)
    time.sleep(1.0)  # the test process is late by a second: the frame's stamp still meets it
    assert bench.expect("EngineSpeed.EngineSpeed", 2500, within=0.001).time == at
    # EngineTemps (every 100 ms) next came `after` the set: an expectation of it within a little
    # less is unmet, within that is met, however late they are judged.
    bench.wait(0.15)
    following = next(t for t, _ in bench.history("EngineTemps.CoolantTemp") if t >= at)
    with pytest.raises(AssertionError):
        bench.expect("EngineTemps.CoolantTemp", lambda value: True, within=following - at - 1e-4)
    assert bench.expect("EngineTemps.CoolantTemp", lambda value: True, within=following - at + 1e-7).time == following


def test_set_stop_start_and_send_are_seen_on_the_bus(bench):
    bench.wait(0.15)
    stopped = bench.stop("EngineTemps")
    bench.wait(0.35)
    temps = [t for t, _ in bench.history("EngineTemps.CoolantTemp")]
    assert temps[-1] < stopped and stopped - temps[-1] == pytest.approx(0.1, abs=1e-5)
    started = bench.start("EngineTemps")
    assert started > stopped + 0.35 and bench.history("EngineTemps.CoolantTemp")[-1][0] >= started
    sent = bench.send("DiagRequest", DiagData=0x22)
    assert [t for t, _ in bench.history("DiagRequest.DiagData")] == [sent]
    assert bench.value("DiagRequest.DiagData") == 0x22
    node = bench.stop("Brake")
    bench.wait(0.2)
    assert all(t < node for m in ("WheelSpeeds.WheelSpeedFL", "BrakeStatus.BrakePressure")
               for t, _ in bench.history(m))


def test_a_one_off_send_carries_its_values_in_its_frame_only(bench):
    bench.wait(0.15)
    before = bench.value("EngineTemps.CoolantTemp")
    value = 100 if before != 100 else 101
    sent = bench.send("EngineTemps", CoolantTemp=value)
    bench.wait(0.25)  # two of its cycles of 100 ms
    after = [(t, v) for t, v in bench.history("EngineTemps.CoolantTemp") if t >= sent]
    assert after[0] == (sent, value) and len(after) >= 3
    assert [v for _, v in after[1:]] == [before] * (len(after) - 1), "the cyclic frames keep their value"


@pytest.mark.parametrize("act", [
    lambda b: b.set("DiagRequest.DiagData", 2 ** 64),
    lambda b: b.send("DiagRequest", DiagData=2 ** 64),
    lambda b: b.send("DiagRequest", DiagData=-1),
], ids=["set", "send", "send below"])
def test_a_value_out_of_range_is_refused_and_nothing_is_sent(bench, act):
    with pytest.raises(ValueError, match=r"^DiagRequest\.DiagData: -?\d+ is outside its range, 0 to 18446744073709551615$"):
        act(bench)
    # DiagRequest has no cycle time: its only frame is the next send's.
    sent = bench.send("DiagRequest", DiagData=5)
    assert bench.history("DiagRequest.DiagData") == [(sent, 5)]


def test_wait_and_history_keep_the_exact_periods_of_bus_time(bench):
    start = bench.now
    until = bench.wait(0.5)
    assert until >= start + 0.5
    speeds = [t for t, _ in bench.history("EngineSpeed.EngineSpeed")]
    assert speeds[-1] > until - 0.011, "every frame stamped up to the wait's end is heard"
    spacing = {round((b - a) * 1e6) for a, b in zip(speeds, speeds[1:])}
    assert spacing <= {9999, 10000, 10001}, spacing  # 10 ms, within the float stamps' rounding


def test_timing_finds_a_stopped_message(tools, tmp_path):
    with Bench(NETWORK, record=tmp_path / "bus.log") as b:
        b.wait(1.1)  # every message, those of 1000 ms too, has come
        assert b.timing().breaches == []
        b.stop("EngineTemps")
        b.wait(0.6)
        breaches = b.timing().breaches
    assert breaches and all("EngineTemps" in line for line in breaches), breaches


@pytest.fixture
def tester(tmp_path):
    path = tmp_path / "tester.dbc"
    path.write_text(TESTER_DBC)
    return path


@pytest.mark.parametrize("target, value, kind", [("Reading.Level", 1.1, "<f"), ("Precise.Value", 0.1, "<d"),
                                                ("Reading.Level", -999.9, "<f")])
def test_an_ieee_float_signal_is_set_and_expected_as_its_frame_carries_it(tools, tmp_path, tester, target, value, kind):
    with Bench(tester, under_test=["Tester"], record=tmp_path / "bus.log") as b:
        at = b.set(target, value)
        assert b.value(target) == struct.unpack(kind, struct.pack(kind, value))[0]
        assert b.expect(target, value, within=0).time == at


def test_a_rest_bus_that_sends_only_on_event_starts_and_is_driven(tools, tmp_path, tester):
    with Bench(tester, under_test=["Ecu"], record=tmp_path / "bus.log") as b:
        assert b.history("Request.Service") == []
        b.set("Request.Data", 0x1234)  # no cycle time: it goes with the next send
        sent = b.send("Request", Service=0x22)
        assert [(t, f.values) for t, f in [(sent, b.expect("Request", lambda s: True, within=0))]] == \
            [(sent, {"Service": 0x22, "Data": 0x1234})]
        b.wait(0.1)
        assert b.history("Request.Service") == [(sent, 0x22)]


def test_an_unknown_node_under_test_is_a_value_error_naming_the_nodes(tools):
    with pytest.raises(ValueError, match="under_test: .*no node 'Nobody'; its nodes are Engine, Brake, Body, Dashboard"):
        Bench(NETWORK, under_test=["Nobody"])


# Says it is ready by a DashRequests frame, then ends with status 4 once it hears gear 5.
ENDS_AT_GEAR_5 = """
import sys
import can
from talvero_can.bus import TalveroBus
bus = TalveroBus(channel=1, bitrate=500000)
bus.send(can.Message(arbitration_id=0x410, is_extended_id=False, data=bytes(2)))
while True:
    m = bus.recv(1.0)
    if m is not None and m.arbitration_id == 0x0C0 and m.data[3] & 0x0F == 5:
        print("dashboard: gear 5, ending", flush=True)
        sys.exit(4)
"""


# A node under test that answers each dimmer frame of BodyMux (page 1) at once with a DashRequests
# frame of the same brightness.
REACTS_AT_ONCE = """
import can
from talvero_can.bus import TalveroBus
bus = TalveroBus(channel=1, bitrate=500000)
while True:
    m = bus.recv(1.0)
    if m is not None and m.arbitration_id == 0x300 and m.data[0] == 1:
        bus.send(can.Message(arbitration_id=0x410, is_extended_id=False, data=bytes([0, m.data[2]])))
"""


@pytest.mark.parametrize("run", range(3))
def test_a_node_that_answers_at_once_meets_a_2_ms_window_every_time(tools, tmp_path, run):
    # In virtual time the node's answer follows from the bus's schedule alone, however late the
    # machine lets it run: the same verdicts alone and beside busy processes, every run.
    script = tmp_path / "node.py"
    script.write_text(REACTS_AT_ONCE)
    with Bench(NETWORK, under_test=["Dashboard"], program=[sys.executable, str(script)],
               record=tmp_path / "bus.log") as b:
        b.set("BodyMux.BodyPage", 1)
        for level in (10, 20.5, 40, 60, 99.5):
            asked = b.set("BodyMux.Dimmer", level)
            answer = b.expect("DashRequests.DisplayBrightness", level, within=0.002)
            assert asked < answer.time < asked + 0.002


@pytest.mark.parametrize("look", ["at once", "after the window"])
def test_a_program_that_ends_inside_a_window_is_an_error_whenever_the_test_looks(tools, tmp_path, look):
    script = tmp_path / "dashboard.py"
    script.write_text(ENDS_AT_GEAR_5)
    within = 2.0
    # Looking late is a matter of wall time, so on a bus in real time; in virtual time the bus's
    # time does not run on while the test looks away.
    with Bench(NETWORK, under_test=["Dashboard"], program=[sys.executable, str(script)],
               record=tmp_path / "bus.log", virtual_time=look == "at once") as b:
        for _ in range(600):
            if b.history("DashRequests.ChimeRequest"):
                break
            b.wait(0.05)
        at = b.set("EngineSpeed.Gear", 5)
        if look == "after the window":
            while b.now < at + within + 0.2:
                time.sleep(0.05)
        with pytest.raises(BenchError) as ended:
            b.expect("DashRequests.ChimeRequest", 1, within=within)
    text = str(ended.value)
    assert text.startswith(f"DashRequests.ChimeRequest: expected 1 within 2 s of bus time {at:.6f} s, but the "
                           "program under test (python3) ended with status 4 between bus time "), text
    first, last = map(float, re.search(r"between bus time ([\d.]+) s and ([\d.]+) s", text).groups())
    # When it ended, not when the bench noticed: after the frame of gear 5, inside the window.
    assert first <= last and at - 0.001 <= last < at + within, text
    assert "the last frame heard by then at " in text
    sections = text.split("\n--- ")[1:]
    assert sections[0].startswith("python3's last lines:") and "dashboard: gear 5, ending" in sections[0], text


def test_a_program_that_ends_early_is_an_error_with_its_last_lines(tools, tmp_path):
    program = [sys.executable, "-c", "print('dashboard: no calibration found', flush=True); raise SystemExit(3)"]
    with pytest.raises(BenchError) as failed:
        Bench(NETWORK, under_test=["Dashboard"], program=program, record=tmp_path / "bus.log")
    text = str(failed.value)
    assert "the program under test" in text and "status 3" in text and "no calibration found" in text, text


@pytest.mark.parametrize("content, message", [
    ("", "holds no messages"),
    ('VERSION ""\nBU_: A\nBO_ 1 M: 1 A\n SG_ S : 0|8@1+ (1,0 [0|1] "" A\n', ":4: cannot be read"),
])
def test_a_description_that_does_not_load_is_an_error_naming_it(tools, tmp_path, content, message):
    dbc = tmp_path / "bad.dbc"
    dbc.write_text(content)
    with pytest.raises(BenchError, match=message):
        Bench(dbc)


def test_the_plugin_closes_its_benches_and_keeps_a_failed_tests_recording(tools, tmp_path):
    (tmp_path / "test_on_bench.py").write_text(textwrap.dedent(f"""
        def test_passes(talvero_bench):
            bench = talvero_bench({str(NETWORK)!r}, under_test=["Dashboard"])
            bench.expect("EngineSpeed.EngineSpeed", 800, within=0.1)

        def test_fails(talvero_bench):
            bench = talvero_bench({str(NETWORK)!r}, under_test=["Dashboard"])
            bench.expect("EngineSpeed.EngineSpeed", 900, within=0.1)

        def test_passes_with_a_recording_of_its_own(talvero_bench, tmp_path):
            bench = talvero_bench({str(NETWORK)!r}, under_test=["Dashboard"], record=tmp_path / "mine.log")
            bench.expect("EngineSpeed.EngineSpeed", 800, within=0.1)
        """))

    def run(*options):
        return subprocess.run([sys.executable, "-m", "pytest", "-p", "talvero_can.bench.plugin", "-p", "no:cacheprovider",
                               "--basetemp", str(tmp_path / "runs"), *options, str(tmp_path / "test_on_bench.py")],
                              capture_output=True, text=True, timeout=120, cwd=tmp_path)

    done = run()
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 2 passed" in done.stdout
    kept = [line.split("kept: ", 1)[1] for line in done.stdout.splitlines() if "kept: " in line]
    assert len(kept) == 1 and "test_fails" in kept[0] and os.path.getsize(kept[0]) > 0, done.stdout
    assert not list((tmp_path / "runs").glob("test_passes*/bus-1.log")), "a passed test's recording goes"
    mine = {p.resolve() for p in (tmp_path / "runs").glob("test_passes_with_a_recordin*/mine.log")}
    assert len(mine) == 1 and mine.pop().stat().st_size > 0, "one the test asked for stays"
    done = run("--talvero-keep")
    assert list((tmp_path / "runs").glob("test_passes*/bus-1.log"))
