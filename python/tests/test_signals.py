"""talvero-signals: each kind of signal decoded against bytes worked out by hand and against
canmatrix's own decoding, the lines, CSV and JSON, what --signal, --node and --changes show, a
frame that holds no signal whole, the picture, the live view read off a terminal, a live
channel, and bad input: options, descriptions, and traces of every format that are malformed,
corrupt or cut short."""

import csv
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ElementTree

import can
import pytest

from conftest import SOURCE, needs
from kinds import KINDS_DBC

sys.path.insert(0, str(SOURCE))
from talvero_can.decoding import Decoder  # noqa: E402
from talvero_can.network import load_network  # noqa: E402
from talvero_can.signals import cli  # noqa: E402
from talvero_can.signals.choice import Choice  # noqa: E402
from talvero_can.signals.view import Table  # noqa: E402

pytest.importorskip("canmatrix")

NETWORK = SOURCE.parent / "data" / "sample-network.dbc"


@pytest.fixture
def kinds_path(tmp_path):
    path = tmp_path / "kinds.dbc"
    path.write_text(KINDS_DBC)
    return path


@pytest.fixture
def kinds(kinds_path):
    return load_network(str(kinds_path))


def decoded(network, name, payload):
    m = next(m for m in network.messages if m.name == name)
    plan = Decoder(network).plan(m.ident, m.extended)
    return {s.name: (raw, s.value(raw), s.labels.get(raw)) for s, raw in plan.raws(bytes.fromhex(payload))}


@pytest.mark.parametrize("message, payload, expected", [
    # Speed 0x0C82 = 3202 x 0.25 = 800.5 rpm (intel: 82 0C). Temp 0x82 = 130 - 40 = 90. Delta 0xFD
    # = -3 x 0.5. Pressure motorola from bit 39: 3E then byte 5's top nibble 8: 0x3E8 = 1000 x 0.1.
    # Torque motorola from bit 43: byte 5's low nibble F, then FC: 0xFFC = -4 x 0.5. Flag: byte 7.
    ("Kinds", "820c82fd3e8ffc01", {"Speed": (3202, 800.5), "Temp": (130, 90), "Delta": (-3, -1.5),
                                   "Pressure": (1000, 100.0), "Torque": (-4, -2.0), "Flag": (1, 1)}),
    # The ends of each range: 0xFFFF, 0, 0x80 = -128, 0xFFF, 0x7FF = 2047.
    ("Kinds", "ffff0080fff7ff00", {"Speed": (65535, 16383.75), "Temp": (0, -40), "Delta": (-128, -64.0),
                                   "Pressure": (4095, 409.5), "Torque": (2047, 1023.5), "Flag": (0, 0)}),
    # A frame of 2 bytes holds only the signal its bytes hold whole.
    ("Kinds", "820c", {"Speed": (3202, 800.5)}),
    # Page 1 carries Right (0x1234, intel), page 0 Left: each only its own.
    ("Paged", "01341200", {"Page": (1, 1), "Right": (0x1234, 0x1234)}),
    ("Paged", "00070000", {"Page": (0, 0), "Left": (7, 7)}),
    # 3 bits and a signed nibble: Alive 5, Tick 0xA = -6.
    ("Counted", "a5", {"Alive": (5, 5), "Tick": (-6, -6)}),
    # 64 bits: intel, the bytes backwards; motorola signed, 0xFF00000000000001 = -(2^56 - 1).
    ("Wide", "0102030405060708", {"Whole": (0x0807060504030201, 0x0807060504030201)}),
    ("WideSigned", "ff00000000000001", {"Signed": (-(2**56 - 1), -(2**56 - 1))}),
    # Mode 2 of the value table, Level 0x3F = 63 x 2.5 - 10.
    ("Named", "fe", {"Mode": (2, 2, "Sport"), "Level": (63, 147.5)}),
    ("Named", "03", {"Mode": (3, 3, None), "Level": (0, -10.0)}),
])
def test_each_kind_of_signal_decodes_to_the_values_worked_out_by_hand(kinds, message, payload, expected):
    got = decoded(kinds, message, payload)
    assert list(got) == list(expected)
    for name, want in expected.items():
        raw, value, label = got[name]
        assert raw == want[0], name
        assert value == pytest.approx(want[1]), name
        assert label == (want[2] if len(want) > 2 else None), name


