"""A network's description (DBC, ARXML, KCD, SYM, JSON, YAML: whatever canmatrix loads) as the
tools need it: its nodes, and each message with its identifier, senders, length and cycle time.

canmatrix reports a DBC line it cannot read on its standard output and goes on without it; here
such a line is an error naming the file and the line, and so is a file it cannot load."""

import ast
import contextlib
import io
import logging
import re
from typing import List, Optional, Tuple

from talvero_can.errors import InputError

_LINE_ERROR = re.compile(r"error with line no: (\d+)\n(.*)")


class Message:
    """One message of the description. cycle_ms is 0 for one sent on event only; start_delay_ms
    is its first frame's delay after its node starts, where the description gives one (else
    None); frame is canmatrix's, with the signals' layout."""

    __slots__ = ("name", "ident", "extended", "length", "cycle_ms", "senders", "frame", "start_delay_ms")

    def __init__(self, name: str, ident: int, extended: bool, length: int, cycle_ms: float,
                 senders: Tuple[str, ...], frame: object = None, start_delay_ms: Optional[float] = None) -> None:
        self.name, self.ident, self.extended, self.length = name, ident, extended, length
        self.cycle_ms, self.senders, self.frame = cycle_ms, senders, frame
        self.start_delay_ms = start_delay_ms


class Network:
    """The nodes and messages of one description, in its order."""

    def __init__(self, path: str, nodes: List[str], messages: List[Message]) -> None:
        self.path, self.nodes, self.messages = path, nodes, messages

    def sent_by(self, nodes: List[str]) -> List[Message]:
        """The messages any of the named nodes sends; an unknown name is an error saying which
        nodes there are."""
        for name in nodes:
            if name not in self.nodes:
                raise InputError(f"{self.path}: no node {name!r}; its nodes are "
                                 f"{', '.join(self.nodes) or '(none)'}")
        return [m for m in self.messages if set(m.senders) & set(nodes)]


def load_network(path: str) -> Network:
    """Loads the description at path with canmatrix."""
    # canmatrix says at its import which optional formats it lacks: nothing a user asked about.
    logging.getLogger("canmatrix").setLevel(logging.ERROR)
    try:
        import canmatrix.formats  # pylint: disable=import-outside-toplevel
    except ImportError:
        raise InputError(f"{path}: reading a network's description needs canmatrix "
                         "(apt install python3-canmatrix)") from None
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            matrices = canmatrix.formats.loadp(path)
    except OSError as e:
        raise InputError(f"{path}: cannot read it: {e.strerror or e}") from None
    except Exception as e:  # pylint: disable=broad-except
        raise InputError(f"{path}: cannot load this description: {type(e).__name__}: {e}") from None
    bad = _LINE_ERROR.search(said.getvalue())
    if bad:
        raise InputError(f"{path}:{bad.group(1)}: cannot be read: {_said_line(bad.group(2))[:100]!r}")
    if not matrices:
        raise InputError(f"{path}: not a network description canmatrix loads (by its suffix: "
                         f"{', '.join(sorted(_loadable()))})")
    nodes: List[str] = []
    messages: List[Message] = []
    for matrix in matrices.values():
        nodes += [e.name for e in matrix.ecus if e.name not in nodes]
        for f in matrix.frames:
            cycle = _cycle_ms(f)
            messages.append(Message(f.name, f.arbitration_id.id, bool(f.arbitration_id.extended),
                                    int(f.size), cycle, tuple(f.transmitters), f, _start_delay_ms(path, f)))
    if not messages:
        # An empty file, a text or a trace given by mistake loads as a network of nothing: a
        # check of it could never fail.
        raise InputError(f"{path}: holds no messages: not a network's description")
    return Network(path, nodes, messages)


def _said_line(text: str) -> str:
    """The line as canmatrix printed it, which may be a bytes literal."""
    try:
        value = ast.literal_eval(text.strip())
    except (ValueError, SyntaxError):
        return text.strip()
    return value.decode("utf-8", "replace").strip() if isinstance(value, bytes) else text.strip()


def _cycle_ms(frame: object) -> float:
    for name in ("effective_cycle_time", "cycle_time"):
        value: Optional[object] = getattr(frame, name, None)
        if value:
            return float(value)  # type: ignore[arg-type]
    return 0.0


def _start_delay_ms(path: str, frame: object) -> Optional[float]:
    """The message's own GenMsgStartDelayTime (a default for all is no delay of its own)."""
    value = getattr(frame, "attributes", {}).get("GenMsgStartDelayTime")
    if value is None:
        return None
    try:
        delay = float(value)
    except ValueError:
        delay = -1.0
    if not 0 <= delay < float("inf"):
        raise InputError(f"{path}: {frame.name}: GenMsgStartDelayTime {value!r} is not a number of "  # type: ignore[attr-defined]
                         "milliseconds of at least 0")
    return delay


def _loadable() -> List[str]:
    import canmatrix.formats  # pylint: disable=import-outside-toplevel
    return [name for name, ops in canmatrix.formats.supportedFormats.items() if "load" in ops]
