"""A test bench: the application under test driven and checked by its signals, in bus time, from
pytest or any Python (bench.py), and its pytest plugin (plugin.py: the fixture talvero_bench)."""

from talvero_can.bench.bench import Bench, BenchError, Frame, Timing

__all__ = ["Bench", "BenchError", "Frame", "Timing"]
