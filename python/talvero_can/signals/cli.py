"""talvero-signals: every frame of a trace or a live channel decoded by the network's
description, as lines, CSV or JSON, a picture of the signals over time, or a live table.

Exit status: 0, 2 for bad arguments or input."""

import argparse
import sys
from collections import Counter
from typing import Any, Callable, Iterator, List, Optional

import can

from talvero_can import command
from talvero_can.decoding import Decoder
from talvero_can.errors import InputError
from talvero_can.network import load_network
from talvero_can.signals.choice import Choice
from talvero_can.signals.output import Csv, Json, Lines

EXAMPLES = """examples:
  talvero-signals rest.log --dbc network.dbc
  talvero-signals rest.log --dbc network.dbc --signal EngineSpeed.EngineSpeed --changes
  talvero-signals rest.log --dbc network.dbc --node Engine --csv > engine.csv
  talvero-signals rest.log --dbc network.dbc --signal WheelSpeeds.* --plot speeds.svg
  talvero-signals rest.log --dbc network.dbc --view
  talvero-sim --bus car -- talvero-signals -i talvero -c 1 --dbc network.dbc --view

a line a frame: its time, channel, message and each signal as Name=value unit (a value
table's name in place of the number); a frame the description does not know as candump
writes it. CSV and JSON: a row a signal a frame, time,channel,message,signal,value,unit,label."""


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="talvero-signals", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Every frame of a trace (any format python-can reads) or of a live channel, "
                    "decoded by the network's description: as lines, CSV or JSON, a picture of "
                    "the signals over time, or a live table in the terminal.",
        epilog=EXAMPLES)
    command.add_frames_options(p)
    p.add_argument("--dbc", required=True, metavar="DESCRIPTION",
                   help="the network's description (DBC, ARXML, KCD, SYM, JSON, YAML: what canmatrix loads)")
    p.add_argument("--signal", action="append", default=[], metavar="MESSAGE.SIGNAL",
                   help="show this signal (MESSAGE.* for all of one message; may be given again)")
    p.add_argument("--node", action="append", default=[], metavar="NAME",
                   help="show what this node sends (may be given again)")
    p.add_argument("--changes", action="store_true",
                   help="show a signal only when its value differs from its previous frame's")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--csv", action="store_true", help="a row a signal a frame, as CSV")
    out.add_argument("--json", action="store_true", help="an object a signal a frame, one a line")
    out.add_argument("--view", action="store_true",
                     help="a live table in the terminal, a row a message (a trace is played at its pace)")
    p.add_argument("--plot", metavar="FILE",
                   help="draw the chosen signals over time: .svg or .png (no lines then, unless --csv or --json)")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    command.check_frames_options(p, args)
    if args.view and args.plot:
        p.error("--view shows the signals in the terminal: give --plot on its own run")
    return command.run("talvero-signals", lambda: _run(args))


def _run(args: argparse.Namespace) -> int:
    picture = None
    if args.plot:
        from talvero_can.signals.plot import Picture  # pylint: disable=import-outside-toplevel
        Picture.check_target(args.plot)
        picture = Picture(args.trace or f"{args.interface} channel {args.channel}")
    if args.view and not sys.stdout.isatty():
        raise InputError("--view needs a terminal: its standard output is not one")
    decoder = Decoder(load_network(args.dbc))
    choice = Choice(decoder, args.signal, args.node)
    if args.view:
        from talvero_can.signals import view  # pylint: disable=import-outside-toplevel
        return view.run(choice, args)
    live = args.trace is None
    text: Any = None
    if args.csv:
        text = Csv(sys.stdout, live)
    elif args.json:
        text = Json(sys.stdout, live)
    elif picture is None:
        text = Lines(sys.stdout, live)
    unknown: Counter = Counter()
    empty = [0]  # frames of a shown message that hold none of its signals whole

    def consume(messages: Iterator[can.Message], where: Callable[[], str]) -> None:  # pylint: disable=unused-argument
        pick, changed, everything, bare = choice.pick, choice.changed, choice.everything, choice.bare
        for msg in messages:
            plan, items = pick(msg)
            if plan is None:
                unknown[(msg.arbitration_id, msg.is_extended_id)] += 1
                if everything:
                    if text is not None:
                        text.unknown(msg)
                    if picture is not None:
                        picture.unknown(msg)
                continue
            if picture is not None:
                picture.frame(msg, plan, items)
            if text is not None:
                if not items and bare(plan, msg):
                    # On the bus all the same: a line with its name (no row of CSV or JSON).
                    empty[0] += 1
                    if not args.changes:
                        text.frame(msg, plan, items)
                    continue
                if args.changes:
                    items = changed(msg, items)
                if items:
                    text.frame(msg, plan, items)

    try:
        command.read_frames(args, consume)
    finally:
        if text is not None:
            text.finish()
    if picture is not None:
        picture.draw(args.plot)
    if unknown and choice.everything and not isinstance(text, Lines):
        print(f"talvero-signals: {sum(unknown.values())} frames of {len(unknown)} identifiers the "
              f"description does not know have no signals", file=sys.stderr)
    if empty[0] and text is not None and not isinstance(text, Lines):
        print(f"talvero-signals: {empty[0]} frames of known messages hold none of their signals "
              f"whole (too few data bytes): no rows", file=sys.stderr)
    return 0
