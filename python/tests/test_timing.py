"""talvero-timing: its count of each frame's bits against the C one, the table and the breaches
of a generated trace of known periods, jitter and gaps against values worked out here, its
errors on bad input, the picture's content, and live channels (python-can's virtual bus, and
a cyclic object on the simulated board)."""

import json
import os
import random
import statistics
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import can
import pytest

from conftest import BUILD, SHARED_DATA, SOURCE, needs

sys.path.insert(0, str(SOURCE))
from talvero_can.timing import cli as timing_cli  # noqa: E402
from talvero_can.frame_bits import INTERMISSION_BITS, frame_bits  # noqa: E402

START = 1766000000.0


def cli(*args, env=None):
    """talvero-timing run as a user runs it: a process of its own."""
    full = dict(os.environ, PYTHONPATH=str(SOURCE), **(env or {}))
    return subprocess.run([sys.executable, "-m", "talvero_can.timing", *map(str, args)],
                          capture_output=True, text=True, env=full, timeout=120)


def write_log(path, frames):
    """frames: (seconds from START, channel, frame field)."""
    path.write_text("".join(f"({START + t:.6f}) {ch} {field}\n" for t, ch, field in frames))
    return path


def test_bits_match_the_c_count_frame_by_frame():
    helper = BUILD / "tests" / "frame_bits_print"
    needs(helper.exists(), f"{helper} (the release build's test helper)")
    rng = random.Random(5)
    fields, frames = [], []
    for _ in range(6000):
        ext, rtr = rng.random() < 0.5, rng.random() < 0.2
        ident = rng.getrandbits(29 if ext else 11)
        count = rng.randint(0, 8)
        fill = rng.choice(["random", 0x00, 0xFF, 0x55, 0x0F])
        data = bytes(rng.getrandbits(8) if fill == "random" else fill for _ in range(count))
        raw = rng.randint(9, 15) if count == 8 and not rtr and rng.random() < 0.1 else 0
        ident_field = f"{ident:08X}" if ext else f"{ident:03X}"
        if rtr:
            fields.append(f"{ident_field}#R{count}")
            data = b""
        else:
            fields.append(f"{ident_field}#{data.hex()}" + (f"_{raw:X}" if raw else ""))
        frames.append((ident, ext, rtr, raw or count, data))
    done = subprocess.run([str(helper)], input="\n".join(fields) + "\n", capture_output=True,
                          text=True, check=True, timeout=60)
    expected = [int(x) for x in done.stdout.split()]
    assert len(expected) == len(frames)
    for field, frame, bits in zip(fields, frames, expected):
        assert frame_bits(*frame) == bits, field


# A generated trace of known timing. can0 100 comes every 10 ms with offsets that repeat
# (periods 10.2, 9.5, 10.4, 9.9 ms), misses four frames from 0.5 s; can0 200 is a remote frame
# every 50 ms; can1 18FF1234 comes every 20 ms, its data changing every fifth frame, and stops
# at 0.6 s of a trace that lasts 1 s.
OFFSETS_US = [0, 200, -300, 100]


def known_frames():
    frames = []
    for i in range(100):
        if 50 <= i < 54:
            continue
        t = i * 0.010 + OFFSETS_US[i % 4] / 1e6
        frames.append((t, "can0", f"100#{i & 0xFF:02X}00"))
    for i in range(20):
        frames.append((i * 0.050 + 0.003, "can0", "200#R2"))
    for i in range(31):
        frames.append((i * 0.020 + 0.001, "can1", f"18FF1234#{i // 5:02X}11223344"))
    frames.append((1.0, "can0", "7DF#0201"))  # the trace's end
    return sorted(frames)


