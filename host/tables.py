"""The one reader of clockwait's two tables, tables/architectures.txt (the
architectures) and tables/kernels.txt (the kernels the system lane boots).
Every lane, lint, CMake (through the mode `table`) and CI ask it. Each read
takes both tables whole and refuses a malformed row (a wrong number of
columns, an unknown architecture or release, a value of the wrong shape),
naming the file and line, before it answers.

An architecture or row that a release lacks is a usage mistake (Misuse); a
malformed table is a failure."""

import os
import re
from collections import namedtuple

from host import common
from host.common import TOP, Failure, Misuse

ARCHITECTURES = os.path.join(TOP, "tables", "architectures.txt")
KERNELS = os.path.join(TOP, "tables", "kernels.txt")
# The Debian releases clockwait supports, and their numbers, oldest first.
RELEASES = (("bookworm", 12), ("trixie", 13))

Arch = namedtuple("Arch", "name triplet multiarch qemu releases")
Kernel = namedtuple("Kernel", "row release arch kernel_arch meta qemu_package emulator machine cpu console "
                              "uname image append")

USAGE = ("usage: table check | releases | arches [RELEASE|--all] | arch ARCH [RELEASE]\n"
         "       | kernels [RELEASE] | kernel ROW [RELEASE]\n"
         "       | machine UNAME [RELEASE]")


class Tables:
    """Both tables, read and checked: arches (in the table's order), kernels
    (a Kernel a row and release), uncovered ((arch, release) without a
    kernel row)."""

    def __init__(self, architectures=ARCHITECTURES, kernels=KERNELS):
        self.errors = []
        self.arches = []
        self.kernels = []
        self.uncovered = []
        self._read(architectures, kernels)
        if self.errors:
            raise Failure("\n".join(self.errors) + "\nthe rows above cannot be read; correct them")

    @staticmethod
    def _name(path):
        return os.path.relpath(path, TOP) if path.startswith(TOP + "/") else path

    def _rows(self, path):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not re.match(r"^[ \t]*(#|$)", line):
                    yield number, line.split()

    def _bad(self, path, number, what):
        self.errors.append("%s:%d: %s" % (self._name(path), number, what))

    def _shaped(self, path, number, value, pattern, what):
        if re.search(pattern, value):
            return True
        self._bad(path, number, '%s "%s" is not of the shape %s' % (what, value, pattern))
        return False

    def _read(self, architectures, kernels):
        known = dict(RELEASES)
        known_list = ", ".join(sorted(known))
        by_name = {}
        for number, f in self._rows(architectures):
            if len(f) != 5:
                self._bad(architectures, number, "%d columns, not 5 (architecture, triplet, multiarch, qemu, "
                                                 "releases)" % len(f))
                continue
            if not self._shaped(architectures, number, f[0], r"^[a-z0-9]+$", "architecture"):
                continue
            if f[0] in by_name:
                self._bad(architectures, number, "architecture %s again" % f[0])
                continue
            ok = self._shaped(architectures, number, f[1], r"^[a-z0-9_]+-linux-gnu[a-z0-9]*$", "triplet")
            ok = self._shaped(architectures, number, f[2], r"^[a-z0-9_]+-linux-gnu[a-z0-9]*$",
                              "multiarch directory") and ok
            ok = self._shaped(architectures, number, f[3], r"^[a-z0-9_]+$", "qemu name") and ok
            releases = f[4].split(",")
            for release in releases:
                if release not in known:
                    self._bad(architectures, number, 'release "%s" is none of %s' % (release, known_list))
                    ok = False
            if ok:
                by_name[f[0]] = Arch(f[0], f[1], f[2], f[3], tuple(releases))
                self.arches.append(by_name[f[0]])
        seen, covered = {}, set()
        for number, f in self._rows(kernels):
            if len(f) != 12:
                self._bad(kernels, number, "%d columns, not 12 (row, arch, releases, kernel, qemu, emulator, "
                                           "machine, cpu, console, uname, image, append)" % len(f))
                continue
            if not self._shaped(kernels, number, f[0], r"^[a-z0-9][a-z0-9-]*$", "row"):
                continue
            if f[1] not in by_name:
                self._bad(kernels, number, 'architecture "%s" is not in %s' % (f[1], self._name(architectures)))
                continue
            shapes = ((3, r"^linux-image-[a-z0-9.+-]+(:[a-z0-9]+)?$", "kernel meta-package"),
                      (5, r"^qemu-system-[a-z0-9_]+$", "emulator"), (6, r"^[A-Za-z0-9._-]+$", "machine"),
                      (7, r"^[A-Za-z0-9._-]+$", "cpu"), (8, r"^[a-zA-Z0-9]+$", "console"),
                      (9, r"^[a-z0-9_]+$", "uname"), (10, r"^vmlinu[xz]$", "image"),
                      (11, r"^(-|[A-Za-z0-9_.,=-]+)$", "append"))
            ok = True
            for column, pattern, what in shapes:
                ok = self._shaped(kernels, number, f[column], pattern, what) and ok
            meta, _, kernel_arch = f[3].partition(":")
            kernel_arch = kernel_arch or f[1]
            if kernel_arch not in by_name:
                self._bad(kernels, number, 'the kernel\'s architecture "%s" is not in %s' % (
                    kernel_arch, self._name(architectures)))
                ok = False
            releases = f[2].split(",")
            packages = {}
            for release in releases:
                if release not in known:
                    self._bad(kernels, number, 'release "%s" is none of %s' % (release, known_list))
                    ok = False
                    continue
                if release not in by_name[f[1]].releases:
                    self._bad(kernels, number, "Debian %s has no architecture %s in %s" % (
                        release, f[1], self._name(architectures)))
                    ok = False
                if kernel_arch in by_name and release not in by_name[kernel_arch].releases:
                    self._bad(kernels, number, "Debian %s has no architecture %s for the kernel" % (
                        release, kernel_arch))
                    ok = False
                if (f[0], release) in seen:
                    self._bad(kernels, number, "row %s again for %s (line %d)" % (f[0], release, seen[f[0], release]))
                    ok = False
                # The emulator package, the same for all or one per release.
                package = f[4]
                if ":" in f[4]:
                    package = ""
                    for entry in f[4].split(","):
                        named, _, value = entry.partition(":")
                        if named == release:
                            package = value
                if not re.match(r"^qemu-system-[a-z0-9-]+$", package):
                    self._bad(kernels, number, 'no qemu package of the shape qemu-system-NAME for %s in "%s"' % (
                        release, f[4]))
                    ok = False
                packages[release] = package
            if not ok:
                continue
            for release in releases:
                seen[f[0], release] = number
                covered.add((f[1], release))
                self.kernels.append(Kernel(f[0], release, f[1], kernel_arch, meta, packages[release], *f[5:12]))
        for arch in self.arches:
            for release in arch.releases:
                if (arch.name, release) not in covered:
                    self.uncovered.append((arch.name, release))

    # What the lanes ask.

    def arches_of(self, release):
        """The architectures of RELEASE, in the table's order."""
        return [a for a in self.arches if release_of(release) in a.releases]

    def arch(self, name, release=None):
        """ARCH's row; a usage mistake where RELEASE (the running one) lacks it."""
        release = release_of(release)
        for a in self.arches_of(release):
            if a.name == name:
                return a
        raise Misuse("no architecture '%s' in Debian %s; known: %s" % (
            name, release, " ".join(a.name for a in self.arches_of(release))))

    def kernels_of(self, release):
        release = release_of(release)
        return [k for k in self.kernels if k.release == release]

    def kernel(self, row, release=None):
        """The kernel row ROW of RELEASE; a usage mistake where it lacks it."""
        release = release_of(release)
        for k in self.kernels_of(release):
            if k.row == row:
                return k
        raise Misuse("no kernel row '%s' on Debian %s; rows: %s" % (
            row, release, " ".join(k.row for k in self.kernels_of(release))))

    def machine(self, uname, release=None):
        """The architectures whose own kernel says UNAME (uname -m)."""
        found = []
        for k in self.kernels_of(release):
            if k.uname == uname and k.arch == k.kernel_arch and k.arch not in found:
                found.append(k.arch)
        return found


