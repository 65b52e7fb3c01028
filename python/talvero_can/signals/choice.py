"""What talvero-signals shows of each frame: the signals --signal names (MESSAGE.SIGNAL, or
MESSAGE.* for all of one message) and every signal of what --node sends; with neither, every
frame, those the description does not know too. With --changes, a signal only when its value
differs from its previous frame's (on that channel; its first frame always): changed()."""

from typing import Dict, FrozenSet, Hashable, List, Optional, Tuple

import can

from talvero_can.decoding import Decoder, MessagePlan, SignalPlan
from talvero_can.errors import InputError

Items = List[Tuple[SignalPlan, int]]


class Choice:
    """The chosen signals of each message, checked against the description."""

    def __init__(self, decoder: Decoder, signals: List[str], nodes: List[str]) -> None:
        self.decoder = decoder
        self.everything = not signals and not nodes
        network = decoder.network
        by_name = {m.name: m for m in network.messages}
        chosen: Dict[str, Optional[set]] = {}  # message name: its signals, None for all
        for target in signals:
            name, dot, signal = target.partition(".")
            if not dot or not name or not signal:
                raise InputError(f"--signal {target}: expected MESSAGE.SIGNAL, or MESSAGE.* for all of one message")
            message = by_name.get(name)
            if message is None:
                raise InputError(f"--signal {target}: no message {name!r}; its messages are {', '.join(by_name)}")
            if signal == "*":
                chosen[name] = None
                continue
            names = [s.name for s in message.frame.signals]  # type: ignore[attr-defined]
            if signal not in names:
                raise InputError(f"--signal {target}: {name} has no signal {signal!r}; its signals are "
                                 f"{', '.join(names) or '(none)'}")
            if name not in chosen or chosen[name] is not None:
                chosen.setdefault(name, set()).add(signal)  # type: ignore[union-attr]
        for node in nodes:
            try:
                sent = network.sent_by([node])
            except InputError as e:
                raise InputError(f"--node {node}: {e}") from None
            for m in sent:
                chosen[m.name] = None
        # The messages shown, each with its signals shown (None: all of them).
        self._shown: Dict[MessagePlan, Optional[FrozenSet[str]]] = {}
        for plan in decoder.plans.values():
            if self.everything or (plan.name in chosen and chosen[plan.name] is None):
                self._shown[plan] = None
            elif plan.name in chosen:
                self._shown[plan] = frozenset(chosen[plan.name])  # type: ignore[arg-type]
        self._last: Dict[Hashable, int] = {}

    def plans(self) -> List[MessagePlan]:
        """The messages that show anything, in the description's order."""
        return [p for p in self.decoder.plans.values() if p in self._shown]

    def bare(self, plan: MessagePlan, msg: can.Message) -> bool:
        """Whether a frame of a shown message holds none of its signals whole (no data bytes,
        say): it was on the bus all the same, and is shown by its name."""
        return plan in self._shown and not plan.raws(msg.data)

    def shows(self, plan: MessagePlan, signal: SignalPlan) -> bool:
        if plan not in self._shown:
            return False
        names = self._shown[plan]
        return names is None or signal.name in names

    def pick(self, msg: can.Message) -> Tuple[Optional[MessagePlan], Items]:
        """The frame's message and its signals to show; (None, []) for a frame the description
        does not know (or a remote or error frame), (plan, []) when nothing of it is shown."""
        if msg.is_remote_frame or msg.is_error_frame:
            return None, []
        plan = self.decoder.plans.get((msg.arbitration_id, msg.is_extended_id))
        if plan is None:
            return None, []
        if plan not in self._shown:
            return plan, []
        names = self._shown[plan]
        items = plan.raws(msg.data)
        if names is not None:
            items = [(s, raw) for s, raw in items if s.name in names]
        return plan, items

    def changed(self, msg: can.Message, items: Items) -> Items:
        """Of the frame's items, those whose value differs from their previous frame's."""
        last, kept = self._last, []
        for s, raw in items:
            key = (msg.channel, s)
            if last.get(key) != raw:
                last[key] = raw
                kept.append((s, raw))
        return kept
