"""The board lane (host/lanes/board.py): its last word on a run (the row, the
verdict, the exit status) for the suite and for --probe, the board's answer
for its directory, a failed copy, the NSPR named as its user knows it, the
probe of another architecture, the arguments; then its whole path as a user
sees it, on a stand-in board (host/tests/fixtures/board-ssh) with a scratch
/tmp: the copy, the run, the verdict and the clean-up, whatever the NSPR
under test."""

import collections
import contextlib
import io
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from host import bundle, common, tables, tree, verdicts
from host.common import Failure, Misuse
from host.lanes import board as lane

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
KERNEL = "Linux 6.1.0-59-armmp armv7l"
REMOTE = "/tmp/clockwait.b0ard"
NSPR = "/home/pat/nspr-armhf/lib/libnspr4.so"

Named = collections.namedtuple("Named", "name target said")
BOARD = Named("board:2222", "root@board", KERNEL)


def runner_lines(kind, remote=REMOTE):
    """The runner's lines of a run of KIND: pass, failed (a case failed) or
    cut (its output cut off); the NSPR the one of REMOTE, the board's
    directory."""
    lines = ["kernel: " + KERNEL]
    lines.append("Probe.PlainRunWaitsTwoSecondsAndPrintsZero %s 2495 ms" % ("fail" if kind == "failed" else "pass"))
    if kind == "failed":
        lines.append("  Expected: select returned 0")
    lines.append("plain wait: select returned 0 after 2002.6 ms")
    if kind != "cut":
        lines += ["Probe/SignalDrivenClock.CutsTheWaitShort/WithoutRestart pass 456 ms",
                  "signal-driven run: select returned -1 after 11.1 ms",
                  "NSPR %s/lib/libnspr4.so: the wait ran to its time-out (2002.0 ms)" % remote,
                  "1 passed, 1 failed" if kind == "failed" else "2 passed, 0 failed"]
    return "".join(line + "\n" for line in lines)


def name(library):
    """The NSPR of REMOTE named as the bundle's origins say."""
    return NSPR if library == REMOTE + "/lib/libnspr4.so" else library


ROW = "| board:2222 | %s | 2/2 | 2002.6 ms | select returned -1 after 11.1 ms | %s: the wait ran to its time-out " \
      "(2002.0 ms) | 7 s | %%s |" % (KERNEL, NSPR)