def release_of(release=None):
    """RELEASE, or the running release where none is given; a usage mistake
    for one clockwait does not support."""
    release = release or common.RELEASE
    if release not in dict(RELEASES):
        names = " and ".join(name for name, _ in RELEASES)
        raise Misuse("clockwait supports Debian %s; not '%s'" % (names, release))
    return release


_tables = None


def tables():
    """The project's tables, read once."""
    global _tables  # pylint: disable=global-statement
    if _tables is None:
        _tables = Tables()
    return _tables


def supported_release():
    """Refuses (a usage mistake) a running release clockwait does not know:
    it would otherwise pass with nothing to do."""
    release_of(None)


def cross_arches(release=None):
    """The architectures of the release but this machine's."""
    here = host_arch()
    return [a.name for a in tables().arches_of(release) if a.name != here]


_host_arch = None


def host_arch():
    """This machine's Debian architecture."""
    global _host_arch  # pylint: disable=global-statement
    if _host_arch is None:
        _host_arch = common.output(["dpkg", "--print-architecture"]).strip()
    return _host_arch


def main(args):
    """The mode `table`, for CMake, lint and the tests: the answers as lines."""
    command, rest = (args[0], args[1:]) if args else ("", [])
    takes = {"check": (0, 0), "releases": (0, 0), "arches": (0, 1), "arch": (1, 2), "kernels": (0, 1),
             "kernel": (1, 2), "machine": (1, 2)}
    if command not in takes:
        raise Misuse("unknown question '%s'" % command if command else "no question asked", usage=USAGE)
    if not takes[command][0] <= len(rest) <= takes[command][1]:
        counts = {(0, 0): "no arguments", (0, 1): "at most one argument", (1, 2): "one or two arguments"}
        raise Misuse("%s takes %s" % (command, counts[takes[command]]), usage=USAGE)
    t = tables()
    if command == "check":
        if t.uncovered:
            raise Failure("\n".join("  %s on %s" % pair for pair in t.uncovered) + "\nthese architectures of %s have "
                          "no kernel row in %s (above)" % (Tables._name(ARCHITECTURES), Tables._name(KERNELS)))
        lines = []
    elif command == "releases":
        lines = ["%s %d" % pair for pair in RELEASES]
    elif command == "arches" and rest == ["--all"]:
        lines = ["%s %s" % (a.name, ",".join(a.releases)) for a in t.arches]
    elif command == "arches":
        lines = [a.name for a in t.arches_of(rest[0] if rest else None)]
    elif command == "arch":
        a = t.arch(*rest)
        lines = ["%s %s %s" % (a.triplet, a.multiarch, a.qemu)]
    elif command == "kernels":
        lines = [k.row for k in t.kernels_of(rest[0] if rest else None)]
    elif command == "kernel":
        k = t.kernel(*rest)
        lines = [" ".join((k.arch, k.kernel_arch, k.meta, k.qemu_package, k.emulator, k.machine, k.cpu,
                           k.console, k.uname, k.image, k.append))]
    else:
        lines = t.machine(*rest)
    for line in lines:
        print(line)
    return 0
