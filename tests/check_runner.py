#!/usr/bin/python3
"""check_runner.py SUITE-DIR PROBE NSPR NO-PTY [--sysroot DIR] [EMULATOR...]

The suite's runner as a user or a harness meets it, from a copy of its files
(SUITE-DIR's clockwait-tests and modules, and PROBE) in a new directory,
started through EMULATOR where the build is a cross build's (with SYSROOT,
the target's root):

  - the whole suite passes there, with a line a case and the closing count,
    its reports, and the NSPR line: the library the build found (NSPR, in
    its directory's canonical path), and what it did;
  - a case past its time limit, cases ended by a signal, exactly one case
    that fails: each counted failed, exit 1;
  - a machine without pseudo-terminals (NO-PTY, a library preloaded into the
    runner that makes posix_openpt fail): the terminal cases are skipped,
    said so and counted, exit 0;
  - every XML report it writes, whatever its cases printed (control
    characters, bytes that are not UTF-8), parses with ElementTree and with
    junitparser, and its totals are the run's;
  - an XML report it cannot write, before the run (no such directory, a
    directory) or at its end (a full disk, as RLIMIT_FSIZE makes one):
    one line, exit 1, and no count;
  - a run stopped by SIGTERM says so and exits 143;
  - usage mistakes (an unknown option, counts and limits below 1): one line
    on standard error, exit 2, no case run; a probe that is not there, not
    executable, or not a program (started directly, through the loader and
    library path of a bundle, or through the emulator): one line naming
    what the system or the loader said, exit 1, no case run; a copy that
    lacks a module likewise;
  - no run leaves its scratch directory in TMPDIR.
"""

import os
import re
import select
import shutil
import signal
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from checks import Check, finished, run, skip, start, write

from host import elf

CASE = re.compile(r"^(\S+) (pass|fail|skip) [0-9]+ ms$", re.M)
CLOSING = re.compile(r"^([0-9]+) passed, ([0-9]+) failed(?:, ([0-9]+) skipped)?$", re.M)
NSPR_LINE = re.compile(r"^NSPR (/\S*libnspr4\.so\S*): (the wait ran to its time-out \(2[0-9]{3,}\.[0-9] ms\)"
                       r"|select returned -1 after [0-9]+\.[0-9] ms, cut short by SIG[A-Z]+)$")

check = Check()
args = sys.argv[1:]
if len(args) < 4:
    print("usage: check_runner.py SUITE-DIR PROBE NSPR NO-PTY [--sysroot DIR] [EMULATOR...]", file=sys.stderr)
    sys.exit(2)
suite, probe, nspr, no_pty = args[:4]
args = args[4:]
sysroot = ""
if args[:1] == ["--sysroot"]:
    sysroot, args = args[1], args[2:]
emulator = args
try:
    import junitparser
except ImportError:
    skip("junitparser not installed (python3-junitparser)")

work = tempfile.mkdtemp()
copy = os.path.join(work, "suite")
os.mkdir(copy)
for name in ("clockwait-tests", "clockwait_standin.so", "clockwait_interposer.so"):
    shutil.copy2(os.path.join(suite, name), copy)
shutil.copy2(probe, os.path.join(copy, "clockwait"))
# Preloaded by a path of its own: LD_PRELOAD takes no path with a space in
# it, as a checkout's may have.
shutil.copy2(no_pty, os.path.join(work, "no_pty.so"))
no_pty = os.path.join(work, "no_pty.so")
runner = os.path.join(copy, "clockwait-tests")
emulator_args = [word for w in emulator for word in ("--emulator", w)]


def canonical(path):
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


# The NSPR line names the library as configuring did, in the target's view.
expected_nspr = canonical(nspr)
if sysroot:
    root = os.path.realpath(sysroot)
    if expected_nspr.startswith(root + "/"):
        expected_nspr = expected_nspr[len(root):]


def tmpdir(name):
    path = os.path.join(work, "tmp-" + name)
    os.makedirs(path, exist_ok=True)
    return path


def command(extra, preload=None, through_emulator=True):
    """The copied runner with EXTRA, started through the emulator, with
    PRELOAD preloaded into the runner itself where given; the runner starts
    the probe through the emulator unless THROUGH_EMULATOR is false (a
    script for a probe, which runs here)."""
    words = list(emulator)
    if preload and emulator:
        words += ["-E", "LD_PRELOAD=" + preload]
    return words + [runner] + (emulator_args if through_emulator else []) + extra


