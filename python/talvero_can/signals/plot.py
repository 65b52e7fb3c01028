"""The chosen signals over time, drawn with matplotlib (loaded only when a picture is asked for):
a panel a signal, or one for the signals of a message that share a unit; each drawn as steps,
since a signal keeps its value until its next frame; a stretch where its message was not heard
(more than three of its periods: its cycle time, or else its median spacing) left as a gap; a
value table's names on the axis.

Each signal's line carries an id (gid) in the SVG, signal-MESSAGE.SIGNAL, and SVG text stays
text, so that a reader, or a test, finds what was drawn."""

import math
from array import array
from typing import Any, Dict, List, Tuple

import can

from talvero_can import picture
from talvero_can.decoding import MessagePlan, SignalPlan

GAP_PERIODS = 3
_MOST_LABELS = 24  # a value table's names on the axis; a longer one shows those seen


class _Series:
    __slots__ = ("plan", "signal", "times", "values", "raws")

    def __init__(self, plan: MessagePlan, signal: SignalPlan) -> None:
        self.plan, self.signal = plan, signal
        self.times, self.values, self.raws = array("d"), array("d"), set()


class Picture:
    """Gathers the chosen signals' values as the frames come, then draws them."""

    check_target = staticmethod(picture.check_target)

    def __init__(self, title: str) -> None:
        self.title = title
        self.series: Dict[Tuple[MessagePlan, SignalPlan], _Series] = {}
        self.heard: Dict[MessagePlan, array] = {}  # each message's frame times
        self.first = self.last = None

    def frame(self, msg: can.Message, plan: MessagePlan, items: List[Tuple[SignalPlan, int]]) -> None:
        t = msg.timestamp
        if self.first is None:
            self.first = t
        self.last = t
        heard = self.heard.get(plan)
        if heard is None:
            heard = self.heard[plan] = array("d")
        heard.append(t)
        for s, raw in items:
            series = self.series.get((plan, s))
            if series is None:
                series = self.series[(plan, s)] = _Series(plan, s)
            series.times.append(t)
            series.values.append(s.value(raw))
            if s.labels:
                series.raws.add(raw)

    def unknown(self, msg: can.Message) -> None:
        if self.first is None:
            self.first = msg.timestamp
        self.last = msg.timestamp

    def draw(self, path: str) -> None:
        picture.draw(self.figure, path)

    def figure(self) -> Any:
        """The picture as a matplotlib Figure."""
        import matplotlib  # pylint: disable=import-outside-toplevel
        from matplotlib.figure import Figure  # pylint: disable=import-outside-toplevel

        panels = self._panels()
        with matplotlib.rc_context(picture.STYLE):
            fig = Figure(figsize=(8.0, 1.2 + 1.9 * max(1, len(panels))), layout="constrained")
            axes = fig.subplots(max(1, len(panels)), 1, sharex=True, squeeze=False)[:, 0]
            start = self.first or 0.0
            end = (self.last or 0.0) - start
            for ax, panel in zip(axes, panels):
                self._panel(ax, panel, start, end)
            axes[-1].set_xlabel("time from the start (s)")
            if not panels:
                axes[0].text(0.5, 0.5, "no frame of the chosen signals", transform=axes[0].transAxes, ha="center")
            for ax in axes:
                ax.set_xlim(0, max(end, 1e-3))
            count = sum(len(p) for p in panels)
            fig.suptitle(f"{self.title}: {count} signal{'s' if count != 1 else ''}, {end:.3f} s", fontsize=11)
        return fig

    def _panels(self) -> List[List[_Series]]:
        """The series in the description's order: a message's signals of one unit together."""
        panels: List[List[_Series]] = []
        shared: Dict[Tuple[MessagePlan, str], List[_Series]] = {}
        for series in self.series.values():
            s = series.signal
            if s.unit and not s.labels:
                key = (series.plan, s.unit)
                if key in shared:
                    shared[key].append(series)
                    continue
                shared[key] = [series]
                panels.append(shared[key])
            else:
                panels.append([series])
        return panels

    def _panel(self, ax: Any, panel: List[_Series], start: float, end: float) -> None:
        plan = panel[0].plan
        unit = panel[0].signal.unit
        names = ", ".join(s.signal.name for s in panel)
        title = f"{plan.name}.{names}" if len(panel) == 1 else f"{plan.name}: {names}"
        ax.set_title(f"{title} ({unit})" if unit else title, loc="left")
        if unit:
            ax.set_ylabel(unit)
        ax.grid(True, alpha=0.3)
        gaps = self._gaps(plan)
        for series in panel:
            xs, ys = _steps(series, gaps, start, end)
            (line,) = ax.plot(xs, ys, drawstyle="steps-post", linewidth=1.0, label=series.signal.name)
            line.set_gid(f"signal-{plan.name}.{series.signal.name}")
        if len(panel) > 1:
            ax.legend(loc="upper right")
        s = panel[0].signal
        if s.labels:
            shown = sorted(s.labels) if len(s.labels) <= _MOST_LABELS else sorted(r for r in panel[0].raws if r in s.labels)
            ax.set_yticks([s.value(raw) for raw in shown], [s.labels[raw] for raw in shown])

    def _gaps(self, plan: MessagePlan) -> List[Tuple[float, float]]:
        """Where the message was not heard, up to the recording's end: (its last frame before,
        the period it was due in)."""
        times = self.heard.get(plan, array("d"))
        spacings = sorted(b - a for a, b in zip(times, times[1:]))
        period = plan.message.cycle_ms / 1000 or (spacings[len(spacings) // 2] if spacings else 0.0)
        if period <= 0:
            return []
        following = list(times[1:]) + [self.last or 0.0]
        return [(a, period) for a, b in zip(times, following) if b - a > GAP_PERIODS * period]


def _steps(series: _Series, gaps: List[Tuple[float, float]], start: float, end: float) -> Tuple[List[float], List[float]]:
    """The points of a step line: each value held to the next frame, or through a period of its
    message before a gap and then broken (NaN), the last held to the end."""
    xs: List[float] = []
    ys: List[float] = []
    g = 0
    times, values = series.times, series.values
    for i, (t, v) in enumerate(zip(times, values)):
        xs.append(t - start)
        ys.append(v)
        following = times[i + 1] if i + 1 < len(times) else math.inf
        while g < len(gaps) and gaps[g][0] < t:
            g += 1
        if g < len(gaps) and gaps[g][0] < following:
            # The message went unheard after its frame at gaps[g][0]: the value holds one period.
            held = gaps[g][0] + gaps[g][1] - start
            xs += [held, held]
            ys += [v, math.nan]
            g += 1
        elif following == math.inf:
            xs.append(end)
            ys.append(v)
    return xs, ys
