"""talvero-restbus: payloads against frames worked out by hand and canmatrix's own decoding,
options and control lines on python-can's virtual bus, and periods in bus time on the simulated
board, judged frame by frame from its recording and by talvero-timing --dbc."""

import io
import math
import os
import signal
import subprocess
import sys
import time
import types
import uuid
from pathlib import Path

import can
import pytest

from conftest import BUILD, SOURCE, needs
from kinds import KINDS_DBC

sys.path.insert(0, str(SOURCE))
from talvero_can.restbus import cli as restbus_cli  # noqa: E402
from talvero_can.frame_bits import frame_bits  # noqa: E402
from talvero_can.network import Message, load_network  # noqa: E402
from talvero_can.restbus.player import Played, RestBus, stagger_offsets  # noqa: E402

pytest.importorskip("canmatrix")

NETWORK = SOURCE.parent / "data" / "sample-network.dbc"
HOOK = SOURCE.parent / "data" / "sample-network-hook.py"
BIT_US = 2  # 500 kbit/s



@pytest.fixture
def kinds(tmp_path):
    path = tmp_path / "kinds.dbc"
    path.write_text(KINDS_DBC)
    return load_network(str(path))


def played(network, name, counters=()):
    return Played(next(m for m in network.messages if m.name == name), list(counters))


def set_values(p, values):
    bus = can.Bus(interface="virtual", channel=str(uuid.uuid4()))
    rest = RestBus(bus, None, [p])
    for name, value in values.items():
        rest.set(f"{p.name}.{name}", value)
    bus.shutdown()


@pytest.mark.parametrize("message, values, expected", [
    # start values: Speed 3200 raw (800 rpm), Temp 130 raw (90 C), the rest 0.
    ("Kinds", {}, "800c820000000000"),
    # Speed 800.5 rpm = 3202 = 0x0C82, intel: 82 0C. Temp 90 C = 130 = 0x82. Delta -1.5 = -3 =
    # 0xFD. Pressure 100 bar = 1000 = 0x3E8, motorola from bit 39 (byte 4's top bit): 3E, then
    # 8 in byte 5's top half. Torque -2 Nm = -4 = 0xFFC, motorola from bit 43 (byte 5's bit 3):
    # F in byte 5's low half, FC in byte 6. Flag 1 in byte 7's bit 0.
    ("Kinds", {"Speed": "800.5", "Temp": "90", "Delta": "-1.5", "Pressure": "100", "Torque": "-2", "Flag": "1"},
     "820c82fd3e8ffc01"),
    # The extremes of each range.
    ("Kinds", {"Speed": "16383.75", "Temp": "-40", "Delta": "-64", "Pressure": "409.5", "Torque": "1023.5"},
     "ffff0080fff7ff00"),
    # Multiplexed: page 1 (the start value) carries Right = 4660 = 0x1234; page 0 carries Left.
    ("Paged", {}, "01341200"),
    ("Paged", {"Page": "0", "Left": "7"}, "00070000"),
])
def test_payloads_match_frames_worked_out_by_hand_and_canmatrix_decodes_them(kinds, message, values, expected):
    p = played(kinds, message)
    set_values(p, values)
    payload = p.encoded()
    assert payload.hex() == expected
    decoded = p.frame.decode(payload)
    for name, value in values.items():
        assert float(decoded[name].phys_value) == pytest.approx(float(value)), name


def test_counters_count_each_send_and_wrap_at_their_size(kinds):
    p = played(kinds, "Counted", ["Alive", "Tick"])
    seen = []
    for _ in range(18):
        byte = p.encoded()[0]
        tick = byte >> 4
        seen.append((byte & 7, tick - 16 if tick > 7 else tick))
        p.count()
    assert [a for a, _ in seen] == [k % 8 for k in range(18)]  # 3 bits: 0..7, then 0
    assert [t for _, t in seen][:4] == [6, 7, -8, -7]  # signed 4 bits from the start value 6


def _cycled(cycles_ms, length=8):
    """Messages of those cycles, as the offsets see a played one, identifiers from 0x100 up."""
    return [types.SimpleNamespace(period=c / 1000, message=Message(f"M{k}", 0x100 + k, False, length, c, ("A",)))
            for k, c in enumerate(cycles_ms)]


def _frame_us(m, bitrate=500000):
    return frame_bits(m.ident, m.extended, False, m.length, bytes([0xAA] * m.length)) * 1e6 / bitrate


