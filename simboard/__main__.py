"""python3 -m simboard: dry runs of fwinst packages on the simulated board."""

import sys

from .cli import main

sys.exit(main())