@pytest.mark.parametrize("network_file", ["kinds", "sample"])
def test_every_message_decodes_as_canmatrix_decodes_it(kinds_path, network_file):
    network = load_network(str(kinds_path if network_file == "kinds" else NETWORK))
    decoder = Decoder(network)
    rng = random.Random(7)
    for m in network.messages:
        plan = decoder.plan(m.ident, m.extended)
        for _ in range(300):
            payload = bytes(rng.randrange(256) for _ in range(m.length))
            theirs = m.frame.decode(bytearray(payload))
            ours = {s.name: (raw, s.value(raw)) for s, raw in plan.raws(payload)}
            assert list(ours) == list(theirs), (m.name, payload.hex())
            for name, (raw, value) in ours.items():
                assert raw == theirs[name].raw_value, (m.name, name, payload.hex())
                assert value == pytest.approx(float(theirs[name].phys_value), rel=1e-12), (m.name, name)


def write_log(path, lines):
    path.write_text("".join(f"({1700000000 + t:.6f}) can0 {frame}\n" for t, frame in lines))
    return path


def run_cli(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


# Frames of the kinds network: two of Kinds, a page of Paged, one the description does not know.
FRAMES = [(0.0, "100#820C82FD3E8FFC01"), (0.01, "100#820C82FD3E8FFC01"), (0.015, "200#00070000"),
          (0.02, "7FF#DEAD"), (0.03, "100#840C82FD3E8FFC01"), (0.04, "402#FE")]


def test_lines_show_each_frame_decoded_and_an_unknown_one_as_it_is(tmp_path, capsys, kinds_path):
    status, out, _ = run_cli(capsys, write_log(tmp_path / "t.log", FRAMES), "--dbc", kinds_path)
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == ("(1700000000.000000) can0 Kinds Speed=800.50 rpm, Temp=90 C, Delta=-1.5, "
                        "Pressure=100.0 bar, Torque=-2.0 Nm, Flag=1")
    assert lines[2] == "(1700000000.015000) can0 Paged Page=0, Left=7"
    assert lines[3] == "(1700000000.020000) can0 7FF#DEAD"
    assert lines[5] == "(1700000000.040000) can0 Named Mode=Sport, Level=147.5 %"
    assert len(lines) == len(FRAMES)


@pytest.mark.parametrize("options, shown", [
    # One signal, and with --changes only when it changes (its first frame always).
    (["--signal", "Kinds.Speed"], ["Kinds Speed=800.50 rpm", "Kinds Speed=800.50 rpm", "Kinds Speed=801.00 rpm"]),
    (["--signal", "Kinds.Speed", "--changes"], ["Kinds Speed=800.50 rpm", "Kinds Speed=801.00 rpm"]),
    (["--changes"], ["Kinds Speed=800.50 rpm, Temp=90 C, Delta=-1.5, Pressure=100.0 bar, Torque=-2.0 Nm, Flag=1",
                     "Paged Page=0, Left=7", "7FF#DEAD", "Kinds Speed=801.00 rpm", "Named Mode=Sport, Level=147.5 %"]),
    # All of one message; two signals of two messages.
    (["--signal", "Paged.*"], ["Paged Page=0, Left=7"]),
    (["--signal", "Named.Mode", "--signal", "Kinds.Flag"], ["Kinds Flag=1", "Kinds Flag=1", "Kinds Flag=1", "Named Mode=Sport"]),
    # What node B sends: Counted, none of whose frames came.
    (["--node", "B"], []),
    (["--node", "A", "--signal", "Named.Mode"], ["Kinds Speed=800.50 rpm, Temp=90 C, Delta=-1.5, Pressure=100.0 bar, "
                                                 "Torque=-2.0 Nm, Flag=1"] * 2 + ["Paged Page=0, Left=7",
                                                 "Kinds Speed=801.00 rpm, Temp=90 C, Delta=-1.5, Pressure=100.0 bar, "
                                                 "Torque=-2.0 Nm, Flag=1", "Named Mode=Sport, Level=147.5 %"]),
])
def test_signal_node_and_changes_choose_what_is_shown(tmp_path, capsys, kinds_path, options, shown):
    status, out, _ = run_cli(capsys, write_log(tmp_path / "t.log", FRAMES), "--dbc", kinds_path, *options)
    assert status == 0
    assert [line.split(" ", 2)[2] for line in out.splitlines()] == shown


# Kinds with no data byte, with one (its first signal takes two), with two; a page of Paged.
BARE = [(0.0, "100#"), (0.01, "100#82"), (0.02, "100#820C"), (0.03, "200#00070000")]


@pytest.mark.parametrize("options, shown", [
    ([], ["Kinds", "Kinds", "Kinds Speed=800.50 rpm", "Paged Page=0, Left=7"]),
    (["--signal", "Kinds.Speed"], ["Kinds", "Kinds", "Kinds Speed=800.50 rpm"]),
    # A page that holds other signals than the one chosen is not shown, as before.
    (["--signal", "Paged.Right"], []),
    (["--changes"], ["Kinds Speed=800.50 rpm", "Paged Page=0, Left=7"]),
])
def test_a_frame_that_holds_no_signal_whole_is_shown_by_its_name(tmp_path, capsys, kinds_path, options, shown):
    status, out, _ = run_cli(capsys, write_log(tmp_path / "t.log", BARE), "--dbc", kinds_path, *options)
    assert status == 0
    assert [line.split(" ", 2)[2] for line in out.splitlines()] == shown


def test_a_frame_that_holds_no_signal_whole_has_no_row_but_is_counted_and_has_its_row_in_the_view(
        tmp_path, capsys, kinds_path, kinds):
    status, out, err = run_cli(capsys, write_log(tmp_path / "t.log", BARE), "--dbc", kinds_path, "--csv")
    assert status == 0 and [row["message"] for row in csv.DictReader(io.StringIO(out))] == ["Kinds", "Paged", "Paged"]
    assert "2 frames of known messages hold none of their signals whole" in err
    table = Table(Choice(Decoder(kinds), [], []), "t.log")
    for msg in can.LogReader(str(tmp_path / "t.log")):
        table.add(msg)
    assert {row.name: row.count for row in table.rows.values()} == {"Kinds": 3, "Paged": 1}


def test_csv_and_json_give_a_row_a_signal_with_the_same_fields(tmp_path, capsys, kinds_path):
    log = write_log(tmp_path / "t.log", FRAMES)
    status, out, err = run_cli(capsys, log, "--dbc", kinds_path, "--csv")
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(out)))
    assert list(rows[0]) == ["time", "channel", "message", "signal", "value", "unit", "label"]
    assert rows[0] == {"time": "1700000000.000000", "channel": "can0", "message": "Kinds", "signal": "Speed",
                       "value": "800.50", "unit": "rpm", "label": ""}
    assert rows[-2] == {"time": "1700000000.040000", "channel": "can0", "message": "Named", "signal": "Mode",
                        "value": "2", "unit": "", "label": "Sport"}
    assert len(rows) == 6 * 3 + 2 + 2  # three frames of Kinds, a page, Named
    assert "1 frames of 1 identifiers the description does not know" in err
    status, out, _ = run_cli(capsys, log, "--dbc", kinds_path, "--json")
    objects = [json.loads(line) for line in out.splitlines()]
    assert len(objects) == len(rows)
    for obj, row in zip(objects, rows):
        assert list(obj) == list(row)
        assert obj["time"] == pytest.approx(float(row["time"]))
        assert obj["value"] == pytest.approx(float(row["value"]))
        assert [obj[k] for k in ("channel", "message", "signal", "unit", "label")] == \
               [row[k] for k in ("channel", "message", "signal", "unit", "label")]
    assert objects[0]["value"] == 800.5 and objects[4]["value"] == -2.0


