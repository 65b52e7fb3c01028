"""Where the Dashboard example is: the program built with the project (DASHBOARD names another)
and the sample network it belongs to."""

import os
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent


@pytest.fixture
def network():
    return TOP / "data" / "sample-network.dbc"


@pytest.fixture
def dashboard():
    program = Path(os.environ.get("DASHBOARD", TOP / "build" / "release" / "examples" / "dashboard" / "dashboard"))
    if not program.exists():
        pytest.fail(f"{program}: build the project first (scripts/build.sh), or name the program in DASHBOARD")
    return str(program)
