"""The test bench: expectations met and unmet by a message's content, judged by the bus's stamps
whenever the test process looks; set, stop, start and send seen on the bus; wait and history at
the periods' exact spacing; timing() finding a stopped message; a program that ends early and a
description that does not load; the pytest plugin's fixture and its kept recording."""

import os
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
        """))

    def run(*options):
        return subprocess.run([sys.executable, "-m", "pytest", "-p", "talvero_can.bench.plugin", "-p", "no:cacheprovider",
                               "--basetemp", str(tmp_path / "runs"), *options, str(tmp_path / "test_on_bench.py")],
                              capture_output=True, text=True, timeout=120, cwd=tmp_path)

    done = run()
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 1 passed" in done.stdout
    kept = [line.split("kept: ", 1)[1] for line in done.stdout.splitlines() if "kept: " in line]
    assert len(kept) == 1 and "test_fails" in kept[0] and os.path.getsize(kept[0]) > 0, done.stdout
    assert not list((tmp_path / "runs").glob("test_passes*/bus-1.log")), "a passed test's recording goes"
    done = run("--talvero-keep")
    assert list((tmp_path / "runs").glob("test_passes*/bus-1.log"))
