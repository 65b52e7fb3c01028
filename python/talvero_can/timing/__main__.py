"""python3 -m talvero_can.timing: the command, from the source tree."""

import sys

from talvero_can.timing.cli import main

sys.exit(main())
