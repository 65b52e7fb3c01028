"""The talvero interface through the real wrapper on the simulated board."""

import json
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD, SHARED_DATA, SOURCE, needs

sys.path.insert(0, str(SOURCE))
from talvero_can.frame_bits import frame_bits  # noqa: E402

# Every kind of frame: (identifier, extended, remote, data or requested length).
KINDS = [(0x000, False, False, b""), (0x7FF, False, False, b"\x11"), (0x123, False, False, bytes(range(8))),
         (0x1FFFFFFF, True, False, b"\xaa\xbb"), (0x00000005, True, False, bytes(range(8, 16))),
         (0x456, False, True, 0), (0x456, False, True, 4), (0x12345678, True, True, 8)]


def test_frames_cross_from_one_channel_to_the_other_across_the_counters_wrap(run):
    got = run(f"""
        import json, time, can
        kinds = {KINDS!r}
        with can.Bus(interface="talvero", channel=1, bitrate=500000) as one, \\
             can.Bus(interface="talvero", channel="2", bitrate=500000) as two:
            before = time.time()
            for ident, ext, remote, data in kinds:
                msg = can.Message(arbitration_id=ident, is_extended_id=ext, is_remote_frame=remote,
                                  dlc=data if remote else len(data), data=None if remote else data)
                one.send(msg)
                time.sleep(0.002)
            out = []
            while (m := two.recv(0.5)) is not None:
                out.append([m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, m.data.hex(),
                            m.channel, m.is_rx, m.timestamp - before])
            print(json.dumps({{"frames": out, "one": one.recv(0.1) is None}}))
        """, "--clock-start", "0xFFFFF000")  # the counter wraps 4 ms after the first open
    frames = got["frames"]
    assert [(f[0], f[1], f[2], f[3], f[4]) for f in frames] == [
        (i, e, r, d if r else len(d), "" if r else d.hex()) for i, e, r, d in KINDS]
    assert all(f[5] == 2 and f[6] for f in frames)
    stamps = [f[7] for f in frames]
    assert stamps == sorted(stamps), "timestamps rise, across the wrap"
    assert 0 <= stamps[0] < 5 and stamps[-1] - stamps[0] > 0.01, "wall-clock seconds"
    assert got["one"], "channel 1 does not hear itself"


def test_acknowledgements_when_asked_for(run):
    got = run("""
        import json, can
        with can.Bus(interface="talvero", channel=1, receive_own_messages=True) as one, \\
             can.Bus(interface="talvero", channel=2) as two:
            one.send(can.Message(arbitration_id=0x321, data=b"\\x01", is_extended_id=False))
            ack, rx = one.recv(1), two.recv(1)
            print(json.dumps([ack.is_rx, ack.arbitration_id, rx.is_rx, rx.channel, two.recv(0.1) is None]))
        """)
    assert got == [False, 0x321, True, 2, True]


def test_two_threads_read_both_channels_of_a_fast_replay_without_loss_or_reorder(run):
    trace = SOURCE.parent / "data" / "sample-two-channels.log"
    want = {1: [], 2: []}
    for line in trace.read_text().splitlines():
        if line.startswith("("):
            _, iface, frame = line.split()[:3]
            want[1 if iface == "can0" else 2].append(frame.upper())
    got = run("""
        import json, threading, can
        buses = {ch: can.Bus(interface="talvero", channel=ch) for ch in (1, 2)}
        seen = {1: [], 2: []}
        def read(ch):
            while (m := buses[ch].recv(1.0)) is not None:
                ident = f"{m.arbitration_id:08X}" if m.is_extended_id else f"{m.arbitration_id:03X}"
                seen[ch].append(ident + "#" + ("R" + (str(m.dlc) if m.dlc else "") if m.is_remote_frame else m.data.hex().upper()))
        threads = [threading.Thread(target=read, args=(ch,)) for ch in (1, 2)]
        for t in threads: t.start()
        for t in threads: t.join()
        for b in buses.values(): b.shutdown()
        print(json.dumps(seen))
        """, "--replay", str(trace), "--fast")
    assert got["1"] == want[1]
    assert got["2"] == want[2]