def test_a_picture_draws_each_signal_as_steps_with_a_gap_where_its_message_was_not_heard(tmp_path, capsys, kinds_path):
    needs(_has_matplotlib(), "matplotlib")
    # Kinds every 10 ms for 1 s, unheard from 0.4 s to 0.7 s; Named once a value-table signal.
    frames = [(k / 100, f"100#{(3200 + k) & 0xFF:02X}{(3200 + k) >> 8:02X}82FD3E8FFC01") for k in range(100) if not 40 < k < 70]
    frames += [(0.5, "402#01"), (0.9, "402#02")]
    frames.sort()
    log = write_log(tmp_path / "t.log", frames)
    svg = tmp_path / "signals.svg"
    status, out, _ = run_cli(capsys, log, "--dbc", kinds_path, "--signal", "Kinds.Speed", "--signal", "Kinds.Torque",
                             "--signal", "Named.Mode", "--plot", svg)
    assert status == 0 and out == ""
    tree = ElementTree.parse(svg)
    ns = {"svg": "http://www.w3.org/2000/svg"}
    lines = {g.get("id"): g for g in tree.iterfind(".//svg:g", ns) if (g.get("id") or "").startswith("signal-")}
    assert set(lines) == {"signal-Kinds.Speed", "signal-Kinds.Torque", "signal-Named.Mode"}
    # The gap breaks the line in two: two moves in its path.
    path = lines["signal-Kinds.Speed"].find(".//svg:path", ns).get("d")
    assert path.count("M") == 2, path
    texts = "".join(t.text or "" for t in tree.iterfind(".//svg:text", ns))
    for title in ("Kinds.Speed (rpm)", "Kinds.Torque (Nm)", "Named.Mode", "Off", "Eco", "Sport"):
        assert title in texts
    png = tmp_path / "signals.png"
    assert cli.main([str(log), "--dbc", str(kinds_path), "--signal", "Kinds.*", "--plot", str(png)]) == 0
    import matplotlib.image  # pylint: disable=import-outside-toplevel
    height, width, _ = matplotlib.image.imread(str(png)).shape
    assert width > 400 and height > 400