class LastWord(unittest.TestCase):
    def test_the_suite(self):
        head = verdicts.HEAD.split("\n")
        failed = "the suite did not pass on the board root@board: "
        cases = [
            ("a suite that passes", "pass", 0, False, (head + [ROW % "pass"], None, 0)),
            ("a failed case", "failed", 1, False,
             (None, failed + "1 failed: Probe.PlainRunWaitsTwoSecondsAndPrintsZero", 1)),
            ("output cut off", "cut", 0, False,
             (None, failed + "the suite never said how it went (its output was cut off)", 1)),
            ("a run that exits non-zero after a clean closing line", "pass", 3, False,
             (head + [ROW % "the run exited 3 after its lines said pass"],
              failed + "the run exited 3 after its lines said pass", 1)),
            ("a connection cut during the run", "cut", 255, True,
             (None, failed + "the connection was cut: the suite never said how it went (its output was cut off)", 1)),
            ("a connection cut after the lines said pass", "pass", 255, True,
             (None, failed + "the connection was cut after the run's lines said pass", 1)),
            ("a run that exits 255 on a connection that stayed", "pass", 255, False,
             (None, failed + "the run exited 255 after its lines said pass", 1)),
        ]
        for case, kind, status, cut, want in cases:
            with self.subTest(case):
                got = lane.last_word(runner_lines(kind), status, cut, BOARD, "7 s", name=name)
                self.assertEqual(got.failure, want[1])
                self.assertEqual(got.status, want[2])
                if want[0]:
                    self.assertEqual(got.lines, want[0])
                why = got.lines[-1].rsplit(" | ", 2)[-1].rstrip(" |")
                self.assertEqual(why, "pass" if want[1] is None else want[1][len(failed):])

    def test_the_suites_nspr(self):
        # Named as its user knows it, what it did kept; none where the runner said none.
        row = lane.last_word(runner_lines("pass"), 0, False, BOARD, "7 s", name=name).lines[-1]
        self.assertIn("| %s: the wait ran to its time-out (2002.0 ms) |" % NSPR, row)
        self.assertNotIn(REMOTE, row)
        bare = runner_lines("pass").replace("NSPR %s/lib/libnspr4.so: the wait ran to its time-out (2002.0 ms)\n"
                                            % REMOTE, "")
        self.assertIn("| select returned -1 after 11.1 ms | - | 7 s | pass |",
                      lane.last_word(bare, 0, False, BOARD, "7 s", name=name).lines[-1])
        # An NSPR line without its library's colon is shown as it is.
        odd = runner_lines("pass").replace("libnspr4.so: the wait", "libnspr4.so the wait")
        self.assertIn("| %s/lib/libnspr4.so the wait ran to its time-out (2002.0 ms) |" % REMOTE,
                      lane.last_word(odd, 0, False, BOARD, "7 s", name=name).lines[-1])

    def test_the_probe(self):
        loaded = "        82:\tcalling init: %s/lib/libnspr4.so\n" % REMOTE
        head = verdicts.PROBE_HEAD.split("\n")
        cases = [
            # The line is the answer, whatever it says.
            ("a probe whose wait was cut short", loaded + "select returned -1\n", 0, False,
             (["libnspr4.so: %s/lib/libnspr4.so = %s" % (REMOTE, NSPR)] + head +
              ["| board:2222 | %s | %s | select returned -1 | 1 s | ran |" % (KERNEL, NSPR)], None, 0)),
            ("a probe whose wait ran its time", loaded + "select returned 0\n", 0, False,
             (["libnspr4.so: %s/lib/libnspr4.so = %s" % (REMOTE, NSPR)] + head +
              ["| board:2222 | %s | %s | select returned 0 | 1 s | ran |" % (KERNEL, NSPR)], None, 0)),
            ("a probe that printed nothing", loaded, 0, False,
             (["libnspr4.so: %s/lib/libnspr4.so = %s" % (REMOTE, NSPR)] + head +
              ["| board:2222 | %s | %s | - | 1 s | the probe printed no line |" % (KERNEL, NSPR)],
              "the probe printed no line on the board root@board", 1)),
            ("a probe stopped, its run's words kept", "run: the probe had not ended after 60 s: stopped\n", 1, False,
             (["libnspr4.so: -", "other words: run: the probe had not ended after 60 s: stopped"] + head +
              ["| board:2222 | %s | - | - | 1 s | the probe printed no line |" % KERNEL],
              "the probe printed no line on the board root@board", 1)),
            ("a connection cut before the probe's line", loaded, 255, True,
             (["libnspr4.so: %s/lib/libnspr4.so = %s" % (REMOTE, NSPR)] + head +
              ["| board:2222 | %s | %s | - | 1 s | the connection was cut: the probe printed no line |" % (
                  KERNEL, NSPR)],
              "the probe printed no line on the board root@board (the connection was cut)", 1)),
            ("an NSPR the origins do not name", loaded.replace(REMOTE, "/usr/lib") + "select returned 0\n", 0,
             False, (["libnspr4.so: /usr/lib/lib/libnspr4.so"] + head +
                     ["| board:2222 | %s | /usr/lib/lib/libnspr4.so | select returned 0 | 1 s | ran |" % KERNEL],
                     None, 0)),
        ]
        for case, text, status, cut, want in cases:
            with self.subTest(case):
                self.assertEqual(tuple(lane.last_word(text, status, cut, BOARD, "1 s", probe=True, name=name)), want)


