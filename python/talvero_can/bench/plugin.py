"""The bench's pytest plugin (entry point pytest11 of python3-talvero-can): the fixture
talvero_bench, a factory taking Bench's arguments whose benches close at the end of the test.
Each bench records the bus under the test's tmp_path; a failed test keeps the recording and its
report names it, a passed one removes it, unless --talvero-keep keeps every test's. A recording
the test asked for (record=) is always kept. Benches run their bus in virtual time unless the test
says otherwise (virtual_time=False) or the run does (--talvero-real-time)."""

from pathlib import Path
from typing import Any, Iterator, List

import pytest

# Bench is imported by the fixture only: every pytest run of a machine with the package loads
# this plugin, and most never use it.


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("talvero", "talvero test bench")
    group.addoption("--talvero-keep", action="store_true", default=False,
                    help="keep every test's recordings of the bus, not only a failed test's")
    group.addoption("--talvero-real-time", action="store_true", default=False,
                    help="run every bench's bus in real time rather than in virtual time")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: Any, call: Any) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    benches: List[Any] = getattr(item, "_talvero_benches", [])
    if benches and report.failed:
        item._talvero_failed = True
        report.sections.append(("talvero bench", "\n".join(f"recording of bus {b.bus} kept: {b.record}"
                                                           for b in benches)))


@pytest.fixture
def talvero_bench(request: Any, tmp_path: Path) -> Iterator[Any]:
    """bench = talvero_bench(description, under_test=..., program=..., ...): a Bench, closed at
    the end of the test, recording to the test's tmp_path."""
    from talvero_can.bench.bench import Bench  # pylint: disable=import-outside-toplevel

    benches: List[Bench] = []
    ours: List[Path] = []  # the recordings the plugin named, which a passed test removes
    request.node._talvero_benches = benches

    def make(*args: Any, **kwargs: Any) -> Bench:
        if kwargs.get("record") is None:
            kwargs["record"] = tmp_path / f"bus-{len(ours) + 1}.log"
            ours.append(kwargs["record"])
        if request.config.getoption("--talvero-real-time"):
            kwargs["virtual_time"] = False
        bench = Bench(*args, **kwargs)
        benches.append(bench)
        return bench

    yield make
    for bench in benches:
        bench.close()
    keep = request.config.getoption("--talvero-keep") or getattr(request.node, "_talvero_failed", False)
    if not keep:
        for path in ours:
            path.unlink(missing_ok=True)