def _has_matplotlib():
    try:
        import matplotlib  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        return False
    return True


def test_the_view_shows_a_row_a_message_in_a_terminal(tmp_path, kinds_path):
    needs(shutil.which("tmux"), "tmux")
    frames = [(k / 100, f"100#{(3200 + k) & 0xFF:02X}{(3200 + k) >> 8:02X}82FD3E8FFC01") for k in range(30)]
    frames += [(0.1, "402#FE"), (0.2, "7FF#DEAD")]
    frames.sort()
    log = write_log(tmp_path / "t.log", frames)
    socket = f"talvero-test-{uuid.uuid4().hex[:8]}"
    tmux = ["tmux", "-L", socket]
    command = (f"PYTHONPATH={SOURCE} {sys.executable} -m talvero_can.signals {log} --dbc {kinds_path} --view; "
               f"echo exited $? > {tmp_path / 'status'}; sleep 5")
    subprocess.run(tmux + ["new-session", "-d", "-s", "view", "-x", "160", "-y", "20", command], check=True)
    try:
        screen = ""
        for _ in range(200):
            screen = subprocess.run(tmux + ["capture-pane", "-p", "-t", "view"], capture_output=True, text=True).stdout
            if "end of the recording" in screen:
                break
            time.sleep(0.05)
        assert "end of the recording: q quits" in screen, screen
        rows = {line.split()[1]: line for line in screen.splitlines() if line.startswith("can0")}
        assert set(rows) == {"100", "402", "7FF"}, screen
        assert rows["100"].split()[2:5] == ["Kinds", "30", "10.0"], rows["100"]
        assert "Speed=807.25 rpm" in rows["100"] and "Torque=-2.0 Nm" in rows["100"]
        assert "Mode=Sport" in rows["402"] and "DEAD" in rows["7FF"]
        subprocess.run(tmux + ["send-keys", "-t", "view", "q"], check=True)
        for _ in range(100):
            if (tmp_path / "status").exists():
                break
            time.sleep(0.05)
        assert (tmp_path / "status").read_text().strip() == "exited 0"
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def test_a_live_channel_is_decoded_as_it_comes(capsys, kinds_path):
    channel = uuid.uuid4().hex
    sender = can.Bus(interface="virtual", channel=channel)

    def send():
        time.sleep(0.3)
        for k in range(20):
            sender.send(can.Message(arbitration_id=0x402, is_extended_id=False, data=bytes([k % 3])))
            time.sleep(0.005)

    thread = threading.Thread(target=send)
    thread.start()
    try:
        status, out, _ = run_cli(capsys, "-i", "virtual", "-c", channel, "--duration", "1.5", "--dbc", kinds_path,
                                 "--signal", "Named.Mode")
    finally:
        thread.join()
        sender.shutdown()
    assert status == 0
    assert [line.split(" ", 2)[2] for line in out.splitlines()] == [f"Named Mode={'Off Eco Sport'.split()[k % 3]}"
                                                                     for k in range(20)]


