"""The docs' samples of what the tools print (README.md, docs/*.md), held to
what the code prints now.

A sample (a fenced block of a tool's output, or a Markdown table of a
lane's results) is marked by the comment <!-- output: KEY --> on the line
before it. KEY names what prints it: PRODUCERS has, for each key, the lines
the code prints now, made by the lanes' own functions on the recorded
output of host/tests/fixtures/, with the counts of the suite of the build
tree this test runs in (CLOCKWAIT_DOCS_TREE, which CTest sets; build/
otherwise): its runner's cases (tests/clockwait-tests --gtest_list_tests),
the runner's closing line, and what a cross tree registers of its CTest
tests. Each line of a marked sample must be one of those lines once what
varies from run to run is masked (MASKS: dates, paths, kernel releases,
milliseconds and seconds, package versions, releases and the rows' names;
in a table also the row's name and the columns of an architecture's own
facts, FACTS); a table starts with its lane's header and each of its rows
has the header's columns. A line "..." leaves lines out, and a line
"$ COMMAND" is what was typed.

A sample that is not marked must show no count of the suite ("N/N" in a
column of tests, "N passed, N failed", "N tests passed"), so that a new
sample cannot show one that goes stale unseen. To hold a new kind of
sample, add its producer to PRODUCERS and mark the sample with its key."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from collections import namedtuple
from unittest import mock

from host import apt, common, guest, jobs, tables, verdicts
from host.common import RELEASE, TOP
from host.lanes import local, system
from host.lanes.system import RAN, SKIPPED, UNBOOTED, UNBUILT, Outcome
from host.targets import cross, kernel
from host.tests.test_cross import REFUSED

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
DOCS = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(TOP, "docs"))
                              if name.endswith(".md"))
TREE = os.environ.get("CLOCKWAIT_DOCS_TREE") or os.path.join(TOP, "build")
C = dict(os.environ, LC_ALL="C")
C.pop("LANGUAGE", None)

# A real armhf guest's console (./bootstrap system armhf with Debian's NSPR),
# and a --probe guest's, with the bundle's origins of its libraries.
CONSOLE = "console-armhf-nspr.txt"
PROBE_CONSOLE, PROBE_ORIGINS = "console-armhf-probe.txt", "origins-armhf.txt"
# Where Debian's NSPR is on this machine (a stand-in dpkg-query knows it as
# libnspr4's whatever is installed) and in an armhf sysroot, and an NSPR of
# one's own.
DEBIAN_NSPR = "/usr/lib/x86_64-linux-gnu/libnspr4.so"
SYSROOT_NSPR = "/usr/lib/arm-linux-gnueabihf/libnspr4.so"
OWN_NSPR = "/tmp/clockwait-standin-armhf/lib/libnspr4.so"
NSPR_VERSION = "2:4.35-1"


def read(*path):
    with open(os.path.join(*path), encoding="utf-8") as f:
        return f.read()


# What varies from one run to the next, masked in the samples and in what
# the code prints alike; in this order.
NAMES = sorted({a.name for a in tables.tables().arches} | {k.row for k in tables.tables().kernels},
               key=len, reverse=True)
MASKS = [
    (r"\b\d{4}-\d{2}-\d{2}\b", "<date>"),
    (r"(?<![\w/.~])(?:~|\.\.\.)?/[\w.+~@%-]+(?:/[\w.+~@%-]*)*", "<path>"),
    (r"\bLinux \S+ \S+", "Linux <kernel>"),
    (r"\bvmlinu[xz]-\S+", "vmlinuz-<kernel>"),
    (r"\b\d+(?:\.\d+)? ms\b", "<n> ms"),
    (r"\b\d+ s\b", "<n> s"),
    (r"(?:(?<=_)|(?<![\w.:/-]))(?:\d+:)?\d+\.\d+[A-Za-z0-9.+~:-]*", "<version>"),
    (r"\b(?:%s)\b" % "|".join(name for name, _ in tables.RELEASES), "<release>"),
    (r"(?<![A-Za-z0-9-])(?:%s)(?![A-Za-z0-9-])" % "|".join(map(re.escape, NAMES)), "<name>"),
    # A list of them, as one.
    (r"(?<![^\s(])([^\s(),;]+)(?: \1)+(?![^\s),;])", r"\1"),
]
# The columns of a row's own facts, which differ from row to row.
FACTS = ("word", "byte order", "time_t", "select entry")

# A suite count in a sample.
COUNTS = [re.compile(r"\b\d+ passed, \d+ failed"), re.compile(r"\b\d+%? tests passed")]
SAME_COUNT = re.compile(r"(?<![\d.])(\d+)/\1(?![\d./])")
ANY_COUNT = re.compile(r"(?<![\d.])\d+/\d+(?![\d./])")

Block = namedtuple("Block", "path number kind lines key")


def cells(line):
    """A table line's cells (a \\| stays in its cell)."""
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]