def environment(name, preload=None, **extra):
    env = dict(os.environ)
    env.pop("CLOCKWAIT_PROBE", None)
    env.update(TMPDIR=tmpdir(name), **extra)
    if preload and not emulator:
        env["LD_PRELOAD"] = preload
    return env


def left_in_tmp(name, ran):
    left = os.listdir(tmpdir(name))
    if left:
        check.fail("%s: left in TMPDIR: %s" % (name, " ".join(left)))
        for entry in left:
            shutil.rmtree(os.path.join(tmpdir(name), entry), ignore_errors=True)
    return ran


def runs(name, extra, preload=None, through_emulator=True, **env):
    return left_in_tmp(name, run(command(extra, preload, through_emulator),
                                 env=environment(name, preload, **env), timeout=600))


def started(name, extra, preload=None, through_emulator=True, **env):
    """A run of the runner, to be started: (NAME, what starts it)."""
    return (name, lambda: start(command(extra, preload, through_emulator), env=environment(name, preload, **env)))


def collected(pair, timeout=600):
    name, process = pair
    return left_in_tmp(name, finished(process, timeout=timeout))


def script(name, body):
    return write(os.path.join(work, name), (b"#!/bin/sh\n" if isinstance(body, bytes) else "#!/bin/sh\n") + body,
                 0o755)


def in_place_of_probe(name, body):
    """Runner arguments that start the probe through a script of BODY, in
    which START is what starts the probe: here, the probe itself; in a
    cross build, the emulator, as the script is given in its place."""
    words = emulator or [os.path.join(copy, "clockwait")]
    path = script(name, body.replace("START", " ".join("'%s'" % w for w in words)))
    return ["--emulator" if emulator else "--probe", path]


def closing(ran):
    """(passed, failed, skipped) of the closing line, or None."""
    found = CLOSING.findall(ran.out)
    if not found:
        return None
    passed, failed, skipped = found[-1]
    return int(passed), int(failed), int(skipped or 0)


def reports_parse(name, path, tests, failures, skipped):
    """The XML report at PATH parses with ElementTree and junitparser, and
    its totals are TESTS, FAILURES and SKIPPED."""
    problems = []
    try:
        ET.parse(path)
    except (ET.ParseError, OSError) as error:
        problems.append("ElementTree: %s" % error)
    try:
        report = junitparser.JUnitXml.fromfile(path)
        got = [0, 0, 0]
        for case_suite in report:
            for case in case_suite:
                got[0] += 1
                kinds = [type(result) for result in case.result]
                got[1] += junitparser.Failure in kinds
                got[2] += junitparser.Skipped in kinds
        if got != [tests, failures, skipped]:
            problems.append("junitparser read %d cases, %d failed, %d skipped, not %d, %d, %d"
                            % (*got, tests, failures, skipped))
        root = ET.parse(path).getroot() if not problems else None
        if root is not None and (root.get("tests"), root.get("failures")) != (str(tests), str(failures)):
            problems.append("its totals say tests=%s failures=%s" % (root.get("tests"), root.get("failures")))
        if root is not None:
            sums = [sum(int(node.get(what, "-1")) for node in root.iter("testsuite"))
                    for what in ("tests", "failures", "skipped")]
            if sums != [tests, failures, skipped]:
                problems.append("its suites count %d cases, %d failed, %d skipped" % tuple(sums))
            results = [(node.find("skipped") is not None, node.get("result")) for node in root.iter("testcase")]
            if any((result == "skipped") != was_skipped for was_skipped, result in results):
                problems.append("a case's result is not 'skipped' exactly where it was")
    except Exception as error:  # junitparser's own errors are its parser's
        problems.append("junitparser: %s" % error)
    check.expect(not problems, "%s: the XML report parses and counts %d cases, %d failed, %d skipped"
                 % (name, tests, failures, skipped), "; ".join(problems))


def one_line_refusal(name, ran, status, pattern):
    """A refusal: exit STATUS, one line on standard error matching PATTERN,
    nothing on standard output (no case run)."""
    lines = ran.err.splitlines()
    check.expect(ran.status == status and len(lines) == 1 and re.search(pattern, lines[0])
                 and ran.out == "", name,
                 "exited %d, standard error %r, standard output %r" % (ran.status, ran.err, ran.out[:300]))


