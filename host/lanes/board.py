"""./bootstrap board [USER@]HOST[:PORT] [--probe DIR] [--arch ARCH]
./bootstrap board --emulate ROW [PORT]

Runs the suite on a board of one's own over ssh. It asks the board what it
runs (uname -srm, and its Debian architecture where it has dpkg; an armv7l
board without dpkg is armhf unless --arch says armel), brings that
architecture's suite and bundle up to date here, copies the bundle into a
new directory on the board, runs it there, removes it (on an interrupt or a
cut connection too), and prints the system lane's table row for the board.
Exits 1 when a case failed, the run did not end or its run exited non-zero.

With --probe DIR it runs the probe of the build tree DIR instead, with the
NSPR it was built against, and prints which libnspr4.so the board loaded
and the probe's line: that line is the answer, so it exits 0 whatever it
says, and 1 only where the probe printed none.

Either row names the NSPR under test as its user knows it: the file of this
machine the board's copy came from (the bundle's origins), with its Debian
package and version where it has one.

ssh is the user's own (configuration, keys, agent); without a terminal it
never asks for a password (BatchMode). The board needs a POSIX /bin/sh and
tar. What the run printed is in TREE/board/HOST/log.

--emulate ROW boots the kernel row ROW as a board to try it on, which stays
up, reachable only on 127.0.0.1 (host/targets/emulated.py)."""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import time

from host import apt, bundle as bundles, common, jobs, tables, tree, verdicts
from host.common import Failure, Interrupted, Misuse
from host.targets.board import Board

USAGE = "usage: ./bootstrap board [USER@]HOST[:PORT] [--probe DIR] [--arch ARCH] | --emulate ROW [PORT]"

# What the board answers for the bundle's directory is used in commands
# here and there: a plain path, a new clockwait.XXXXXX directory.
DIRECTORY = re.compile(r"^/[A-Za-z0-9._/-]*/clockwait\.[A-Za-z0-9]+$")
# The board's new directory: mktemp's, or one of the shell's pid where the
# board has no mktemp.
MAKE_DIRECTORY = ('d=$(mktemp -d "${TMPDIR:-/tmp}/clockwait.XXXXXX" 2>/dev/null) ||\n'
                  '\t{ d=${TMPDIR:-/tmp}/clockwait.$$ && mkdir -m 700 "$d"; } && echo "$d"')

# The lane's end: the lines it prints, the failure it ends with (None where
# it passed) and its exit status.
Ending = collections.namedtuple("Ending", "lines failure status")


class Parser(argparse.ArgumentParser):
    """argparse, its mistakes a usage mistake in one line, with the usage."""

    def error(self, message):
        unknown = re.match(r"unrecognized arguments: (-\S*)", message)
        if unknown:
            raise Misuse("unknown option '%s'" % unknown.group(1), usage=USAGE)
        raise Misuse(message, usage=USAGE)


def parse(args):
    """The lane's arguments: address, probe, arch; or emulate and port."""
    parser = Parser(prog=common.me, add_help=False, allow_abbrev=False)
    parser.add_argument("--probe")
    parser.add_argument("--arch")
    parser.add_argument("--emulate")
    parser.add_argument("address", nargs="?")
    options = parser.parse_args(args)
    options.port = None
    if options.emulate is not None:
        if options.probe is not None or options.arch is not None:
            raise Misuse("--emulate ROW takes a PORT alone", usage=USAGE)
        if options.address is not None and not options.address.isdigit():
            raise Misuse("'%s' is no port" % options.address, usage=USAGE)
        options.port, options.address = options.address, None
        return options
    if options.address is None:
        raise Misuse("board needs a board's [USER@]HOST[:PORT], or --emulate ROW", usage=USAGE)
    if options.probe is not None:
        options.probe = os.path.realpath(options.probe)
    return options


def directory_refused(answer):
    """Why the board's answer for its new directory is refused ("" where it
    is one): anything but a plain absolute path to a clockwait.XXXXXX
    directory, with no . or .. in it."""
    parts = answer.split("/")[1:]
    if DIRECTORY.match(answer) and all(part not in ("", ".", "..") for part in parts):
        return ""
    return "answered '%s' for a directory" % answer


