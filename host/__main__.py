"""The host program's entry: python3 -B host MODE [ARG...] (./bootstrap
starts it so, once Debian's python3 is there)."""

import os
import sys

# The package is found beside this directory, wherever it is started from.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from host import cli  # noqa: E402  pylint: disable=wrong-import-position

sys.exit(cli.main(sys.argv[1:]))
