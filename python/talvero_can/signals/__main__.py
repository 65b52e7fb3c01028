"""python3 -m talvero_can.signals: the command, from the source tree."""

import sys

from talvero_can.signals.cli import main

sys.exit(main())
