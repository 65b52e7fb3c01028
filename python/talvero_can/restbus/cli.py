"""talvero-restbus: plays the rest of a network from its description: every message the nodes
not under test send, at its cycle time, with its signals' start values, on any python-can bus.
Control lines on standard input change it while it runs.

Exit status: 0 at the end (--duration, Ctrl-C, SIGTERM), 1 when the bus refused frames, 2 for
bad arguments or input."""

import argparse
import importlib.machinery
import os
import re
import selectors
import signal
import sys
import time
import types
from typing import List, Optional, Tuple


from talvero_can import command
from talvero_can.errors import InputError
from talvero_can.frame_bits import DEFAULT_BITRATE
from talvero_can.network import Message, Network, load_network
from talvero_can.restbus.player import Hook, Played, RestBus, find_signal, to_raw

EXAMPLES = """examples:
  talvero-restbus network.dbc --list
  talvero-restbus network.dbc --node Gateway -i socketcan -c can0
  TALVERO_SIM_BUS_NAME=bench talvero-sim -- talvero-restbus network.dbc --node Dashboard \\
      -i talvero -c 1 --counter-pattern Counter --hook checksum.py

control lines on standard input, one a line:
  set MESSAGE.SIGNAL VALUE   a physical value, sent from the message's next frame on
  stop MESSAGE | NODE        the message, or all of a node's (an ECU falling silent)
  start MESSAGE | NODE       again, from now
  send MESSAGE [SIGNAL=VALUE ...]
                             once, now (also a message without a cycle time), with
                             those physical values in this frame only
the end of standard input ends the control, not the network."""


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="talvero-restbus", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Plays the rest of a network from its description (DBC, ARXML, KCD, SYM, JSON, "
                    "YAML: what canmatrix loads): every message sent by the nodes not under test, at "
                    "its cycle time, with its signals' start values.",
        epilog=EXAMPLES)
    p.add_argument("description", help="the network's description")
    who = p.add_mutually_exclusive_group()
    who.add_argument("--node", action="append", default=[], metavar="NAME",
                     help="a node under test: its messages are never sent (may be given again)")
    who.add_argument("--play", action="append", default=[], metavar="NAME",
                     help="play only this node's messages (may be given again)")
    p.add_argument("--list", action="store_true",
                   help="list every message with its identifier, sender, length, cycle time and "
                        "signals, and whether it is played; then exit")
    bus = p.add_argument_group("the bus")
    bus.add_argument("-i", "--interface", help="a python-can interface: talvero, socketcan, virtual, ...")
    bus.add_argument("-c", "--channel", help="the interface's channel (talvero: 1 or 2)")
    bus.add_argument("--bitrate", type=int, metavar="BPS",
                     help=f"the bus's bit rate, set on the interface and used for the load (default "
                          f"{DEFAULT_BITRATE} for the load, the interface's own otherwise)")
    p.add_argument("--duration", type=float, metavar="SECONDS", help="play this long (default: until interrupted)")
    p.add_argument("--set", action="append", default=[], metavar="MESSAGE.SIGNAL=VALUE",
                   help="a physical value instead of the start value (may be given again)")
    p.add_argument("--counter", action="append", default=[], metavar="MESSAGE.SIGNAL",
                   help="a signal that counts up each send and wraps at its size (may be given again)")
    p.add_argument("--counter-pattern", metavar="REGEX",
                   help="every signal whose name this regular expression matches counts")
    p.add_argument("--hook", metavar="MODULE.py",
                   help="a Python file defining hook(message, payload) -> payload, called before "
                        "each send (a checksum, say)")
    p.add_argument("--stagger", action=argparse.BooleanOptionalAction, default=True,
                   help="spread the starts of messages of one cycle over it (default on)")
    p.add_argument("--ack-fd", type=int, metavar="FD",
                   help="write a newline to descriptor FD once each control line is done: a driver on a "
                        "bus in virtual time knows then that its effect is on the bus's schedule")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.duration is not None and not args.duration > 0:
        p.error("--duration must be above 0 seconds")
    if args.bitrate is not None and not 0 < args.bitrate <= 10_000_000:
        p.error("--bitrate must be above 0 and at most 10000000")
    return command.run("talvero-restbus", lambda: _run(args))


def _played_messages(network: Network, args: argparse.Namespace) -> List[Message]:
    """The messages of the nodes not under test (or of the --play nodes), each with a sender."""
    if args.play:
        return network.sent_by(args.play)
    under_test = set(m.name for m in network.sent_by(args.node)) if args.node else set()
    return [m for m in network.messages if m.senders and m.name not in under_test]


def played_network(network: Network, args: argparse.Namespace) -> List[Played]:
    """The messages to play, with the counters and the values the options give them."""
    played = [Played(m) for m in _played_messages(network, args)]
    by_name = {p.name: p for p in played}

    def find(option: str, target: str) -> Tuple[Played, object]:
        try:
            return find_signal(network, by_name, target)
        except InputError as e:
            raise InputError(f"{option} {target}: {e}") from None

    try:
        pattern = re.compile(args.counter_pattern) if args.counter_pattern else None
    except re.error as e:
        raise InputError(f"--counter-pattern {args.counter_pattern!r}: {e}") from None
    for target in args.counter:
        p, s = find("--counter", target)
        p.add_counter(s)
    if pattern is not None:
        for p in played:
            for s in p.signals.values():
                if pattern.search(s.name):
                    p.add_counter(s)
    for item in args.set:
        target, eq, value = item.partition("=")
        if not eq:
            raise InputError(f"--set {item!r}: expected MESSAGE.SIGNAL=VALUE")
        p, s = find("--set", target)
        p.set_raw(s.name, to_raw(s, value, f"--set {target}"))
    for p in played:
        p.encoded()  # every payload encodes before anything is sent
    return played