def is_table(line):
    return line.lstrip().startswith("|")


def is_separator(row):
    return all(re.fullmatch(r":?-{3,}:?", cell) for cell in row)


def masked(lines):
    """LINES with what varies masked: MASKS on each; in a table, also each
    row's first cell (its name) and its FACTS columns, by the header the
    table starts with."""
    out, header, in_table = [], None, False
    for line in lines:
        if is_table(line):
            row = cells(line)
            if not in_table:
                header = row
            elif not is_separator(row):
                row = ["<name>"] + ["<%s>" % column if column in FACTS else cell
                                    for column, cell in zip(header[1:], row[1:])] + row[len(header):]
            line = "| " + " | ".join(row) + " |"
        in_table = is_table(line)
        for pattern, replacement in MASKS:
            line = re.sub(pattern, replacement, line)
        out.append(line)
    return out


def heads_of(lines):
    """The headers of the tables in LINES, each its two lines' cells."""
    return [(cells(lines[n]), cells(lines[n + 1])) for n in range(len(lines) - 1)
            if is_table(lines[n]) and (n == 0 or not is_table(lines[n - 1]))]


def blocks(path, top=TOP):
    """The blocks of the Markdown file PATH (named relative to TOP): its
    fenced blocks and its tables, each with the key of the mark before it;
    and what is wrong with the marks (one with no block right after it)."""
    lines = read(top, path).split("\n")
    found, wrong = [], []
    key, marked_at, number = None, 0, 0
    while number < len(lines):
        line = lines[number]
        mark = re.match(r"^\s*<!-- output: (.*?) -->\s*$", line)
        fence = re.match(r"^( *)(```|~~~)(.*)$", line)
        if key and (mark or not (fence or is_table(line))):
            wrong.append("%s:%d: a mark with no sample right after it" % (path, marked_at))
            key = None
        if mark:
            key, marked_at = mark.group(1), number + 1
        elif fence:
            indent, end = len(fence.group(1)), number + 1
            while end < len(lines) and not lines[end].strip().startswith(fence.group(2)):
                end += 1
            body = [(n + 1, lines[n][indent:] if lines[n].startswith(" " * indent) else lines[n].lstrip())
                    for n in range(number + 1, end)]
            found.append(Block(path, number + 1, "code", body, key))
            key, number = None, end
        elif is_table(line):
            end = number
            while end < len(lines) and is_table(lines[end]):
                end += 1
            found.append(Block(path, number + 1, "table", [(n + 1, lines[n].strip()) for n in range(number, end)],
                               key))
            key, number = None, end - 1
        number += 1
    if key:
        wrong.append("%s:%d: a mark with no sample right after it" % (path, marked_at))
    return found, wrong


def headed(block):
    """Whether BLOCK's table rows start with a header and its rule."""
    rows = [line for _, line in block.lines if is_table(line)]
    return len(rows) >= 2 and re.match(r"^\|( *:?-+:? *\|)+$", rows[1].strip()) is not None


def suite_counts(block):
    """Where BLOCK shows a count of the suite: [(line number, the count)]."""
    shown, header = [], None
    for number, line in block.lines:
        for pattern in COUNTS:
            shown += [(number, found.group(0)) for found in pattern.finditer(line)]
        if is_table(line):
            row = cells(line)
            header = header or row
            for column, cell in zip(header, row):
                if "tests" in column:
                    shown += [(number, found.group(0)) for found in ANY_COUNT.finditer(cell)]
            # A lane's row quoted without its header: no column says what
            # its cells are, so a count N/N anywhere in it is the suite's.
            if not headed(block):
                shown += [(number, found.group(0)) for found in SAME_COUNT.finditer(line)]
        else:
            header = None
            shown += [(number, found.group(0)) for found in SAME_COUNT.finditer(line)]
    return shown