@pytest.mark.parametrize("options, message", [
    (["--signal", "Nothing.Speed"], "--signal Nothing.Speed: no message 'Nothing'; its messages are Kinds, Paged"),
    (["--signal", "Kinds.Nothing"], "--signal Kinds.Nothing: Kinds has no signal 'Nothing'; its signals are Speed, Temp"),
    (["--signal", "Kinds"], "--signal Kinds: expected MESSAGE.SIGNAL"),
    (["--node", "Gateway"], "--node Gateway: "),
    (["--plot", "signals.pdf"], "the picture is .svg or .png"),
])
def test_an_unknown_message_signal_or_node_is_bad_input_naming_what_there_is(tmp_path, capsys, kinds_path, options, message):
    status, _, err = run_cli(capsys, write_log(tmp_path / "t.log", FRAMES), "--dbc", kinds_path, *options)
    assert status == 2
    assert message in err
    if options[0] == "--node":
        assert "no node 'Gateway'; its nodes are A, B" in err


def test_a_description_that_does_not_load_and_a_malformed_trace_are_bad_input(tmp_path, capsys, kinds_path):
    bad = tmp_path / "bad.dbc"
    bad.write_text(KINDS_DBC.replace(' SG_ Flag : 56|1@1+ (1,0) [0|1] "" B', " SG_ Flag : 56|1@1+ (1,0 [0|1"))
    status, _, err = run_cli(capsys, write_log(tmp_path / "t.log", FRAMES), "--dbc", bad)
    assert status == 2 and f"{bad}:11: cannot be read" in err
    trace = tmp_path / "odd.log"
    trace.write_text("(1700000000.000000) can0 100#11\n(1700000000.010000) can0 100#ABC\n")
    status, _, err = run_cli(capsys, trace, "--dbc", kinds_path)
    assert status == 2 and f"{trace}:2: malformed entry (odd number of hex digits in the data)" in err


ASC_HEAD = ("date Mon Jan 1 10:00:00.000 am 2024\nbase hex  timestamps absolute\ninternal events logged\n"
            "// version 9.0.0\nBegin Triggerblock Mon Jan 1 10:00:00.000 am 2024\n   0.000000 Start of measurement\n")
ASC_FRAME = "   0.010000 1  100             Rx   d 8 82 0C 82 FD 3E 8F FC 01\n"
# What is not a frame but no fault either: a channel's events, a comment, the block's end.
ASC_EVENTS = ("   0.015991 CAN 1 Status:chip status error active\n   1.015991 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 "
              "O 0 B 0.00%\n   1.5 1  J1939TP FEE3p 6 0 0 - Rx d 23 A0 0F\n// a comment\n\nEnd TriggerBlock\n")


def blf_of(path, frames):
    """A BLF file of python-can's writer with the frames, and its bytes."""
    with can.BLFWriter(str(path)) as writer:
        for k in range(frames):
            writer.on_message_received(can.Message(timestamp=1.0 + k / 100, arbitration_id=0x100, data=bytes(8)))
    return path.read_bytes()


@pytest.mark.parametrize("name, content, frames", SOUND := [
    ("events.asc", ASC_HEAD + ASC_FRAME + ASC_EVENTS, 1),
    # Without the events line python-can's reader drops the line after its header: here a frame.
    ("short-head.asc", "date Mon Jan 1 10:00:00.000 am 2024\nbase hex  timestamps absolute\n" + ASC_FRAME * 2, 2),
    ("none.blf", 0, 0),
    ("some.blf", 30, 30),
], ids=[case[0] for case in SOUND])
def test_every_frame_of_a_sound_trace_is_read(tmp_path, capsys, kinds_path, name, content, frames):
    path = tmp_path / name
    if isinstance(content, int):
        blf_of(path, content)
    else:
        path.write_text(content)
    status, out, err = run_cli(capsys, path, "--dbc", kinds_path)
    assert status == 0, err
    assert len(out.splitlines()) == frames and err == ""


