"""A Debian architecture under qemu-user, as the cross lane builds and tests
it: its row of tables/architectures.txt, its sysroot (host/sysroot.py), the
build tree of its preset and that tree's log, the suite run there under
qemu-user, and what the tree and the run say for the lane's table.

Whether the archive serves an architecture is known from its sysroot: the
sysroot is downloaded into the cache (no install) before anything is
installed for the architecture, and a sysroot that ends with 69 names what
the archive would not serve."""

import os
import re
import urllib.parse
import xml.etree.ElementTree as ElementTree

from host import apt, common, elf, jobs, tables, tree
from host.common import TOP

# What the lane's table shows of each architecture.
HEAD = ("| architecture | word | byte order | time_t | select entry | tests passed | NSPR under test |\n"
        "| --- | --- | --- | --- | --- | --- | --- |")
# The NSPR report of the suite's case that lets the probe's NSPR do what it does.
REPORT = re.compile(r"^.*clockwait-report: NSPR (.*?): (.*)$", re.M)
COUNTS = re.compile(r"^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+)$", re.M)


class Cross:
    """The architecture NAME of the running release (a usage mistake for one
    it lacks): arch (its table row), tree (build-NAME), log (build-NAME.log),
    sysroot (build-sysroot/NAME)."""

    def __init__(self, name):
        self.arch = tables.tables().arch(name)
        self.name = name
        self.tree = os.path.join(TOP, "build-" + name)
        self.log = os.path.join(TOP, "build-%s.log" % name)
        self.sysroot = os.path.join(TOP, "build-sysroot", name)

    @property
    def compiler(self):
        """Debian's package of the architecture's cross compiler."""
        return "g++-" + self.arch.triplet

    def _step(self, log, *command):
        return jobs.logged(list(command), log, cwd=TOP)

    def make_sysroot(self, log=None):
        """The sysroot made or found up to date, its words appended to LOG
        (the lane's log): its exit status, 69 where the archive does not
        serve the architecture's packages."""
        return self._step(log or self.log, *common.HOST, "sysroot", self.name)

    def build_and_test(self, build_only, parallel, builders=None):
        """The preset's configure, build (BUILDERS compilers at once, all the
        cores by default) and bundle, then (unless BUILD_ONLY) the suite under
        qemu-user, PARALLEL tests at once, with a JUnit record of every test's
        output; their words appended to the log. Its status."""
        steps = [["cmake", "--preset", self.name],
                 ["cmake", "--build", "--preset", self.name, "--parallel", str(builders or jobs.cores())],
                 ["cmake", "--build", "--preset", self.name, "--target", "bundle"]]
        if not build_only:
            steps.append(["ctest", "--preset", self.name, "--parallel", str(parallel),
                          "--output-junit", "ctest-junit.xml"])
        for command in steps:
            status = self._step(self.log, *command)
            if status != 0:
                return status
        return common.OK

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def tests(self, build_only):
        """The tests passed, as ctest counted them in the log ("28/28"); "built"
        for a tree only built; "did not run" where ctest gave no count."""
        counts = COUNTS.findall(self.log_text())
        if counts:
            failed, total = map(int, counts[-1])
            return "%d/%d" % (total - failed, total)
        return "built" if build_only else "did not run"

    def nspr(self):
        """The NSPR line the suite printed (the case that lets the probe's NSPR
        do what it does), its library named as its user knows it; "-" where
        the run's JUnit record holds none."""
        try:
            root = ElementTree.parse(os.path.join(self.tree, "ctest-junit.xml")).getroot()
        except (OSError, ElementTree.ParseError):
            return "-"
        for element in root.iter():
            found = REPORT.search(element.text or "")
            if found:
                return "%s: %s" % (named_nspr(found.group(1), self.sysroot), found.group(2))
        return "-"

    def table_row(self, status, build_only):
        """The architecture's row of the table (HEAD), from its built tree, its
        log and its run's record."""
        exe = os.path.join(self.tree, "clockwait")
        if not os.path.isfile(exe):
            return "| %s | | | | | %s | |" % (self.name, "not served by the archive" if status == common.UNAVAILABLE
                                              else "not built")
        word = elf.header(exe, "Class").replace("ELF", "") + "-bit"
        order = re.sub(r".*, (little|big) endian.*", r"\1", elf.header(exe, "Data"))
        time_t = tree.cache_value(self.tree, "CLOCKWAIT_SIZEOF_TIME_T")
        time_t = "%d-bit" % (int(time_t) * 8) if time_t.isdigit() else "-"
        return "| %s | %s | %s | %s | %s | %s | %s |" % (self.name, word, order, time_t, elf.select_entry(exe),
                                                         self.tests(build_only),
                                                         "-" if build_only else self.nspr())


def named_nspr(library, sysroot):
    """LIBRARY, a libnspr4.so as a program saw it under qemu-user with
    SYSROOT as its -L prefix, named as its user knows it: qemu opens a path
    in the prefix where it is there, else this machine's (an NSPR_ROOT's)."""
    if not library.startswith("/"):
        return library
    there = sysroot.rstrip("/") + library
    return tree.describe_nspr(there if os.path.exists(there) else library, sysroot)


def unserved_reason(said):
    """Why the archive did not serve an architecture, from its sysroot's
    words SAID: the packages' files it answered 404 Not Found for (as the
    archive names them, a + unquoted), or the sysroot's own last line."""
    files = apt.answered_404(said)
    if files is not None:
        # As apt names them in its URIs: a version's + is %2b there.
        return ("404 Not Found for " + urllib.parse.unquote(files)) if files else "404 Not Found"
    last = common.last_line(said, "its sysroot ended with 69")
    return re.sub(r"^\./bootstrap sysroot: ", "", last)


def unserved_line(lane, release, reasons):
    """The ONE line that names the architectures the archive does not serve
    (REASONS: {arch: unserved_reason}), in the lane's name: the 404s
    together, the other reasons each once."""
    files, others = [], []
    for reason in reasons.values():
        if reason.startswith("404 Not Found for "):
            files += [f for f in reason[len("404 Not Found for "):].split() if f not in files]
        elif reason not in others:
            others.append(reason)
    why = (["404 Not Found for " + " ".join(files)] if files else []) + others
    return "%s: not served by Debian %s's archive here: %s (%s)" % (lane, release, " ".join(reasons),
                                                                    "; ".join(why))


def sort_out(lane, release, statuses, said):
    """What the architectures' sysroots leave the lane LANE to do, from each
    one's status (STATUSES, in the order asked) and words (SAID: {arch:
    text}): (the architectures to build, the packages to install for them
    (none where there are none: nothing is installed for an architecture the
    archive does not serve), the one line naming those it does not serve,
    or None)."""
    served = [arch for arch, status in statuses.items() if status == common.OK]
    unserved = {arch: unserved_reason(said.get(arch, "")) for arch, status in statuses.items()
                if status == common.UNAVAILABLE}
    packages = ["qemu-user"] + [Cross(arch).compiler for arch in served] if served else []
    return served, packages, unserved_line(lane, release, unserved) if unserved else None
