"""talvero-restbus: the messages of a network's other nodes played from its description: the
signals' values, counters, payloads and schedule (player.py) and the command (cli.py)."""