# Scripts in the probe's place, which run here whatever the target: one that
# kills the case that started it, and one that prints what XML cannot hold.
killer = script("killer", 'kill -KILL "$PPID"\n')
# It leaves a process behind it, as a probe may, which the runner ends with
# its case.
left_pids = os.path.join(work, "left-pids")
noisy = write(os.path.join(work, "noisy"), """#!/usr/bin/python3
import subprocess, sys
left = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
with open(%r, "a") as pids:
    print(left.pid, file=pids)
sys.stdout.buffer.write(%r)
""" % (left_pids, b"select returned \x1b[31m0\x01 \xc3\xa9 \xf0\x9f\x98\x80 <&\"'> ]]> \xc0\xaf \xe0\x80\xaf "
       b"\xed\xa0\x80 \xf0\x80\x80\xaf \xf4\x90\x80\x80 \xf5\x80\x80\x80 \xef\xbf\xbe \xe2\x82\n"), 0o755)
# What XML holds of it: the control characters dropped, each byte of what
# is no character XML holds (overlong, a surrogate, past U+10FFFF twice,
# U+FFFE, cut short) a U+FFFD.
NOISY_SEEN = ("select returned [31m0 \u00e9 \U0001f600 <&\"'> ]]> " + " ".join(
    "\ufffd" * n for n in (2, 3, 3, 4, 4, 4, 3, 2)) + " after ")
NO_PTY_SEEN = "no_pty: [31mno pseudo-terminal[0m here: \"<none>\" & 'none' ]]> \ufffd\n"
# Exactly one case fails: the probe given the one argument 1
# (Probe/Arguments.ChangeNothing/One) exits 3.
failing = in_place_of_probe("failing", 'for last; do :; done\n[ "${last:-}" = 1 ] && exit 3\n'
                            'exec START "$@"\n')
# The probe free of the file size limit the runner is held to below.
unlimited = in_place_of_probe("unlimited", 'ulimit -f unlimited\nexec START "$@"\n')
# A probe that exits 4 once it has reached NSPR, where select is answered
# at once (CLOCKWAIT_SELECT_RESULT=0, in its environment or, for an
# emulator, among its words): a probe that ran, left to the cases.
exits = in_place_of_probe("exits", 'case "${CLOCKWAIT_SELECT_RESULT:-} $*" in\n'
                          '0*|*CLOCKWAIT_SELECT_RESULT=0*) START "$@"; exit 4 ;;\nesac\n'
                          'exec START "$@"\n')
# A probe that never gets to its wait.
hung = script("hung", "exec sleep 300\n")
xml = {name: os.path.join(work, name + ".xml") for name in
       ("whole", "late", "killed", "skip", "once", "one", "noisy", "full", "hung", "exits")}

# The runs that take the probe's wait: side by side here, one after the
# other under an emulator, where each case's start takes a processor for a
# while and a crowd of them would starve the waits the cases time.
side_by_side = [
    started("whole", ["--xml", xml["whole"]]),
    started("late", ["--timeout", "1", "--xml", xml["late"]]),
    started("killed", ["--probe", killer, "--xml", xml["killed"]], through_emulator=False),
    started("skip", ["--xml", xml["skip"]], preload=no_pty),
    started("once", ["--xml", xml["once"]], preload=no_pty, CLOCKWAIT_NO_PTY_ONCE=os.path.join(work, "once")),
    started("hung", ["--probe", hung, "--timeout", "1", "--xml", xml["hung"]], through_emulator=False),
    started("exits", exits + ["--xml", xml["exits"]], through_emulator=False),
    started("one", failing + ["--xml", xml["one"]], through_emulator=False),
    started("noisy", ["--probe", noisy, "--xml", xml["noisy"]], through_emulator=False),
]
# A full disk at the end: the runner's files may grow to 512 bytes (SIGXFSZ
# ignored, as Python leaves it, so that a write past it fails with EFBIG),
# while its report takes more; the probe, started through a script that
# lifts the limit, writes its records whole.
side_by_side.append(("full", lambda: start(["prlimit", "--fsize=512:unlimited", "--"]
                                           + command(unlimited + ["--xml", xml["full"]], through_emulator=False),
                                           env=environment("full"), restore_signals=False)))
if not emulator:
    side_by_side = [(name, process()) for name, process in side_by_side]

