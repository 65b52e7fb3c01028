"""The talvero interface's tests: each case runs Python scripts of its own, under the
simulated board's launcher (talvero-sim) or another program, with the interface registered
under python-can's entry point as an installed one would be. Every file goes in a folder of
the test's own (pytest's tmp_path), removed afterwards."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent  # the package's source: python/
BUILD = Path(os.environ.get("TALVERO_BUILD_DIR", SOURCE.parent / "build" / "release"))
SHARED_DATA = SOURCE.parent.parent / "shared" / "data"


def needs(available, what):
    """Skips a test that cannot run without a tool or file of the machine, saying what is
    missing; under CI=true it fails instead, so that no machine passes without running it."""
    if available:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"{what} is missing (CI=true: this fails)")
    pytest.skip(f"{what} is missing")


@pytest.fixture
def registered(tmp_path):
    """A PYTHONPATH with the package and its entry point, as python-can finds an installed one."""
    dist = tmp_path / "site" / "talvero_can-5.0.0.dist-info"
    dist.mkdir(parents=True)
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: talvero-can\nVersion: 5.0.0\n")
    (dist / "entry_points.txt").write_text("[can.interface]\ntalvero = talvero_can:TalveroBus\n")
    return os.pathsep.join([str(tmp_path / "site"), str(SOURCE)])


@pytest.fixture
def run(registered, tmp_path):
    """run(script, *launcher_args, env=...) runs the script with Debian's python3 under
    talvero-sim with those options and returns what it printed as JSON on its last line."""

    def runner(script, *launcher, env=None, launcher_path="talvero-sim", timeout=120, check=True):
        path = tmp_path / "script.py"
        path.write_text(textwrap.dedent(script))
        full_env = dict(os.environ, PYTHONPATH=registered, **(env or {}))
        cmd = [sys.executable, str(path)]
        if launcher_path:
            cmd = [str(BUILD / launcher_path), *launcher, "--", *cmd]
        done = subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=timeout)
        if check:
            assert done.returncode == 0, f"{cmd} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
            return json.loads(done.stdout.strip().splitlines()[-1])
        return done

    return runner
