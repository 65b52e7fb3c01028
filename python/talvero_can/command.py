"""What the package's commands share: bad input ending a command with status 2, opening a live
bus of any python-can interface, and the options of a command that reads frames from a trace or
a live channel."""

import argparse
import contextlib
import signal
import sys
from typing import Any, Callable, Iterator, Optional

import can
import can.interfaces

from talvero_can import trace_input
from talvero_can.errors import InputError


def run(prog: str, body: Callable[[], int]) -> int:
    """body's exit status. Bad input (InputError) is said on standard error, status 2; a reader
    of the output that went away (a pipe into head) ends the command quietly."""
    try:
        return body()
    except InputError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return 0


def open_bus(interface: Optional[str], channel: Optional[str], **settings: Any) -> can.BusABC:
    """A python-can bus (None: python-can's configuration decides); one that cannot be opened is
    bad input that names it."""
    kwargs = {k: v for k, v in dict(settings, interface=interface, channel=channel).items() if v is not None}
    try:
        if interface == "talvero" and interface not in can.interfaces.BACKENDS:
            # From the source tree, where no installed entry point names it to python-can.
            from talvero_can.bus import TalveroBus  # pylint: disable=import-outside-toplevel
            return TalveroBus(**{k: v for k, v in kwargs.items() if k != "interface"})
        return can.Bus(**kwargs)
    except Exception as e:  # pylint: disable=broad-except
        raise InputError(f"cannot open {interface or 'the configured interface'} channel {channel}: {e}") from None


def add_frames_options(p: argparse.ArgumentParser) -> None:
    """A trace, or a live channel by -i, -c and --duration."""
    p.add_argument("trace", nargs="?", help="the trace: .log (candump), .asc, .blf, .csv, .trc, .db, "
                                            "or one of them .gz")
    live = p.add_argument_group("a live channel instead of a trace")
    live.add_argument("-i", "--interface", help="a python-can interface: talvero, socketcan, virtual, ...")
    live.add_argument("-c", "--channel", help="the interface's channel (talvero: 1 or 2)")
    live.add_argument("--duration", type=float, metavar="SECONDS",
                      help="listen this long (default: until interrupted)")


def check_frames_options(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if (args.trace is None) == (args.interface is None):
        p.error("give a trace, or a live channel with --interface (not both)")
    if args.interface is None and (args.channel is not None or args.duration is not None):
        p.error("--channel and --duration are for a live channel (--interface)")
    if args.duration is not None and not 0 < args.duration < float("inf"):
        p.error("--duration must be above 0 seconds")


def read_frames(args: argparse.Namespace, consume: trace_input.Consumer) -> Optional[int]:
    """Hands consume(messages, where) the trace's frames, or the live channel's for the duration;
    for a live channel, the end of the listening in the messages' clock (microseconds, None when
    nothing came)."""
    if args.trace is not None:
        consume(*trace_input.open_trace(args.trace))
        return None
    with listening(args.interface, args.channel) as bus:
        return trace_input.listen(bus, args.duration, consume)


@contextlib.contextmanager
def listening(interface: Optional[str], channel: Optional[str], **settings: Any) -> Iterator[can.BusABC]:
    """A bus opened to listen on: SIGTERM ends the listening as Ctrl-C does (what came is still
    reported), a receive that fails is bad input naming the bus, and the bus is shut down at the
    end."""
    bus = open_bus(interface, channel, **settings)
    previous = signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        yield bus
    except can.CanError as e:
        raise InputError(f"{interface} channel {channel}: receiving failed: {e}") from None
    finally:
        signal.signal(signal.SIGTERM, previous)
        bus.shutdown()
