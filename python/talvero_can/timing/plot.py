"""The picture of a timing analysis, drawn with matplotlib (loaded only when a picture is asked
for): each channel's bus load over time, then one panel for each identifier with its periods
over time, its median, the allowed band where one was expected, and its breaches marked.

Each series carries an id (gid) in the SVG, and SVG text stays text, so that a reader, or a
test, finds what was drawn: load-CHANNEL, periods-CHANNEL-IDENT, median-..., band-...,
breaches-... (IDENT in candump's hex, remote frames with an R after it)."""

import math
from typing import Any, Dict

from talvero_can import picture
from talvero_can.timing.analysis import Analysis, Series, ident_text

check_target = picture.check_target


def _name(s: Series) -> str:
    return f"{s.channel}-{ident_text(s.ident, s.extended)}{'R' if s.remote else ''}"


def draw(a: Analysis, path: str) -> None:
    """Writes the picture, SVG or PNG by the path's suffix."""
    picture.draw(lambda: figure(a), path)


def figure(a: Analysis) -> Any:
    """The picture as a matplotlib Figure, not yet drawn."""
    import matplotlib  # pylint: disable=import-outside-toplevel
    from matplotlib.figure import Figure  # pylint: disable=import-outside-toplevel

    series = [s for s in a.series.values() if s.frames or s.breaches]
    series.sort(key=lambda s: (s.channel, s.extended, s.ident, s.remote))
    columns = 1 if len(series) <= 3 else 2 if len(series) <= 10 else 4
    rows = math.ceil(len(series) / columns)
    width = 7.0 if columns == 1 else 3.6 * columns
    height = 3.2 + 2.1 * rows
    with matplotlib.rc_context(picture.STYLE):
        fig = Figure(figsize=(width, height), layout="constrained")
        grid = fig.add_gridspec(rows + 1, columns, height_ratios=[1.5] + [1] * rows)
        _load(a, fig.add_subplot(grid[0, :]))
        for i, s in enumerate(series):
            _periods(a, s, fig.add_subplot(grid[1 + i // columns, i % columns]))
        fig.suptitle(f"Bus timing: {len(a.channels)} channel{'s' if len(a.channels) != 1 else ''}, "
                     f"{len(series)} identifier{'s' if len(series) != 1 else ''}, "
                     f"{a.span_us() / 1e6:.3f} s", fontsize=11)
    return fig


def _load(a: Analysis, ax: Any) -> None:
    ax.set_title(f"Bus load in windows of {a.window_us / 1000:g} ms")
    ax.set_xlabel("time from the start (s)")
    ax.set_ylabel("bus load (%)")
    for name in sorted(a.channels):
        ch = a.channels[name]
        # Windows without a frame are drawn at 0.
        per_window: Dict[int, int] = dict(zip(ch.loads_x, ch.loads_bits))
        last = max(per_window, default=0)
        xs = [w * a.window_us / 1e6 for w in range(last + 1)]
        ys = [100.0 * per_window.get(w, 0) * 1e6 / (ch.bitrate * a.window_us) for w in range(last + 1)]
        xs.append((last + 1) * a.window_us / 1e6)
        ys.append(ys[-1])
        (line,) = ax.step(xs, ys, where="post", label=f"{name} at {ch.bitrate} bit/s")
        line.set_gid(f"load-{name}")
    ax.set_ylim(bottom=0)
    ax.set_xlim(0, max(a.span_us() / 1e6, 1e-3))
    ax.grid(True, alpha=0.3)
    if a.channels:
        ax.legend(loc="upper right")


def _periods(a: Analysis, s: Series, ax: Any) -> None:
    start = a.start or 0
    name = _name(s)
    stats = s.statistics()
    named = f" {s.message}" if s.message else ""
    title = f"{s.channel} {ident_text(s.ident, s.extended)}{named}{' remote' if s.remote else ''}"
    if stats:
        title += f": {stats['median'] / 1000:.3f} ms"
    if s.breach_count:
        title += f", {s.breach_count} breach{'es' if s.breach_count != 1 else ''}"
    ax.set_title(title, color="tab:red" if s.breach_count else "black")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("period (ms)")
    ax.grid(True, alpha=0.3)
    ax.set_xlim(0, max(a.span_us() / 1e6, 1e-3))
    if s.plot_x:
        xs = [(w + 0.5) * a.window_us / 1e6 for w in s.plot_x]
        low = [p / 1000 for p in s.plot_low]
        high = [p / 1000 for p in s.plot_high]
        # Each window's shortest to longest period.
        lines = ax.vlines(xs, low, high, color="tab:blue", linewidth=1.2)
        lines.set_gid(f"periods-{name}")
        dots = ax.scatter(xs + xs, low + high, s=4, color="tab:blue")
        dots.set_gid(f"periods-ends-{name}")
    if stats:
        median = ax.axhline(stats["median"] / 1000, color="black", linestyle="--", linewidth=0.8)
        median.set_gid(f"median-{name}")
    e = s.expect
    if e is not None:
        band = ax.axhspan((e.period_us - e.tolerance_us) / 1000, (e.period_us + e.tolerance_us) / 1000,
                          color="tab:green", alpha=0.2)
        band.set_gid(f"band-{name}")
    if s.marked_x:
        # Every window with a breach, at the period that strayed furthest in it.
        dots = ax.scatter([(w + 0.5) * a.window_us / 1e6 for w in s.marked_x],
                          [v / 1000 for v in s.marked_value], marker="x", color="tab:red", s=24, zorder=3)
        dots.set_gid(f"breaches-{name}")
    for b in s.breaches:
        if b.kind == "stopped":
            span = ax.axvspan((b.at_us - start) / 1e6, a.span_us() / 1e6, color="tab:red", alpha=0.15)
            span.set_gid(f"stopped-{name}")
            ax.text((b.at_us - start) / 1e6, 0.5, " stopped", transform=ax.get_xaxis_transform(),
                    color="tab:red")
        elif b.kind == "missing":
            ax.text(0.5, 0.5, "never seen", transform=ax.transAxes, ha="center", color="tab:red",
                    fontsize=12)
