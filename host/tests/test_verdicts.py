"""host/verdicts.py on the suite's consoles and LAVA's logs of
host/tests/fixtures/, and on small changes to them: the summary, verdict and
row the lanes print, and the --probe run's."""

import os
import unittest

from host import verdicts
from host.tests.lava_logs import result_changed, result_removed

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
VERDICTS = os.path.join(os.path.dirname(HERE), "verdicts.py")
KERNEL = "Linux 6.1.0-59-armmp armv7l"


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def console(name):
    """The runner's lines of a guest's console, as the system lane reads them."""
    prefix = "clockwait-system: "
    lines = [line[len(prefix):] for line in fixture(name).splitlines() if line.startswith(prefix)]
    return "\n".join(lines[:lines.index("end")]) + "\n"


PASSED = console("console-armhf.txt")


def changed(text, old, new, count=1):
    """TEXT with OLD made NEW, which must be there."""
    assert old in text, old
    return text.replace(old, new, count)


class Suite(unittest.TestCase):
    def test_a_passing_console(self):
        got = verdicts.summary(PASSED)
        self.assertEqual(got, dict(zip(verdicts.FIELDS, [
            KERNEL, 20, 20, 0, 0, "20 0 0", "select returned 0 after 2002.6 ms",
            "select returned -1 after 11.1 ms", "-", "-"])))
        self.assertEqual(verdicts.verdict(got, KERNEL), "pass")
        self.assertEqual(verdicts.row("armhf", got, "41 s", "pass"),
                         "| armhf | Linux 6.1.0-59-armmp armv7l | 20/20 | 2002.6 ms "
                         "| select returned -1 after 11.1 ms | - | 41 s | pass |")

    def test_verdicts(self):
        closing = "20 passed, 0 failed"
        case = "Probe.WaitLastsItsTimeOut pass 2596 ms"
        cases = [
            ("the closing line missing", changed(PASSED, closing + "\n", ""), KERNEL,
             "the suite never said how it went (its output was cut off)"),
            ("a failed case, its own words indented",
             changed(changed(PASSED, case, "Probe.WaitLastsItsTimeOut fail 2596 ms\n"
                             "  expected 2 s, waited 1.2 s\n  ok: not a case 1 ms"),
                     closing, "19 passed, 1 failed"), KERNEL,
             "1 failed: Probe.WaitLastsItsTimeOut"),
            ("two failed, named in order",
             changed(changed(changed(PASSED, case, "Probe.WaitLastsItsTimeOut fail 2596 ms"),
                             "Probe/Arguments.ChangeNothing/One pass", "Probe/Arguments.ChangeNothing/One fail"),
                     closing, "18 passed, 2 failed"), KERNEL,
             "2 failed: Probe.WaitLastsItsTimeOut Probe/Arguments.ChangeNothing/One"),
            ("a failed case the closing line denies",
             changed(PASSED, case, "Probe.WaitLastsItsTimeOut fail 2596 ms"), KERNEL,
             "1 failed: Probe.WaitLastsItsTimeOut"),
            ("a failed case with the output cut off",
             changed(changed(PASSED, case, "Probe.WaitLastsItsTimeOut fail 2596 ms"), closing, ""), KERNEL,
             "the suite never said how it went (its output was cut off)"),
            ("a closing line short of the cases", changed(PASSED, closing, "19 passed, 0 failed"), KERNEL,
             "the closing line (19 0 0) does not count the case lines (20 0 0)"),
            ("a skipped case the closing line leaves out",
             changed(PASSED, case, "Probe.WaitLastsItsTimeOut skip 0 ms"), KERNEL,
             "the closing line (20 0 0) does not count the case lines (19 0 1)"),
            ("a skipped case counted",
             changed(changed(PASSED, case, "Probe.WaitLastsItsTimeOut skip 0 ms"),
                     closing, "19 passed, 0 failed, 1 skipped"), KERNEL, "pass"),
            ("a closing line with more after it is none", changed(PASSED, closing, closing + " of 22"), KERNEL,
             "the suite never said how it went (its output was cut off)"),
            ("a case line with more after it is no case",
             changed(PASSED, case, case + " more"), KERNEL,
             "the closing line (20 0 0) does not count the case lines (19 0 0)"),
            ("no case at all", "kernel: %s\n0 passed, 0 failed\n" % KERNEL, KERNEL, "no case passed"),
            ("every case skipped",
             "kernel: %s\nProbe.A skip 0 ms\n0 passed, 0 failed, 1 skipped\n" % KERNEL, KERNEL,
             "no case passed"),
            ("another kernel", PASSED, "Linux 6.1.0-50-armmp armv7l",
             "not the row's kernel: Linux 6.1.0-59-armmp armv7l, not Linux 6.1.0-50-armmp armv7l"),
            ("no kernel line", changed(PASSED, "kernel: %s\n" % KERNEL, ""), KERNEL,
             "not the row's kernel: -, not Linux 6.1.0-59-armmp armv7l"),
            ("any kernel, for a board", changed(PASSED, KERNEL, "Linux 7.3.0 x86_64"), "", "pass"),
            ("no plain wait", changed(PASSED, "plain wait: select returned 0 after 2002.6 ms\n", ""), KERNEL,
             "no case reported the plain wait"),
            ("no signal-driven run", changed(PASSED, "signal-driven run: select", "signal-driven: select"),
             KERNEL, "no case reported the signal-driven run"),
        ]
        for name, text, kernel, want in cases:
            with self.subTest(name):
                self.assertEqual(verdicts.verdict(verdicts.summary(text), kernel), want)

    def test_rows(self):
        skipped = changed(changed(PASSED, "Probe.WaitLastsItsTimeOut pass", "Probe.WaitLastsItsTimeOut skip"),
                          "20 passed, 0 failed", "19 passed, 0 failed, 1 skipped")
        nspr = changed(PASSED, "20 passed", "NSPR /usr/lib/libnspr4.so: the wait ran to its time-out (2001.4 ms)\n"
                       "20 passed")
        cut = "kernel: %s\nProbe.A pass 2 ms\n" % KERNEL
        cases = [
            ("skipped cases", skipped, "| armhf | %s | 19/20 (1 skipped) | 2002.6 ms "
             "| select returned -1 after 11.1 ms | - | 1 s | why |" % KERNEL),
            ("the NSPR named", nspr, "| armhf | %s | 20/20 | 2002.6 ms | select returned -1 after 11.1 ms "
             "| /usr/lib/libnspr4.so: the wait ran to its time-out (2001.4 ms) | 1 s | why |" % KERNEL),
            ("no reports", cut, "| armhf | %s | 1/1 | - | - | - | 1 s | why |" % KERNEL),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(verdicts.row("armhf", verdicts.summary(text), "1 s", "why"), want)


PROBE = console("console-armhf-probe.txt")
ORIGINS = fixture("origins-armhf.txt")


class Probe(unittest.TestCase):
    def test_a_probe_console(self):
        text = "\n".join(line for line in PROBE.splitlines() if not line.startswith("kernel: "))
        self.assertEqual(verdicts.probe_summary(text, ORIGINS), (
            "/clockwait/lib/libnspr4.so = /home/pat/nspr-armhf/lib/libnspr4.so", "select returned -1",
            "[   2.512000] random: crng init done"))

    def test_cases(self):
        init = "        82:\tcalling init: %s\n"
        cases = [
            ("the first NSPR the loader brings in",
             init % "/a/libnspr4.so" + init % "/b/lib/libnspr4.so" + "select returned 0\n", ORIGINS,
             ("/a/libnspr4.so", "select returned 0", "-")),
            ("an NSPR the bundle brought, its origin named",
             init % "/x/lib/libnspr4.so" + "select returned 0\n", ORIGINS,
             ("/x/lib/libnspr4.so = /home/pat/nspr-armhf/lib/libnspr4.so", "select returned 0", "-")),
            ("an NSPR's fini and a library of another name are no init",
             "  3:\tcalling fini: /x/lib/libnspr4.so\n" + init % "/x/lib/libnspr4.so.0" +
             "select returned -1\n", ORIGINS, ("-", "select returned -1", "-")),
            ("no line; its other words",
             init % "/x/lib/libnspr4.so" + "oops\n\nselect returned x\n", "",
             ("/x/lib/libnspr4.so", "-", "oops / select returned x")),
        ]
        for name, text, origins, want in cases:
            with self.subTest(name):
                self.assertEqual(verdicts.probe_summary(text, origins), want)

    def test_verdict_and_row(self):
        self.assertEqual(verdicts.probe_verdict("select returned -1"), "ran")
        self.assertEqual(verdicts.probe_verdict("-"), "the probe printed no line")
        self.assertEqual(verdicts.probe_row("b:22", KERNEL, "/x/libnspr4.so = /usr/lib/libnspr4.so",
                                            "select returned 0", "3 s", "ran"),
                         "| b:22 | %s | /usr/lib/libnspr4.so | select returned 0 | 3 s | ran |" % KERNEL)
        self.assertEqual(verdicts.probe_row("b", "-", "/x/libnspr4.so", "-", "3 s", "w"),
                         "| b | - | /x/libnspr4.so | - | 3 s | w |")
        self.assertEqual(verdicts.PROBE_HEAD.splitlines()[0],
                         "| row | kernel | libnspr4.so loaded | the probe's line | time | result |")


LAVA_PASS = fixture("lava-qemu-armhf-pass.yaml")


def lava_verdict(log, kernel=KERNEL):
    lines, said = verdicts.lava_log(log)
    return verdicts.lava_verdict(verdicts.summary("\n".join(lines) + "\n"), said, kernel)


class Lava(unittest.TestCase):
    def test_a_passing_job(self):
        lines, said = verdicts.lava_log(LAVA_PASS)
        self.assertEqual(lines[0], "kernel: " + KERNEL)
        self.assertIn("Probe/Arguments.ChangeNothing/None pass 2576 ms", lines)
        self.assertEqual(lines[-1], "20 passed, 0 failed")
        self.assertEqual(said, {"definition": "pass", "run": ("pass", "0"), "job": "pass"})
        self.assertEqual(lava_verdict(LAVA_PASS), "pass")
        # lava-server's output.yaml: the same lines, each a list item.
        server = "".join("- " + line for line in LAVA_PASS.splitlines(keepends=True))
        self.assertEqual(verdicts.lava_log(server), (lines, said))

    def test_verdicts(self):
        run, status = '"result": "pass", "starttc": ! "528"', '"measurement": ! "0.0"'
        cases = [
            ("a run that exited 1, its result pass",
             result_changed(LAVA_PASS, "clockwait-run", status, '"measurement": ! "1.0"'),
             "the run did not pass on the device (clockwait-run pass 1)"),
            ("a run that failed, its status 0",
             result_changed(LAVA_PASS, "clockwait-run", run, '"result": "fail", "starttc": ! "528"'),
             "the run did not pass on the device (clockwait-run fail 0)"),
            ("no run", result_removed(LAVA_PASS, "clockwait-run"),
             "the run did not pass on the device (clockwait-run missing)"),
            ("a case failed", result_changed(LAVA_PASS, "Probe.WaitLastsItsTimeOut", '"result": "pass"',
                                             '"result": "fail"'), "1 failed: Probe.WaitLastsItsTimeOut"),
            ("a count missing", result_removed(LAVA_PASS, "clockwait-failed"),
             "the suite never said how it went (its output was cut off)"),
            ("a count that disagrees",
             result_changed(LAVA_PASS, "clockwait-passed", '"measurement": ! "20.0"', '"measurement": ! "19.0"'),
             "the closing line (19 0 0) does not count the case lines (20 0 0)"),
            ("the job never ended", result_removed(LAVA_PASS, "job"), "LAVA's job never ended"),
            ("the job failed, its error in one line",
             result_changed(LAVA_PASS, "job", '"result": "pass"',
                            '"result": "fail", "error_msg": "Unable to\\n  copy"'),
             "LAVA's job failed: Unable to copy"),
            ("the job canceled", result_changed(LAVA_PASS, "job", '"result": "pass"', '"result": "canceled"'),
             "LAVA's job ended canceled"),
            ("the definition cut short", result_removed(LAVA_PASS, "0_clockwait"),
             "the test definition did not run to its end"),
            ("reasons of the suite and of LAVA together",
             result_removed(result_removed(LAVA_PASS, "clockwait-skipped"), "job"),
             "the suite never said how it went (its output was cut off); LAVA's job never ended"),
        ]
        for name, log, want in cases:
            with self.subTest(name):
                self.assertNotEqual(log, LAVA_PASS)
                self.assertEqual(lava_verdict(log), want)
        self.assertEqual(lava_verdict(LAVA_PASS, "Linux 6.1.0-50-armmp armv7l"),
                         "not the row's kernel: %s, not Linux 6.1.0-50-armmp armv7l" % KERNEL)

    def test_lines_rebuilt(self):
        # A case LAVA has that the device did not print comes after the
        # rest; the skipped count is in the closing line when not 0; the
        # device's lines after its closing line are not the suite's.
        log = "\n".join([
            '{"lvl": "target", "msg": "boot words"}',
            '{"lvl": "target", "msg": "kernel: Linux 1 x"}',
            '{"lvl": "target", "msg": "A/b pass 5 ms"}',
            '{"lvl": "target", "msg": "  its words\\r"}',
            '{"lvl": "target", "msg": "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=A-b>"}',
            '{"lvl": "target", "msg": "1 passed, 0 failed"}',
            '{"lvl": "target", "msg": "after"}',
            '{"lvl": "results", "msg": {"definition": "0_clockwait", "case": "C", "result": "skip",'
            ' "measurement": "0.4", "units": "ms"}}',
            '{"lvl": "results", "msg": {"definition": "0_clockwait", "case": "A-b", "result": "fail",'
            ' "measurement": "5.0", "units": "ms"}}',
            'not: [yaml',
        ] + ['{"lvl": "results", "msg": {"definition": "0_clockwait", "case": "clockwait-%s",'
             ' "result": "pass", "measurement": "%s"}}' % pair
             for pair in (("passed", 0), ("failed", 1), ("skipped", 1))])
        lines, _ = verdicts.lava_log(log)
        self.assertEqual(lines, ["kernel: Linux 1 x", "A/b fail 5 ms", "  its words", "C skip 0 ms",
                                 "0 passed, 1 failed, 1 skipped"])


if __name__ == "__main__":
    unittest.main()
