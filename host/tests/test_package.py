"""The package lane (host/lanes/package.py): its last word on a build (the
lines it ends with, or the one line of what went wrong), the usage mistakes
it refuses before it installs or builds anything, the parallelism it asks
for, and the version of a stable rebuild it gives every release but the
newest."""

import os
import shutil
import subprocess
import tempfile
import unittest

from host import common, tables
from host.common import TOP, Failure, Misuse
from host.lanes import package

OUT = os.path.join(TOP, "build-deb", "amd64")
CHANGES = os.path.join(OUT, "clockwait_1.0.0~deb12u1_amd64.changes")
DEBS = [(os.path.join(OUT, "clockwait_1.0.0~deb12u1_amd64.deb"),
         ["  Package: clockwait", "  Architecture: amd64", "  Depends: libc6 (>= 2.34)"])]


def word(status=0, changes=CHANGES, lint=True, lintian=0, blhc=0):
    return package.last_word("amd64", OUT, status, changes, "1.0.0~deb12u1", DEBS, lint, lintian, blhc)


class LastWord(unittest.TestCase):
    def test_a_clean_build(self):
        self.assertEqual(word(), [
            "version 1.0.0~deb12u1",
            OUT + "/clockwait_1.0.0~deb12u1_amd64.deb:",
            "  Package: clockwait", "  Architecture: amd64", "  Depends: libc6 (>= 2.34)",
            "lintian: no errors or warnings in %s; blhc: nothing in its build log" % CHANGES,
            "the packages are in build-deb/amd64/"])

    def test_without_lint_the_checkers_are_not_asked(self):
        lines = word(lint=False, lintian=None, blhc=None)
        self.assertNotIn("lintian", " ".join(lines))
        self.assertEqual(lines[-1], "the packages are in build-deb/amd64/")

    def test_what_fails_the_build(self):
        built = "build-deb/amd64/clockwait_1.0.0~deb12u1_amd64.changes"
        cases = [
            ("dpkg-buildpackage failed", dict(status=2), "the amd64 build failed; all of it is in build-deb/amd64/"
             "build.log"),
            ("a failed build with its .changes from before", dict(status=2, changes=CHANGES),
             "the amd64 build failed; all of it is in build-deb/amd64/build.log"),
            ("no .changes", dict(changes=None), "dpkg-buildpackage made no build-deb/amd64/clockwait_*_amd64.changes"),
            ("lintian's errors or warnings", dict(lintian=2),
             "lintian found errors or warnings in %s (explained above)" % built),
            ("blhc's findings", dict(blhc=1),
             "blhc found the build's flags short (above) in build-deb/amd64/build.log"),
            ("both", dict(lintian=1, blhc=1), "lintian found errors or warnings in %s (explained above); blhc found "
             "the build's flags short (above) in build-deb/amd64/build.log" % built),
        ]
        for name, given, said in cases:
            with self.subTest(name), self.assertRaises(Failure) as caught:
                word(**given)
            self.assertEqual(caught.exception.message, said, name)


class Arguments(unittest.TestCase):
    def test_usage_mistakes(self):
        known = " ".join(a.name for a in tables.tables().arches_of(None))
        cases = [
            (["arm65"], "no architecture 'arm65' in Debian %s; known: %s" % (common.RELEASE, known)),
            (["armhf", "arm64"], "package takes one architecture, or --qa"),
            (["--qa", "armhf"], "--qa takes no arguments"),
            (["--no-lint", "--qa"], "--qa takes no arguments"),
            (["--emualte"], "unknown option '--emualte'"),
            (["--out"], "argument --out: expected one argument"),
        ]
        for args, said in cases:
            with self.subTest(args), self.assertRaises(Misuse) as caught:
                package.parse(args)
            self.assertEqual(caught.exception.message, said)

    def test_the_options(self):
        options = package.parse(["--no-lint", "--out", "somewhere", "armhf"])
        self.assertEqual((options.lint, options.out, options.arch, options.qa), (False, "somewhere", "armhf", False))
        options = package.parse([])
        self.assertEqual((options.lint, options.arch), (True, tables.host_arch()))
        self.assertTrue(package.parse(["--qa"]).qa)

    def test_a_cross_build_is_for_root(self):
        if os.geteuid() == 0:
            self.skipTest("runs as root")
        with self.assertRaises(Misuse) as caught:
            package.main(["armhf" if tables.host_arch() != "armhf" else "arm64"])
        self.assertIn("run it as root (sudo ./bootstrap package ", caught.exception.message)

    def test_the_parallelism(self):
        cores = ["-J%d" % len(os.sched_getaffinity(0))]
        for given, option in ((None, cores), ("nocheck", cores), ("noparallel=3", cores), ("parallel=3", []),
                              ("nocheck parallel=3", [])):
            with self.subTest(given):
                self.assertEqual(package.parallel_option(given), option)


class StableVersion(unittest.TestCase):
    def setUp(self):
        self.copy = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.copy)
        os.mkdir(os.path.join(self.copy, "debian"))
        shutil.copy(os.path.join(TOP, "debian", "changelog"), os.path.join(self.copy, "debian"))
        self.changelog = os.path.join(self.copy, "debian", "changelog")

    def parsed(self, name, offset=0):
        return subprocess.run(["dpkg-parsechangelog", "-l", self.changelog, "-o", str(offset), "-c", "1", "-S", name],
                              capture_output=True, text=True, check=True).stdout.strip()

    def test_the_newest_release_builds_the_changelogs_version(self):
        with open(self.changelog, encoding="utf-8") as f:
            before = f.read()
        package.stable_version(self.copy, "trixie")
        with open(self.changelog, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

    def test_an_older_release_builds_a_stable_rebuild(self):
        version, stamp = self.parsed("Version"), int(self.parsed("Timestamp"))
        package.stable_version(self.copy, "bookworm")
        self.assertEqual(self.parsed("Version"), version + "~deb12u1")
        self.assertEqual(self.parsed("Distribution"), "bookworm")
        # A second after the entry before: the build's SOURCE_DATE_EPOCH.
        self.assertEqual(int(self.parsed("Timestamp")), stamp + 1)
        self.assertEqual(self.parsed("Version", 1), version)
        # The lower version, which the newest release's upgrade replaces.
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", version + "~deb12u1", "lt", version],
                                        check=False).returncode, 0)

    def test_the_entry(self):
        self.assertEqual(package.stable_entry("clockwait", "1.0.0", 12, "bookworm", "A <a@example.org>", 1798603200),
                         "clockwait (1.0.0~deb12u1) bookworm; urgency=medium\n\n  * Rebuild for Debian 12.\n\n"
                         " -- A <a@example.org>  Wed, 30 Dec 2026 04:00:01 +0000\n\n")


if __name__ == "__main__":
    unittest.main()
