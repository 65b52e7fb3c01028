"""talvero-signals: every frame decoded by the network's description: what is shown (choice.py),
as lines, CSV or JSON (output.py), a picture of the signals over time (plot.py), a live table
in the terminal (view.py), and the command (cli.py)."""
