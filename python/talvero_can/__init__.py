"""A python-can interface, ``talvero``, for the legacy two-channel board.

It drives the board through ``libTalveroWrapper.so.5`` (the legacy ``CANPC_`` interface),
whatever channel library stands behind it: the maker's, the simulated board
(``talvero-sim``) or SocketCAN (``talvero-can``)::

    bus = can.Bus(interface="talvero", channel=1, bitrate=500000)
"""

from talvero_can.bus import TalveroBus, bit_timing

__all__ = ["TalveroBus", "bit_timing"]
__version__ = "5.0.0"