def copy_failure(board, bundle, remote, status, errors, packed=0, said=""):
    """The line a copy of BUNDLE to the board's directory REMOTE ends with,
    from its exit status on the board and ssh's standard error ERRORS, and
    the exit status and words of its packing here (PACKED, SAID); None where
    the board took it all. The packing's words (a pipe the board closed)
    count only where the board took what it was sent."""
    if status != 0 and "no space left" in errors.lower():
        size = common.output(["du", "-sh", bundle], "du").split("\t")[0]
        return "the board %s has no room in %s for the bundle (%s): %s" % (
            board.target, os.path.dirname(remote), size, common.last_line(errors))
    if status == 255:
        return "the connection to %s was cut while copying the bundle: %s" % (
            board.target, board.why_not_reached(errors))
    if status != 0:
        return "could not copy the bundle to the board %s: %s" % (board.target, common.last_line(errors))
    if packed != 0:
        return "could not pack the bundle %s: %s" % (bundle, common.last_line(said, "tar exited %d" % packed))
    return None


def named(library, remote, origins, sysroot=None):
    """LIBRARY, a file in the board's directory REMOTE, as its user knows
    it: the file of this machine the bundle's ORIGINS (lib/NAME -> file)
    say it is, with its Debian package and version where it has one (of
    SYSROOT, for another architecture's); LIBRARY where they do not say."""
    if library.startswith(remote + "/"):
        origin = origins.get(library[len(remote) + 1:])
        if origin:
            return tree.describe_nspr(origin, sysroot)
    return library


def last_word(text, status, cut, board, took, probe=False, name=lambda library: library):
    """The lane's end (an Ending) from the run's lines TEXT, its exit status
    STATUS, whether the connection was CUT, and the lane's arguments: the
    BOARD (its name, target and, for a probe, what it said it runs), the
    time the run TOOK, PROBE for --probe, and NAME, which names a library
    of the board's as its user knows it (named()).

    The suite: the system lane's row, and a failure where the lines do not
    say pass, the connection was cut or the run exited non-zero. The probe:
    the library the loader brought in, the probe's other words, the --probe
    row; its line is the answer (0 whatever it says), a failure only where
    it printed none."""
    if probe:
        loaded, line, other = verdicts.probe_summary(text, "")
        nspr = name(loaded) if loaded != "-" else loaded
        lines = ["libnspr4.so: " + (loaded if nspr == loaded else "%s = %s" % (loaded, nspr))]
        if other != "-":
            lines.append("other words: " + other)
        why = verdicts.probe_verdict(line)
        if line == "-" and cut:
            why = "the connection was cut: " + why
        lines += verdicts.PROBE_HEAD.split("\n")
        lines.append(verdicts.probe_row(board.name, board.said, nspr, line, took, why))
        if line == "-":
            return Ending(lines, "the probe printed no line on the board %s%s" % (
                board.target, " (the connection was cut)" if cut else ""), common.FAILED)
        return Ending(lines, None, common.OK)
    got = verdicts.summary(text)
    library, _, what = got["nspr"].partition(": ")
    if what:
        got["nspr"] = "%s: %s" % (name(library), what)
    why = verdicts.verdict(got)
    if cut:
        why = "the connection was cut: " + why if why != "pass" else \
            "the connection was cut after the run's lines said pass"
    elif status != 0 and why == "pass":
        # The runner's lines say pass, its status says otherwise: no pass.
        why = "the run exited %d after its lines said pass" % status
    lines = verdicts.HEAD.split("\n") + [verdicts.row(board.name, got, took, why)]
    if why != "pass":
        return Ending(lines, "the suite did not pass on the board %s: %s" % (board.target, why), common.FAILED)
    return Ending(lines, None, common.OK)


def sysroot_of(directory, arch):
    """The sysroot the build tree DIRECTORY was built with, for another
    architecture's; None for this machine's."""
    if arch == tables.host_arch():
        return None
    return tree.cache_value(directory, "CLOCKWAIT_SYSROOT") or os.path.join(common.TOP, "build-sysroot", arch)


def probe_bundle(directory, arch):
    """The probe bundle of the build tree DIRECTORY, for a board of ARCH,
    made afresh. A tree built for another architecture is refused before
    anything is built or copied, naming both."""
    if not os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
        raise Misuse("%s is no build tree: configure it first (cmake -S %s -B %s ...)" % (
            directory, common.TOP, directory))
    built = tree.built_for(directory)
    if built != arch:
        raise Failure("%s is built for %s; the board runs %s programs" % (directory, built, arch))
    tree.fresh_probe(directory)
    return bundles.probe_bundle(directory, arch)