class Steps(unittest.TestCase):
    def test_the_boards_directory(self):
        for answer in ("/tmp/clockwait.abC123", "/var/tmp/x/clockwait.1"):
            with self.subTest(answer):
                self.assertEqual(lane.directory_refused(answer), "")
        for answer in ("/", "/tmp", "/tmp/", "", "/home/user", "/tmp/clockwait.abc; rm -rf ~", "/tmp/clockwait.abc/..",
                       "/tmp/clockwait.", "/tmp/../clockwait.abc", "/tmp/./clockwait.abc", "//clockwait.abc",
                       "tmp/clockwait.abc", "/tmp/clockwait.abc\n/", "/tmp/x y/clockwait.abc", "/tmp/clockwait.a-b"):
            with self.subTest(answer):
                self.assertEqual(lane.directory_refused(answer), "answered '%s' for a directory" % answer)

    def test_a_failed_copy(self):
        board = lane.Board("root@board")
        with tempfile.TemporaryDirectory() as made:
            with open(os.path.join(made, "clockwait-tests"), "wb") as f:
                f.write(b"x" * 300000)
            size = subprocess.run(["du", "-sh", made], capture_output=True, text=True, check=True).stdout.split()[0]
            full = "tar: ./clockwait-tests: Cannot write: No space left on device\n"
            cases = [
                ("no room", 2, full, 0, "",
                 "the board root@board has no room in /tmp for the bundle (%s): tar: ./clockwait-tests: Cannot "
                 "write: No space left on device" % size),
                ("no room, and the connection gone after", 255, "tar: x: No space left on device\nConnection closed\n",
                 0, "", "the board root@board has no room in /tmp for the bundle (%s): Connection closed" % size),
                ("a connection cut", 255, "Connection to board closed by remote host.\n", 2,
                 "tar: -: Cannot write: Broken pipe\n",
                 "the connection to root@board was cut while copying the bundle: Connection to board closed by "
                 "remote host."),
                ("anything else", 2, "tar: ./run: Cannot open: Permission denied\n", 0, "",
                 "could not copy the bundle to the board root@board: tar: ./run: Cannot open: Permission denied"),
                ("words of no room that the board took", 0, "tar: " + full, 0, "", None),
                ("what was packed here, short", 0, "", 2, "tar: ./lib/libc.so.6: Cannot open: Permission denied\n"
                 "tar: Exiting with failure status due to previous errors\n",
                 "could not pack the bundle %s: tar: Exiting with failure status due to previous errors" % made),
                ("what was packed here, short, in no words", 0, "", 2, "",
                 "could not pack the bundle %s: tar exited 2" % made),
                ("a copy that went", 0, "", 0, "", None),
            ]
            for case, status, errors, packed, said, want in cases:
                with self.subTest(case):
                    self.assertEqual(lane.copy_failure(board, made, "/tmp/clockwait.abc", status, errors, packed,
                                                       said), want)

    def test_the_nspr_named(self):
        origins = {"lib/libnspr4.so": "/home/pat/nspr/lib/libnspr4.so", "lib/libc.so.6": "/lib/libc.so.6"}
        with tempfile.TemporaryDirectory() as sysroot:
            inside = os.path.join(sysroot, "usr", "lib", "arm-linux-gnueabihf")
            os.makedirs(inside)
            open(os.path.join(inside, "libnspr4.so"), "w", encoding="utf-8").close()
            with open(os.path.join(sysroot, ".packages"), "w", encoding="utf-8") as f:
                f.write("libc6=2.36-9\nlibnspr4=2:4.35-1\n")
            cases = [
                ("the user's own, by the origins", REMOTE + "/lib/libnspr4.so", origins, None,
                 "/home/pat/nspr/lib/libnspr4.so"),
                ("Debian's, in the sysroot", REMOTE + "/lib/libnspr4.so",
                 {"lib/libnspr4.so": os.path.join(inside, "libnspr4.so")}, sysroot,
                 "/usr/lib/arm-linux-gnueabihf/libnspr4.so (Debian's libnspr4 2:4.35-1, in the sysroot)"),
                ("one the origins do not name", REMOTE + "/lib/libnspr4.so.0d", origins, None,
                 REMOTE + "/lib/libnspr4.so.0d"),
                ("one outside the board's directory", "/usr/lib/libnspr4.so", origins, None, "/usr/lib/libnspr4.so"),
                ("another directory's", REMOTE[:-1] + "X/lib/libnspr4.so", origins, None,
                 REMOTE[:-1] + "X/lib/libnspr4.so"),
            ]
            for case, library, said, root, want in cases:
                with self.subTest(case):
                    self.assertEqual(lane.named(library, REMOTE, said, root), want)
        # This machine's own, with its Debian package and version.
        mine = tree.describe_nspr("/usr/lib/%s/libnspr4.so" % tables.tables().arch(tables.host_arch()).multiarch)
        self.assertRegex(mine, r"^/usr/lib/.*/libnspr4\.so \(libnspr4 .+\)$")

    def test_a_probe_of_another_architecture(self):
        # Refused before anything is built or copied, naming both.
        with tempfile.TemporaryDirectory() as built, mock.patch.object(tree, "fresh_probe") as fresh, \
                mock.patch.object(bundle, "probe_bundle") as made:
            self.assertRaisesRegex(Misuse, "^%s is no build tree" % built, lane.probe_bundle, built, "armhf")
            with open(os.path.join(built, "CMakeCache.txt"), "w", encoding="utf-8") as f:
                f.write("DEB_HOST_ARCH:STRING=armhf\n")
            with self.assertRaises(Failure) as raised:
                lane.probe_bundle(built, "arm64")
            self.assertEqual(str(raised.exception), "%s is built for armhf; the board runs arm64 programs" % built)
            self.assertEqual((fresh.call_count, made.call_count), (0, 0))
            lane.probe_bundle(built, "armhf")
            self.assertEqual((fresh.call_args, made.call_args), (mock.call(built), mock.call(built, "armhf")))

    def test_the_sysroot_of_a_tree(self):
        with tempfile.TemporaryDirectory() as built:
            other = "armhf" if tables.host_arch() != "armhf" else "arm64"
            self.assertIsNone(lane.sysroot_of(built, tables.host_arch()))
            self.assertEqual(lane.sysroot_of(built, other), os.path.join(common.TOP, "build-sysroot", other))
            with open(os.path.join(built, "CMakeCache.txt"), "w", encoding="utf-8") as f:
                f.write("CLOCKWAIT_SYSROOT:PATH=/srv/sysroot\n")
            self.assertEqual(lane.sysroot_of(built, other), "/srv/sysroot")

    def test_the_boards_directory_made_and_removed(self):
        class Answering(lane.Board):
            """A board whose every ssh call exits STATUS, saying OUT."""

            def __init__(self, status, out=""):
                super().__init__("root@board")
                self.done, self.sent = subprocess.CompletedProcess([], status, out, ""), []

            def on_board(self, command, **options):
                self.sent.append(command)
                return self.done

        self.assertEqual(lane.make_directory(Answering(0, "/tmp/clockwait.abc\n")), "/tmp/clockwait.abc")
        for board, want in [(Answering(1), "could not make a directory on the board root@board for the bundle"),
                            (Answering(0, "/tmp\n"), "the board root@board answered '/tmp' for a directory")]:
            with self.subTest(want), self.assertRaises(Failure) as raised:
                lane.make_directory(board)
            self.assertEqual(str(raised.exception), want)
        # The removal from here accepts the directory gone; only a board it
        # cannot tell is named.
        gone = "./bootstrap board: could not remove /tmp/clockwait.abc from the board root@board\n"
        for status, want in [(0, ""), (255, gone)]:
            board, said = Answering(status), io.StringIO()
            with self.subTest(status), mock.patch.object(common, "me", "./bootstrap board"), \
                    contextlib.redirect_stderr(said):
                lane.remove_directory(board, "/tmp/clockwait.abc")
            self.assertEqual((said.getvalue(), board.sent), (want, [
                "[ ! -e '/tmp/clockwait.abc' ] || rm -rf '/tmp/clockwait.abc'"]))

    def test_arguments(self):
        cases = [
            (["root@b", "--probe", "x", "--arch", "armel"], ("root@b", os.path.realpath("x"), "armel", None, None)),
            (["--emulate", "armhf"], (None, None, None, "armhf", None)),
            (["--emulate", "armhf", "2300"], (None, None, None, "armhf", "2300")),
        ]
        for args, want in cases:
            with self.subTest(args):
                got = lane.parse(args)
                self.assertEqual((got.address, got.probe, got.arch, got.emulate, got.port), want)
        mistakes = [
            (["--emualte", "armhf"], "unknown option '--emualte'"),
            (["root@b", "-x"], "unknown option '-x'"),
            (["root@b", "--probe"], "argument --probe: expected one argument"),
            (["--probe", "x"], "board needs a board's [USER@]HOST[:PORT], or --emulate ROW"),
            (["a", "b"], "unrecognized arguments: b"),
            (["--emulate", "armhf", "22x"], "'22x' is no port"),
            (["--emulate", "armhf", "--probe", "x"], "--emulate ROW takes a PORT alone"),
            (["--pro", "x", "b"], "unknown option '--pro'"),
            (["--help"], "unknown option '--help'"),
        ]
        for args, want in mistakes:
            with self.subTest(args), self.assertRaises(Misuse) as raised:
                lane.parse(args)
            self.assertEqual((str(raised.exception), raised.exception.usage), (want, lane.USAGE))


