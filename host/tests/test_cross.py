"""The cross lane's decisions (host/lanes/cross.py, host/targets/cross.py):
its exit status from the architectures' statuses, the one line that names
what the archive does not serve, and the NSPR its suite ran with, named as
its user knows it, from ctest's JUnit record."""

import os
import tempfile
import unittest

from host import common
from host.common import Misuse
from host.lanes import cross
from host.targets import cross as target
from host.targets.cross import Cross

OK, FAILED, UNAVAILABLE = common.OK, common.FAILED, common.UNAVAILABLE
# What apt-get install --download-only said where the archive would not
# serve armel's libc6 (Debian 13 here), and sysroot's own last line.
REFUSED = """Get:1 http://deb.debian.org/debian trixie/main armel libgcc-s1 armel 14.2.0-19 [40.1 kB]
Err:2 http://deb.debian.org/debian trixie/main armel libc6 armel 2.41-12
  404  Not Found [IP: 127.0.0.1 3142]
E: Failed to fetch http://deb.debian.org/debian/pool/main/g/glibc/libc6_2.41-12_armel.deb  404  Not Found
E: Some files failed to download
./bootstrap sysroot: the archive would not serve libc6=2.41-12 for armel (Debian trixie)
"""


class LastWord(unittest.TestCase):
    def test_statuses(self):
        cases = [
            # name, {arch: status}, named, exit status
            ("every lane passed", {"arm64": OK, "armhf": OK}, False, OK),
            ("one failed", {"arm64": OK, "armhf": FAILED}, False, FAILED),
            ("one interrupted", {"arm64": OK, "armhf": 130}, False, FAILED),
            ("one not served among all", {"armel": UNAVAILABLE, "armhf": OK}, False, OK),
            ("one not served, named", {"armel": UNAVAILABLE, "armhf": OK}, True, UNAVAILABLE),
            ("none served", {"armel": UNAVAILABLE, "s390x": UNAVAILABLE}, False, UNAVAILABLE),
            ("a failure outweighs what is not served", {"armel": UNAVAILABLE, "armhf": FAILED}, True, FAILED),
            ("the one named passed", {"armhf": OK}, True, OK),
        ]
        for name, statuses, named, status in cases:
            with self.subTest(name):
                rows = {arch: "| %s |" % arch for arch, s in statuses.items() if s != UNAVAILABLE}
                lines, got = cross.last_word(list(statuses), statuses, rows, named)
                self.assertEqual(got, status)
                self.assertEqual(lines[3:], [rows[a] for a in statuses if a in rows])

    def test_the_table(self):
        lines, _ = cross.last_word(["armel", "armhf"], {"armel": UNAVAILABLE, "armhf": OK}, {"armhf": "| armhf |"},
                                   False)
        self.assertEqual(lines, ["", "| architecture | word | byte order | time_t | select entry | tests passed "
                                     "| NSPR under test |",
                                 "| --- | --- | --- | --- | --- | --- | --- |", "| armhf |"])

    def test_arguments(self):
        self.assertEqual(cross.parse([]), (False, []))
        self.assertEqual(cross.parse(["--build-only", "armhf", "arm64", "armhf"]), (True, ["armhf", "arm64"]))
        with self.assertRaises(Misuse) as raised:
            cross.parse(["--emualte"])
        self.assertEqual((raised.exception.message, raised.exception.usage),
                         ("unknown option '--emualte'", "usage: ./bootstrap cross [--build-only] [ARCH...]"))
        with self.assertRaises(Misuse) as raised:
            Cross("arm65")
        self.assertRegex(raised.exception.message, r"^no architecture 'arm65' in Debian [a-z]+; known: amd64 ")


