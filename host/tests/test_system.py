"""The system lane's reading of a guest's console (host/targets/kernel.py)
and its last word (host/lanes/system.py), held to a real console of an
armhf guest (host/tests/fixtures/console-armhf.txt) and consoles made from
it with one fault each, a --probe guest's console, and the rows' outcomes
the lane ends on."""

import os
import tempfile
import unittest

from host import common
from host.common import Misuse
from host.lanes import system
from host.lanes.system import RAN, SKIPPED, UNBOOTED, UNBUILT, Outcome
from host.targets import kernel

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
IMAGE = "/cache/linux-image/boot/vmlinuz-6.1.0-59-armmp"
KERNEL = "Linux 6.1.0-59-armmp armv7l"
# What the suite prints of Debian's NSPR and of one that ticks, in the guest.
QUIET = "clockwait-system: NSPR /clockwait/lib/libnspr4.so: the wait ran to its time-out (2001.4 ms)\n"
TICKING = ("clockwait-system: NSPR /clockwait/lib/libnspr4.so: select returned -1 after 10.0 ms, cut short by "
           "SIGALRM\n")


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def changed(text, old, new):
    """TEXT with OLD made NEW, which must be there."""
    assert old in text, old
    return text.replace(old, new, 1)


PASSED = fixture("console-armhf.txt")
CLOSING = "clockwait-system: 20 passed, 0 failed\n"
ARMHF = kernel.KernelRow("armhf")