class Main(unittest.TestCase):
    def test_what_runs_on_the_board(self):
        board = lane.Board("root@board:2222")
        board.arch = "armhf"
        with tempfile.TemporaryDirectory() as built, mock.patch.object(tree, "fresh_suite", return_value=built) as \
                fresh, mock.patch.object(lane.jobs, "hold_tree") as held, mock.patch.object(tree, "fresh_probe"), \
                mock.patch.object(bundle, "probe_bundle", return_value="/p/bundle/clockwait-probe-armhf") as made:
            with open(os.path.join(built, "CMakeCache.txt"), "w", encoding="utf-8") as f:
                f.write("DEB_HOST_ARCH:STRING=armhf\nCLOCKWAIT_SYSROOT:PATH=/srv/armhf\n")
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                suite = lane.what_runs(lane.parse(["root@board:2222"]), board)
            self.assertEqual(suite, (os.path.join(built, "bundle", "clockwait-suite-armhf"),
                                     os.path.join(built, "board", "board"), "/srv/armhf"))
            self.assertEqual(said.getvalue(), "board: bringing the armhf suite up to date\n")
            # Held until the run ends: another run could remake the bundle under the copy.
            self.assertEqual((fresh.call_args, held.call_args), (mock.call("armhf"), mock.call(built)))
            probe = lane.what_runs(lane.parse(["root@board:2222", "--probe", built]), board)
            self.assertEqual(probe, ("/p/bundle/clockwait-probe-armhf", os.path.join(built, "board", "board"),
                                     "/srv/armhf"))
            self.assertEqual(made.call_args, mock.call(built, "armhf"))
            self.assertEqual(lane.what_runs(lane.parse(["b"]), board, "/s/clockwait-suite-armhf"),
                             ("/s/clockwait-suite-armhf", "/s/board/board", None))

    def test_the_emulated_board(self):
        with mock.patch("host.targets.emulated.EmulatedBoard") as emulated:
            emulated.return_value.serve.return_value = 0
            self.assertEqual(lane.main(["--emulate", "armhf", "2300"]), 0)
        self.assertEqual(emulated.mock_calls[:2], [mock.call("armhf", "2300"), mock.call().serve()])

    def test_a_release_clockwait_does_not_know(self):
        # Refused before a board is asked anything.
        for args in (["--emulate", "armhf"], ["root@board"]):
            with self.subTest(args), mock.patch.object(common, "RELEASE", "sid"), \
                    mock.patch.object(lane, "Board") as board, self.assertRaises(Misuse) as raised:
                lane.main(args)
            self.assertEqual(str(raised.exception), "clockwait supports Debian bookworm and trixie; not 'sid'")
            self.assertEqual(board.mock_calls, [])

    def test_ssh_before_the_board(self):
        with mock.patch.object(lane, "need_ssh", side_effect=Failure("no ssh")), \
                mock.patch.object(lane.Board, "meet") as meet, self.assertRaisesRegex(Failure, "^no ssh$"):
            lane.main(["root@board"])
        self.assertEqual(meet.mock_calls, [])

    def test_the_users_own_ssh(self):
        for found, want in [("/usr/local/bin/ssh", []), (None, [mock.call("openssh-client")])]:
            with self.subTest(found), mock.patch.object(shutil, "which", return_value=found), \
                    mock.patch.object(lane.apt, "need") as need:
                lane.need_ssh()
            self.assertEqual(need.call_args_list, want)