def reference(frames, key_channel, ident_field, remote=False):
    """The values the table must give, worked out from the frames with no histogram."""
    stamps, data = [], []
    for t, ch, field in frames:
        ident, _, rest = field.partition("#")
        if ch == key_channel and ident == ident_field and rest.startswith("R") == remote:
            stamps.append(round((START + t) * 1e6))
            data.append(rest)
    periods = [b - a for a, b in zip(stamps, stamps[1:])]
    ordered = sorted(periods)
    median = statistics.median(ordered)
    nearest = lambda q: ordered[max(1, -(-len(ordered) * q // 100)) - 1]  # noqa: E731
    end = round((START + max(t for t, _, _ in frames)) * 1e6)
    gaps = [(p, a) for p, a in zip(periods, stamps)] + [(end - stamps[-1], stamps[-1])]
    gap, gap_from = max(gaps, key=lambda g: g[0])
    first = round((START + min(t for t, _, _ in frames)) * 1e6)
    return {
        "frames": len(stamps), "changes": sum(1 for a, b in zip(data, data[1:]) if a != b),
        "period_ms": round(median / 1000, 3),
        "jitter_p1_ms": round((nearest(1) - median) / 1000, 3),
        "jitter_p99_ms": round((nearest(99) - median) / 1000, 3),
        "jitter_max_ms": round(max(ordered[-1] - median, median - ordered[0]) / 1000, 3),
        "gap_ms": round(gap / 1000, 3), "gap_at_s": round((gap_from - first) / 1e6, 6),
    }, stamps


@pytest.fixture
def known(tmp_path):
    frames = known_frames()
    return frames, write_log(tmp_path / "known.log", frames)


@pytest.fixture
def expectations(tmp_path):
    path = tmp_path / "periods.txt"
    path.write_text("# channel ident period tolerance\n\n"
                    "can0 100 10 0.45   # 9.5 ms is out\n"
                    "can1 18FF1234 20 1\n"
                    "can0 555 10 1\n")
    return path


def test_the_table_of_a_known_trace_is_exact(known):
    frames, log = known
    done = cli(log, "--json", "--bitrate", "can1=250000")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    rows = {(r["channel"], r["ident"], r["kind"]): r for r in report["identifiers"]}
    for (channel, ident, kind) in [("can0", "100", "data"), ("can0", "200", "remote"),
                                   ("can1", "18FF1234", "data")]:
        want, _ = reference(frames, channel, ident, remote=kind == "remote")
        got = {k: rows[(channel, ident, kind)][k] for k in want}
        assert got == want, (channel, ident)
    # The four frames missed from 0.49 s make the largest gap of can0 100.
    assert 0.48 < rows[("can0", "100", "data")]["gap_at_s"] < 0.5
    assert list(rows) == sorted(rows, key=lambda k: (k[0], len(k[1]), k[1])), "sorted by identifier"

    # The load, from each frame's bits and intermission, over the whole trace and per window.
    for channel, rate in [("can0", 500000), ("can1", 250000)]:
        windows = {}
        for t, ch, field in frames:
            if ch != channel:
                continue
            ident, _, rest = field.partition("#")
            remote = rest.startswith("R")
            data = b"" if remote else bytes.fromhex(rest)
            dlc = int(rest[1:]) if remote else len(data)
            bits = frame_bits(int(ident, 16), len(ident) > 3, remote, dlc, data) + INTERMISSION_BITS
            w = int(round(t * 1e6) // 100_000)
            windows[w] = windows.get(w, 0) + bits
        got = next(c for c in report["channels"] if c["channel"] == channel)
        assert got["bitrate"] == rate
        assert got["load_percent"] == round(100 * sum(windows.values()) / rate / 1.0, 2)
        busiest = max(windows, key=lambda w: (windows[w], -w))
        assert got["busiest_percent"] == round(100 * windows[busiest] / (rate * 0.1), 2)
        assert got["busiest_at_s"] == round(busiest * 0.1, 6)


def test_every_breach_is_found_with_its_time(known, expectations):
    frames, log = known
    done = cli(log, "--expect", expectations, "--json")
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    got = [(b["channel"], b["ident"], b["kind"], b["at_s"], b["value_ms"]) for b in report["breaches"]]

    want = []
    _, stamps = reference(frames, "can0", "100")
    first = round((START + frames[0][0]) * 1e6)
    for a, b in zip(stamps, stamps[1:]):
        if b - a > 3 * 10_000:
            want.append(("can0", "100", "gap", round((a - first) / 1e6, 6), (b - a) / 1000))
        elif abs(b - a - 10_000) > 450:
            want.append(("can0", "100", "period", round((b - first) / 1e6, 6), (b - a) / 1000))
    _, stamps = reference(frames, "can1", "18FF1234")
    end = round((START + 1.0) * 1e6)
    want.append(("can1", "18FF1234", "stopped", round((stamps[-1] - first) / 1e6, 6),
                 (end - stamps[-1]) / 1000))
    want.append(("can0", "555", "missing", None, None))
    assert sorted(got, key=str) == sorted(want, key=str)
    assert len([w for w in want if w[2] == "period"]) > 20
    assert report["breach_count"] == len(want)

    # As text: one line each, with channel, identifier, what, when and the numbers.
    text = cli(log, "--expect", expectations)
    assert text.returncode == 1
    lines = text.stdout.splitlines()
    # Frame 49 at 0.49 s + 200 us, frame 54 at 0.54 s - 300 us; frame 2 at 0.02 s - 300 us.
    assert "can0 100: gap of 49.500 ms from 0.490200 s, more than 3 periods of 10.000 ms" in lines
    assert "can0 100: period 9.500 ms at 0.019700 s, expected 10.000 \u00b1 0.450 ms" in lines
    assert ("can1 18FF1234: stopped: no frame from 0.601000 s to the end at 1.000000 s (399.000 ms, "
            "more than 3 periods of 20.000 ms)") in lines
    assert f"can0 555: never seen, expected every 10.000 ms ({expectations}:5)" in lines
    assert f"{len(want)} breaches" in text.stderr

    # Only the first breaches of each identifier are listed, all are counted.
    capped = json.loads(cli(log, "--expect", expectations, "--json", "--max-breaches", "2").stdout)
    assert len(capped["breaches"]) == 2 + 1 + 1 and capped["breach_count"] == len(want)


def test_strict_makes_an_identifier_not_expected_a_breach(known, expectations):
    _, log = known
    loose = json.loads(cli(log, "--expect", expectations, "--json").stdout)
    strict = json.loads(cli(log, "--expect", expectations, "--json", "--strict").stdout)
    extra = [(b["ident"], b["kind"]) for b in strict["breaches"] if b not in loose["breaches"]]
    assert sorted(extra) == [("200", "unexpected"), ("7DF", "unexpected")]


def test_a_trace_within_its_expectations_passes(tmp_path):
    log = write_log(tmp_path / "fine.log", [(i * 0.01, "can0", "100#11") for i in range(50)])
    fine = tmp_path / "fine.txt"
    fine.write_text("* 100 10 0.001\n")
    done = cli(log, "--expect", fine)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "10.000" in done.stdout and "breach" not in done.stderr


def test_other_formats_give_the_same_table(known, tmp_path):
    _, log = known
    messages = list(can.LogReader(str(log)))
    for suffix in (".blf", ".asc", ".log.gz"):
        other = tmp_path / f"copy{suffix}"
        with can.Logger(str(other)) as writer:
            for m in messages:
                writer.on_message_received(m)
        done = cli(other, "--json")
        assert done.returncode == 0, done.stderr
        rows = json.loads(done.stdout)["identifiers"]
        assert len(rows) == 4 and sum(r["frames"] for r in rows) == len(messages), suffix
        values = lambda rs: sorted((r["ident"], r["kind"], r["frames"], r["period_ms"], r["jitter_max_ms"],  # noqa: E731
                                    r["gap_ms"]) for r in rs)
        assert values(rows) == values(json.loads(cli(log, "--json").stdout)["identifiers"]), suffix

    needs((SHARED_DATA / "python-can-logfile.asc").exists(), "the shared traces")
    done = cli(SHARED_DATA / "python-can-logfile.asc", "--csv")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith("channel,ident,kind,frames,changes,period_ms")
    assert "18EBFF00,data,4,3,49.995" in done.stdout


@pytest.mark.parametrize("name, content, message", [
    ("missing.log", None, "missing.log: cannot read it: No such file or directory"),
    ("trace.xyz", "", "trace.xyz: unknown trace format '.xyz'"),
    ("bad.log", "(1.000000) can0 100#11\n(1.010000) can0 100#11\n(x) can0 100#11\n",
     "bad.log:3: malformed entry"),
    ("bad2.log", "(1.000000) can0 100#11\n(1.010000) hello\n", "bad2.log:2: malformed entry"),
    ("odd.log", "# a comment\n(1.000000) can0 100#11\n(1.010000) can0 100#ABC\n",
     "odd.log:3: malformed entry (odd number of hex digits in the data): '(1.010000) can0 100#ABC'"),
    ("nine.log", "(1.000000) can0 100#112233445566778899\n", "nine.log:1: malformed entry (too many data bytes"),
    ("wide.log", "(1.000000) can0 800#11\n", "wide.log:1: malformed entry (bad identifier: out of range)"),
    ("binary.log", b"\xff\xfe\x00garbage", "binary.log:"),
])
def test_bad_input_names_the_file_and_line(tmp_path, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    done = cli(path)
    assert done.returncode == 2
    assert message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("line, message", [
    ("can0 100 10", "expected CHANNEL IDENT PERIOD_MS TOLERANCE_MS, found 3 fields"),
    ("can0 1G0 10 1", "identifier '1G0' is not hexadecimal"),
    ("can0 20000000 10 1", "identifier '20000000' is above 1FFFFFFF"),
    ("can0 100 0 1", "period '0' must be above 0 ms"),
    ("can0 100 ten 1", "period 'ten' is not a number of milliseconds"),
    ("can0 100 10 -1", "tolerance '-1' must be at least 0 ms"),
    ("can0 100 10 1\ncan0 100 20 1", "can0 100 is already expected at"),
])
def test_bad_expectations_name_the_file_and_line(known, tmp_path, line, message):
    _, log = known
    path = tmp_path / "periods.txt"
    path.write_text("# header\n" + line + "\n")
    done = cli(log, "--expect", path)
    assert done.returncode == 2
    number = 2 + line.count("\n")
    assert f"{path}:{number}: {message}" in done.stderr, done.stderr


def test_comment_lines_of_a_candump_log_are_skipped_as_the_board_skips_them(known, tmp_path):
    _, log = known
    commented = tmp_path / "commented.log"
    lines = log.read_text().splitlines()
    commented.write_text("# recorded on the bench\n" + "\n".join(lines[:3] + ["", "# half way", "not a frame"] + lines[3:]) + "\n")
    plain, with_comments = cli(log, "--json"), cli(commented, "--json")
    assert with_comments.returncode == plain.returncode, with_comments.stderr
    assert json.loads(with_comments.stdout)["identifiers"] == json.loads(plain.stdout)["identifiers"]


def test_an_empty_trace_gives_an_empty_table(tmp_path):
    empty = tmp_path / "empty.log"
    empty.write_text("")
    done = cli(empty)
    assert (done.returncode, done.stdout) == (0, "no frames\n")
    report = json.loads(cli(empty, "--json").stdout)
    assert report["identifiers"] == [] and report["channels"] == []


def svg_group_children(svg, gid, tag):
    """How many elements of the tag the group of this id holds."""
    start = svg.index(f'id="{gid}"')
    end = svg.index("</g>", start)
    return svg[start:end].count(f"<{tag}")


def test_the_picture_shows_the_series_labels_and_breaches(known, expectations, tmp_path):
    _, log = known
    picture = tmp_path / "timing.svg"
    done = cli(log, "--expect", expectations, "--plot", picture)
    assert done.returncode == 1, done.stderr
    svg = picture.read_text()
    assert svg.startswith("<?xml") and svg.rstrip().endswith("</svg>")
    for gid in ["load-can0", "load-can1", "periods-can0-100", "median-can0-100", "band-can0-100",
                "breaches-can0-100", "periods-can0-200R", "stopped-can1-18FF1234",
                "band-can1-18FF1234", "band-can0-555"]:
        assert f'id="{gid}"' in svg, gid
    assert 'id="breaches-can0-200R"' not in svg, "nothing was expected of the remote frame"
    for text in ["Bus load in windows of 100 ms", "bus load (%)", "period (ms)", "time (s)",
                 "can0 at 500000 bit/s", "never seen", " stopped", "can0 100: 10.200 ms, 24 breaches"]:
        assert f">{text}" in svg, text
    # One mark for each window with a breach: the periods of 9.5 ms come every 40 ms.
    report = json.loads(cli(log, "--expect", expectations, "--json").stdout)
    windows = {int(round(b["at_s"] * 1e6)) // 100_000 for b in report["breaches"]
               if (b["ident"], b["kind"]) in (("100", "period"), ("100", "gap"))}
    assert svg_group_children(svg, "breaches-can0-100", "use") == len(windows)

    png = tmp_path / "timing.png"
    assert cli(log, "--plot", png).returncode == 0
    head = png.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    width, height = struct.unpack(">II", head[16:24])
    assert width > 500 and height > 500
    assert zlib.crc32(png.read_bytes()[12:29]) == struct.unpack(">I", png.read_bytes()[29:33])[0]


def test_fifty_identifiers_stay_legible(tmp_path):
    """The layout, without drawing it (fifty panels take seconds to draw)."""
    from talvero_can import trace_input  # noqa: E402
    from talvero_can.timing import analysis as timing, plot as timing_plot  # noqa: E402

    frames = [(i * 0.05 + n * 0.0005, "can0", f"{0x100 + n:03X}#00") for i in range(20) for n in range(50)]
    analysis = timing.Analysis(keep_plot=True)
    analysis.consume(*trace_input.open_trace(str(write_log(tmp_path / "fifty.log", frames))))
    analysis.finish()
    fig = timing_plot.figure(analysis)
    panels = fig.axes[1:]
    assert len(panels) == 50
    assert [ax.get_title() for ax in panels] == [f"can0 {0x100 + n:03X}: 50.000 ms" for n in range(50)]
    columns = {round(ax.get_position().x0, 3) for ax in panels}
    assert len(columns) == 4, "four panels a row"
    width, height = fig.get_size_inches()
    assert width >= 14 and height >= 13 * 2, "13 rows of 2 inches"
    gids = {child.get_gid() for ax in panels for child in ax.get_children()}
    assert all(f"periods-can0-{0x100 + n:03X}" in gids for n in range(50))


@pytest.mark.parametrize("target, message", [
    ("timing.pdf", "the picture is .svg or .png"),
    ("missing-folder/timing.svg", "cannot write it"),
])
def test_a_picture_that_cannot_be_made_is_an_error(known, tmp_path, target, message):
    _, log = known
    done = cli(log, "--plot", tmp_path / target)
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_without_matplotlib_the_picture_says_what_to_install(known, tmp_path):
    _, log = known
    blocked = tmp_path / "blocked" / "matplotlib"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not here')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(blocked.parent), str(SOURCE)])}
    done = subprocess.run([sys.executable, "-m", "talvero_can.timing", str(log), "--plot",
                           str(tmp_path / "x.svg")], capture_output=True, text=True,
                          env=dict(os.environ, **env), timeout=60)
    assert done.returncode == 2
    assert "--plot needs matplotlib" in done.stderr and "python3-matplotlib" in done.stderr
    without = subprocess.run([sys.executable, "-m", "talvero_can.timing", str(log)],
                             capture_output=True, text=True, env=dict(os.environ, **env), timeout=60)
    assert without.returncode == 0, "matplotlib is loaded only for a picture"


def test_a_live_virtual_channel(tmp_path, capsys):
    """A sender every 10 ms on python-can's virtual bus, in this process."""
    import threading
    channel = f"timing-{os.getpid()}"
    periods = tmp_path / "periods.txt"
    periods.write_text(f"{channel} 123 10 5\n{channel} 456 10 5\n")
    stop = threading.Event()

    def send():
        with can.Bus(interface="virtual", channel=channel) as bus:
            while not stop.wait(0.010):
                bus.send(can.Message(arbitration_id=0x123, data=b"\x01", is_extended_id=False))

    sender = threading.Thread(target=send)
    sender.start()
    try:
        status = timing_cli.main(["--interface", "virtual", "--channel", channel, "--duration", "1",
                                  "--expect", str(periods), "--json"])
    finally:
        stop.set()
        sender.join()
    report = json.loads(capsys.readouterr().out)
    row = next(r for r in report["identifiers"] if r["ident"] == "123")
    assert row["frames"] >= 20
    assert 9.0 <= row["period_ms"] <= 20.0  # a sleeping thread, on a loaded machine too
    assert status == 1
    assert [b["kind"] for b in report["breaches"] if b["ident"] == "456"] == ["missing"]


def test_a_cyclic_object_on_the_simulated_board(run, tmp_path):
    """A legacy cyclic object on channel 1 keeps its period in the bus's time, and the timing
    of channel 2 shows it: exactly, but for the microsecond the interface's float stamps (the
    board's counter on a wall-clock epoch) may round either way."""
    needs((BUILD / "talvero-sim").exists(), "the release build")
    periods = tmp_path / "periods.txt"
    periods.write_text("2 100 10 0.001\n")
    out = run(f"""
        import contextlib, io, json
        import can
        from talvero_can.timing import cli as timing_cli
        sender = can.Bus(interface="talvero", channel=1)
        task = sender.send_periodic(can.Message(arbitration_id=0x100, data=b"\\x11\\x22",
                                                is_extended_id=False), 0.010)
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            status = timing_cli.main(["--interface", "talvero", "--channel", "2", "--duration",
                                      "1", "--expect", "{periods}", "--json"])
        task.stop()
        sender.shutdown()
        report = json.loads(text.getvalue())
        print(json.dumps({{"status": status, "report": report}}))
    """)
    rows = out["report"]["identifiers"]
    assert [(r["channel"], r["ident"]) for r in rows] == [("2", "100")]
    row = rows[0]
    assert row["frames"] >= 80
    assert row["period_ms"] == 10.0 and row["jitter_max_ms"] <= 0.001
    assert out["status"] == 0, out["report"]["breaches"]
    load = out["report"]["channels"][0]
    assert load["load_percent"] > 0 and load["bitrate"] == 500000


# ---- Expected periods from a network's description (--dbc) ---------------------------------

NETWORK = SOURCE.parent / "data" / "sample-network.dbc"


def needs_canmatrix():
    try:
        import canmatrix  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        needs(False, "python3-canmatrix")


def network_trace(path, seconds=3.0, period_ms=None, silent=(), stops=None):
    """Every message of the sample network with a cycle time, at its cycle (or period_ms[name]),
    none of those in silent, and each of stops {name: second} no more from that second."""
    needs_canmatrix()
    from talvero_can.network import load_network
    period_ms, stops = period_ms or {}, stops or {}
    frames = []
    for k, m in enumerate(load_network(str(NETWORK)).messages):
        if not m.cycle_ms or m.name in silent:
            continue
        step, t = period_ms.get(m.name, m.cycle_ms) / 1000, k * 0.0003  # staggered starts
        while t < min(seconds, stops.get(m.name, seconds)):
            frames.append((t, "can0", f"{m.ident:03X}#" + "00" * m.length))
            t += step
    return write_log(path, sorted(frames))


def test_a_description_gives_each_message_its_cycle_and_senders():
    needs_canmatrix()
    from talvero_can.network import load_network
    net = load_network(str(NETWORK))
    assert net.nodes == ["Engine", "Brake", "Body", "Dashboard"]
    assert len(net.messages) == 15
    by_name = {m.name: m for m in net.messages}
    assert (by_name["EngineSpeed"].ident, by_name["EngineSpeed"].cycle_ms, by_name["EngineSpeed"].senders) == \
        (0xC0, 10, ("Engine",))
    assert by_name["DiagRequest"].cycle_ms == 0, "sent on event only"
    assert [m.name for m in net.sent_by(["Brake"])] == ["WheelSpeeds", "BrakeStatus", "BrakeDiag"]


def test_dbc_checks_every_message_with_a_cycle_time_by_name(tmp_path):
    good = network_trace(tmp_path / "good.log")
    done = cli(good, "--dbc", NETWORK)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "EngineSpeed" in done.stdout and "10±1" in done.stdout, done.stdout

    bad = network_trace(tmp_path / "bad.log", period_ms={"DashInfo": 130}, silent=("BrakeDiag",),
                        stops={"EngineTemps": 1.0})
    done = cli(bad, "--dbc", NETWORK, "--json")
    assert done.returncode == 1
    report = json.loads(done.stdout)
    kinds = {(b["name"], b["kind"]) for b in report["breaches"]}
    assert kinds == {("DashInfo", "period"), ("BrakeDiag", "missing"), ("EngineTemps", "stopped")}, kinds
    assert {r["ident"]: r["name"] for r in report["identifiers"]}["0C0"] == "EngineSpeed"
    stopped = next(b for b in report["breaches"] if b["kind"] == "stopped")
    assert 0.9 <= stopped["at_s"] <= 1.0, "when it stopped"
    assert "* 2A0 BrakeDiag: never seen" in done.stderr, done.stderr
    csv_lines = cli(bad, "--dbc", NETWORK, "--csv").stdout.splitlines()
    assert csv_lines[0].endswith(",breaches,name") and any(line.endswith(",DashInfo") for line in csv_lines)


def test_dbc_checks_only_what_the_named_nodes_send(tmp_path):
    # Only Brake's BrakeDiag is silent: the Engine's own messages pass, the Brake's do not.
    trace = network_trace(tmp_path / "run.log", silent=("BrakeDiag",))
    assert cli(trace, "--dbc", NETWORK, "--node", "Engine", "--node", "Body").returncode == 0
    done = cli(trace, "--dbc", NETWORK, "--node", "Brake")
    assert done.returncode == 1 and "* 2A0 BrakeDiag: never seen" in done.stdout, done.stdout


@pytest.mark.parametrize("tolerance, status", [
    ((), 0), (("--tolerance", "2"), 1), (("--tolerance-ms", "6"), 0), (("--tolerance-ms", "4"), 1)])
def test_dbc_tolerance_in_percent_or_milliseconds(tmp_path, tolerance, status):
    trace = network_trace(tmp_path / "run.log", period_ms={"DashInfo": 105})  # 100 ms by its description
    assert cli(trace, "--dbc", NETWORK, *tolerance).returncode == status


@pytest.mark.parametrize("description, args, message", [
    ("missing.dbc", (), "missing.dbc: cannot read it: No such file or directory"),
    ("broken.dbc", (), "broken.dbc:3: cannot be read: 'SG_ Speed : 0|16@1+ (0.25,0 [0|1] \"\" Dash'"),
    ("net.xyz", (), "net.xyz: not a network description canmatrix loads"),
    (None, ("--node", "Gateway"), "no node 'Gateway'; its nodes are Engine, Brake, Body, Dashboard"),
])
def test_a_bad_description_names_its_file_and_line(tmp_path, description, args, message):
    trace = network_trace(tmp_path / "run.log", seconds=0.1)
    path = NETWORK
    if description:
        path = tmp_path / description
        if description != "missing.dbc":
            path.write_text('VERSION ""\nBO_ 256 Speed: 8 Engine\n SG_ Speed : 0|16@1+ (0.25,0 [0|1] "" Dash\n')
    done = cli(trace, "--dbc", path, *args)
    assert done.returncode == 2
    assert message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_node_and_tolerance_need_a_description(tmp_path):
    trace = network_trace(tmp_path / "run.log", seconds=0.1)
    done = cli(trace, "--node", "Engine")
    assert done.returncode == 2 and "--node, --tolerance and --tolerance-ms are for --dbc" in done.stderr
