"""What the tools' pictures share: the file is SVG or PNG by its name, matplotlib is loaded only
when a picture is asked for, SVG text stays text (so that a reader, or a test, finds what was
drawn), and a picture that cannot be written is bad input naming the file."""

import pathlib
from typing import Any, Callable

from talvero_can.errors import InputError

FORMATS = {".svg", ".png"}
STYLE = {"svg.fonttype": "none", "font.size": 8, "axes.titlesize": 9}


def check_target(path: str) -> None:
    """Fails before any work is done when the picture cannot be made."""
    suffix = pathlib.PurePath(path).suffix.lower()
    if suffix not in FORMATS:
        raise InputError(f"--plot {path}: the picture is .svg or .png, by the file's name")
    try:
        import matplotlib  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        raise InputError("--plot needs matplotlib, which is not installed: install Debian's "
                         "python3-matplotlib (or pip's matplotlib)") from None


def draw(figure: Callable[[], Any], path: str) -> None:
    """Makes the figure in the tools' style and writes it, SVG or PNG by the path's suffix."""
    import matplotlib  # pylint: disable=import-outside-toplevel

    with matplotlib.rc_context(STYLE):
        fig = figure()
        try:
            fig.savefig(path)
        except OSError as e:
            raise InputError(f"--plot {path}: cannot write it: {e.strerror or e}") from None
