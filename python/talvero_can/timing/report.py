"""The timing analysis as a table for a terminal, as CSV and as JSON."""

import csv
import io
import json
from typing import Any, Dict, List, Optional

from talvero_can.timing.analysis import Analysis, Series, ident_text

COLUMNS = ["channel", "ident", "kind", "frames", "changes", "period_ms", "jitter_p1_ms",
           "jitter_p99_ms", "jitter_max_ms", "gap_ms", "gap_at_s", "expected_ms", "breaches", "name"]
HEADINGS = ["channel", "ident", "kind", "frames", "changes", "period ms", "jitter p1",
            "p99", "max", "gap ms", "gap at s", "expected ms", "breaches", "name"]
CHANNEL_COLUMNS = ["channel", "bitrate", "frames", "error_frames", "fd_frames", "load_percent",
                   "busiest_percent", "busiest_at_s"]
CHANNEL_HEADINGS = ["channel", "bit/s", "frames", "errors", "FD", "load %", "busiest %",
                    "busiest at s"]


def _ms(us: Optional[float]) -> Optional[float]:
    return None if us is None else round(us / 1000, 3)


def series_record(a: Analysis, s: Series) -> Dict[str, Any]:
    stats = s.statistics()
    e = s.expect
    start = a.start or 0
    return {
        "channel": s.channel, "ident": ident_text(s.ident, s.extended),
        "kind": "remote" if s.remote else "data", "frames": s.frames, "changes": s.changes,
        "period_ms": _ms(stats["median"]) if stats else None,
        "jitter_p1_ms": _ms(stats["p1"]) if stats else None,
        "jitter_p99_ms": _ms(stats["p99"]) if stats else None,
        "jitter_max_ms": _ms(stats["worst"]) if stats else None,
        "gap_ms": _ms(s.gap_us) if s.gap_us >= 0 else None,
        "gap_at_s": round((s.gap_from - start) / 1e6, 6) if s.gap_us >= 0 else None,
        "expected_ms": f"{e.period_us / 1000:g}\u00b1{e.tolerance_us / 1000:g}" if e else None,
        "breaches": s.breach_count,
        "name": s.message or None,
        "resolution_us": stats["resolution"] if stats else None,
    }


def channel_records(a: Analysis) -> List[Dict[str, Any]]:
    records = []
    for name in sorted(a.channels):
        ch = a.channels[name]
        average, busiest, busiest_at = a.load(ch)
        records.append({
            "channel": name, "bitrate": ch.bitrate, "frames": ch.frames,
            "error_frames": ch.error_frames, "fd_frames": ch.fd_frames,
            "load_percent": None if average is None else round(average, 2),
            "busiest_percent": round(busiest, 2), "busiest_at_s": round(busiest_at / 1e6, 6),
        })
    return records


def _cell(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.3f}"
    return str(value)


def _aligned(headings: List[str], rows: List[List[str]], left: int) -> List[str]:
    """Columns padded to their widest cell: the first left columns to the left, the rest to the
    right, as numbers are."""
    widths = [max(len(r[i]) for r in [headings] + rows) for i in range(len(headings))]
    lines = []
    for r in [headings] + rows:
        cells = [c.ljust(w) if i < left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


def table(a: Analysis) -> str:
    # The messages' names, from a network's description, beside their identifiers.
    named = any(s.message for s in a.rows())
    columns = [c for c in COLUMNS if c != "name"]
    headings = [h for h in HEADINGS if h != "name"]
    if named:
        columns.insert(2, "name")
        headings.insert(2, "name")
    rows = [[_cell(series_record(a, s)[c]) for c in columns] for s in a.rows()]
    out = []
    if rows:
        out += _aligned(headings, rows, 4 if named else 3)
        coarse = [s for s in a.rows() if s.shift]
        for s in coarse:
            out.append(f"({_name(s)}: periods spread too wide to "
                       f"keep each microsecond; counted in steps of {1 << s.shift} us)")
    else:
        out.append("no frames")
    channels = channel_records(a)
    if channels:
        out.append("")
        rows = []
        for r in channels:
            r = dict(r, load_percent=_percent(r["load_percent"]), busiest_percent=_percent(r["busiest_percent"]))
            rows.append([_cell(r[c]) for c in CHANNEL_COLUMNS])
        out += _aligned(CHANNEL_HEADINGS, rows, 1)
        out.append(f"(bus load from each frame's bits with stuffing and intermission; busiest of "
                   f"windows of {a.window_us / 1000:g} ms; {a.span_us() / 1e6:.6f} s in all)")
    return "\n".join(out) + "\n"


def _percent(value: Optional[float]) -> Optional[str]:
    return None if value is None else f"{value:.2f}"


def _name(s: Series) -> str:
    named = f" {s.message}" if s.message else ""
    return f"{s.channel} {ident_text(s.ident, s.extended)}{named}{' remote' if s.remote else ''}"


def breach_lines(a: Analysis) -> List[str]:
    lines = [f"{_name(b.series)}: {b.describe(a)}" for b in a.breaches()]
    kept = len(lines)
    total = a.breach_total()
    if total > kept:
        lines.append(f"... and {total - kept} more breaches, counted in the table "
                     f"(the first {a.breach_limit} of each identifier are listed)")
    return lines


def csv_text(a: Analysis) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(COLUMNS)
    for s in a.rows():
        r = series_record(a, s)
        w.writerow(["" if r[c] is None else r[c] for c in COLUMNS])
    return out.getvalue()


def json_text(a: Analysis) -> str:
    start = a.start or 0
    breaches = [{
        "channel": b.series.channel, "ident": ident_text(b.series.ident, b.series.extended),
        "name": b.series.message or None,
        "kind": b.kind,
        "at_s": None if b.at_us is None else round((b.at_us - start) / 1e6, 6),
        "time": None if b.at_us is None else b.at_us / 1e6,
        "value_ms": _ms(b.value_us), "text": b.describe(a),
    } for b in a.breaches()]
    return json.dumps({
        "start": None if a.start is None else a.start / 1e6,
        "duration_s": a.span_us() / 1e6, "window_ms": a.window_us / 1000,
        "channels": channel_records(a), "identifiers": [series_record(a, s) for s in a.rows()],
        "breaches": breaches, "breach_count": a.breach_total(),
    }, indent=2) + "\n"