def board_lane(work, says, *args, bundle_run=None, env=None, wait=None, big=False):
    """The lane at root@board (ARGS after it), as a user runs it, on a fresh
    stand-in board in WORK that says SAYS, with a bundle whose run is
    BUNDLE_RUN (the suite's of this tree where None; BIG, with a file more
    than a pipe holds); WAIT, where given, is called with the running lane.
    Returns
    (status, standard output, standard error, the commands the board was
    sent, what its /tmp kept)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "root", "tmp"))
    os.makedirs(os.path.join(work, "bin"))
    os.symlink(os.path.join(FIXTURES, "board-ssh"), os.path.join(work, "bin", "ssh"))
    command = [common.PYTHON, "-B", os.path.join(common.TOP, "host"), "board", "root@board", *args]
    if bundle_run is not None:
        made = os.path.join(work, "bundle", "clockwait-suite-amd64")
        os.makedirs(os.path.join(made, "lib"))
        with open(os.path.join(made, "run"), "w", encoding="utf-8") as f:
            f.write(bundle_run)
        os.chmod(os.path.join(made, "run"), 0o755)
        with open(os.path.join(made, "origins"), "w", encoding="utf-8") as f:
            f.write("lib/libnspr4.so %s\n" % NSPR)
        if big:
            with open(os.path.join(made, "clockwait-tests"), "wb") as f:
                f.write(os.urandom(1 << 20))
        command = [common.PYTHON, "-B", "-m", "host.tests.board_lane", made, "root@board", *args]
    sent = os.path.join(work, "sent")
    environ = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"], BOARD_SAYS=says,
                   BOARD_ROOT=os.path.join(work, "root"), BOARD_SENT=sent, XDG_CACHE_HOME=os.path.join(work, "cache"),
                   **(env or {}))
    # Its output as a user's terminal or harness gets it, without this
    # machine's settings for Python.
    environ.pop("PYTHONUNBUFFERED", None)
    with subprocess.Popen(command, cwd=common.TOP, env=environ, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as child:
        if wait:
            wait(child)
        out, err = child.communicate(timeout=120)
    try:
        with open(sent, encoding="utf-8") as f:
            commands = f.read().split("\n--\n")[:-1]
    except FileNotFoundError:
        commands = []
    return child.returncode, out, err, commands, os.listdir(os.path.join(work, "root", "tmp"))


def script(kind, status=0, then=""):
    """A bundle's run that prints the runner's lines of KIND (the NSPR the
    board's copy in its directory), does THEN and exits STATUS."""
    lines = runner_lines(kind, "@here@").replace("@here@", '${0%/run}')
    return "#!/bin/sh\n" + "".join('echo "%s"\n' % line for line in lines.splitlines()) + then + "exit %d\n" % status


# This tree's build, whose probe --probe runs (CTest names it).
BUILD = os.environ.get("CLOCKWAIT_BUILD_TREE") or os.path.join(common.TOP, "build")
AMD64 = "uname Linux 6.1.0-59-armmp armv7l;dpkg %s;sh yes;tar yes" % tables.host_arch()
ARMV7 = "uname Linux 6.1.0-59-armmp armv7l;dpkg none;sh yes;tar yes"
ME = "./bootstrap board: "


class WholePath(unittest.TestCase):
    """Cases side by side, each a lane on a board of its own: they mostly
    wait for their processes."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.got = {}
        cls.failed = {}
        cases = {
            "pass": (AMD64, [], {"bundle_run": script("pass")}),
            "cut": (AMD64, [], {"bundle_run": script("pass"), "env": {"BOARD_CUT": "run"}}),
            "full": (AMD64, [], {"bundle_run": script("pass"), "env": {"BOARD_FULL": "1"}}),
            "copy cut": (AMD64, [], {"bundle_run": script("pass"), "env": {"BOARD_CUT": "copy"}, "big": True}),
            "interrupted": (AMD64, [], {"bundle_run": script("cut", then='sleep 30; touch "$BOARD_ROOT/ran"\n'),
                                        "wait": cls.interrupt}),
            "unknown architecture": (AMD64, ["--arch", "sparc"], {}),
            "armel": (ARMV7, ["--arch", "armel", "--probe", os.path.join(cls.work, "no-tree")], {}),
            "another architecture": (ARMV7, ["--probe", os.path.join(cls.work, "tree")], {}),
            "mistyped": (AMD64, ["--emualte", "armhf"], {}),
        }
        if os.path.isfile(os.path.join(BUILD, "clockwait")):
            cases["probe"] = (AMD64, ["--probe", BUILD], {})
            cases["probe here"] = None
        for answer in ("/", "/tmp", "/tmp/clockwait.abc; rm -rf ~"):
            cases["answer " + answer] = (AMD64, [], {"bundle_run": script("pass"), "env": {"BOARD_DIR": answer}})
        os.makedirs(os.path.join(cls.work, "tree"))
        open(os.path.join(cls.work, "tree", "CMakeCache.txt"), "w", encoding="utf-8").close()

        def one(case):
            try:
                if case == "probe here":
                    cls.got[case] = subprocess.run([os.path.join(BUILD, "clockwait")], capture_output=True,
                                                   text=True, check=False).stdout.strip()
                    return
                says, args, options = cases[case]
                cls.got[case] = board_lane(cls.scratch(case), says, *args, **options)
            except Exception as e:  # pylint: disable=broad-except
                cls.failed[case] = e

        threads = [threading.Thread(target=one, args=(case,)) for case in cases]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def scratch(cls, case):
        """The case's directory: a plain path, as the board's /tmp is."""
        return os.path.join(cls.work, re.sub(r"[^A-Za-z0-9]", "-", case))

    @staticmethod
    def interrupt(child):
        """A termination once the board has begun the run (its first line)."""
        for line in child.stdout:
            if line.startswith("kernel: "):
                break
        child.send_signal(signal.SIGTERM)

    def case(self, name):
        if name in self.failed:
            raise self.failed[name]
        return self.got[name]

    def test_a_suite_that_passes(self):
        status, out, err, sent, kept = self.case("pass")
        self.assertEqual((status, err, kept), (0, "", []))
        lines = out.splitlines()
        self.assertEqual(lines[0], "board: root@board runs Linux 6.1.0-59-armmp armv7l, Debian %s" % tables.host_arch())
        self.assertRegex(lines[-1], r"^\| board \| %s \| 2/2 \| 2002\.6 ms \| select returned -1 after 11\.1 ms \| "
                                    r"%s: the wait ran to its time-out \(2002\.0 ms\) \| [0-9]+ s \| pass \|$" % (
                                        KERNEL, re.escape(NSPR)))
        # Asked what it runs, for a directory, then the copy, the run and
        # the removal from here, which finds it gone.
        self.assertEqual(len(sent), 5)
        self.assertTrue(sent[2].startswith("tar -xf - -C '%s/root/tmp/clockwait." % self.scratch("pass")), sent)
        with open(os.path.join(self.scratch("pass"), "bundle", "board", "board", "log"), encoding="utf-8") as f:
            self.assertIn("Probe.PlainRunWaitsTwoSecondsAndPrintsZero pass 2495 ms\n", f.read())

    def test_runs_that_do_not_pass(self):
        cases = [
            ("cut", ME + "the suite did not pass on the board root@board: the connection was cut: the suite never "
                         "said how it went (its output was cut off)\n"),
            ("full", r"%sthe board root@board has no room in %s/root/tmp for the bundle \([^)]+\): tar: "
                     r"\./clockwait-tests: Cannot write: No space left on device\n$" % (ME, self.scratch("full"))),
            ("copy cut", ME + "the connection to root@board was cut while copying the bundle: Connection to board "
                              "closed by remote host.\n"),
        ]
        for case, want in cases:
            with self.subTest(case):
                status, _, err, sent, kept = self.case(case)
                self.assertEqual((status, kept), (1, []), (err, sent))
                if case == "full":
                    self.assertRegex(err, want)
                else:
                    self.assertEqual(err, want)
                # What it made on the board goes all the same.
                self.assertTrue(sent[-1].startswith("[ ! -e '"), sent)

    def test_an_interrupt(self):
        status, _, err, sent, kept = self.case("interrupted")
        self.assertEqual((status, kept), (130, []))
        # The run stopped on the board, not waited for.
        self.assertFalse(os.path.exists(os.path.join(self.scratch("interrupted"), "root", "ran")))
        self.assertRegex(err, r"^%sinterrupted; removing %s/root/tmp/clockwait\.[A-Za-z0-9]+ from the board\n$" % (
            ME, self.scratch("interrupted")))
        self.assertEqual(len(sent), 5)

    def test_answers_for_its_directory(self):
        for answer in ("/", "/tmp", "/tmp/clockwait.abc; rm -rf ~"):
            with self.subTest(answer):
                status, _, err, sent, _ = self.case("answer " + answer)
                self.assertEqual((status, err), (1, "%sthe board root@board answered '%s' for a directory\n" % (
                    ME, answer)))
                # Refused, and sent nothing more.
                self.assertEqual(len(sent), 2, sent)

    def test_a_probe_of_another_architecture(self):
        status, _, err, sent, _ = self.case("another architecture")
        self.assertEqual((status, err), (1, "%s%s/tree is built for %s; the board runs armhf programs\n" % (
            ME, self.work, tables.host_arch())))
        self.assertEqual(len(sent), 1, sent)

    def test_an_architecture_given(self):
        status, out, err, sent, _ = self.case("armel")
        self.assertEqual((status, out), (2, "board: root@board runs Linux 6.1.0-59-armmp armv7l, Debian armel\n"))
        self.assertTrue(err.startswith(ME + "%s/no-tree is no build tree" % self.work), err)
        # One the table lacks is refused before the board is asked.
        status, out, err, sent, _ = self.case("unknown architecture")
        self.assertEqual((status, out, sent), (2, "", []))
        self.assertTrue(err.startswith(ME + "no architecture 'sparc' in Debian %s; known: " % common.RELEASE), err)

    def test_a_mistyped_option(self):
        status, out, err, sent, _ = self.case("mistyped")
        self.assertEqual((status, out, sent), (2, "", []))
        self.assertEqual(err.splitlines()[:2], [ME + "unknown option '--emualte'", lane.USAGE])

    def test_this_trees_probe(self):
        if "probe" not in self.got:
            self.skipTest("no built probe in %s" % BUILD)
        # Judged against what its NSPR does here: Debian's waits its two
        # seconds, a signal-driven one cuts the wait short.
        here = self.case("probe here")
        status, out, err, _, kept = self.case("probe")
        self.assertRegex(here, r"^select returned -?[0-9]+$")
        origin = bundle.origins(os.path.join(BUILD, "bundle", "clockwait-probe-" + tables.host_arch()))
        nspr = tree.describe_nspr(origin["lib/libnspr4.so"])
        self.assertEqual((status, kept), (0, []), err)
        self.assertNotIn("could not remove", err)
        self.assertIn("\n%s\n\nlibnspr4.so: " % here, out)
        # The loader's report stays in the log.
        self.assertFalse([line for line in out.splitlines() if verdicts.LOADER.match(line)], out)
        self.assertEqual(out.splitlines()[-1], "| board | %s | %s | %s | %s | ran |" % (
            KERNEL, nspr, here, re.search(r"\| ([0-9]+ s) \| ran \|$", out).group(1)))


if __name__ == "__main__":
    unittest.main()