# The suite of the tree the test runs in.

def runner_cases(tree):
    """The runner's cases, as its --gtest_list_tests names them."""
    said = subprocess.run([os.path.join(tree, "tests", "clockwait-tests"), "--gtest_list_tests"], env=C,
                          capture_output=True, text=True, check=True, timeout=60).stdout
    cases, group = [], ""
    for line in said.split("\n"):
        if line and not line.startswith(" "):
            group = line.strip()
        elif line.strip():
            cases.append(group + line.split("#")[0].strip())
    return cases


def branch_of(path, number):
    """Which builds line NUMBER of the CMake file PATH is for: "host" under
    if(NOT CMAKE_CROSSCOMPILING) (or in the else of if(CMAKE_CROSSCOMPILING)),
    "cross" in the other branch, None for every build."""
    stack = []
    for line in read(path).split("\n")[:number - 1]:
        word = re.match(r"^\s*(if|elseif|else|endif)\s*\(([^)]*)", line, re.I)
        if not word:
            continue
        keyword, condition = word.group(1).lower(), " ".join(word.group(2).split())
        if keyword == "if":
            stack.append({"NOT CMAKE_CROSSCOMPILING": "host", "CMAKE_CROSSCOMPILING": "cross"}.get(condition))
        elif keyword == "else":
            stack[-1] = {"host": "cross", "cross": "host"}.get(stack[-1])
        elif keyword == "elseif":
            stack[-1] = None
        else:
            stack.pop()
    return "host" if "host" in stack else "cross" if "cross" in stack else None


def registered_for(path, number, top):
    """Which builds register what line NUMBER of the CMake file PATH (of the
    source tree TOP) registers: its own branch's, else those of the
    add_subdirectory that reads PATH."""
    branch = branch_of(path, number)
    directory = os.path.dirname(os.path.abspath(path))
    if branch or directory == top:
        return branch
    parent = os.path.dirname(directory)
    while parent.startswith(top):
        lists = os.path.join(parent, "CMakeLists.txt")
        if os.path.isfile(lists):
            pattern = r"^\s*add_subdirectory\(\s*%s[\s)]" % re.escape(os.path.relpath(directory, parent))
            for at, line in enumerate(read(lists).split("\n"), 1):
                if re.match(pattern, line):
                    return registered_for(lists, at, top)
        parent = os.path.dirname(parent)
    raise AssertionError("no add_subdirectory of %s reads %s" % (top, path))


def cross_total(tree):
    """The CTest tests a cross tree has: TREE's, less those registered only
    in a build for this machine (tests/CMakeLists.txt, host/tests/)."""
    top = os.path.realpath(tree_cache(tree, "CMAKE_HOME_DIRECTORY"))
    listing = json.loads(subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], env=C,
                                        capture_output=True, text=True, check=True, timeout=60).stdout)
    graph = listing["backtraceGraph"]
    # The runner's cases, which CTest finds as it runs (gtest_discover_tests),
    # come without a backtrace: they are registered where that is called.
    discovered = [(path, at) for path in graph["files"] for at, line in enumerate(read(path).split("\n"), 1)
                  if re.match(r"^\s*gtest_discover_tests\(", line)]
    total = 0
    for test in listing["tests"]:
        if "backtrace" in test:
            node = graph["nodes"][test["backtrace"]]
            where = (graph["files"][node["file"]], node["line"])
        else:
            assert len(discovered) == 1, "%s: registered where? %s" % (test["name"], discovered)
            where = discovered[0]
        if registered_for(*where, top) != "host":
            total += 1
    return total


def tree_cache(tree, name):
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M).group(1)


def ticking_nspr_line(tree):
    """The runner's NSPR line for an NSPR whose clock is a periodic signal:
    the case that reports it, run here with the suite's stand-in NSPR (from
    a directory of its own: a library path takes no space, as the tree's
    may have)."""
    with tempfile.TemporaryDirectory() as own:
        shutil.copy(os.path.join(tree, "tests", "standin-nspr", "libnspr4.so"), own)
        env = dict(C, LD_LIBRARY_PATH=own)
        said = subprocess.run([os.path.join(tree, "tests", "clockwait-tests"),
                               "--gtest_filter=Probe.PrintsWhatSelectDidWithItsNSPR"], env=env, capture_output=True,
                              text=True, check=False, timeout=60).stdout
    found = re.search(r"^clockwait-report: (NSPR .*)$", said, re.M)
    assert found, "the stand-in NSPR's run reported nothing:\n" + said
    return found.group(1)


