"""candump log lines as the tools read them: the board's rules, its reasons for each refusal
(the board's own table of bad lines, read from its test header), and every kind of frame."""

import re
import sys

import pytest

from conftest import SOURCE

sys.path.insert(0, str(SOURCE))
from talvero_can.candump import Malformed, parse_line  # noqa: E402

BOARD_BAD_LINES = SOURCE.parent / "tests" / "bad_trace_lines.h"


def board_bad_lines():
    """The board's table: each {"name", "line", "reason"} entry written as plain literals."""
    text = BOARD_BAD_LINES.read_text()
    entries = re.findall(r'\{"(\w+)", "((?:[^"\\]|\\.)*)", "([^"]*)"\}', text)
    assert len(entries) >= 20, "the board's table of bad lines was not found"
    return [pytest.param(line.encode().decode("unicode_escape"), reason, id=name) for name, line, reason in entries]


@pytest.mark.parametrize("line, reason", board_bad_lines() + [
    pytest.param("(1700000000.000200) can0 123#R8_5", "a raw DLC", id="remote_raw_dlc_low"),
    pytest.param("(1700000000.000200) can0 123##1" + "11" * 65, "bad CAN FD data", id="fd_too_long"),
    pytest.param("(1700000000.000200) can0 123#1.1", "bad data", id="dot_inside_a_byte"),
])
def test_a_line_the_board_refuses_is_refused_for_its_reason(line, reason):
    with pytest.raises(Malformed, match=re.escape(reason)):
        parse_line(line + "\n")


@pytest.mark.parametrize("line, want", [
    ("(1700000000.000200) can0 123#DEADBEEF\n",
     dict(arbitration_id=0x123, data=b"\xde\xad\xbe\xef", is_extended_id=False, is_rx=True, channel="can0")),
    ("(1700000000.000200) can1 1ABCDEF0#11 T\n", dict(arbitration_id=0x1ABCDEF0, is_extended_id=True, is_rx=False)),
    ("(1700000000.000200123) 0 7DF#R8\n", dict(is_remote_frame=True, dlc=8, channel=0, timestamp=1700000000.0002)),
    ("(1700000000.000200) can0 123#1122334455667788_C\r\n", dict(data=bytes(range(0x11, 0x99, 0x11)))),
    ("(1700000000.000200) can0 123#11.22\n", dict(data=b"\x11\x22")),
    ("(1700000000.000200) can0 123##3" + "AA" * 12 + "\n", dict(is_fd=True, bitrate_switch=True, error_state_indicator=True)),
    ("(1700000000.000200) can0 20000080#0000000000000000\n", dict(is_error_frame=True, arbitration_id=0x80)),
    ("(1700000000.000200)\tcan0\t123#\n", dict(data=b"", dlc=0)),
])
def test_every_kind_of_frame_is_read(line, want):
    msg = parse_line(line)
    for name, value in want.items():
        got = getattr(msg, name)
        assert (got == pytest.approx(value) if name == "timestamp" else got == value), name


@pytest.mark.parametrize("line", ["\n", "# a comment\n", "can0 123#11 without its stamp\n"])
def test_a_line_that_does_not_start_with_a_stamp_is_a_comment(line):
    assert parse_line(line) is None
