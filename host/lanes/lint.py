"""./bootstrap lint [tables]: the project's static checks, each tool on what
it reads, stopping at the first that finds something (its words, then one
line naming it; exit 1):

  - the tables: every architecture of every release has its kernel rows
    and every row reads (host/tables.py), and CMakePresets.json is what
    cmake/presets.cmake makes of the table of architectures;
  - C++: clang-format (.clang-format), then clang-tidy (.clang-tidy) and
    cppcheck in a build tree of their own, build-lint/ (with the
    benchmark's programs, for compile_commands.json);
  - Python: pyflakes3, and pycodestyle (setup.cfg) on every Python file of
    the checkout (by name or by its first line);
  - shell: shellcheck (.shellcheckrc) on every shell script (by name or by
    its first line).

`./bootstrap lint tables` checks the tables alone. One line when all is
clean, naming what was checked."""

import filecmp
import glob
import os
import re
import subprocess
import sys
import tempfile

from host import apt, common, jobs, options, tables
from host.common import TOP, Failure
from host.lanes import local

LINT = ("clang-format", "clang-tidy", "cppcheck", "shellcheck", "pyflakes3", "pycodestyle")
LINT_TREE = os.path.join(TOP, "build-lint")
PRESETS = os.path.join(TOP, "CMakePresets.json")
# Where the C++ is: the program, the suite, the benchmark's programs.
CPP_DIRS = ("src", "tests", "bench")

PYTHON_SHEBANG = re.compile(r"^#!\s*(/usr)?(/local)?/bin/(env\s+)?python[0-9.]*(\s|$)")
SHELL_SHEBANG = re.compile(r"^#!\s*(/usr)?/bin/(env\s+)?(ba|da)?sh(\s|$)")


def check_tables(architectures=tables.ARCHITECTURES, kernels=tables.KERNELS, presets=PRESETS):
    """Refuses tables that do not read, an architecture of a release without
    a kernel row, and PRESETS where it is not what cmake/presets.cmake makes
    (the difference on standard error)."""
    read = tables.Tables(architectures, kernels)
    if read.uncovered:
        raise Failure("\n".join("  %s on %s" % pair for pair in read.uncovered) +
                      "\nthese architectures of %s have no kernel row in %s (above)" % (
                          os.path.relpath(architectures, TOP), os.path.relpath(kernels, TOP)))
    with tempfile.TemporaryDirectory() as scratch:
        made = os.path.join(scratch, "CMakePresets.json")
        common.output(["cmake", "-DOUT=" + made, "-P", os.path.join(TOP, "cmake", "presets.cmake")],
                      "cmake -P cmake/presets.cmake")
        if not filecmp.cmp(presets, made, shallow=False):
            diff = subprocess.run(["diff", "-u", presets, made], stdout=subprocess.PIPE, text=True, check=False)
            sys.stderr.write(diff.stdout)
            raise Failure("%s does not follow tables/architectures.txt: run cmake -P cmake/presets.cmake" %
                          os.path.relpath(presets, TOP))


# Directories of the checkout that hold no sources of its own: build trees
# (also a package build's) and what tools keep.
SKIPPED = re.compile(r"^(\.git|build.*|obj-.*|debian/\.debhelper|debian/tmp)$|(^|/)(__pycache__|\.git)$")


def scripts(top=TOP):
    """The checkout's Python files and shell scripts, as two sorted lists of
    paths relative to TOP: by their name's end (.py, .sh) or else by their
    first line; outside build trees (a checkout may come without git)."""
    python, shell = [], []
    for directory, dirs, files in os.walk(top):
        here = os.path.relpath(directory, top)
        here = "" if here == "." else here + "/"
        dirs[:] = [d for d in dirs if not SKIPPED.search(here + d)]
        for name in files:
            path = here + name
            if name.endswith(".py"):
                python.append(path)
            elif name.endswith(".sh"):
                shell.append(path)
            else:
                first = first_line(os.path.join(top, path))
                if PYTHON_SHEBANG.match(first):
                    python.append(path)
                elif SHELL_SHEBANG.match(first):
                    shell.append(path)
    return sorted(python), sorted(shell)


def first_line(path):
    """PATH's first line, "" for one that is no text file or not readable."""
    try:
        with open(path, "rb") as f:
            line = f.readline(200)
    except OSError:
        return ""
    return line.decode("utf-8", "replace").rstrip("\n") if line.startswith(b"#!") else ""


