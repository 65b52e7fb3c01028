"""python3 -m talvero_can.restbus: the command, from the source tree."""

import sys

from talvero_can.restbus.cli import main

sys.exit(main())