class Suite:
    """What the samples are held to, from the build tree TREE: the runner's
    cases, the tests of a cross tree, and the runner's NSPR lines, for
    Debian's NSPR (recorded in a guest) and for a ticking one (run here)."""

    def __init__(self, tree):
        self.cases = runner_cases(tree)
        self.cross_total = cross_total(tree)
        recorded = kernel.marked(read(FIXTURES, CONSOLE))[0]
        self.quiet = next(line for line in recorded if line.startswith("NSPR "))
        self.ticking = ticking_nspr_line(tree)
        # Its kernel: line and the cases' reports.
        self.reports = [line for line in recorded if not verdicts.CASE.match(line) and
                        not verdicts.CLOSING.match(line) and not line.startswith("NSPR ")]

    def closing(self):
        return "%d passed, 0 failed" % len(self.cases)

    def runner_lines(self, nspr):
        """What the runner prints of a run in which every case passed, with
        the NSPR line NSPR."""
        return self.reports + ["%s pass 2500 ms" % case for case in self.cases] + [nspr, self.closing()]

    def console(self, nspr):
        """A guest's console of that run."""
        return "".join(kernel.MARK + line + "\n" for line in self.runner_lines(nspr) + ["end"])


def library_words(line, library):
    """The NSPR line LINE with LIBRARY in its place."""
    return "NSPR %s: %s" % (library, line.split(": ", 1)[1])


def sysroot(work):
    """An armhf sysroot as host/sysroot.py leaves it, with Debian's NSPR."""
    root = os.path.join(work, "build-sysroot", "armhf")
    os.makedirs(os.path.dirname(root + SYSROOT_NSPR), exist_ok=True)
    open(root + SYSROOT_NSPR, "w", encoding="utf-8").close()
    with open(os.path.join(root, ".packages"), "w", encoding="utf-8") as f:
        f.write("libc6=2.36-9\nlibnspr4=%s\n" % NSPR_VERSION)
    return root


def write_junit(path, nspr):
    """A ctest JUnit record whose one test reported the NSPR line NSPR."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<testsuite><testcase name="Probe.PrintsWhatSelectDidWithItsNSPR"><system-out>'
                'clockwait-report: %s</system-out></testcase></testsuite>\n' % nspr)


# The producers: for a key, the lines the code prints now, each table after
# its header.

def runner(suite, _work):
    """The runner's lines (tests/runner.cpp): the recorded ones, a line a
    case of the suite, the NSPR line of Debian's NSPR or of a ticking one,
    the closing count."""
    return suite.runner_lines(suite.quiet) + [suite.ticking]


def test_nspr(suite, work):
    """./bootstrap test's NSPR line under ctest's count (host/lanes/local.py),
    from ctest's JUnit record: Debian's NSPR with its package, one's own."""
    lines = []
    for nspr in (library_words(suite.quiet, DEBIAN_NSPR), library_words(suite.ticking, OWN_NSPR)):
        write_junit(os.path.join(work, "ctest-junit.xml"), nspr)
        lines.append(local.nspr_line(os.path.join(work, "ctest-junit.xml")))
    return lines


def cross_table(suite, work):
    """The cross lane's table (host/targets/cross.py): the row of a tree
    from its ctest count, its executable (this tree's) and its JUnit record,
    the NSPR under test the sysroot's or one's own; the rows of a tree only
    built, of one not built and of one not served."""
    lane = cross.Cross(tables.host_arch())
    lane.sysroot, lane.tree = sysroot(work), os.path.join(work, "build-cross")
    lane.log = lane.tree + ".log"
    os.makedirs(lane.tree)
    for name in ("clockwait", "CMakeCache.txt"):
        os.symlink(os.path.join(TREE, name), os.path.join(lane.tree, name))
    lines = cross.HEAD.split("\n")
    for nspr in (library_words(suite.quiet, SYSROOT_NSPR), library_words(suite.ticking, OWN_NSPR)):
        with open(lane.log, "w", encoding="utf-8") as f:
            f.write("100%% tests passed, 0 tests failed out of %d\n" % suite.cross_total)
        write_junit(os.path.join(lane.tree, "ctest-junit.xml"), nspr)
        lines.append(lane.table_row(0, False))
    open(lane.log, "w", encoding="utf-8").close()
    lines.append(lane.table_row(0, True))
    os.remove(os.path.join(lane.tree, "clockwait"))
    return lines + [lane.table_row(1, False), lane.table_row(69, False)]


