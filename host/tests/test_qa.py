"""The QA's last word (host/lanes/qa.py) on trimmed logs of its tools
(host/tests/fixtures/qa/): each tool's verdict from its log and exit status,
the builds' versions, the upgrade that must replace every package, and how
the whole ends: the lines `./bootstrap package --qa` prints and its exit
status."""

import contextlib
import io
import os
import shutil
import tempfile
import unittest

from host.common import Failure, Interrupted
from host.lanes import qa

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "qa")
OLD, NEW = "1.0.0~deb12u1", "1.0.0"
BOTH = ["clockwait", "clockwait-tests"]


def log(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def ending(*steps):
    """What the QA prints and its exit status after STEPS, each a Verdicts
    method's name and arguments, as the QA calls them."""
    verdicts = qa.Verdicts()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            for name, *args in steps:
                getattr(verdicts, name)(*args)
            status = verdicts.end()
        except Failure as failure:
            status, out = failure.status, io.StringIO(out.getvalue() + "failed: %s\n" % failure.message)
    return status, out.getvalue()


class Ending(unittest.TestCase):
    def test_how_the_qa_ends(self):
        passed, failed = (0, "fine"), (1, "findings")
        cases = [
            ("every verdict passes", [("add", "bookworm", "lintian", passed), ("add", "bookworm", "blhc", passed),
                                      ("other_release", 0)],
             0, "qa: bookworm lintian: fine\nqa: bookworm blhc: fine\nqa: every verdict passed (build-deb/qa/)\n"),
            ("a failed verdict", [("add", "bookworm", "lintian", passed), ("add", "bookworm", "blhc", failed),
                                  ("add", "trixie", "lintian", passed)],
             1, "qa: bookworm blhc: findings\nqa: trixie lintian: fine\nfailed: 1 verdicts failed or could not run; "
                "the tools' logs are in build-deb/qa/\n"),
            ("each failed verdict counted", [("add", "bookworm", "lintian", failed), ("add", "trixie", "piuparts",
                                                                                      failed)],
             1, "failed: 2 verdicts failed or could not run"),
            # Its own verdicts, in its root, said why; here it fails the QA.
            ("the other release's QA failed in its root", [("add", "bookworm", "lintian", passed),
                                                           ("other_release", 1)],
             1, "qa: bookworm lintian: fine\nfailed: 1 verdicts failed or could not run"),
            ("the other release's QA could not start", [("other_release", 127)], 1, "failed: 1 verdicts"),
        ]
        for name, steps, status, said in cases:
            with self.subTest(name):
                got, out = ending(*steps)
                self.assertEqual(got, status, out)
                self.assertIn(said, out)
                if status:
                    self.assertNotIn("every verdict passed", out)

    def test_interrupted_in_the_other_root(self):
        verdicts = qa.Verdicts()
        with self.assertRaises(Interrupted):
            verdicts.other_release(130)


class Runs(unittest.TestCase):
    """A tool's exit status and log, as it ran, reach its verdict."""

    def verdict(self, tool, judge, status, fixture):
        logs = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, logs)
        ran = []

        def run(log, what, command, **options):
            ran.append((os.path.basename(log), what, command, options))
            shutil.copy(os.path.join(FIXTURES, fixture), log)
            return status

        verdicts, out = qa.Verdicts(), io.StringIO()
        with contextlib.redirect_stdout(out):
            qa.run_tool(verdicts, "trixie", tool, [tool, "x.changes"], judge, run=run, logs=logs, cwd="/")
        self.assertEqual(ran, [("trixie-%s.log" % tool, "%s (trixie)" % tool, [tool, "x.changes"], {"cwd": "/"})])
        return verdicts.failed, out.getvalue()

    def test_a_failing_autopkgtest(self):
        self.assertEqual(self.verdict("autopkgtest", qa.autopkgtest_verdict, 4, "autopkgtest-fail.log"), (
            1, "qa: trixie autopkgtest: probe FAIL non-zero exit status 1; installed-suite PASS; "
               "gnome-desktop-testing-runner PASS\n"))
        failed, _ = self.verdict("autopkgtest", qa.autopkgtest_verdict, 12, "autopkgtest-pass.log")
        self.assertEqual(failed, 1)

    def test_a_passing_piuparts(self):
        self.assertEqual(self.verdict("piuparts", qa.piuparts_verdict, 0, "piuparts-pass.log"),
                         (0, "qa: trixie piuparts: PASS: All tests.\n"))