class Console(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        # A sysroot as host/sysroot.py leaves it, and a prefix of one's own.
        self.sysroot = os.path.join(work.name, "build-sysroot", "armhf")
        os.makedirs(self.sysroot)
        with open(os.path.join(self.sysroot, ".packages"), "w", encoding="utf-8") as f:
            f.write("libc6=2.36-9\nlibnspr4=2:4.35-1\n")
        self.debian = {"lib/libnspr4.so": self.sysroot + "/usr/lib/arm-linux-gnueabihf/libnspr4.so"}
        self.own = {"lib/libnspr4.so": "/home/pat/nspr-armhf/lib/libnspr4.so"}

    def read(self, console, image=IMAGE, origins=None):
        return kernel.read_console(ARMHF, console, image, "16 s", self.debian if origins is None else origins,
                                   self.sysroot)

    def test_rows(self):
        head = "| armhf | %s | " % KERNEL
        failed = changed(PASSED, "Probe.OutputToAFileGetsTheLine pass 2563 ms\n",
                         "Probe.OutputToAFileGetsTheLine fail 2563 ms\n"
                         "clockwait-system:   clockwait_test.cpp:512: Failure\n"
                         "clockwait-system:   Expected equality of these values:\n")
        cut = PASSED[:PASSED.index("clockwait-system: Probe/Arguments.ChangeNothing/One")]
        panicked = PASSED[:PASSED.index("clockwait-system: Probe.WaitLastsItsTimeOut")] + \
            "[    9.120000] Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b\r\n"
        none = "\n".join(line for line in PASSED.split("\n") if " pass " not in line).replace(
            "20 passed, 0 failed", "0 passed, 0 failed")
        rest = "| 2002.6 ms | select returned -1 after 11.1 ms | - | 16 s | "
        cases = [
            ("a passing guest", PASSED, IMAGE, True, head + "20/20 " + rest + "pass |"),
            ("another kernel than the row's", PASSED, IMAGE.replace("-59-", "-50-"), False,
             head + "20/20 " + rest + "not the row's kernel: %s, not Linux 6.1.0-50-armmp armv7l |" % KERNEL),
            ("a failed case", changed(failed, CLOSING, "clockwait-system: 19 passed, 1 failed\n"), IMAGE, False,
             head + "19/20 " + rest + "1 failed: Probe.OutputToAFileGetsTheLine |"),
            ("a console cut off", cut, IMAGE, False,
             head + "5/5 | 2002.6 ms | - | - | 16 s | the suite never said how it went (its output was cut off) |"),
            ("no plain wait", changed(PASSED, "clockwait-system: plain wait: select returned 0 after 2002.6 ms\n", ""),
             IMAGE, False, head + "20/20 | - | select returned -1 after 11.1 ms | - | 16 s | "
             "no case reported the plain wait |"),
            ("no signal-driven run", changed(PASSED, "signal-driven run: select", "signal-driven: select"), IMAGE,
             False, head + "20/20 | 2002.6 ms | - | - | 16 s | no case reported the signal-driven run |"),
            ("counts that disagree", changed(PASSED, "clockwait-system: Probe.CallsTheRuntimeThenWaitsOnceInOrder "
                                                     "pass 2700 ms\n", ""), IMAGE, False,
             head + "19/19 " + rest + "the closing line (20 0 0) does not count the case lines (19 0 0) |"),
            ("a panic", panicked, IMAGE, False, head + "3/3 | - | - | - | 16 s | the kernel panicked: Kernel panic - "
             "not syncing: Attempted to kill init! exitcode=0x0000000b |"),
            ("no case at all", none, IMAGE, False, head + "0/0 " + rest + "no case passed |"),
        ]
        for name, console, image, passes, want in cases:
            with self.subTest(name):
                self.assertNotEqual(console, "")
                _, row, passed = self.read(console, image)
                self.assertEqual((row, passed), (want, passes))

    def test_what_the_row_log_shows(self):
        failed = changed(PASSED, "Probe.OutputToAFileGetsTheLine pass 2563 ms\n",
                         "Probe.OutputToAFileGetsTheLine fail 2563 ms\nclockwait-system:   expected 0, got 1\n")
        said, _, _ = self.read(failed)
        self.assertEqual(said, ["Probe.OutputToAFileGetsTheLine fail 2563 ms", "  expected 0, got 1",
                                "Probe.WaitLastsItsTimeOut pass 2596 ms"])
        self.assertEqual(self.read(PASSED)[0], [])
        cut = PASSED[:PASSED.index("clockwait-system: Probe/Arguments.ChangeNothing/One")]
        said, _, _ = self.read(cut)
        long = "".join("boot line %d\n" % n for n in range(30)) + cut
        said, _, _ = self.read(long)
        self.assertEqual(said, ["-- the guest never got to the end; the end of its console:"] +
                         long.rstrip("\n").split("\n")[-20:])
        self.assertEqual(said[-1], "clockwait-system: Probe/Arguments.ChangeNothing/None pass 2585 ms")

    def test_the_nspr_named_as_its_user_knows_it(self):
        # Whatever the NSPR did, the row judges the suite: Debian's that
        # never ticks, and one of one's own that cuts the wait short.
        cases = [
            ("Debian's, from the sysroot", QUIET, self.debian,
             "/usr/lib/arm-linux-gnueabihf/libnspr4.so (Debian's libnspr4 2:4.35-1, in the sysroot): "
             "the wait ran to its time-out (2001.4 ms)"),
            ("one's own, by its prefix", TICKING, self.own,
             "/home/pat/nspr-armhf/lib/libnspr4.so: select returned -1 after 10.0 ms, cut short by SIGALRM"),
            ("one the bundle does not know, as the guest named it", TICKING, {},
             "/clockwait/lib/libnspr4.so: select returned -1 after 10.0 ms, cut short by SIGALRM"),
        ]
        for name, line, origins, want in cases:
            with self.subTest(name):
                _, row, passed = self.read(changed(PASSED, CLOSING, line + CLOSING), origins=origins)
                self.assertTrue(passed, row)
                self.assertEqual(row.split(" | ")[5], want)
                self.assertTrue(row.endswith("| pass |"), row)
                self.assertNotIn("/clockwait/", row if origins else "")


PROBE = fixture("console-armhf-probe.txt")


class ProbeConsole(unittest.TestCase):
    def read(self, console, origins):
        return kernel.read_console(ARMHF, console, IMAGE, "5 s", origins, None, probe=True)

    def test_a_probe_guest(self):
        said, row, passed = self.read(PROBE, {"lib/libnspr4.so": "/home/pat/nspr-armhf/lib/libnspr4.so"})
        self.assertEqual(row, "| armhf | %s | /home/pat/nspr-armhf/lib/libnspr4.so | select returned -1 | 5 s | ran |"
                         % KERNEL)
        self.assertTrue(passed)
        self.assertEqual(said, ["libnspr4.so: /home/pat/nspr-armhf/lib/libnspr4.so", "probe: select returned -1",
                                "other words: [   2.512000] random: crng init done"])

    def test_any_line_is_the_answer(self):
        # Debian's NSPR prints 0: as much an answer as -1.
        quiet = changed(PROBE, "select returned -1", "select returned 0")
        self.assertEqual(self.read(quiet, {})[1:], (
            "| armhf | %s | /clockwait/lib/libnspr4.so | select returned 0 | 5 s | ran |" % KERNEL, True))

    def test_a_probe_guest_that_said_less(self):
        # No kernel line, and no words but the loader's and the probe's.
        bare = changed(changed(PROBE, "clockwait-system: kernel: Linux 6.1.0-59-armmp armv7l\n", ""),
                       "clockwait-system: [   2.512000] random: crng init done\n", "")
        said, row, passed = self.read(bare, {})
        self.assertEqual(said, ["libnspr4.so: /clockwait/lib/libnspr4.so", "probe: select returned -1"])
        self.assertEqual((row, passed), ("| armhf | - | /clockwait/lib/libnspr4.so | select returned -1 | 5 s | ran |",
                                         True))

    def test_a_probe_that_printed_nothing(self):
        silent = changed(PROBE, "clockwait-system: select returned -1\n", "")
        _, row, passed = self.read(silent, {})
        self.assertFalse(passed)
        self.assertTrue(row.endswith("| - | 5 s | the probe printed no line |"), row)
        _, row, passed = self.read(PROBE.replace("clockwait-system: end\n", ""), {})
        self.assertTrue(passed, "a line is an answer, though the guest did not end")


def outcome(kind, passed=False):
    return Outcome(kind, "armel", "| row | its row |" if kind == RAN else None, passed, "build-armel/system/")


class LastWord(unittest.TestCase):
    def test_endings(self):
        ok, bad = outcome(RAN, True), outcome(RAN)
        cases = [
            # name, outcomes in order, named, probe, status, the last line
            ("every row passed", [ok, ok], False, False, 0,
             "PASS: the suite passed on every kernel it booted: a b (41 s)"),
            ("a row failed", [ok, bad], False, False, 1, "FAIL: b (logs and consoles in TREE/system/ROW/; 41 s)"),
            ("a suite that did not build", [outcome(UNBUILT), ok], False, False, 1,
             "FAIL: a (logs and consoles in TREE/system/ROW/; 41 s)"),
            ("a guest that did not boot", [ok, outcome(UNBOOTED)], False, False, 1,
             "FAIL: b (logs and consoles in TREE/system/ROW/; 41 s)"),
            ("a failure outweighs a skip", [outcome(SKIPPED), bad], True, False, 1,
             "FAIL: b (logs and consoles in TREE/system/ROW/; 41 s)"),
            ("a skip among all the rows", [outcome(SKIPPED), ok], False, False, 0,
             "PASS: the suite passed on every kernel it booted: b (41 s)"),
            ("a named row skipped", [outcome(SKIPPED), ok], True, False, 69, "| row | its row |"),
            ("nothing could run", [outcome(SKIPPED), outcome(SKIPPED)], False, False, 69,
             "| b | - | - | - | - | - | - | skipped: the archive does not serve armel's packages |"),
            ("a probe that ran", [ok], True, True, 0, "| row | its row |"),
            ("a probe that printed nothing", [bad], True, True, 1,
             "FAIL: a (logs and consoles in TREE/system/ROW/; 41 s)"),
        ]
        for name, got, named, probe, status, last in cases:
            with self.subTest(name):
                rows = ["a", "b"][:len(got)]
                lines, ended = system.last_word(rows, dict(zip(rows, got)), named, probe, 41.7)
                self.assertEqual((ended, lines[-1]), (status, last))

    def test_the_table(self):
        rows = ["s", "u", "n", "r"]
        got = dict(zip(rows, [outcome(SKIPPED), outcome(UNBUILT), outcome(UNBOOTED), outcome(RAN, True)]))
        lines, _ = system.last_word(rows, got, False, False, 3)
        self.assertEqual(lines[:3], ["", "| row | kernel | tests passed | plain wait | signal-driven run "
                                         "| NSPR under test | time | result |",
                                     "| --- | --- | --- | --- | --- | --- | --- | --- |"])
        self.assertEqual(lines[3:7], [
            "| s | - | - | - | - | - | - | skipped: the archive does not serve armel's packages |",
            "| u | - | - | - | - | - | - | did not run: see build-armel/system/ |",
            "| n | - | - | - | - | - | - | did not boot: see build-armel/system/ |",
            "| row | its row |"])
        lines, _ = system.last_word(["s"], {"s": outcome(SKIPPED)}, False, True, 3)
        self.assertEqual(lines[1], "| row | kernel | libnspr4.so loaded | the probe's line | time | result |")
        self.assertEqual(lines[3], "| s | - | - | - | - | skipped: the archive does not serve armel's packages |")

    def test_a_guests_lines_before_its_verdict(self):
        self.assertEqual(system.guest_lines("armhf", ["booting vmlinuz", "probe: select returned -1"], 0),
                         ["   booting vmlinuz", "   probe: select returned -1", "== armhf: done"])
        self.assertEqual(system.guest_lines("armhf", [], 1), ["== armhf: FAILED"])


class Arguments(unittest.TestCase):
    def test_arguments(self):
        every = [k.row for k in system.tables.tables().kernels_of(None)]
        self.assertEqual(system.parse([]), ([], False, None))
        self.assertEqual(system.parse(["armhf", "all", "armhf"]), (["armhf"] + [r for r in every if r != "armhf"],
                                                                   True, None))
        self.assertEqual(system.parse(["all"]), (every, False, None))
        self.assertEqual(system.parse(["armhf", "--probe", "/tmp/x/../mine"]), (["armhf"], True, "/tmp/mine"))
        common.me = "./bootstrap system"
        for args, said in [(["--prob", "x"], "unknown option '--prob'"),
                           (["--probe"], "option --probe needs a value")]:
            with self.subTest(args):
                with self.assertRaises(Misuse) as raised:
                    system.parse(args)
                self.assertEqual(raised.exception.message, said)
                self.assertTrue(raised.exception.usage.startswith("usage: ./bootstrap system [ROW...|all] "
                                                                  "[--probe DIR]\nrows on Debian "))

    def test_an_unknown_row(self):
        with self.assertRaises(Misuse) as raised:
            kernel.KernelRow("arm65")
        self.assertRegex(raised.exception.message, r"^no kernel row 'arm65' on Debian [a-z]+; rows: amd64 ")


if __name__ == "__main__":
    unittest.main()