# Stopped while its cases run, it says so, exits as the signal says, and
# leaves nothing in TMPDIR.
stopped = start(command([]), env=environment("stopped"))
said = b""
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not said.startswith(b"kernel: ") and stopped.poll() is None:
    if select.select([stopped.stdout], [], [], 0.1)[0]:
        said += os.read(stopped.stdout.fileno(), 4096)
stopped.send_signal(signal.SIGTERM)
ran = collected(("stopped", stopped))
ran.out = said.decode("utf-8", "replace") + ran.out
check.expect(ran.status == 143 and re.search(r"^clockwait-tests: stopped by signal 15, [0-9]+ cases unfinished$",
                                             ran.err, re.M),
             "a run stopped by SIGTERM: %s" % ran.err.strip(), "exited %d: %s" % (ran.status, ran.tail(3)))

# A probe that never gets to its wait is stopped at the limit, case by case,
# well within a minute.
results = {name: collected((name, process if not emulator else process()), 60 if name == "hung" else 600)
           for name, process in side_by_side}

ran = results["whole"]
cases = CASE.findall(ran.out)
count = closing(ran)
if check.expect(ran.status == 0 and count and count[1] == 0, "the whole suite, from a copy: %s"
                % (ran.lines() or ["nothing"])[-1], "exited %d:\n%s" % (ran.status, ran.tail())):
    check.expect(len(cases) > 0 and count[0] + count[2] == len(cases),
                 "the closing count is the %d case lines" % len(cases), "it says %s" % (count,))
check.expect(re.search(r"^kernel: Linux ", ran.out, re.M), "a kernel line")
check.expect(re.search(r"^plain wait: select returned 0 after 2[0-9]{3,}\.[0-9] ms$", ran.out, re.M),
             "the plain wait reported")
check.expect(re.search(r"^signal-driven run: select returned -1 after [0-9.]+ ms$", ran.out, re.M),
             "the signal-driven run reported")
nspr_lines = [line for line in ran.lines() if line.startswith("NSPR ")]
found = NSPR_LINE.match(nspr_lines[0]) if len(nspr_lines) == 1 else None
check.expect(found, "one NSPR line: %s" % (nspr_lines or ["none"])[0], "lines: %s" % nspr_lines)
check.expect(found and found.group(1) == expected_nspr, "the NSPR line names %s, as configuring did" % expected_nspr,
             "it names %s" % (found.group(1) if found else "nothing"))
check.expect(ran.lines()[-2:-1] == nspr_lines[:1], "the NSPR line is the one before the closing count")
check.expect(os.path.isfile(xml["whole"]) and not os.path.exists(xml["whole"] + ".part"), "an XML report")
total = len(cases)
if os.path.isfile(xml["whole"]):
    reports_parse("the whole suite", xml["whole"], total, 0, 0)

# Cases that wait two seconds, held to one: each stopped, failed, and said.
ran = results["late"]
count = closing(ran)
check.expect(ran.status == 1 and re.search(r"^Probe\.PlainRunWaitsTwoSecondsAndPrintsZero fail [0-9]+ ms$",
                                           ran.out, re.M) and "\n  stopped at its time limit, 1 s\n" in ran.out,
             "a case past its time limit is stopped, failed and said", "exited %d:\n%s" % (ran.status, ran.tail()))
check.expect(count and count[1] > 0, "the stopped cases are counted failed", "count %s" % (count,))
if count:
    reports_parse("the stopped cases", xml["late"], total, count[1], 0)
    check.expect('<failure message="stopped at its time limit, 1 s"' in open(xml["late"], encoding="utf-8").read(),
                 "the XML report names the stopped case's failure")

ran = results["killed"]
count = closing(ran)
killed = ran.out.count("\n  ended by signal 9\n")
check.expect(ran.status == 1 and killed > 0 and count and count[0] == 0,
             "%d cases ended by a signal, counted failed" % killed,
             "exited %d, %d said so, count %s:\n%s" % (ran.status, killed, count, ran.tail(5)))
reports_parse("the cases ended by a signal", xml["killed"], total, total, 0)

ran = results["skip"]
count = closing(ran)
skipped = [name for name, verdict in CASE.findall(ran.out) if verdict == "skip"]
check.expect(ran.status == 0 and "Probe/StandardInput.NeitherEndsTheWaitNorIsRead/TerminalTypedDuringWait"
             in skipped and all("Terminal" in name for name in skipped),
             "no pseudo-terminal: the terminal cases skip (%s)" % " ".join(skipped),
             "exited %d:\n%s" % (ran.status, ran.tail()))