def unserved(lane):
    """The lane's one line that names what the archive does not serve, from
    apt's words (host/targets/cross.py)."""
    reasons = {arch: cross.unserved_reason(REFUSED.replace("armel", arch)) for arch in ("armel", "s390x")}
    return cross.unserved_line(lane, RELEASE, reasons)


def suite_rows(suite, work):
    """The system lane's table (host/lanes/system.py): the rows of guests
    (host/targets/kernel.py's read_console, on the recorded console with the
    suite's cases), the NSPR under test Debian's in the sysroot, this
    machine's or one's own; the rows it could not run; its PASS and FAIL
    lines. The board and LAVA lanes print the same rows (host/verdicts.py)."""
    row = kernel.KernelRow("armhf")
    image = "/cache/boot/vmlinuz-" + suite.reports[0].split()[2]
    root = sysroot(work)
    rows = []
    for nspr, origin, where in [(suite.quiet, root + SYSROOT_NSPR, root), (suite.quiet, DEBIAN_NSPR, None),
                                (suite.ticking, OWN_NSPR, None)]:
        console = suite.console(library_words(nspr, "/clockwait/lib/libnspr4.so"))
        said, table_row, passed = kernel.read_console(row, console, image, "16 s", {"lib/libnspr4.so": origin},
                                                      where)
        assert passed, (table_row, said)
        rows.append(table_row)
    lines = verdicts.HEAD.split("\n") + rows
    for outcomes in ({"armhf": Outcome(RAN, "armhf", rows[0], True, None),
                      "armel": Outcome(SKIPPED, "armel", None, False, None)},
                     {"arm64": Outcome(UNBUILT, "arm64", None, False, "build-arm64/system/"),
                      "i386": Outcome(UNBOOTED, "i386", None, False, "build-i386/system/i386/log")}):
        lines += system.last_word(list(outcomes), outcomes, False, False, 89)[0]
    return lines


def booted(row, console, work):
    """ROW's guest booted (host/targets/kernel.py) with what it says as it
    boots, its kernel and busybox downloaded, its initramfs packed and qemu
    run in play: qemu's console is CONSOLE. (the image, the console, how
    long it took, what it said)."""
    image = "/cache/system/boot/vmlinuz-" + re.search(r"kernel: Linux (\S+)", console).group(1)

    def start(_command, log, **_options):
        with open(log, "w", encoding="utf-8") as f:
            f.write(console)
        return None

    said = []
    bundle = os.path.join(work, "bundle")
    os.makedirs(bundle, exist_ok=True)
    with mock.patch.object(guest, "kernel_of", return_value=("linux-image", image)), \
            mock.patch.object(guest, "busybox", return_value=os.path.join(FIXTURES, PROBE_ORIGINS)), \
            mock.patch.object(guest, "initramfs", side_effect=lambda root, out: out), \
            mock.patch.object(jobs, "start", side_effect=start), mock.patch.object(jobs, "finish", return_value=0):
        image, text, took = row.boot(bundle, os.path.join(work, row.row + "-probe"), {"probe": 1}, 300, said.append)
    return image, text, took, said


def system_probe(_suite, work):
    """What ./bootstrap system --probe prints of a guest as it ends, and its
    table (host/lanes/system.py), from a recorded --probe guest: one's own
    NSPR that cut the wait short, and Debian's in the sysroot that did not."""
    row = kernel.KernelRow("armhf")
    recorded = read(FIXTURES, PROBE_CONSOLE)
    root = sysroot(work)
    lines = []
    for console, origin, where in [(recorded, OWN_NSPR, None),
                                   (recorded.replace("returned -1", "returned 0"), root + SYSROOT_NSPR, root)]:
        image, console, took, said = booted(row, console, work)
        more, table_row, _ = kernel.read_console(row, console, image, took, {"lib/libnspr4.so": origin}, where,
                                                 probe=True)
        outcomes = {"armhf": Outcome(RAN, "armhf", table_row, True, None)}
        lines += system.guest_lines("armhf", said + more, 0)
        lines += system.last_word(["armhf"], outcomes, True, True, 9)[0]
    return lines


