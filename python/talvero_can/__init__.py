"""A python-can interface, ``talvero``, for the legacy two-channel board.

It drives the board through ``libTalveroWrapper.so.5`` (the legacy ``CANPC_`` interface),
whatever channel library stands behind it: the maker's, the simulated board
(``talvero-sim``) or SocketCAN (``talvero-can``)::

    bus = can.Bus(interface="talvero", channel=1, bitrate=500000)
"""

from typing import Any

__all__ = ["TalveroBus", "bit_timing"]
__version__ = "5.0.0"


def __getattr__(name: str) -> Any:
    # The interface loads python-can and the wrapper when first asked for, not when a tool of
    # the package (or the pytest plugin, in every pytest run) is imported.
    if name in __all__:
        from talvero_can import bus  # pylint: disable=import-outside-toplevel
        return getattr(bus, name)
    raise AttributeError(f"module 'talvero_can' has no attribute {name!r}")