def _assert_no_frame_waits(played, offsets):
    """Over the cycles' common multiple, each frame falls due only once the one before is over."""
    cycles = [round(p.period * 1e6) for p in played]
    span = math.lcm(*cycles)
    starts = sorted((round(o * 1e6) + n * c, _frame_us(p.message))
                    for p, o, c in zip(played, offsets, cycles) for n in range(span // c))
    for (t0, d0), (t1, _) in zip(starts, starts[1:]):
        assert t1 >= t0 + d0, f"a frame due at {t1} us waits for the one due at {t0} us"


@pytest.mark.parametrize("cycles_ms", [
    [10] * 20,                         # one cycle's messages: spread over all of it
    [10] * 8 + [20] * 8 + [50] * 6,    # cycles that divide each other
    [10, 10, 15, 15, 25, 40, 100, 100, 1000],
])
def test_start_offsets_spread_each_cycle_and_no_frame_waits_on_a_free_bus(cycles_ms):
    played = _cycled(cycles_ms)
    offsets = stagger_offsets(played, 500000)
    _assert_no_frame_waits(played, offsets)
    # The shortest cycle's messages cover all of it: no gap between two of them (the last back
    # round to the first) is above twice the even spacing.
    shortest = min(cycles_ms)
    phases = sorted(o * 1e3 % shortest for o, c in zip(offsets, cycles_ms) if c == shortest)
    gaps = [b - a for a, b in zip(phases, phases[1:])] + [phases[0] + shortest - phases[-1]]
    assert max(gaps) <= 2 * shortest / len(phases), phases


def test_start_offsets_of_the_sample_network_keep_frames_apart():
    network = load_network(str(NETWORK))
    played = [Played(m) for m in network.messages if m.cycle_ms]
    _assert_no_frame_waits(played, stagger_offsets(played, 500000))


def test_a_start_delay_in_the_description_is_taken_and_the_others_keep_clear_of_it(tmp_path):
    dbc = tmp_path / "delays.dbc"
    lines = ['VERSION ""', "NS_ :", "BS_:", "BU_: A B"]
    for k in range(6):
        lines += [f"BO_ {256 + k} M{k}: 8 A", f' SG_ S{k} : 0|8@1+ (1,0) [0|255] "" B']
    lines += ['BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;', 'BA_DEF_ BO_ "GenMsgStartDelayTime" INT 0 65535;',
              'BA_DEF_DEF_ "GenMsgCycleTime" 0;', 'BA_DEF_DEF_ "GenMsgStartDelayTime" 0;']
    lines += [f'BA_ "GenMsgCycleTime" BO_ {256 + k} 10;' for k in range(6)]
    lines += ['BA_ "GenMsgStartDelayTime" BO_ 256 7;', 'BA_ "GenMsgStartDelayTime" BO_ 257 23;']
    dbc.write_text("\n".join(lines) + "\n")
    network = load_network(str(dbc))
    assert [m.start_delay_ms for m in network.messages] == [7, 23, None, None, None, None]
    played = [Played(m) for m in network.messages]
    offsets = stagger_offsets(played, 500000)
    assert offsets[:2] == [0.007, 0.023]
    _assert_no_frame_waits(played, offsets)


@pytest.mark.parametrize("args, message", [
    (["--set", "EngineSpeed.Throttle=150"], "--set EngineSpeed.Throttle: 150 is outside its range, 0 to 100 %"),
    (["--set", "EngineSpeed.Throttle=fast"], "--set EngineSpeed.Throttle: fast is not a number"),
    (["--set", "EngineSpeed.Throttle"], "expected MESSAGE.SIGNAL=VALUE"),
    (["--set", "EngineSpeed.Nothing=1"], "EngineSpeed has no signal 'Nothing'; its signals are EngineSpeed, Throttle"),
    (["--set", "Nothing.X=1"], "no message 'Nothing'; its messages are EngineSpeed, EngineTorque"),
    (["--node", "Engine", "--set", "EngineSpeed.Gear=1"], "EngineSpeed is sent by Engine, which the rest bus does not play"),
    (["--node", "Gateway"], "no node 'Gateway'; its nodes are Engine, Brake, Body, Dashboard"),
    (["--play", "Gateway"], "no node 'Gateway'"),
    (["--counter", "BodyStatus.Missing"], "BodyStatus has no signal 'Missing'"),
    (["--counter-pattern", "("], "--counter-pattern '('"),
    (["--hook", "/nonexistent/hook.py"], "--hook /nonexistent/hook.py: no such file"),
])
def test_bad_options_are_refused_with_what_is_there(capsys, args, message):
    assert restbus_cli.main([str(NETWORK), "--list", *args]) == 2
    assert message in capsys.readouterr().err


def test_a_hook_without_its_function_and_a_description_with_a_bad_line_are_refused(tmp_path, capsys):
    hook = tmp_path / "hook.py"
    hook.write_text("def other(message, payload):\n    return payload\n")
    assert restbus_cli.main([str(NETWORK), "--list", "--hook", str(hook)]) == 2
    assert "defines no function hook(message, payload)" in capsys.readouterr().err
    bad = tmp_path / "bad.dbc"
    bad.write_text(KINDS_DBC.replace(' SG_ Flag : 56|1@1+ (1,0) [0|1] "" B', " SG_ Flag : 56|1@1+ (1,0 [0|1"))
    assert restbus_cli.main([str(bad), "--list"]) == 2
    err = capsys.readouterr().err
    assert f"{bad}:11: cannot be read" in err, err


def test_list_gives_every_message_and_what_is_played(capsys):
    assert restbus_cli.main([str(NETWORK), "--list", "--node", "Dashboard"]) == 0
    out = capsys.readouterr().out
    assert "0C0  EngineSpeed  from Engine  8 bytes  10 ms  played" in out
    assert "400  DashInfo  from Dashboard  4 bytes  100 ms  under test" in out
    assert "7DF  DiagRequest  from Dashboard  8 bytes  no cycle time  under test" in out
    assert "    ActualTorque  bit 7, 12 bits motorola signed, x0.5 +0, -1024 to 1023.5 Nm, start 0.0" in out
    assert "    BodyPage  bit 0, 8 bits intel unsigned, x1 +0, 0 to 2, start 0 multiplexer" in out
    assert restbus_cli.main([str(NETWORK), "--list", "--play", "Dashboard"]) == 0
    out = capsys.readouterr().out
    assert "DiagRequest  from Dashboard  8 bytes  no cycle time  not played: no cycle time" in out
    assert "EngineSpeed  from Engine  8 bytes  10 ms  under test" in out


# ---- On python-can's virtual bus, in this process ------------------------------------------

class Script:
    """Control lines, each handed over once its time (seconds after the start) has come."""

    def __init__(self, lines):
        self.lines, self.start = list(lines), time.monotonic()

    def __call__(self, timeout):
        if not self.lines:
            time.sleep(timeout if timeout is not None else 0.01)
            return []
        at, line = self.lines[0]
        wait = self.start + at - time.monotonic()
        if timeout is not None and wait > timeout:
            time.sleep(timeout)
            return []
        time.sleep(max(0.0, wait))
        self.lines.pop(0)
        return [line]


def play_virtual(args, lines, seconds):
    """Plays the sample network on a virtual bus for `seconds` with control lines; returns the
    frames heard, each (time after the start, identifier, payload), and what went to stderr."""
    channel = str(uuid.uuid4())
    listener = can.Bus(interface="virtual", channel=channel)
    sender = can.Bus(interface="virtual", channel=channel)
    network = load_network(str(NETWORK))
    parsed = restbus_cli.parser().parse_args([str(NETWORK), *args])
    hook = restbus_cli._load_hook(parsed.hook) if parsed.hook else None
    err = io.StringIO()
    rest = RestBus(sender, network, restbus_cli.played_network(network, parsed), hook=hook, err=err)
    assert not rest.timed, "the virtual bus keeps no periods: the rest bus's own clock sends"
    start, wall = time.monotonic(), time.time()  # the virtual bus stamps by the wall clock
    rest.start()
    rest.run(start + seconds, Script(lines))
    rest.stop_all()
    heard = []
    while (m := listener.recv(0)) is not None:
        heard.append((m.timestamp - wall, m.arbitration_id, bytes(m.data)))
    sender.shutdown()
    listener.shutdown()
    return heard, err.getvalue()


def test_control_lines_change_the_running_network():
    heard, err = play_virtual(["--node", "Dashboard"], [
        (0.10, "set EngineSpeed.EngineSpeed 1000.25"),
        (0.15, "stop WheelSpeeds"),
        (0.20, "send BodyVersion"),
        (0.25, "stop Engine"),
        (0.30, "start WheelSpeeds"),
        (0.32, "set EngineSpeed.Throttle 150"),  # out of range: refused, the network goes on
        (0.33, "jump EngineSpeed"),
        (0.34, "stop Nobody"),
        (0.35, "set DashInfo.FuelLevel 10"),
    ], 0.45)

    def times(ident, payload=None):
        return [t for t, i, d in heard if i == ident and (payload is None or d == payload)]

    speeds = [(t, d) for t, i, d in heard if i == 0x0C0]
    assert speeds and all(d[:2] == bytes.fromhex("800c") for t, d in speeds if t < 0.09)
    assert all(d[:2] == bytes.fromhex("a10f") for t, d in speeds if 0.11 < t)  # 1000.25 rpm = 4001 = 0xFA1
    assert not [t for t in times(0x0C0) + times(0x0C8) + times(0x1F0) if t > 0.27], "stop Engine"
    wheels = times(0x0D0)
    assert not [t for t in wheels if 0.17 < t < 0.29] and [t for t in wheels if t > 0.31], "stop, start"
    assert len([t for t in times(0x5F0) if 0.19 < t < 0.22]) == 1, "send: once, now"
    assert times(0x320) and max(times(0x320)) > 0.4, "the others went on"
    assert "'set EngineSpeed.Throttle 150': EngineSpeed.Throttle: 150 is outside its range, 0 to 100 %" in err
    assert "'jump EngineSpeed': expected: set MESSAGE.SIGNAL VALUE" in err
    assert "'stop Nobody': no message 'Nobody'" in err and "its nodes are Engine, Brake, Body, Dashboard" in err
    assert "'set DashInfo.FuelLevel 10': DashInfo is sent by Dashboard, which the rest bus does not play" in err


def test_a_one_off_send_carries_its_values_in_that_frame_only_and_a_bad_one_sends_nothing():
    channel = str(uuid.uuid4())
    listener = can.Bus(interface="virtual", channel=channel)
    sender = can.Bus(interface="virtual", channel=channel)
    network = load_network(str(NETWORK))
    parsed = restbus_cli.parser().parse_args([str(NETWORK), "--counter", "EngineSpeed.EngineCounter"])
    err = io.StringIO()
    rest = RestBus(sender, network, restbus_cli.played_network(network, parsed), err=err)
    temps, speed = rest.by_name["EngineTemps"].encoded(), rest.by_name["EngineSpeed"].encoded()
    try:
        for line in ["send EngineTemps CoolantTemp=100 OilTemp=-40", "send EngineTemps",
                     "send EngineTemps CoolantTemp=300", "send EngineTemps OilTemp=90 Nothing=1",
                     "send EngineTemps CoolantTemp", "send EngineSpeed EngineCounter=9", "send EngineSpeed"]:
            rest.control(line)
        heard = []
        while (m := listener.recv(0)) is not None:
            heard.append((m.arbitration_id, bytes(m.data)))
    finally:
        sender.shutdown()
        listener.shutdown()
    # 100 degC is 140 raw and -40 degC 0 (offset -40), bytes 0 and 1, in this frame only. The
    # counter (byte 6's low nibble) is 9 in its one-off frame, then goes on from its own 0 to 1.
    counted = lambda k: speed[:6] + bytes([speed[6] & 0xF0 | k]) + speed[7:]  # noqa: E731
    assert heard == [(0x1F0, bytes([140, 0]) + temps[2:]), (0x1F0, temps), (0x0C0, counted(9)), (0x0C0, counted(1))]
    assert "'send EngineTemps CoolantTemp=300': EngineTemps.CoolantTemp: 300 is outside its range, -40 to 215 degC" \
        in err.getvalue()
    assert "EngineTemps has no signal 'Nothing'" in err.getvalue()
    assert "'send EngineTemps CoolantTemp': 'CoolantTemp': expected SIGNAL=VALUE" in err.getvalue()


def test_counters_and_the_hook_make_every_frame():
    heard, err = play_virtual(["--counter-pattern", "Counter$", "--counter", "BodyStatus.IgnitionOn",
                               "--hook", str(HOOK)], [], 0.3)
    assert not err
    engine = [d for _, i, d in heard if i == 0x0C0]
    assert len(engine) >= 20
    assert [d[6] & 0x0F for d in engine] == [k % 16 for k in range(len(engine))]  # 4 bits: wraps
    assert all(d[7] == sum(d[:7]) & 0xFF for d in engine), "the hook's checksum in every frame"
    body = [d for _, i, d in heard if i == 0x320]
    assert [(d[0] & 1, d[0] >> 4) for d in body] == [((1 + k) % 2, k % 16) for k in range(len(body))]
    brake = [d for _, i, d in heard if i == 0x0D8]
    assert [d[2] & 0x0F for d in brake][:3] == [0, 1, 2]  # motorola, bits 19 to 16


def test_a_failing_hook_stops_its_message_and_sends_nothing_half_made(tmp_path):
    hook = tmp_path / "hook.py"
    hook.write_text("def hook(message, payload):\n"
                    "    if message == 'BodyStatus':\n        raise RuntimeError('no key')\n"
                    "    return payload[:1] if message == 'Climate' else payload\n")
    heard, err = play_virtual(["--hook", str(hook)], [], 0.15)
    assert not [i for _, i, _ in heard if i in (0x320, 0x310)]
    assert "BodyStatus stopped: the hook failed: RuntimeError: no key" in err
    assert "Climate stopped: the hook returned bytes of length 1, not 4 bytes" in err
    assert [i for _, i, _ in heard if i == 0x0C0], "the others go on"


# ---- On the simulated board ----------------------------------------------------------------

def read_log(path):
    """The recording's frames: (stamp in microseconds, identifier, payload)."""
    frames = []
    for line in Path(path).read_text().splitlines():
        stamp, _, frame = line.split()
        ident, data = frame.split("#")
        frames.append((round(float(stamp[1:-1]) * 1e6), int(ident, 16), bytes.fromhex(data)))
    return frames


def starts_by_ident(frames):
    """Each frame's start of frame: its stamp (its end) less its bits."""
    out = {}
    for end, ident, data in frames:
        out.setdefault(ident, []).append(end - frame_bits(ident, ident > 0x7FF, False, len(data), data) * BIT_US)
    return out


def restbus(registered, *args, launcher=(), stdin=None, timeout=60, env=None):
    env = dict(os.environ, PYTHONPATH=registered, **(env or {}))
    cmd = [str(BUILD / "talvero-sim"), *launcher, "--", sys.executable, "-m", "talvero_can.restbus",
           str(NETWORK), "-i", "talvero", "-c", "1", *args]
    return subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=timeout)


def timing(*args):
    return subprocess.run([sys.executable, "-m", "talvero_can.timing", *map(str, args)],
                          cwd=SOURCE, capture_output=True, text=True, timeout=60)


def test_every_period_is_exact_in_bus_time_and_talvero_timing_passes_it(registered, tmp_path):
    needs((BUILD / "talvero-sim").exists(), "the built talvero-sim")
    record = tmp_path / "rest.log"
    # Long enough for a message of 1000 ms whose phase is near the end of its cycle to come twice.
    done = restbus(registered, "--duration", "2.5", "--counter-pattern", "Counter", "--hook", str(HOOK),
                   launcher=("--record", str(record)))
    assert done.returncode == 0, done.stderr
    assert "playing 14 messages of Body, Brake, Dashboard, Engine" in done.stderr
    frames = read_log(record)
    cycles = {m.ident: round(m.cycle_ms * 1000) for m in load_network(str(NETWORK)).messages if m.cycle_ms}
    starts = starts_by_ident(frames)
    assert set(starts) == set(cycles)
    for ident, at in starts.items():
        assert len(at) >= 1_400_000 // cycles[ident], hex(ident)
        assert {b - a for a, b in zip(at, at[1:])} <= {cycles[ident]}, hex(ident)
    engine = [d for _, i, d in frames if i == 0x0C0]
    assert [d[6] for d in engine] == [k % 16 for k in range(len(engine))]
    assert all(d[7] == sum(d[:7]) & 0xFF for d in engine)
    # Frame ends differ from starts only by the stuffing of changing payloads: microseconds.
    judged = timing(record, "--dbc", NETWORK, "--tolerance-ms", "0.01", "--json")
    assert judged.returncode == 0, judged.stdout + judged.stderr


def test_talvero_timing_fails_the_recording_of_a_stopped_message_or_a_changed_cycle(registered, tmp_path):
    needs((BUILD / "talvero-sim").exists(), "the built talvero-sim")
    record = tmp_path / "rest.log"
    proc = subprocess.Popen([str(BUILD / "talvero-sim"), "--record", str(record), "--", sys.executable, "-m",
                             "talvero_can.restbus", str(NETWORK), "-i", "talvero", "-c", "1", "--duration", "3"],
                            env=dict(os.environ, PYTHONPATH=registered), stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)

    def until_recorded(condition):
        """Waits until the recording, as the bus wrote it so far, meets the condition."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                idents = [i for _, i, _ in read_log(record)] if record.exists() else []
            except ValueError:  # a line the bus is still writing
                idents = []
            if idents and condition(idents):
                return
            time.sleep(0.02)
        pytest.fail("the recording did not come")

    # BodyStatus (0x320, 50 ms) stops once it has been heard, and starts again once 30 frames of
    # EngineSpeed (10 ms) went by after its last frame: a gap of 300 ms or more in bus time,
    # whenever the process got round to each line.
    until_recorded(lambda idents: 0x320 in idents)
    proc.stdin.write("stop BodyStatus\n")
    proc.stdin.flush()
    until_recorded(lambda idents: idents[len(idents) - idents[::-1].index(0x320):].count(0x0C0) >= 30)
    proc.stdin.write("start BodyStatus\n")
    proc.stdin.close()  # the end of the control, not of the network
    assert proc.wait(timeout=60) == 0, proc.stderr.read()
    proc.stderr.close()
    judged = timing(record, "--dbc", NETWORK, "--tolerance", "10")
    assert judged.returncode == 1
    assert "can1 320 BodyStatus: gap" in judged.stdout or "can1 320 BodyStatus: period" in judged.stdout, judged.stdout
    assert "EngineSpeed:" not in judged.stdout

    changed = tmp_path / "changed.dbc"
    changed.write_text(NETWORK.read_text().replace('BA_ "GenMsgCycleTime" BO_ 800 50;', 'BA_ "GenMsgCycleTime" BO_ 800 40;'))
    judged = timing(record, "--dbc", changed, "--tolerance", "10")
    assert judged.returncode == 1
    assert "can1 320 BodyStatus: period 50.000 ms at" in judged.stdout, judged.stdout


def test_sigterm_ends_it_cleanly_and_the_end_of_stdin_does_not(registered, tmp_path):
    needs((BUILD / "talvero-sim").exists(), "the built talvero-sim")
    record = tmp_path / "rest.log"
    proc = subprocess.Popen([str(BUILD / "talvero-sim"), "--record", str(record), "--", sys.executable, "-m",
                             "talvero_can.restbus", str(NETWORK), "-i", "talvero", "-c", "1"],
                            env=dict(os.environ, PYTHONPATH=registered), stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not record.exists() or len(record.read_text().splitlines()) < 300):
            time.sleep(0.05)
        assert proc.poll() is None, "standard input at its end ended the network"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def test_the_rest_bus_and_a_legacy_program_share_a_named_bus(registered, tmp_path):
    needs((BUILD / "talvero-sim").exists(), "the built talvero-sim")
    runtime = tmp_path / "run"  # the folder of buses, the test's own
    runtime.mkdir(mode=0o700)
    name, place = "restbus", {"XDG_RUNTIME_DIR": str(runtime)}
    monitor = subprocess.Popen([str(BUILD / "talvero-sim"), "--bus", name, "--", str(BUILD / "apps" / "talvero-monitor"),
                                "--count", "1200", "--time", "30"], env=dict(os.environ, **place),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)
        # 1200 events are 600 frames, each heard on both channels: 1.7 s of the rest bus's 2.
        done = restbus(registered, "--node", "Dashboard", "--duration", "2", "--counter-pattern", "Counter",
                       "--hook", str(HOOK), launcher=("--bus", name), env=place)
        assert done.returncode == 0, done.stderr
        out, err = monitor.communicate(timeout=30)
    finally:
        if monitor.poll() is None:
            monitor.kill()
            monitor.communicate()
    assert monitor.returncode == 0, err
    frames = []
    for line in out.splitlines():
        stamp, interface, frame = line.split()
        if interface != "ch1":  # the monitor hears the bus on both its channels
            continue
        ident, data = frame.split("#")
        frames.append((round(float(stamp[1:-1]) * 1e6), int(ident, 16), bytes.fromhex(data)))
    starts = starts_by_ident(frames)
    network = load_network(str(NETWORK))
    cycles = {m.ident: round(m.cycle_ms * 1000) for m in network.messages if m.cycle_ms and "Dashboard" not in m.senders}
    assert set(starts) == set(cycles), "the Dashboard's messages are the program under test's"
    for ident, at in starts.items():
        assert {b - a for a, b in zip(at, at[1:])} <= {cycles[ident]}, hex(ident)
    assert len(starts[0x0C0]) >= 140
    deadline = time.monotonic() + 10
    while list((runtime / "talvero").iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not list((runtime / "talvero").iterdir()), "the bus goes with its last program, its files too"