def board_probe(_suite, _work):
    """What ./bootstrap board --probe prints: the probe's line, the NSPR the
    loader brought in with the file of this machine it is a copy of, and the
    --probe row (host/verdicts.py)."""
    text = "".join(line + "\n" for line in kernel.marked(read(FIXTURES, PROBE_CONSOLE))[0])
    nspr, line, _ = verdicts.probe_summary(text, read(FIXTURES, PROBE_ORIGINS))
    kernel_line = re.search(r"kernel: (.*)", text).group(1)
    return [line, "", "libnspr4.so: " + nspr] + verdicts.PROBE_HEAD.split("\n") + [
        verdicts.probe_row("127.0.0.1:2222", kernel_line, nspr, line, "1 s", verdicts.probe_verdict(line))]


def install_commands(_suite, _work):
    """What ./bootstrap run prints where it can install neither as root nor
    through sudo, on a machine without the packages (host/apt.py)."""
    said = io.StringIO()
    with mock.patch.object(apt, "missing", side_effect=list), mock.patch.object(apt.os, "geteuid", return_value=1000), \
            mock.patch.object(apt, "_can_sudo", return_value=(False, False)), \
            mock.patch.object(apt.shutil, "which", return_value="/usr/bin/sudo"), contextlib.redirect_stderr(said):
        with contextlib.suppress(common.Failure):
            apt.need(*local.BUILD)
    return said.getvalue().split("\n")


PRODUCERS = {
    "install-commands": install_commands,
    "runner": runner,
    "test-nspr": test_nspr,
    "cross-table": cross_table,
    "cross-unserved": lambda suite, work: [unserved("cross")],
    "system-table": suite_rows,
    # host/lanes/system.py says what it does of the rows.
    "system-unserved": lambda suite, work: [unserved("system") + "; their rows are skipped"],
    "system-probe": system_probe,
    "board-row": suite_rows,
    "board-probe": board_probe,
    "lava-row": suite_rows,
}