def test_send_periodic_keeps_its_period_while_python_sleeps_and_stops(run, tmp_path):
    record = tmp_path / "periodic.log"
    got = run("""
        import json, time, can
        with can.Bus(interface="talvero", channel=1) as one, can.Bus(interface="talvero", channel=2) as two:
            fast = one.send_periodic(can.Message(arbitration_id=0x100, data=b"\\xc0\\xde", is_extended_id=False), 0.01)
            slow = one.send_periodic(can.Message(arbitration_id=0x1A0, data=b"\\x01", is_extended_id=False), 0.02)
            time.sleep(1.5)  # 150 periods of the fast one: more than a controller queues
            fast.stop()
            slow.stop()
            stamps = {}
            while (m := two.recv(0.2)) is not None:
                stamps.setdefault(hex(m.arbitration_id), []).append(m.timestamp)
            print(json.dumps({"cyclic": [type(t).__name__ for t in (fast, slow)], "stamps": stamps,
                              "lost": two.frames_lost}))
        """, "--record", str(record))
    assert got["cyclic"] == ["_CyclicTask", "_CyclicTask"], "the board's cyclic objects, not python-can's thread"
    assert got["lost"] == 0
    recorded = {}
    for line in record.read_text().splitlines():
        stamp, iface, frame = line.split()
        if iface == "can1":
            recorded.setdefault(hex(int(frame.split("#")[0], 16)), []).append(stamp.strip("()"))
    for ident, period_us, least in (("0x100", 10000, 140), ("0x1a0", 20000, 70)):
        stamps = got["stamps"][ident]
        assert len(stamps) >= least, ident  # more if a loaded machine delays the stop
        gaps = [round((b - a) * 1e6) for a, b in zip(stamps, stamps[1:])]
        assert set(gaps) == {period_us}, f"{ident} every {period_us} us, by the board's clock"
        micros = [int(s.replace(".", "")) for s in recorded[ident]]
        assert len(micros) == len(stamps), f"{ident}: the recording has every frame"
        assert {b - a for a, b in zip(micros, micros[1:])} == {period_us}, f"{ident}: recorded at its period"