class Tools(unittest.TestCase):
    def test_builds(self):
        self.assertEqual(qa.build_verdict(0, "building the packages\nversion 1.0.0\nthe packages are in x/\n", "L"),
                         (0, "1.0.0"))
        for status, said in ((1, "version 1.0.0\n"), (0, "the lane ended without its version\n")):
            self.assertEqual(qa.build_verdict(status, said, "build-deb/qa/trixie-build.log"),
                             (1, "the package did not build: build-deb/qa/trixie-build.log"))

    def test_lintian(self):
        version = "Lintian v2.122.0+deb13u1"
        cases = [
            ("clean but for information tags", 0, "lintian-clean.log",
             (0, "Lintian v2.122.0+deb13u1: no error or warning (1 other tags)")),
            ("a warning", 2, "lintian-warning.log",
             (1, "Lintian v2.122.0+deb13u1: exit 2: W: clockwait: no-manual-page [usr/bin/clockwait]")),
            ("lintian that could not run", 1, "piuparts-stopped.log", (1, "Lintian v2.122.0+deb13u1: exit 1: ")),
        ]
        for name, status, fixture, verdict in cases:
            with self.subTest(name):
                self.assertEqual(qa.lintian_verdict(status, version, log(fixture)), verdict)

    def test_blhc(self):
        self.assertEqual(qa.blhc_verdict(0, ""), (0, "no findings in build.log"))
        self.assertEqual(qa.blhc_verdict(8, "CXXFLAGS missing (-fstack-clash-protection): " + "x" * 200 + "\nmore\n"),
                         (1, "exit 8: CXXFLAGS missing (-fstack-clash-protection): " + "x" * 75))

    def test_reprotest(self):
        store = "build-deb/qa/trixie-reprotest"
        cases = [
            ("reproducible", 0, "reprotest-same.log", (0, "Reproduction successful: No differences in ./*.*deb")),
            ("not reproducible", 1, "reprotest-differs.log",
             (1, "Reproduction failed (diffoscope's report in build-deb/qa/trixie-reprotest/)")),
            ("a build that failed", 1, "reprotest-build-failed.log",
             (1, "exit 1, a build failed: dpkg-buildpackage: error: debian/rules binary subprocess returned exit "
                 "status 2")),
            ("reproducible but reprotest failed", 2, "reprotest-same.log",
             (1, "Reproduction successful (diffoscope's report in build-deb/qa/trixie-reprotest/)")),
        ]
        for name, status, fixture, verdict in cases:
            with self.subTest(name):
                self.assertEqual(qa.reprotest_verdict(status, log(fixture), store), verdict)

    def test_piuparts(self):
        cases = [
            ("install and purge", 0, "piuparts-pass.log", (0, "PASS: All tests.")),
            ("a failed purge", 1, "piuparts-fail.log", (1, "FAIL: Package purging left files on system:")),
            ("stopped before its verdict", 1, "piuparts-stopped.log",
             (1, "exit 1: Could not download the base tarball: connection refused")),
            ("its verdict, but an exit status", 2, "piuparts-pass.log", (1, "PASS: All tests.")),
        ]
        for name, status, fixture, verdict in cases:
            with self.subTest(name):
                self.assertEqual(qa.piuparts_verdict(status, log(fixture)), verdict)

    def test_autopkgtest(self):
        summary = "probe PASS; installed-suite PASS; gnome-desktop-testing-runner PASS"
        cases = [
            ("every test passes", 0, "autopkgtest-pass.log", (0, summary)),
            ("a test failed", 4, "autopkgtest-fail.log",
             (1, "probe FAIL non-zero exit status 1; installed-suite PASS; gnome-desktop-testing-runner PASS")),
            # A summary of passes is no pass where autopkgtest exits otherwise
            # (8: no test ran, 12: a test bed failure, 16: it could not start).
            ("a summary of passes with a failed status", 12, "autopkgtest-pass.log", (1, summary)),
            ("no summary", 16, "piuparts-stopped.log", (1, "exit 16, no summary")),
        ]
        for name, status, fixture, verdict in cases:
            with self.subTest(name):
                self.assertEqual(qa.autopkgtest_verdict(status, log(fixture)), verdict)

    def test_versions(self):
        self.assertEqual(qa.versions_verdict(OLD, NEW), (0, "1.0.0~deb12u1 < 1.0.0"))
        self.assertEqual(qa.versions_verdict(NEW, OLD), (1, "1.0.0 is not lower than 1.0.0~deb12u1"))
        self.assertEqual(qa.versions_verdict(NEW, NEW), (1, "1.0.0 is not lower than 1.0.0"))

    def test_the_upgrade(self):
        cases = [
            ("both replaced", 0, "upgrade-replaced.log",
             (0, "PASS: Upgrading between releases. (clockwait clockwait-tests: 1.0.0~deb12u1 -> 1.0.0)")),
            ("the old build kept", 0, "upgrade-kept.log", (1, "the dist-upgrade kept clockwait-tests 1.0.0~deb12u1")),
            ("failed", 1, "upgrade-failed.log", (1, "FAIL: Upgrading between releases.")),
            ("exit 2 after all it says passed", 2, "upgrade-replaced.log", (1, "PASS: Upgrading between releases.")),
            ("stopped before its verdict", 1, "piuparts-stopped.log",
             (1, "exit 1: Could not download the base tarball: connection refused")),
        ]
        for name, status, fixture, verdict in cases:
            with self.subTest(name):
                self.assertEqual(qa.upgrade_verdict(status, log(fixture), OLD, NEW, BOTH), verdict)

    def test_the_files_a_changes_names(self):
        changes = os.path.join(FIXTURES, "clockwait_1.0.0_amd64.changes")
        self.assertEqual(qa.field(changes, "Version"), "1.0.0")
        self.assertEqual([os.path.basename(f) for f in qa.files_of(changes, r"\.(dsc|tar\..*)$")],
                         ["clockwait_1.0.0.dsc", "clockwait_1.0.0.tar.xz"])
        self.assertEqual([os.path.basename(f) for f in qa.files_of(changes, r"\.deb$")],
                         ["clockwait-dbgsym_1.0.0_amd64.deb", "clockwait-tests-dbgsym_1.0.0_amd64.deb",
                          "clockwait-tests_1.0.0_amd64.deb", "clockwait_1.0.0_amd64.deb"])
        self.assertEqual(os.path.dirname(qa.files_of(changes, r"\.dsc$")[0]), FIXTURES)


if __name__ == "__main__":
    unittest.main()