def make_directory(board):
    """A new directory on the board for the bundle: its path."""
    done = board.on_board(MAKE_DIRECTORY, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("could not make a directory on the board %s for the bundle" % board.target)
    remote = done.stdout.rstrip("\n")
    refused = directory_refused(remote)
    if refused:
        raise Failure("the board %s %s" % (board.target, refused))
    return remote


def remove_directory(board, remote):
    """REMOVE's directory on the board, which the board's own shell has
    removed where the run ended: gone already is removed."""
    done = board.on_board("[ ! -e '%s' ] || rm -rf '%s'" % (remote, remote), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        common.warn("could not remove %s from the board %s" % (remote, board.target))


def copy_bundle(board, bundle, remote):
    """The bundle's files into the board's directory REMOTE, with tar."""
    with subprocess.Popen(["tar", "-C", bundle, "-cf", "-", "."], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as pack:
        with subprocess.Popen(board.on_board_command("tar -xf - -C '%s'" % remote), stdin=pack.stdout,
                              stderr=subprocess.PIPE) as unpack:
            # The board's end alone: a board that stops reading stops tar.
            pack.stdout.close()
            errors = unpack.stderr.read().decode("utf-8", "replace")
            status = unpack.wait()
        packed = pack.wait()
        said = pack.stderr.read().decode("utf-8", "replace")
    failure = copy_failure(board, bundle, remote, status, errors, packed, said)
    if failure:
        raise Failure(failure)


def run_bundle(board, remote, log, probe):
    """The bundle's run on the board, its lines into LOG and shown (a
    probe's without the loader's report): (its lines, ssh's exit status).
    The board's shell removes the bundle when the run ends, also when the
    connection is cut under it."""
    command = "trap 'rm -rf %s' EXIT; trap 'exit 129' HUP; trap 'exit 141' PIPE; %s/run" % (remote, remote)
    lines = []
    with open(log, "w", encoding="utf-8") as kept, \
            subprocess.Popen(board.on_board_command(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT) as child:
        try:
            for raw in child.stdout:
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                kept.write(line)
                if not (probe and verdicts.LOADER.match(line)):
                    sys.stdout.write(line)
                    sys.stdout.flush()
            status = child.wait()
        except BaseException:
            child.terminate()
            child.wait()
            raise
    return "".join(lines), status


def need_ssh():
    """Debian's ssh, unless the user has one of their own."""
    if not shutil.which("ssh"):
        apt.need("openssh-client")


def what_runs(options, board, suite_bundle=None):
    """What runs on the board (met already), as (the bundle, the directory
    here for its log, the sysroot its libraries came from): the probe of
    --probe DIR, SUITE_BUNDLE where given, else this tree's suite for the
    board's architecture, brought up to date and held until the run ends
    (another run could remake the bundle under the copy)."""
    if options.probe:
        return (probe_bundle(options.probe, board.arch), os.path.join(options.probe, "board", board.host),
                sysroot_of(options.probe, board.arch))
    if suite_bundle:
        return suite_bundle, os.path.join(os.path.dirname(suite_bundle), "board", board.host), None
    common.say("board: bringing the %s suite up to date" % board.arch)
    suite = tree.fresh_suite(board.arch)
    jobs.hold_tree(suite)
    return (os.path.join(suite, "bundle", "clockwait-suite-" + board.arch), os.path.join(suite, "board", board.host),
            sysroot_of(suite, board.arch))


def main(args, suite_bundle=None):
    """The lane. SUITE_BUNDLE, for the tests alone, is a bundle made
    beforehand, run in place of this tree's suite."""
    tables.supported_release()
    options = parse(args)
    if options.emulate is not None:
        from host.targets import emulated  # pylint: disable=import-outside-toplevel
        return emulated.EmulatedBoard(options.emulate, options.port).serve()
    board = Board(options.address)
    if options.arch:
        tables.tables().arch(options.arch)
    need_ssh()
    board.meet("the bundle's run needs", "copying the bundle needs", options.arch or "")
    made, work, sysroot = what_runs(options, board, suite_bundle)
    os.makedirs(work, exist_ok=True)

    remote = make_directory(board)
    try:
        copy_bundle(board, made, remote)
        began = time.monotonic()
        text, status = run_bundle(board, remote, os.path.join(work, "log"), bool(options.probe))
        took = "%d s" % (time.monotonic() - began)
    except (KeyboardInterrupt, Interrupted):
        common.warn("interrupted; removing %s from the board" % remote)
        raise Interrupted()
    finally:
        remove_directory(board, remote)

    origins = bundles.origins(made)
    common.say("")
    ending = last_word(text, status, status == 255, board, took, bool(options.probe),
                       lambda library: named(library, remote, origins, sysroot))
    for line in ending.lines:
        common.say(line)
    if ending.status != common.OK:
        raise common.Stop(ending.failure, ending.status)
    return common.OK
