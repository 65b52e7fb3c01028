"""What the package's commands share: bad input ending a command with status 2, and opening a
live bus of any python-can interface."""

import contextlib
import signal
import sys
from typing import Any, Callable, Iterator, Optional

import can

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
        return can.Bus(**kwargs)
    except Exception as e:  # pylint: disable=broad-except
        raise InputError(f"cannot open {interface or 'the configured interface'} channel {channel}: {e}") from None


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