def checked(command, what):
    """COMMAND from the top of the checkout, its words where it finds
    something, then a Failure naming WHAT."""
    try:
        status = common.run(command, cwd=TOP).returncode
    except OSError as e:
        raise Failure("could not start %s: %s" % (command[0], e.strerror))
    if status != 0:
        raise Failure("%s found the above" % what)


# clang-tidy's own progress and its count of warnings in system headers,
# which it does not show: not findings.
TIDY_NOISE = re.compile(r"^([0-9]+ warnings? (and [0-9]+ errors? )?generated\.|\[[0-9]+/[0-9]+\] Processing file .*)$")


def tidy_findings(log):
    """What of clang-tidy's LOG is a finding."""
    return "".join(line for line in log.splitlines(True) if not TIDY_NOISE.match(line.rstrip("\n")))


def each(tool, command, files, findings=lambda said: said, logs=os.path.join(LINT_TREE, "logs")):
    """COMMAND FILE for each of FILES, side by side, a log each in LOGS;
    where any finds something, what FINDINGS keeps of their words on
    standard error (in FILES' order), then a Failure naming TOOL and them."""
    os.makedirs(logs, exist_ok=True)
    log = {path: os.path.join(logs, "%s-%s.log" % (tool, path.replace("/", "-"))) for path in files}
    statuses = {}

    def work(path):
        open(log[path], "wb").close()
        return jobs.logged([*command, path], log[path], cwd=TOP)

    def done(path, status):
        statuses[path] = status

    jobs.side_by_side(jobs.cores(), files, work, done)
    failed = [path for path in files if statuses[path] != 0]
    for path in failed:
        with open(log[path], encoding="utf-8", errors="replace") as f:
            sys.stderr.write(findings(f.read()))
    if failed:
        raise Failure("%s found the above (in %s)" % (tool, " ".join(failed)))


def cpp(sources):
    """clang-tidy and cppcheck, which read the build's compile_commands.json."""
    done = subprocess.run(["cmake", "-S", TOP, "-B", LINT_TREE, "-DCLOCKWAIT_BENCH=ON", "-DCLOCKWAIT_REQUIRE_GTEST=ON",
                           "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        raise Failure("configuring %s failed" % os.path.relpath(LINT_TREE, TOP))
    each("clang-tidy", ["clang-tidy", "--quiet", "-p", LINT_TREE], sources, tidy_findings)
    # The case tables' members are used through gtest's GetParam().
    checked(["cppcheck", "--project=%s/compile_commands.json" % LINT_TREE, "--library=googletest",
             "--enable=warning,style,performance,portability", "--inline-suppr",
             "--suppress=missingIncludeSystem", "--suppress=unusedStructMember",
             "--suppress=normalCheckLevelMaxBranches", "--error-exitcode=1", "--quiet",
             "-i", "/usr", "-i", LINT_TREE], "cppcheck")


def main(args):
    parser = options.Parser(description="The project's static checks; `tables` checks the tables alone.")
    parser.add_argument("part", nargs="?", metavar="tables", help="the tables alone")
    part = parser.parse_args(args).part
    if part not in (None, "tables"):
        parser.refuse(part)
    if part == "tables":
        apt.need("cmake")
        check_tables()
        common.say("lint: the presets and the kernel rows follow the table of architectures")
        return 0
    apt.need(*local.BUILD, *local.TEST, *LINT)
    check_tables()
    sources, headers = (sorted(os.path.relpath(path, TOP) for directory in CPP_DIRS
                               for path in glob.glob(os.path.join(TOP, directory, pattern)))
                        for pattern in ("*.cpp", "*.h"))
    # The quick checks first, clang-tidy last.
    checked(["clang-format", "--dry-run", "--Werror", *sources, *headers], "clang-format")
    python, shell = scripts()
    checked(["pyflakes3", *python], "pyflakes3")
    checked(["pycodestyle", *python], "pycodestyle")
    jobs.hold_tree(LINT_TREE)
    each("shellcheck", ["shellcheck"], shell)
    cpp(sources)
    common.say("lint: the tables, clang-format, pyflakes3, pycodestyle, shellcheck, clang-tidy and cppcheck found "
               "nothing (%d C++ files, %d Python files, %d shell scripts)" % (
                   len(sources) + len(headers), len(python), len(shell)))
    return 0