class NotServed(unittest.TestCase):
    def test_reasons(self):
        cases = [
            ("a 404, its files", REFUSED, "404 Not Found for libc6_2.41-12_armel.deb"),
            ("a 404 of a version with a +", REFUSED.replace("libc6_2.41-12_", "libc6_2.41-12%2bdeb13u6_"),
             "404 Not Found for libc6_2.41-12+deb13u6_armel.deb"),
            ("a 404 that names no file", "Err:2 x\n  404  Not Found\n./bootstrap sysroot: the archive would not "
             "serve libc6\n", "404 Not Found"),
            ("a package the release lacks", "E: Unable to locate package libnspr4-dev\n./bootstrap sysroot: "
             "libnspr4-dev is not in Debian trixie for riscv64\n", "libnspr4-dev is not in Debian trixie for riscv64"),
            ("nothing said", "", "its sysroot ended with 69"),
        ]
        for name, said, want in cases:
            with self.subTest(name):
                self.assertEqual(target.unserved_reason(said), want)

    def test_one_line(self):
        reasons = {"armel": "404 Not Found for libc6_2.41-12_armel.deb",
                   "ppc64el": "404 Not Found for libc6_2.41-12_ppc64el.deb libgcc-s1_14.2.0-19_ppc64el.deb",
                   "s390x": "404 Not Found for libc6_2.41-12_s390x.deb",
                   "riscv64": "libnspr4-dev is not in Debian trixie for riscv64",
                   "mipsel": "libnspr4-dev is not in Debian trixie for riscv64"}
        self.assertEqual(target.unserved_line("cross", "trixie", reasons),
                         "cross: not served by Debian trixie's archive here: armel ppc64el s390x riscv64 mipsel "
                         "(404 Not Found for libc6_2.41-12_armel.deb libc6_2.41-12_ppc64el.deb "
                         "libgcc-s1_14.2.0-19_ppc64el.deb libc6_2.41-12_s390x.deb; "
                         "libnspr4-dev is not in Debian trixie for riscv64)")
        self.assertEqual(target.unserved_line("system", "bookworm", {"armel": "404 Not Found"}),
                         "system: not served by Debian bookworm's archive here: armel (404 Not Found)")


class SortOut(unittest.TestCase):
    def test_what_is_left_to_do(self):
        said = {"armel": REFUSED, "s390x": REFUSED.replace("armel", "s390x")}
        cases = [
            # name, sysroots' statuses, what to build, to install, the line
            ("all served", {"arm64": OK, "armhf": OK}, ["arm64", "armhf"],
             ["qemu-user", "g++-aarch64-linux-gnu", "g++-arm-linux-gnueabihf"], None),
            ("some not served", {"armel": UNAVAILABLE, "armhf": OK, "s390x": UNAVAILABLE}, ["armhf"],
             ["qemu-user", "g++-arm-linux-gnueabihf"],
             "cross: not served by Debian trixie's archive here: armel s390x (404 Not Found for "
             "libc6_2.41-12_armel.deb libc6_2.41-12_s390x.deb)"),
            ("none served: nothing installed", {"armel": UNAVAILABLE}, [], [],
             "cross: not served by Debian trixie's archive here: armel (404 Not Found for libc6_2.41-12_armel.deb)"),
            ("a sysroot that failed otherwise is neither", {"armhf": FAILED, "arm64": OK}, ["arm64"],
             ["qemu-user", "g++-aarch64-linux-gnu"], None),
            ("nothing left", {"armhf": FAILED}, [], [], None),
        ]
        for name, statuses, served, packages, line in cases:
            with self.subTest(name):
                self.assertEqual(target.sort_out("cross", "trixie", statuses, said), (served, packages, line))


JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++" tests="2" failures="0">
 <testcase name="Probe.PlainRunWaitsTwoSecondsAndPrintsZero" status="run">
  <system-out>[ RUN      ] Probe.PlainRunWaitsTwoSecondsAndPrintsZero
clockwait-report: plain wait: select returned 0 after 2000.4 ms</system-out>
 </testcase>
 <testcase name="Probe.PrintsWhatSelectDidWithItsNSPR" status="run">
  <system-out>[ RUN      ] Probe.PrintsWhatSelectDidWithItsNSPR
