"""talvero-timing: each identifier's period, jitter and gaps and each channel's bus load, from a
trace or a live channel: the analysis (analysis.py), its table, CSV and JSON (report.py), its
picture (plot.py) and the command (cli.py)."""