def _load_hook(path: str) -> Hook:
    if not os.path.isfile(path):
        raise InputError(f"--hook {path}: no such file")
    loader = importlib.machinery.SourceFileLoader("talvero_restbus_hook", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    try:
        loader.exec_module(module)
    except Exception as e:  # pylint: disable=broad-except
        raise InputError(f"--hook {path}: cannot be loaded: {type(e).__name__}: {e}") from None
    hook = getattr(module, "hook", None)
    if not callable(hook):
        raise InputError(f"--hook {path}: defines no function hook(message, payload)")
    return hook  # type: ignore[no-any-return]


def listing(network: Network, played: List[Message]) -> str:
    names = {m.name for m in played}
    lines = []
    for m in network.messages:
        ident = f"{m.ident:08X}" if m.extended else f"{m.ident:03X}"
        cycle = f"{m.cycle_ms:g} ms" if m.cycle_ms else "no cycle time"
        if m.name not in names:
            state = "under test" if m.senders else "no sender: not played"
        else:
            state = "played" if m.cycle_ms else "not played: no cycle time (send it by a control line)"
        lines.append(f"{ident}  {m.name}  from {', '.join(m.senders) or '-'}  {m.length} bytes  {cycle}  {state}")
        for s in m.frame.signals:  # type: ignore[attr-defined]
            order = "intel" if s.is_little_endian else "motorola"
            kind = "float" if s.is_float else ("signed" if s.is_signed else "unsigned")
            mux = " multiplexer" if s.is_multiplexer else (f" when multiplexer {s.mux_val}" if s.mux_val is not None else "")
            unit = f" {s.unit}" if s.unit else ""
            lines.append(f"    {s.name}  bit {s.start_bit if s.is_little_endian else s.get_startbit(bit_numbering=1)}, {s.size} bits {order} "
                         f"{kind}, x{s.factor} {s.offset:+}, {s.min} to {s.max}{unit}, start {s.initial_value}{mux}")
    return "\n".join(lines) + "\n"


class _Lines:
    """Control lines from a stream, waited for up to a timeout; its end ends only them."""

    def __init__(self, stream: object, ack_fd: Optional[int] = None) -> None:
        self.buffer = b""
        self.ack_fd = ack_fd
        self.pending = 0  # lines handed out, to acknowledge at the next call
        self.selector: Optional[selectors.BaseSelector] = None
        try:
            self.fd = stream.fileno()  # type: ignore[attr-defined]
            self.selector = selectors.DefaultSelector()
            self.selector.register(self.fd, selectors.EVENT_READ)
        except (OSError, ValueError, AttributeError):
            self.selector = None

    def __call__(self, timeout: Optional[float]) -> List[str]:
        # The lines handed out last time are done once their caller asks again.
        if self.pending and self.ack_fd is not None:
            try:
                os.write(self.ack_fd, b"\n" * self.pending)
            except OSError:
                self.ack_fd = None  # no one listens any more
        self.pending = 0
        lines = self._read(timeout)
        self.pending = len(lines)
        return lines

    def _read(self, timeout: Optional[float]) -> List[str]:
        if self.selector is None:
            time.sleep(3600 if timeout is None else timeout)
            return []
        if not self.selector.select(timeout):
            return []
        data = os.read(self.fd, 65536)
        if not data:
            self.selector.unregister(self.fd)
            self.selector = None
            rest, self.buffer = self.buffer, b""
            return [rest.decode("utf-8", "replace")] if rest.strip() else []
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        return [line.decode("utf-8", "replace") for line in lines]


def _run(args: argparse.Namespace) -> int:
    network = load_network(args.description)
    hook = _load_hook(args.hook) if args.hook else None
    played = played_network(network, args)
    if args.list:
        sys.stdout.write(listing(network, [p.message for p in played]))
        return 0
    bus = command.open_bus(args.interface, args.channel, bitrate=args.bitrate)
    rest = RestBus(bus, network, played, hook=hook, stagger=args.stagger)
    cycled = [p for p in played if p.period]
    bitrate = args.bitrate or DEFAULT_BITRATE
    frames, share = rest.load(bitrate)
    nodes = sorted({n for p in cycled for n in p.message.senders})
    print(f"talvero-restbus: playing {len(cycled)} messages of {', '.join(nodes) or 'no node'}: "
          f"{frames:.0f} frames/s, {100 * share:.1f} % of {bitrate} bit/s", file=sys.stderr, flush=True)
    unplayed = [p.name for p in played if not p.period]
    if unplayed:
        print(f"talvero-restbus: without a cycle time, sent only by a control line: {', '.join(unplayed)}",
              file=sys.stderr, flush=True)
    if share > 1:
        print(f"talvero-restbus: the network asks {100 * share:.1f} % of the bus: the frames that lose "
              "arbitration miss periods", file=sys.stderr, flush=True)
    previous = signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        rest.start(bitrate)
        until = None if args.duration is None else time.monotonic() + args.duration
        rest.run(until, _Lines(sys.stdin, args.ack_fd))
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        rest.stop_all()
        bus.shutdown()
    refused = sum(p.failures for p in played)
    if refused:
        print(f"talvero-restbus: the bus refused {refused} frames", file=sys.stderr)
        return 1
    return 0