check.expect(count and count == (total - len(skipped), 0, len(skipped)) and
             ran.lines()[-1] == "%d passed, 0 failed, %d skipped" % (total - len(skipped), len(skipped)),
             "the closing line counts them: %s" % (ran.lines() or ["nothing"])[-1])
if os.path.isfile(xml["skip"]):
    reports_parse("the skipped cases", xml["skip"], total, 0, len(skipped))
    messages = [node.get("message", "") for node in ET.parse(xml["skip"]).iter("skipped")]
    check.expect(messages and all(NO_PTY_SEEN in m for m in messages),
                 "their messages hold what they printed, less what XML cannot hold", "%r" % messages[:1])
else:
    check.fail("the run without pseudo-terminals wrote no XML report")

ran = results["one"]
count = closing(ran)
failed = [name for name, verdict in CASE.findall(ran.out) if verdict == "fail"]
check.expect(ran.status == 1 and failed == ["Probe/Arguments.ChangeNothing/One"] and count == (total - 1, 1, 0),
             "exactly one failed case: exit 1, %s" % (ran.lines() or ["nothing"])[-1],
             "exited %d, failed %s, count %s" % (ran.status, failed, count))
reports_parse("one failed case", xml["one"], total, 1, 0)

ran = results["noisy"]
check.expect(ran.status == 1, "a probe that prints what XML cannot hold fails its cases",
             "exited %d:\n%s" % (ran.status, ran.tail()))
if os.path.isfile(xml["noisy"]):
    reports_parse("a probe that prints what XML cannot hold", xml["noisy"], total, total, 0)
    texts = [node.text or "" for node in ET.parse(xml["noisy"]).iter("failure")]
    check.expect(any(NOISY_SEEN in t for t in texts),
                 "its failures hold what it printed, less what XML cannot hold", "%r" % texts[:1])
else:
    check.fail("the run of a probe that prints what XML cannot hold wrote no XML report")


