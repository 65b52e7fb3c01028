"""A network's description as every tool loads it: a file that holds no network is bad input,
in each tool that reads one."""

import sys

import pytest

from conftest import SOURCE

sys.path.insert(0, str(SOURCE))
from talvero_can.restbus import cli as restbus_cli  # noqa: E402
from talvero_can.signals import cli as signals_cli  # noqa: E402
from talvero_can.timing import cli as timing_cli  # noqa: E402

pytest.importorskip("canmatrix")

DATA = SOURCE.parent / "data"

# Each tool's command line with the description in it, and what it reads beside it.
TOOLS = {
    "talvero-timing": lambda dbc: timing_cli.main([str(DATA / "sample-two-channels.log"), "--dbc", dbc]),
    "talvero-restbus": lambda dbc: restbus_cli.main([dbc, "--list"]),
    "talvero-signals": lambda dbc: signals_cli.main([str(DATA / "sample-two-channels.log"), "--dbc", dbc]),
}

# Files a user may give by mistake: each loads as a network of nothing.
NOT_NETWORKS = {
    "empty": "",
    "text": "some notes about the car\nnothing else\n",
    "trace": (DATA / "sample-two-channels.log").read_text()[:2000],
}


@pytest.mark.parametrize("tool", sorted(TOOLS))
@pytest.mark.parametrize("kind", sorted(NOT_NETWORKS))
def test_a_file_that_holds_no_messages_is_bad_input(tmp_path, capsys, tool, kind):
    path = tmp_path / f"{kind}.dbc"
    path.write_text(NOT_NETWORKS[kind])
    assert TOOLS[tool](str(path)) == 2
    assert f"{path}: holds no messages" in capsys.readouterr().err