def test_periodic_tasks_beyond_the_makers_64_take_new_data_and_keep_aligned_phases(run):
    """100 tasks, each a cyclic object of the board; aligned half a millisecond apart, their
    frames start exactly so, every period after; new data goes from the next period on."""
    got = run("""
        import json, time, can
        with can.Bus(interface="talvero", channel=1) as one, can.Bus(interface="talvero", channel=2) as two:
            tasks = [one.send_periodic(can.Message(arbitration_id=0x200 + k, data=bytes([k]), is_extended_id=False), 0.1)
                     for k in range(100)]
            first = time.monotonic() + 0.05
            aligned = [t.align(first + k * 0.0005) for k, t in enumerate(tasks)]
            frames = []

            def hear(until):  # as they come: 300 frames are more than the receive FIFO holds
                while time.monotonic() < until:
                    if (m := two.recv(0.01)) is not None:
                        frames.append([m.arbitration_id, m.timestamp, m.data.hex()])

            hear(first + 0.07)  # the first frames go at 0 to 50 ms from first
            tasks[0].modify_data(can.Message(arbitration_id=0x200, data=b"\\xee\\xff", is_extended_id=False))
            hear(first + 0.27)
            for t in tasks:
                t.stop()
            hear(time.monotonic() + 0.1)
            print(json.dumps({"kinds": sorted({type(t).__name__ for t in tasks}), "aligned": aligned,
                              "frames": frames}))
        """)
    assert got["kinds"] == ["_CyclicTask"] and all(got["aligned"])
    starts = {}  # each frame's start in microseconds from the first frame's end
    zero = min(stamp for _, stamp, _ in got["frames"])
    for ident, stamp, data in got["frames"]:
        bits = frame_bits(ident, False, False, len(data) // 2, bytes.fromhex(data))
        starts.setdefault(ident, []).append((round((stamp - zero) * 1e6) - 2 * bits, data))
    assert sorted(starts) == [0x200 + k for k in range(100)]
    origin = starts[0x200][0][0]
    for k in range(100):
        at = [t for t, _ in starts[0x200 + k]]
        assert len(at) >= 3 and at[0] - origin == 500 * k, hex(0x200 + k)
        assert {b - a for a, b in zip(at, at[1:])} == {100000}, hex(0x200 + k)
    assert [d for _, d in starts[0x200]][:3] == ["00", "eeff", "eeff"]


@pytest.mark.parametrize("logging_set_up", [False, True])
def test_lost_frames_are_counted_and_logged_without_writing_over_the_terminal(run, logging_set_up):
    """A program that set up no logging (can.viewer's screen) finds no warning written over it;
    one that did gets it through its handlers. frames_lost counts the loss either way."""
    done = run(f"""
        import json, logging, time, can
        if {logging_set_up}:
            logging.basicConfig(level=logging.WARNING)
        with can.Bus(interface="talvero", channel=1) as one, can.Bus(interface="talvero", channel=2) as two:
            for k in range(300):
                one.send(can.Message(arbitration_id=0x123, data=k.to_bytes(2, "little"), is_extended_id=False))
            time.sleep(0.3)
            got = 0
            while two.recv(0.1) is not None:
                got += 1
            print(json.dumps([got, two.frames_lost]))
        """, check=False)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [256, 44], "the FIFO's worth, the rest counted"
    assert ("frames were lost" in done.stderr) == logging_set_up, done.stderr


def test_errors_are_clear(run):
    got = run("""
        import json, can
        out = {}
        for name, kwargs in (("bitrate", dict(channel=1, bitrate=33333)), ("channel", dict(channel=3))):
            try:
                can.Bus(interface="talvero", **kwargs)
            except ValueError as e:
                out[name] = str(e)
        with can.Bus(interface="talvero", channel=1) as one:
            try:
                can.Bus(interface="talvero", channel="1")
            except can.CanInitializationError as e:
                out["twice"] = str(e)
            try:
                one.send(can.Message(arbitration_id=0x800, is_extended_id=False))
            except can.CanOperationError as e:
                out["send"] = [str(e), e.error_code]
        print(json.dumps(out))
        """)
    assert "16 MHz" in got["bitrate"] and "33333" in got["bitrate"]
    assert "channels 1 and 2" in got["channel"]
    assert "in use by another Bus" in got["twice"]
    assert got["send"][1] == -6 and "code -6" in got["send"][0]


def test_a_missing_wrapper_library_is_refused_clearly(run):
    done = run("""
        import can
        can.Bus(interface="talvero", channel=1)
        """, launcher_path=None, env={"LD_LIBRARY_PATH": ""}, check=False)
    assert done.returncode != 0
    assert "libTalveroWrapper.so.5 cannot be loaded" in done.stderr
    assert "talvero-sim" in done.stderr


def test_can_logger_writes_an_asc_file_that_python_can_reads_back_exactly(registered, tmp_path):
    trace = SHARED_DATA / "icsim-sample-can.log"
    needs(trace.exists(), f"{trace}, of the shared traces beside this checkout,")
    out = tmp_path / "out.asc"
    env = dict(__import__("os").environ, PYTHONPATH=registered)
    # can.logger stops at SIGINT, as a KeyboardInterrupt: python leaves SIGINT ignored if it
    # starts with it ignored, as every job a shell script starts in the background does.
    logger = subprocess.Popen([str(BUILD / "talvero-sim"), "--replay1", str(trace), "--fast", "--",
                               sys.executable, "-m", "can.logger", "-i", "talvero", "-c", "1", "-f", str(out)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        import time
        size, same = -1, 0
        while same < 10:  # until the file stops growing
            time.sleep(0.2)
            now = out.stat().st_size if out.exists() else 0
            same = same + 1 if now == size and now > 0 else 0
            size = now
    finally:
        logger.send_signal(signal.SIGINT)
        try:
            logger.wait(30)
        except subprocess.TimeoutExpired:
            logger.kill()
            logger.wait()
            raise
    import can
    want = []
    for line in trace.read_text().splitlines():
        frame = line.split()[2]
        ident, data = frame.split("#")
        want.append((int(ident, 16), data.lower()))
    got = [(m.arbitration_id, m.data.hex()) for m in can.ASCReader(str(out))]
    assert len(want) == 6158
    assert got == want


def test_can_viewer_shows_the_replayed_identifiers_with_their_counts_and_quits(registered, tmp_path):
    needs(__import__("shutil").which("tmux"), "tmux")
    trace = tmp_path / "viewer.log"
    lines, counts = [], {0x100: 30, 0x2A5: 12, 0x18DAF110: 5}
    t = 1700000000.0
    for ident, n in counts.items():
        for i in range(n):
            t += 0.001
            frame = f"{ident:08X}" if ident > 0x7FF else f"{ident:03X}"
            lines.append(f"({t:.6f}) can0 {frame}#{i:02X}")
    trace.write_text("\n".join(lines) + "\n")
    session = f"talvero-viewer-{__import__('os').getpid()}"
    tmux = ["tmux", "-S", str(tmp_path / "tmux.sock")]  # a server of the test's own, in its folder
    command = (f"env PYTHONPATH={registered} {BUILD / 'talvero-sim'} --replay1 {trace} --fast -- "
               f"{sys.executable} -m can.viewer -i talvero -c 1; echo exited $? > {tmp_path / 'status'}; sleep 30")
    subprocess.run([*tmux, "new-session", "-d", "-s", session, "-x", "120", "-y", "40", command], check=True)
    try:
        import time
        screen = ""
        for _ in range(50):
            time.sleep(0.2)
            screen = subprocess.run([*tmux, "capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout
            if "18DAF110" in screen:
                break
        rows = {}
        for row in screen.splitlines():
            words = row.split()
            if len(words) > 3 and words[0].isdigit():  # count, time, dt, id, ...
                rows[words[3]] = int(words[0])
        assert rows.get("0x100") == 30, screen
        assert rows.get("0x2A5") == 12, screen
        assert rows.get("0x18DAF110") == 5, screen
        subprocess.run([*tmux, "send-keys", "-t", session, "q"], check=True)
        for _ in range(50):
            time.sleep(0.1)
            if (tmp_path / "status").exists():
                break
        assert (tmp_path / "status").read_text().split() == ["exited", "0"], "q quits cleanly"
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)


def test_recv_on_a_closed_bus_raises_at_once_and_memory_stays_flat(run):
    got = run("""
        import json, resource, time, can
        bus = can.Bus(interface="talvero", channel=1)
        bus.shutdown()
        before = time.monotonic()
        try:
            bus.recv(5)
            raised = None
        except can.CanOperationError as e:
            raised = e.error_code
        took = time.monotonic() - before
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(10000):
            try:
                bus.recv(0)
            except can.CanOperationError:
                pass
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
        print(json.dumps([raised, took, grown]))
        """)
    raised, took, grown_kb = got
    assert raised == -3, "the closed board's code"
    assert took < 1.0, "at once, not after the timeout"
    assert grown_kb < 2048, "nothing queued for the failures"


def test_send_on_a_full_transmit_buffer_waits_as_its_timeout_says(run, tmp_path):
    # Channel 1 unplugged from the start: its frames go unacknowledged and stay in its FIFO until
    # it is plugged in again at 1.5 s.
    faults = tmp_path / "faults.txt"
    faults.write_text("0 1 unplug\n1.5 1 plug\n")
    got = run("""
        import json, time, can
        with can.Bus(interface="talvero", channel=1) as bus:
            started = time.monotonic()
            msg = can.Message(arbitration_id=0x123, data=b"\\x01", is_extended_id=False)
            sent = 0
            while True:
                try:
                    bus.send(msg, timeout=0)
                    sent += 1
                except can.CanOperationError as e:
                    full = e.error_code
                    break
            t = time.monotonic()
            try:
                bus.send(msg, timeout=0)
            except can.CanOperationError:
                at_once = time.monotonic() - t
            t = time.monotonic()
            try:
                bus.send(msg, timeout=0.2)
            except can.CanOperationError:
                retried = time.monotonic() - t
            bus.send(msg, timeout=None)  # until the cable is back and the FIFO takes it
            print(json.dumps([sent, full, at_once, retried, time.monotonic() - started]))
        """, "--faults", str(faults))
    sent, full, at_once, retried, blocked_until = got
    assert sent == 512 and full == -12, "the FIFO's depth, then the full FIFO's code"
    assert at_once < 0.05, "timeout=0 raises at once"
    assert 0.2 <= retried < 1.0, "a positive timeout tries until it runs out"
    assert blocked_until >= 1.4, "timeout=None waits until the frame is taken"


def test_an_idle_recv_costs_no_more_cpu_than_the_virtual_bus(run):
    # Both in one run: the board's Bus blocks in the channel library, as the virtual Bus blocks
    # in its queue.
    got = run("""
        import json, time, can
        def idle(**config):
            with can.Bus(**config) as bus:
                cpu = time.process_time()
                assert bus.recv(timeout=2) is None
                return time.process_time() - cpu
        print(json.dumps([idle(interface="talvero", channel=1), idle(interface="virtual", channel="idle")]))
        """)
    board, virtual = got
    assert board <= virtual + 0.02, f"{board * 1000:.1f} ms of CPU in 2 s idle, virtual {virtual * 1000:.1f} ms"


def test_a_frame_is_returned_at_once_under_the_librarys_wait(run):
    # Under --wait the library's read of an empty board waits 100 ms: the Bus never ends its
    # reading on such a read, so a frame from another thread comes back long before that, and
    # recv(timeout=0) does not block.
    got = run("""
        import json, threading, time, can
        with can.Bus(interface="talvero", channel=1) as one, can.Bus(interface="talvero", channel=2) as two:
            late, polled = [], []
            for n in range(20):
                sent = []
                def send():
                    time.sleep(0.02)
                    sent.append(time.monotonic())
                    one.send(can.Message(arbitration_id=0x100 + n, data=b"", is_extended_id=False))
                t = threading.Thread(target=send)
                t.start()
                m = two.recv(timeout=2)
                late.append(time.monotonic() - sent[0])
                t.join()
                assert m.arbitration_id == 0x100 + n
                begin = time.monotonic()
                assert two.recv(timeout=0) is None
                polled.append(time.monotonic() - begin)
            late.sort()
            print(json.dumps([late[len(late) // 2], late[-1], max(polled)]))
        """, "--wait", "100000")
    median, worst, polled = got
    assert median < 0.01 and worst < 0.05, f"returned {median * 1000:.1f} ms (worst {worst * 1000:.1f}) after the send"
    assert polled < 0.05, "recv(timeout=0) does not wait"


def test_a_hundred_senders_and_receivers_on_the_timed_bus_lose_nothing_and_shut_down(run):
    # 125 kbit/s: channel 2's FIFO then holds 150 ms of the bus, so that what is tested is how
    # the threads share the board, not how much of a core a loaded machine gives this process.
    got = run("""
        import json, threading, can
        threads, frames = 100, 10
        one = can.Bus(interface="talvero", channel=1, bitrate=125000)
        two = can.Bus(interface="talvero", channel=2, bitrate=125000)
        got, lock, done = [], threading.Lock(), threading.Event()
        def send(k):
            for i in range(frames):
                one.send(can.Message(arbitration_id=0x100, data=[k, i], is_extended_id=False), timeout=None)
        def receive():
            while not done.is_set():
                m = two.recv(timeout=0.2)
                if m is not None:
                    with lock:
                        got.append(tuple(m.data))
                        if len(got) + two.frames_lost >= threads * frames:
                            done.set()
        workers = [threading.Thread(target=send, args=(k,)) for k in range(threads)]
        workers += [threading.Thread(target=receive) for _ in range(threads)]
        for w in workers:
            w.start()
        done.wait(60)
        done.set()
        for w in workers:
            w.join(10)
        alive = sum(w.is_alive() for w in workers)
        one.shutdown()
        two.shutdown()
        print(json.dumps([sorted(got) == sorted((k, i) for k in range(threads) for i in range(frames)),
                          len(got), alive, two.frames_lost]))
        """, "--bus-bitrate", "125000", timeout=120)
    exact, received, alive, lost = got
    assert exact, f"every frame once: {received} received, {lost} counted lost"
    assert alive == 0, "every thread ended"


def test_one_bus_takes_every_frame_of_a_sender_that_fills_a_1_mbit_bus(run):
    # On the timed bus at 1 Mbit/s the sender's FIFO stays full, so the bus carries a frame
    # whenever it can: about 8,000 a second.
    got = run("""
        import json, threading, time, can
        count = 5000
        with can.Bus(interface="talvero", channel=1, bitrate=1000000) as one, \\
             can.Bus(interface="talvero", channel=2, bitrate=1000000) as two:
            def send():
                for i in range(count):
                    one.send(can.Message(arbitration_id=0x100, data=i.to_bytes(8, "little"), is_extended_id=False),
                             timeout=None)
            sender = threading.Thread(target=send)
            began = time.monotonic()
            sender.start()
            got = []
            while len(got) < count and (m := two.recv(timeout=2)) is not None:
                got.append(int.from_bytes(m.data, "little"))
            took = time.monotonic() - began
            sender.join()
            print(json.dumps([got == list(range(count)), len(got), two.frames_lost, count / took]))
        """, "--bus-bitrate", "1000000")
    exact, received, lost, rate = got
    assert exact, f"{received} received in order of 5000, {lost} counted lost"
    assert lost == 0


def test_programs_in_separate_processes_share_a_named_bus(registered, tmp_path):
    """A python-can reader blocked in recv() wakes at each frame that another process sends on
    the named bus: the legacy sender's, then can.player's, in order, stamped the bus's spacing."""
    import json
    import os
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, PYTHONPATH=registered, XDG_RUNTIME_DIR=str(runtime), TALVERO_WAIT_US="1000000")
    reader = tmp_path / "reader.py"
    reader.write_text(textwrap.dedent("""
        import json, can
        with can.Bus(interface="talvero", channel=1, bitrate=250000) as bus:
            print("ready", flush=True)
            got = []
            while len(got) < 5 and (m := bus.recv(5)) is not None:
                got.append([m.arbitration_id, m.data.hex(), m.timestamp])
            print(json.dumps(got), flush=True)
        """))
    sim = str(BUILD / "talvero-sim")
    proc = subprocess.Popen([sim, "--bus", "py", "--", sys.executable, str(reader)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        sent = subprocess.run([sim, "--bus", "py", "--", str(BUILD / "apps" / "talvero-send"), "--bitrate", "250000",
                               "123#11", "124#2233"], env=env, capture_output=True, text=True, timeout=30)
        assert sent.returncode == 0, sent.stderr
        trace = tmp_path / "play.log"
        trace.write_text("(1700000000.000000) can0 200#AA\n(1700000000.010000) can0 201#BB\n"
                         "(1700000000.020000) can0 202#CC\n")
        played = subprocess.run([sim, "--bus", "py", "--", sys.executable, "-m", "can.player", "-i", "talvero",
                                 "-c", "2", "-b", "250000", str(trace)],
                                env=env, capture_output=True, text=True, timeout=30)
        assert played.returncode == 0, played.stderr
        got = json.loads(proc.communicate(timeout=30)[0].splitlines()[-1])
    finally:
        proc.kill()
        proc.wait()
    assert [(g[0], g[1]) for g in got] == [(0x123, "11"), (0x124, "2233"), (0x200, "aa"), (0x201, "bb"), (0x202, "cc")]
    gaps = [b[2] - a[2] for a, b in zip(got[2:], got[3:])]
    assert all(abs(g - 0.010) < 0.005 for g in gaps), gaps  # can.player's own pacing, by its sleeps
    assert not (runtime / "talvero" / "py.bus").exists(), "the bus goes with its last program"
