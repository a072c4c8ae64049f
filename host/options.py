"""The lanes' options, read with argparse as a usage mistake is said by
every mode: one line that names what is wrong ("unknown option
'--emualte'"), then the usage, exit 2; never argparse's own exit."""

import argparse
import re

from host import common
from host.common import Misuse


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose mistakes end the program as a Misuse, in the
    name of the mode (common.me), with the parser's usage after the line.
    Options are never abbreviated: --emu is no --emulate. SAID_USAGE, where
    given, is the usage said after a mistake, as the mode's docs show it,
    in place of argparse's."""

    def __init__(self, *args, said_usage=None, **options):
        options.setdefault("prog", common.me)
        options.setdefault("allow_abbrev", False)
        super().__init__(*args, **options)
        self.said_usage = said_usage

    def format_usage(self):
        return self.said_usage + "\n" if self.said_usage else super().format_usage()

    def parse_args(self, args=None, namespace=None):
        parsed, extra = self.parse_known_args(args, namespace)
        if extra:
            self.refuse(extra[0])
        return parsed

    def refuse(self, word):
        """Ends with the one line for WORD, an argument this parser does not
        take."""
        if word.startswith("-") and word != "-":
            raise Misuse("unknown option '%s'" % word.split("=", 1)[0], usage=self.format_usage().rstrip("\n"))
        raise Misuse("unexpected argument '%s'" % word, usage=self.format_usage().rstrip("\n"))

    def error(self, message):
        valueless = re.match(r"^argument (-\S+): expected one argument", message)
        unknown = re.match(r"^unrecognized arguments: (\S+)", message)
        if unknown:
            self.refuse(unknown.group(1))
        if valueless:
            message = "option %s needs a value" % valueless.group(1).split("/")[0]
        raise Misuse(message, usage=self.format_usage().rstrip("\n"))

    def exit(self, status=0, message=None):
        # Only --help ends here, after the help on standard output.
        if message:
            raise Misuse(message.strip(), usage=self.format_usage().rstrip("\n"))
        raise common.Stop(None, status)