def alive(pid):
    try:
        with open("/proc/%s/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


with open(left_pids) as pids:
    started_pids = pids.read().split()
# SIGKILL is sent, not awaited: on a loaded core a killed process may not have
# run to its end yet. What was left behind unkilled would sleep for 300 s.
settled = time.monotonic() + 30
left = [pid for pid in started_pids if alive(pid)]
while left and time.monotonic() < settled:
    time.sleep(0.05)
    left = [pid for pid in left if alive(pid)]
check.expect(len(started_pids) > total and not left, "what a probe left behind it ends with its case",
             "of %d started, still running: %s" % (len(started_pids), " ".join(left)))

ran = results["once"]
count = closing(ran)
check.expect(ran.status == 0 and count == (total - 1, 0, 1) and
             ran.lines()[-1] == "%d passed, 0 failed, 1 skipped" % (total - 1),
             "one case without a pseudo-terminal: %s" % (ran.lines() or ["nothing"])[-1],
             "exited %d:\n%s" % (ran.status, ran.tail()))
if os.path.isfile(xml["once"]):
    reports_parse("one skipped case", xml["once"], total, 0, 1)

ran = results["hung"]
count = closing(ran)
check.expect(ran.status == 1 and count == (0, total, 0) and
             ran.out.count("\n  stopped at its time limit, 1 s\n") == total,
             "a probe that never gets to its wait: every case stopped at its limit",
             "exited %d:\n%s" % (ran.status, ran.tail()))

ran = results["exits"]
count = closing(ran)
check.expect(ran.status == 0 and count == (total, 0, 0) and ran.err == "",
             "a probe that reached NSPR and then failed is left to the cases",
             "exited %d, said %r:\n%s" % (ran.status, ran.err, ran.tail()))

ran = results["full"]
check.expect(ran.status == 1 and ran.err.splitlines() == ["clockwait-tests: could not write the XML report %s: "
                                                          "File too large" % xml["full"]]
             and " fail " not in ran.out and closing(ran) is None
             and not os.path.exists(xml["full"]) and not os.path.exists(xml["full"] + ".part"),
             "a disk full at the end: one line, exit 1, no count, no report",
             "exited %d, standard error %r:\n%s" % (ran.status, ran.err, ran.tail(5)))

# Refused before any case runs, in one line.
one_line_refusal("an XML report that cannot be written", runs("xml-none", ["--xml", work + "/none/report.xml"]), 1,
                 r"^clockwait-tests: cannot write the XML report %s/none/report\.xml \(No such file or directory\)$"
                 % re.escape(work))
one_line_refusal("an XML report in place of a directory", runs("xml-dir", ["--xml", work]), 1,
                 r"^clockwait-tests: cannot write the XML report %s \(a directory\)$" % re.escape(work))
for words, what in ((["--bogus"], "unknown option '--bogus'"),
                    (["--jobs", "0"], "--jobs takes a whole number from 1, not '0'"),
                    (["--timeout", "0"], "--timeout takes a whole number from 1, not '0'"),
                    (["--timeout=0"], "--timeout takes a whole number from 1, not '0'"),
                    (["--jobs=-3"], "--jobs takes a whole number from 1, not '-3'"),
                    (["--jobs"], "--jobs needs a value")):
    one_line_refusal("a usage mistake: %s" % " ".join(words), runs("misuse", words), 2,
                     r"^clockwait-tests: %s " % re.escape(what))

none = os.path.join(work, "none")
one_line_refusal("a probe that is not there", runs("missing", ["--probe", none]), 1,
                 r"^clockwait-tests: no probe at %s " % re.escape(none))
one_line_refusal("a probe named by CLOCKWAIT_PROBE", runs("missing", [], CLOCKWAIT_PROBE=none), 1,
                 r"^clockwait-tests: no probe at %s " % re.escape(none))
plain = write(os.path.join(work, "plain"), "", 0o644)
one_line_refusal("a probe that is not executable", runs("plain", ["--probe", plain]), 1,
                 r"^clockwait-tests: the probe %s is not an executable file$" % re.escape(plain))

# Files with the execute bit that are not programs, started as the cases
# start the probe: directly, through the loader and library path of a
# bundle (here the probe's own loader, with NSPR's directory), and through
# the emulator; each refused with the words of what started it.
not_programs = {"an ELF header and garbage": write(os.path.join(work, "garbage"), b"\x7fELFgarbage", 0o755),
                "a text file of mode 755": write(os.path.join(work, "text"), "select returned 0\n", 0o755)}
# A bundle's loader is a file of its own, which qemu-user is given as its
# program: a path here, never one it looks up in its sysroot.
loader = os.path.realpath(sysroot + elf.interpreter(probe)) if sysroot else elf.interpreter(probe)
library_path = os.path.dirname(expected_nspr)
starter = emulator[0] if emulator else loader
for what, path in not_programs.items():
    refused = r"^clockwait-tests: the probe %s cannot be run" % re.escape(path)
    if emulator:
        one_line_refusal("%s, through %s" % (what, os.path.basename(emulator[0])),
                         runs("not-program", ["--probe", path]), 1,
                         refused + r" \(%s exited [0-9]+ before it reached NSPR\): " % re.escape(emulator[0]))
    else:
        one_line_refusal("%s" % what, runs("not-program", ["--probe", path]), 1, refused + ": Exec format error$")
    one_line_refusal("%s, through the loader %s" % (what, os.path.basename(loader)),
                     runs("not-program", ["--probe", path, "--loader", loader, "--library-path", library_path]), 1,
                     refused + r" \(%s exited 127 before it reached NSPR\): .*%s" % (
                         re.escape(starter), re.escape(path)))
if not emulator:
    gone = os.path.join(work, "no-emulator")
    one_line_refusal("an emulator that is not there", runs("no-emulator", ["--emulator", gone]), 1,
                     r"^clockwait-tests: the probe .* cannot be run: %s: No such file or directory$" % re.escape(gone))
    # Named without its directory, found in PATH but not executable.
    bin_dir = os.path.join(work, "bin")
    os.mkdir(bin_dir)
    write(os.path.join(bin_dir, "emulator"), "#!/bin/sh\nexec \"$@\"\n", 0o644)
    one_line_refusal("an emulator in PATH that is not executable",
                     runs("no-emulator", ["--emulator", "emulator"], PATH=bin_dir + ":" + os.environ["PATH"]), 1,
                     r"^clockwait-tests: the probe .* cannot be run: emulator: Permission denied$")

os.remove(os.path.join(copy, "clockwait_standin.so"))
one_line_refusal("a copy that lacks a module", runs("lacking", []), 1,
                 r"^clockwait-tests: clockwait_standin\.so is missing from %s" % re.escape(copy))

shutil.rmtree(work)
check.finish("the runner runs the suite, and refuses what it cannot run")