def _asc(line):
    return ASC_HEAD + ASC_FRAME + line + ASC_EVENTS


def _blf(change):
    def make(path):
        data = bytearray(blf_of(path, 30))
        head = struct.unpack_from("<L", data, 4)[0]  # the file header's size: where the first object is
        return change(data, head), head
    return make


@pytest.mark.parametrize("name, content, message", BAD_TRACES := [
    ("text.asc", _asc("this is no frame\n"), "text.asc:8: malformed entry (neither a frame nor an event that "
                                             "python-can's reader knows): 'this is no frame'"),
    ("direction.asc", _asc("   0.020000 1  100 Rz d 8 82 0C 82 FD 3E 8F FC 01\n"), "direction.asc:8: malformed entry"),
    ("cut.asc", _asc("   0.020000 1  100\n"), "cut.asc:8: malformed entry"),
    ("bytes.asc", _asc("   0.020000 1  100 Rx d 8 82 0C\n"),
     "bytes.asc:8: malformed entry (2 data bytes for a length of 8): '0.020000 1  100 Rx d 8 82 0C'"),
    ("hex.asc", _asc("   0.020000 1  100 Rx d 2 82 0G\n"), "hex.asc:8: malformed entry (ValueError"),
    ("bytes.csv", "timestamp,arbitration_id,extended,remote,error,dlc,data\n1.0,0x100,0,0,0,8,AAA=\n",
     "bytes.csv:2: malformed entry (2 data bytes for a length of 8)"),
    ("cut.trc", ";$FILEVERSION=2.1\n;$STARTTIME=45000.0\n;$COLUMNS=N,O,T,B,I,d,R,L,D\n"
                "      1        10.000 DT  1  0100 Rx -  8    82 0C\n",
     "cut.trc:4: malformed entry (python-can's reader drops it: TRCReader: Failed to parse message"),
    ("junk.blf", b"LOBJ" + bytes(200), "junk.blf: not a BLF file"),
    ("kind.blf", _blf(lambda d, h: d[:h + 12] + b"\xff\x00\x00\x00" + d[h + 16:]),
     "kind.blf: byte {head}: an object of type 255 where a container should be"),
    ("body.blf", _blf(lambda d, h: d[:h] + bytes(len(d) - h)), "body.blf: byte {head}: no object starts here"),
    ("cut.blf", _blf(lambda d, h: d[:h + 100]), "cut.blf: byte {head}: cut short inside a container"),
    ("head.blf", _blf(lambda d, h: d[:h]), "head.blf: byte {head}: cut short: its header says"),
    ("packed.blf", _blf(lambda d, h: d[:-12] + bytes([d[-12] ^ 0xFF]) + d[-11:]), "packed.blf: after message 0: malformed entry"),
], ids=[case[0] for case in BAD_TRACES])
def test_a_malformed_corrupt_or_cut_trace_is_bad_input_naming_the_file_and_line(tmp_path, capsys, kinds_path,
                                                                                name, content, message):
    path = tmp_path / name
    head = None
    if callable(content):
        data, head = content(path)
        path.write_bytes(bytes(data))
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    status, _, err = run_cli(capsys, path, "--dbc", kinds_path)
    assert status == 2 and f"talvero-signals: {tmp_path / message.format(head=head)}" in err, err
    assert "Traceback" not in err


def test_the_command_runs_as_a_module(tmp_path, kinds_path):
    log = write_log(tmp_path / "t.log", FRAMES[:1])
    done = subprocess.run([sys.executable, "-m", "talvero_can.signals", str(log), "--dbc", str(kinds_path)],
                          cwd=SOURCE, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(SOURCE)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("(1700000000.000000) can0 Kinds Speed=800.50 rpm")
