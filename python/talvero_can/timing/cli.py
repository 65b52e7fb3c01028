"""talvero-timing: each identifier's period, jitter and gaps and each channel's bus load, from a
trace or a live channel; checked against expected periods, drawn as a picture on request.

Exit status: 0, 1 when an expectation was breached, 2 for bad arguments or input."""

import argparse
import sys
from typing import Dict, List, Optional

from talvero_can import command
from talvero_can.errors import InputError
from talvero_can.frame_bits import DEFAULT_BITRATE
from talvero_can.network import load_network
from talvero_can.timing import report
from talvero_can.timing.analysis import Analysis, Expectation, network_expectations, read_expectations

EXAMPLES = """examples:
  talvero-timing run.log
  talvero-timing run.log --expect periods.txt --plot timing.svg
  talvero-timing capture.asc --bitrate 0=250000 --bitrate 1=500000 --json
  talvero-sim -- talvero-timing --interface talvero --channel 1 --duration 10
  talvero-timing --interface socketcan --channel can0 --duration 10
  talvero-timing run.log --dbc network.dbc --node Engine --tolerance 5

an expectations file has one line for each frame expected:
  # CHANNEL IDENT PERIOD_MS TOLERANCE_MS
  can0 100 10 1
  can0 18FF1234 100 5
CHANNEL as the trace names it (python-can's channel: can0, or 0 for the first of an ASC or
BLF file; * for any), IDENT in hex (more than 3 digits or above 7FF: extended)."""


def _bitrates(values: List[str]) -> Dict[Optional[str], int]:
    rates: Dict[Optional[str], int] = {}
    for value in values:
        channel, _, rate = value.rpartition("=")
        try:
            bps = int(rate)
        except ValueError:
            bps = 0
        if bps <= 0 or bps > 10_000_000:
            raise InputError(f"--bitrate {value!r}: expected [CHANNEL=]BITS_PER_SECOND, such as "
                             "500000 or can1=250000")
        rates[channel or None] = bps
    return rates


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="talvero-timing", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Each identifier's period, jitter and gaps and each channel's bus load, from a "
                    "trace in any format python-can reads or from a live channel; checked against "
                    "expected periods (exit status 1 on a breach), drawn as a picture on request.",
        epilog=EXAMPLES)
    command.add_frames_options(p)
    p.add_argument("--bitrate", action="append", default=[], metavar="[CHANNEL=]BPS",
                   help=f"the bit rate the load is counted at, for all channels or one (default "
                        f"{DEFAULT_BITRATE}); may be given for each channel")
    p.add_argument("--window", type=float, default=100.0, metavar="MS",
                   help="the window of the busiest load and of the picture (default 100 ms)")
    p.add_argument("--expect", metavar="FILE", help="expected periods: exit status 1 on a breach")
    p.add_argument("--dbc", metavar="DESCRIPTION",
                   help="expected periods from a network's description (DBC, ARXML, KCD, SYM, JSON, "
                        "YAML: what canmatrix loads): every message with a cycle time, named in "
                        "the reports; exit status 1 on a breach")
    p.add_argument("--node", action="append", default=[], metavar="NAME",
                   help="with --dbc, only what this node sends (may be given again)")
    tolerance = p.add_mutually_exclusive_group()
    tolerance.add_argument("--tolerance", type=float, metavar="PERCENT",
                           help="with --dbc, each period within this share of its cycle time (default 10)")
    tolerance.add_argument("--tolerance-ms", type=float, metavar="MS",
                           help="with --dbc, each period within this many milliseconds instead")
    p.add_argument("--gap-periods", type=float, default=3.0, metavar="N",
                   help="this many expected periods without the frame are a gap (default 3)")
    p.add_argument("--strict", action="store_true",
                   help="with --expect, an identifier the file does not name is a breach too")
    p.add_argument("--max-breaches", type=int, default=100, metavar="N",
                   help="list the first N breaches of each identifier, count the rest (default 100)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--csv", action="store_true", help="the table as CSV")
    out.add_argument("--json", action="store_true", help="everything as JSON")
    p.add_argument("--plot", metavar="FILE", help="draw the load and the periods over time: .svg or .png")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    command.check_frames_options(p, args)
    if args.window <= 0 or args.gap_periods <= 0 or args.max_breaches < 0:
        p.error("--window and --gap-periods must be above 0, --max-breaches at least 0")
    if args.expect and args.dbc:
        p.error("give expected periods by --expect or by --dbc, not both")
    if args.strict and not (args.expect or args.dbc):
        p.error("--strict needs --expect or --dbc")
    if (args.node or args.tolerance is not None or args.tolerance_ms is not None) and not args.dbc:
        p.error("--node, --tolerance and --tolerance-ms are for --dbc")
    for value in (args.tolerance, args.tolerance_ms):
        if value is not None and not (0 <= value < float("inf")):
            p.error("--tolerance and --tolerance-ms must be at least 0")
    return command.run("talvero-timing", lambda: _run(args))


def _run(args: argparse.Namespace) -> int:
    plot = None
    if args.plot:
        from talvero_can.timing import plot as timing_plot  # pylint: disable=import-outside-toplevel
        timing_plot.check_target(args.plot)
        plot = timing_plot
    if args.dbc:
        expectations = _from_network(args)
    else:
        expectations = read_expectations(args.expect) if args.expect else []
    analysis = Analysis(bitrates=_bitrates(args.bitrate), expectations=expectations,
                        window_us=round(args.window * 1000), gap_periods=args.gap_periods,
                        strict=args.strict, keep_plot=plot is not None,
                        breach_limit=args.max_breaches)
    analysis.finish(command.read_frames(args, analysis.consume))

    breaches = report.breach_lines(analysis)
    if args.json:
        sys.stdout.write(report.json_text(analysis))
    elif args.csv:
        sys.stdout.write(report.csv_text(analysis))
    else:
        sys.stdout.write(report.table(analysis))
        if breaches:
            sys.stdout.write("\n" + "\n".join(breaches) + "\n")
    sys.stdout.flush()
    if plot is not None:
        plot.draw(analysis, args.plot)
    if breaches:
        if args.json or args.csv:
            sys.stderr.write("\n".join(breaches) + "\n")
        print(f"talvero-timing: {analysis.breach_total()} breach"
              f"{'es' if analysis.breach_total() != 1 else ''} of {args.expect or args.dbc}", file=sys.stderr)
        return 1
    return 0


def _from_network(args: argparse.Namespace) -> List[Expectation]:
    """Every message of the description with a cycle time (of the named nodes, with --node)."""
    network = load_network(args.dbc)
    messages = network.sent_by(args.node) if args.node else network.messages
    return network_expectations(args.dbc, messages, args.tolerance, args.tolerance_ms)