clockwait-report: NSPR %s: %s
[       OK ] Probe.PrintsWhatSelectDidWithItsNSPR (2290 ms)</system-out>
 </testcase>
</testsuite>
"""


class NSPR(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.lane = Cross("armhf")
        self.lane.tree = os.path.join(self.work, "build-armhf")
        self.lane.sysroot = os.path.join(self.work, "build-sysroot", "armhf")
        os.makedirs(self.lane.tree)
        os.makedirs(os.path.join(self.lane.sysroot, "usr", "lib", "arm-linux-gnueabihf"))
        open(os.path.join(self.lane.sysroot, "usr", "lib", "arm-linux-gnueabihf", "libnspr4.so"), "w").close()
        os.symlink("usr/lib", os.path.join(self.lane.sysroot, "lib"))
        with open(os.path.join(self.lane.sysroot, ".packages"), "w", encoding="utf-8") as f:
            f.write("libnspr4=2:4.35-1\n")

    def junit(self, library, what):
        with open(os.path.join(self.lane.tree, "ctest-junit.xml"), "w", encoding="utf-8") as f:
            f.write(JUNIT % (library, what))

    def test_named_as_its_user_knows_it(self):
        prefix = os.path.join(self.work, "nspr", "lib", "libnspr4.so")
        cases = [
            # Under qemu-user the sysroot's NSPR has the path the target sees.
            ("Debian's, from the sysroot", "/lib/arm-linux-gnueabihf/libnspr4.so",
             "the wait ran to its time-out (2000.6 ms)",
             "/usr/lib/arm-linux-gnueabihf/libnspr4.so (Debian's libnspr4 2:4.35-1, in the sysroot): "
             "the wait ran to its time-out (2000.6 ms)"),
            ("one's own, outside the sysroot", prefix, "select returned -1 after 9.0 ms, cut short by SIGALRM",
             prefix + ": select returned -1 after 9.0 ms, cut short by SIGALRM"),
            ("none called", "(PR_EnableClockInterrupts never called)", "the wait ran to its time-out (2001.0 ms)",
             "(PR_EnableClockInterrupts never called): the wait ran to its time-out (2001.0 ms)"),
        ]
        for name, library, what, want in cases:
            with self.subTest(name):
                self.junit(library, what)
                self.assertEqual(self.lane.nspr(), want)

    def test_no_record(self):
        self.assertEqual(self.lane.nspr(), "-")
        for record in ("<testsuite><testcase", JUNIT.replace("clockwait-report: NSPR", "clockwait-report: nspr")):
            with open(os.path.join(self.lane.tree, "ctest-junit.xml"), "w", encoding="utf-8") as f:
                f.write(record)
            self.assertEqual(self.lane.nspr(), "-")


class Counts(unittest.TestCase):
    def test_the_tests_passed(self):
        with tempfile.TemporaryDirectory() as work:
            lane = Cross("armhf")
            lane.log = os.path.join(work, "build-armhf.log")
            cases = [
                # name, the log, build only, the column
                ("all passed", "100% tests passed, 0 tests failed out of 28\n", False, "28/28"),
                ("some failed, the last count", "50% tests passed, 1 tests failed out of 2\n"
                 "96% tests passed, 1 tests failed out of 28\n", False, "27/28"),
                ("no count", "Errors while running CTest\n", False, "did not run"),
                ("a tree only built", "[100%] Built target bundle\n", True, "built"),
                ("no log", None, False, "did not run"),
            ]
            for name, log, build_only, want in cases:
                with self.subTest(name):
                    if log is None:
                        os.remove(lane.log)
                    else:
                        with open(lane.log, "w", encoding="utf-8") as f:
                            f.write(log)
                    self.assertEqual(lane.tests(build_only), want)


if __name__ == "__main__":
    unittest.main()