def stand_in_dpkg(work):
    """A dpkg-query first on PATH that knows DEBIAN_NSPR as libnspr4's, as
    this machine's dpkg does whatever NSPR it has installed."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "dpkg-query"), "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\ncase "$1 $2" in\n"-S %s") echo "libnspr4:amd64: $2" ;;\n'
                '"-W -f=\\${Version}") echo "%s" ;;\n*) exit 1 ;;\nesac\n' % (DEBIAN_NSPR, NSPR_VERSION))
    os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
    return mock.patch.dict(os.environ, {"PATH": bin_dir + ":" + os.environ["PATH"]})


class Samples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(TREE, "tests", "clockwait-tests")):
            raise AssertionError("no runner in %s to hold the docs to: build the suite there" % TREE)
        cls.suite = Suite(TREE)
        cls.produced, cls.heads = {}, {}
        with tempfile.TemporaryDirectory() as work, stand_in_dpkg(work):
            for key, producer in PRODUCERS.items():
                os.makedirs(os.path.join(work, key))
                lines = producer(cls.suite, os.path.join(work, key))
                cls.produced[key] = set(masked(lines))
                cls.heads[key] = [head for n, head in enumerate(heads_of(lines)) if head not in heads_of(lines)[:n]]
        cls.blocks, cls.wrong = [], []
        for path in DOCS:
            found, wrong = blocks(path)
            cls.blocks += found
            cls.wrong += wrong

    def test_marked_samples_are_what_the_code_prints(self):
        wrong = list(self.wrong)
        for block in self.blocks:
            if block.key is None:
                continue
            if block.key not in PRODUCERS:
                wrong.append("%s:%d: no producer '%s' (the producers: %s)" % (
                    block.path, block.number, block.key, " ".join(PRODUCERS)))
            else:
                wrong += self.differences(block)
        self.assertEqual(wrong, [], "\n" + "\n".join(wrong))

    def differences(self, block):
        """What BLOCK shows that the code of its key does not print now, in a
        line each."""
        wrong = []
        produced, heads = self.produced[block.key], self.heads[block.key]
        shown = [line for _, line in block.lines]
        mask = masked(shown)
        columns, header_lines, unknown = 0, set(), []
        for index, (number, line) in enumerate(block.lines):
            where = "%s:%d: %s:" % (block.path, number, block.key)
            if is_table(line) and (index == 0 or not is_table(shown[index - 1])):
                head = (cells(line), cells(shown[index + 1]) if index + 1 < len(shown) else [])
                columns = len(head[0])
                header_lines |= {index, index + 1}
                if head not in heads:
                    wrong.append("%s the table's header is not its lane's:\n  %s\n  the lane's:\n%s" % (
                        where, line, "\n".join("  | %s |" % " | ".join(h[0]) for h in heads)))
            if index in header_lines or line == "..." or line.startswith("$ ") or (line == "" and "" in produced):
                continue
            if is_table(line) and len(cells(line)) != columns:
                wrong.append("%s %d columns, its header's %d:\n  %s" % (where, len(cells(line)), columns, line))
            elif mask[index] not in produced:
                wrong.append("%s not what the code prints now:\n  %s\n  masked: %s" % (where, line, mask[index]))
                unknown.append(is_table(line))
        if unknown:
            alike = sorted(p for p in produced if is_table(p) in unknown and not any(cells(p) in h for h in heads))
            # A line a case, in one.
            cases = [p for p in alike if re.match(r"^\S+ (pass|fail|skip) <n> ms$", p)]
            if len(cases) > 1:
                alike = [p for p in alike if p not in cases] + ["CASE pass <n> ms, a line for each of the %d cases "
                                                                "(%s ...)" % (len(cases), cases[0].split()[0])]
            wrong.append("%s:%d: %s: what the code prints now, masked:\n%s" % (
                block.path, block.number, block.key, "\n".join("  " + p for p in alike)))
        return wrong

    def test_unmarked_samples_show_no_count_of_the_suite(self):
        wrong = []
        for block in self.blocks:
            shown = suite_counts(block) if block.key is None else []
            if shown:
                wrong.append("%s:%d: a sample that is not marked shows the suite's count (%s): mark it "
                             "<!-- output: KEY -->, or show none" % (
                                 block.path, block.number, ", ".join("line %d: %s" % count for count in shown[:3]) +
                                 (", ..." if len(shown) > 3 else "")))
        self.assertEqual(wrong, [], "\n" + "\n".join(wrong + ["the keys: " + " ".join(PRODUCERS)]))

    def test_the_counts_are_this_trees(self):
        # The cases as CTest lists them, and more tests than a cross tree's.
        listing = subprocess.run(["ctest", "--test-dir", TREE, "-N"], env=C, capture_output=True, text=True,
                                 check=True).stdout
        named = re.findall(r"^ *Test +#\d+: (\S+)$", listing, re.M)
        self.assertEqual([name for name in named if name in self.suite.cases], self.suite.cases)
        self.assertGreater(len(named), self.suite.cross_total)
        self.assertGreater(self.suite.cross_total, len(self.suite.cases))


class CISteps(unittest.TestCase):
    def test_the_steps_verified_md_names_are_cis(self):
        # Each "== WHAT" line CI prints is a step of host/ci.py; verified.md
        # names them, "..." leaving words out.
        titles = re.findall(r'step\(\s*"((?:[^"\\]|\\.)*)"', read(TOP, "host", "ci.py"))
        wrong = []
        for block in blocks(os.path.join("docs", "verified.md"))[0]:
            header = cells(block.lines[0][1])
            for number, line in block.lines[2:]:
                for quoted in re.findall(r'"([^"]+)"', cells(line)[header.index("CI step (`.ci/run`)")]):
                    shown = re.compile(re.escape(quoted).replace(re.escape("..."), ".*") + "$")
                    if not any(shown.match(title) or re.match(re.escape(title).replace("%s", ".+") + "$", quoted)
                               for title in titles):
                        wrong.append("docs/verified.md:%d: \"%s\" is no step of host/ci.py" % (number, quoted))
        self.assertEqual(wrong, [], "\n" + "\n".join(wrong + ["its steps:"] + ["  " + t for t in titles]))


class Reading(unittest.TestCase):
    """How the samples are found, read and masked."""

    def test_marks_blocks_and_counts(self):
        text = ("Some words, 22/22 of them.\n"
                "\n"
                "<!-- output: runner -->\n"
                "```\n"
                "22 passed, 0 failed\n"
                "```\n"
                "\n"
                "| row | tests passed |\n"
                "| --- | --- |\n"
                "| a | 19/20 |\n"
                "\n"
                "   ```sh\n"
                "   x 30/30\n"
                "   ```\n"
                "<!-- output: runner -->\n"
                "words\n"
                "\n"
                "| program | peak (median/max) |\n"
                "| --- | --- |\n"
                "| a | 1348/1384, 7/7, 100% tests passed |\n"
                "<!-- output: runner -->\n"
                "\n"
                "| 127.0.0.1:2222 | a row quoted alone | 24/24 | pass |\n")
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "t.md"), "w", encoding="utf-8") as f:
                f.write(text)
            found, wrong = blocks("t.md", work)
        self.assertEqual([(b.number, b.kind, b.key, [n for n, _ in b.lines]) for b in found], [
            (4, "code", "runner", [5]), (8, "table", None, [8, 9, 10]), (12, "code", None, [13]),
            (18, "table", None, [18, 19, 20]), (23, "table", None, [23])])
        self.assertEqual(wrong, ["t.md:15: a mark with no sample right after it",
                                 "t.md:21: a mark with no sample right after it"])
        self.assertEqual([suite_counts(b) for b in found],
                         [[(5, "22 passed, 0 failed")], [(10, "19/20")], [(13, "30/30")], [(20, "100% tests passed")],
                          [(23, "24/24")]])

    def test_masks(self):
        self.assertEqual(masked([
            "| architecture | word | byte order | time_t | select entry | tests passed |",
            "| --- | --- | --- | --- | --- | --- |",
            "| arm64-rt | 64-bit | big | 32-bit | __select64 | 30/30 |",
            "| - | - | - | - | - | - |",
            "NSPR /tmp/x/libnspr4.so (Debian's libnspr4 2:4.36-1, in the sysroot): select returned -1 after 10.0 ms, "
            "on 2027-01-02 in 15 s",
            "cross: not served by Debian trixie's archive here: armel s390x (404 Not Found for "
            "libc6_2.41-12+deb13u6_armel.deb libc6_2.41-12+deb13u6_s390x.deb)",
            "   booting vmlinuz-6.1.0-60-armmp (console in .../build-armhf/x.log): Linux 6.1.0-60-armmp armv7l",
            "libnspr4.so: /tmp/c.dHtq3b/lib/libnspr4.so = ~/clockwait/lib/libnspr4.so, ab b"]), [
            "| architecture | word | byte order | time_t | select entry | tests passed |",
            "| --- | --- | --- | --- | --- | --- |",
            "| <name> | <word> | <byte order> | <time_t> | <select entry> | 30/30 |",
            "| <name> | <word> | <byte order> | <time_t> | <select entry> | - |",
            "NSPR <path> (Debian's libnspr4 <version>, in the sysroot): select returned -1 after <n> ms, on <date> "
            "in <n> s",
            "cross: not served by Debian <release>'s archive here: <name> (404 Not Found for "
            "libc6_<version>_<name>.deb)",
            "   booting vmlinuz-<kernel> (console in <path>): Linux <kernel>",
            "libnspr4.so: <path> = <path>, ab b"])

    def test_where_tests_are_registered(self):
        lists = os.path.join(TOP, "tests", "CMakeLists.txt")
        text = read(lists).split("\n")
        guarded = next(n for n, line in enumerate(text, 1) if "add_test(NAME Install.prefix" in line)
        anywhere = next(n for n, line in enumerate(text, 1) if "add_test(NAME Suite.runner" in line)
        self.assertEqual((registered_for(lists, guarded, TOP), registered_for(lists, anywhere, TOP)),
                         ("host", None))
        self.assertEqual(registered_for(os.path.join(TOP, "host", "tests", "CMakeLists.txt"), 1, TOP), "host")
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write("if(CMAKE_CROSSCOMPILING)\n  a()\nelse()\n  if(X)\n    b()\n  endif()\nendif()\nc()\n")
            self.assertEqual([branch_of(f.name, n) for n in (2, 5, 8)], ["cross", "host", None])


if __name__ == "__main__":
    unittest.main()
