"""./bootstrap MODE [ARG...]: the modes, the usage, and how the program
ends: every ending one line at most (no traceback), with the exit status
of host/common.py."""

import importlib
import os
import sys
import traceback

from host import common
from host.common import Misuse

USAGE = """\
usage: ./bootstrap MODE [ARG...]
  run              install what the build needs, build, run the probe
  test             install what the tests need too, build, run the suite
  lint [tables]    static checks of the C++, the Python, the shell scripts
                   and the tables; or of the tables alone
  cross [ARCH...]  cross-build for Debian architectures (all of this
                   release's by default), run the suite under qemu-user
  armhf            the same for 32-bit ARM alone
  package [ARCH]   make the Debian packages with dpkg-buildpackage (this
                   machine's or ARCH's) in build-deb/ARCH/, check them
  package --qa     Debian's QA verdicts on both releases' builds (as root)
  system [ROW...|all] [--probe DIR]
                   run the suite on Debian's own kernels, each in its
                   emulated machine (docs/kernels.md), or DIR's probe alone
  board [USER@]HOST[:PORT] [--probe DIR] [--arch ARCH]
                   run the suite on a board of one's own over ssh, or DIR's
                   probe alone (docs/boards.md)
  board --emulate ROW [PORT]
                   boot a kernel row as a board to try that on, reachable
                   on 127.0.0.1 only, until stopped
  lava ROW|[USER@]HOST[:PORT] [--run] [--run-args ARGS]
                   write a LAVA job that runs the suite on a row's
                   kernel (qemu) or on a board over ssh, and where it
                   is; --run runs it with lava-run, --submit on your
                   lab's LAVA server (docs/boards.md); lava --results
                   JOB judges a job the server ran; lava
                   --validate-bbb checks the u-boot board's job
  lava-server [--board USER@HOST:PORT]
                   stand up a LAVA server and worker on this machine, on
                   127.0.0.1 only, until stopped (as root; docs/boards.md)
  bench [N...]     run the benchmark (docs/benchmark.md)
  cache [--clean [PART...]]
                   what the downloads kept in the cache take, by part;
                   --clean removes them, or the PARTs named
  help, -h, --help this"""

# mode: (module, function). The modes after the blank are the tools' own:
# CMake, CI and the lanes start them; they are in no usage.
MODES = {
    "run": ("host.lanes.local", "run"),
    "test": ("host.lanes.local", "test"),
    "lint": ("host.lanes.lint", "main"),
    "cross": ("host.lanes.cross", "main"),
    "armhf": ("host.lanes.cross", "armhf"),
    "package": ("host.lanes.package", "main"),
    "system": ("host.lanes.system", "main"),
    "board": ("host.lanes.board", "main"),
    "lava": ("host.lanes.lava", "main"),
    "lava-server": ("host.lanes.lava_server", "main"),
    "bench": ("host.lanes.bench", "main"),
    "cache": ("host.lanes.cache", "main"),

    "apt": ("host.apt", "main"),
    "table": ("host.tables", "main"),
    "bundle": ("host.bundle", "main"),
    "sysroot": ("host.sysroot", "main"),
    "target-apt": ("host.apt", "target_apt_main"),
    "debian-root": ("host.roots", "debian_root_main"),
    "in-root": ("host.roots", "enter_root"),
    "qa": ("host.lanes.qa", "main"),
    "ci": ("host.ci", "main"),
}

# What ./bootstrap itself holds each mode to, before the mode starts.
ARGUMENTS = {
    "run": (0, "run takes no arguments"),
    "test": (0, "test takes no arguments"),
    "armhf": (0, "armhf takes no arguments"),
    "board": (-1, "board needs a board's [USER@]HOST[:PORT], or --emulate ROW"),
    "lava": (-1, "lava needs a kernel row, a board's [USER@]HOST[:PORT], or --validate-bbb"),
}


def dispatch(args):
    if not args:
        raise Misuse("no mode given", usage=USAGE)
    mode, rest = args[0], args[1:]
    if mode in ("help", "-h", "--help"):
        print(USAGE)
        return 0
    if mode not in MODES:
        if mode.startswith("-"):
            raise Misuse("unknown option '%s'" % mode, usage=USAGE)
        raise Misuse("unknown mode '%s'" % mode, usage=USAGE)
    wanted, why = ARGUMENTS.get(mode, (None, None))
    if (wanted == 0 and rest) or (wanted == -1 and not rest):
        raise Misuse(why, usage=USAGE)
    # The mode started speaks as the ./bootstrap MODE typed.
    common.me = "./bootstrap " + mode
    module, function = MODES[mode]
    return getattr(importlib.import_module(module), function)(rest) or 0


def say_stop(stop):
    """A Stop's words: all but its last line as they are, the last in the
    program's name; a usage mistake's usage after it."""
    if stop.message:
        lines = str(stop.message).split("\n")
        for line in lines[:-1]:
            print(line, file=sys.stderr)
        print("%s: %s" % (common.me, lines[-1]), file=sys.stderr)
    if isinstance(stop, Misuse) and stop.usage:
        print(stop.usage, file=sys.stderr)
    sys.stderr.flush()


def main(args):
    common.take_signals()
    # Until a mode is chosen, ./bootstrap speaks as itself.
    common.me = "bootstrap"
    status = common.OK
    try:
        status = dispatch(args)
    except common.Stop as stop:
        say_stop(stop)
        status = stop.status
    except KeyboardInterrupt:
        status = common.INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away: nobody to tell.
        status = common.FAILED
    except Exception as e:  # pylint: disable=broad-except
        # A fault of this program's own: one line that says where.
        where = traceback.extract_tb(e.__traceback__)[-1]
        print("%s: %s: %s (at %s:%d)" % (common.me, type(e).__name__, e,
                                         os.path.relpath(where.filename, common.TOP), where.lineno),
              file=sys.stderr, flush=True)
        status = common.FAILED
    finally:
        try:
            # Nothing it started outlives the program, however it ends (a
            # reader of its output gone, a fault of its own).
            jobs = sys.modules.get("host.jobs")
            if jobs and jobs.running():
                jobs.stop_all()
            common.run_at_exit()
            common.hand_back()
        except KeyboardInterrupt:
            status = common.INTERRUPTED
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    return status
