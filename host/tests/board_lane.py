"""python3 -B -m host.tests.board_lane BUNDLE ARG...: ./bootstrap board
ARG..., the bundle BUNDLE (made beforehand, whose run prints what a case
needs) run in place of this tree's suite. For the tests alone: the product
takes no bundle from outside."""

import sys

from host import cli
from host.lanes import board

BUNDLE = sys.argv[1]


def main(args):
    return board.main(args, suite_bundle=BUNDLE)


if __name__ == "__main__":
    cli.MODES["board"] = ("__main__", "main")
    sys.exit(cli.main(["board", *sys.argv[2:]]))
