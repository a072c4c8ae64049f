"""How ./bootstrap ends, whichever mode: a usage mistake exits 2 with one
line on standard error that says what is wrong, before the mode installs,
downloads or builds anything (the modes and CI act on each other's exit
status, so it must be the same everywhere); help is the usage on standard
output; a failure is said once, in one line; a failed install shows dpkg's
reason; Ctrl-C ends with 130 and not a word, also while a command runs in a
root of its own and while ./bootstrap test builds in a fresh copy of the
checkout.

The lanes that read their own options test their usage mistakes in their
own modules; here are ./bootstrap's own and those of the modes the lanes
and CMake start."""

import concurrent.futures
import contextlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from host import apt, cli, common, jobs, roots
from host.common import TOP

BOOTSTRAP = os.path.join(TOP, "bootstrap")
ARCH = "no architecture 'arm65' in Debian [a-z]+; known: "

# The call | its first line on standard error (a regular expression).
MISTAKES = [
    ("", r"^bootstrap: no mode given$"),
    ("tests", r"^bootstrap: unknown mode 'tests'$"),
    ("--emulate armhf", r"^bootstrap: unknown option '--emulate'$"),
    ("-v", r"^bootstrap: unknown option '-v'$"),
    ("run now", r"^bootstrap: run takes no arguments$"),
    ("test --fast", r"^bootstrap: test takes no arguments$"),
    ("lint everything", r"^\./bootstrap lint: unexpected argument 'everything'$"),
    ("lint --fix", r"^\./bootstrap lint: unknown option '--fix'$"),
    ("cache --clear", r"^\./bootstrap cache: unknown option '--clear'$"),
    ("cache --cle", r"^\./bootstrap cache: unknown option '--cle'$"),
    ("cache --clean=apt", r"^\./bootstrap cache: argument --clean: ignored explicit argument 'apt'$"),
    ("cache apt", r"^\./bootstrap cache: parts are named to --clean them: \./bootstrap cache --clean apt$"),
    ("cache --clean apt/sid-arm65", r"^\./bootstrap cache: no part 'apt/sid-arm65' in the cache \(.*\); its parts: "),
    ("table", r"^\./bootstrap table: no question asked$"),
    ("table arch", r"^\./bootstrap table: arch takes one or two arguments$"),
    ("table kernels bookworm trixie", r"^\./bootstrap table: kernels takes at most one argument$"),
    ("table arch arm65", r"^\./bootstrap table: " + ARCH),
    ("table kernel arm65", r"^\./bootstrap table: no kernel row 'arm65' on Debian [a-z]+; rows: "),
    ("table arches forky", r"^\./bootstrap table: clockwait supports Debian bookworm and trixie; not 'forky'$"),
    ("bundle suite", r"^\./bootstrap bundle: usage: \./bootstrap bundle suite\|probe OUT ARCH SYSROOT FILE\.\.\.$"),
    ("bundle probe out armhf / a b", r"^\./bootstrap bundle: a probe bundle holds one probe$"),
    ("sysroot", r"^\./bootstrap sysroot: usage: \./bootstrap sysroot ARCH$"),
    ("sysroot arm65", r"^\./bootstrap sysroot: " + ARCH),
    ("target-apt arm65 apt-get update", r"^\./bootstrap target-apt: " + ARCH),
    ("target-apt armhf dpkg -l", r"^\./bootstrap target-apt: usage: \./bootstrap target-apt \[--release RELEASE\] "),
    ("target-apt --release", r"^\./bootstrap target-apt: usage: "),
    ("debian-root", r"^\./bootstrap debian-root: usage: \./bootstrap debian-root RELEASE "),
    ("debian-root bookworm --user root -- true", r"^\./bootstrap debian-root: usage: "),
    ("debian-root bookworm --quick -- true", r"^\./bootstrap debian-root: usage: "),
    ("debian-root bookworm --install", r"^\./bootstrap debian-root: usage: "),
    ("in-root", r"^\./bootstrap in-root: usage: \./bootstrap in-root ROOT N BIND\.\.\. COMMAND\.\.\."),
    ("in-root /nowhere 2 /usr true", r"^\./bootstrap in-root: usage: "),
]
if os.geteuid() == 0:
    MISTAKES.append(("apt", r"^\./bootstrap apt: usage: \./bootstrap apt \[--cwd DIR\] "))

# What a mode would install, download or build with: each stand-in notes
# that it ran, and fails. dpkg-query says nothing is installed, so that a
# mode that would install first does so.
STANDINS = ("apt-get", "apt-cache", "dpkg-query", "sudo", "cmake", "ctest", "make", "mmdebstrap", "unshare", "git")


def standins(directory):
    bin_dir = os.path.join(directory, "bin")
    os.makedirs(bin_dir)
    for name in STANDINS:
        with open(os.path.join(bin_dir, name), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "%s $*" >>%s/ran\nexit 1\n' % (name, directory))
        os.chmod(os.path.join(bin_dir, name), 0o755)
    return bin_dir


def started(work):
    try:
        with open(os.path.join(work, "ran"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Usage(unittest.TestCase):
    def test_mistakes_exit_2_with_one_line_and_start_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, PATH=standins(work) + ":" + os.environ["PATH"], XDG_CACHE_HOME=work)

            def call(row):
                done = subprocess.run([BOOTSTRAP, *row[0].split()], env=env, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=60, check=False)
                return row, done

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                for (args, said), done in pool.map(call, MISTAKES):
                    with self.subTest(call=args):
                        first = (done.stderr.splitlines() or [""])[0]
                        self.assertEqual(done.returncode, 2, done.stderr)
                        self.assertRegex(first, said)
                        self.assertEqual(done.stdout, "")
                        # The usage may follow the line; nothing else does.
                        for line in done.stderr.splitlines()[1:]:
                            self.assertNotRegex(line, r"^(\.?/?bootstrap|Traceback)")
                        # ./bootstrap's own mistakes: its usage, whole.
                        if first.startswith("bootstrap: "):
                            self.assertEqual(done.stderr, first + "\n" + cli.USAGE + "\n")
            self.assertEqual(started(work), "")

    def test_help_is_the_usage_on_standard_output(self):
        for word in ("help", "-h", "--help"):
            done = subprocess.run([BOOTSTRAP, word], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  check=False)
            self.assertEqual((done.returncode, done.stderr), (0, ""), word)
            self.assertEqual(done.stdout, cli.USAGE + "\n")
            self.assertEqual(done.stdout.splitlines()[0], "usage: ./bootstrap MODE [ARG...]")


# The mode the endings are tried on: it does what ENDING says.
ENDING = None


def try_mode(_args):
    return ENDING()


def raises(error):
    def ending():
        raise error
    return ending


class Endings(unittest.TestCase):
    """cli.main as the program ends with each kind of ending of a mode."""

    def setUp(self):
        saved = {signo: signal.getsignal(signo) for signo in (signal.SIGTERM, signal.SIGHUP)}
        me = common.me

        def restore():
            for signo, handler in saved.items():
                signal.signal(signo, handler)
            common.me = me
        self.addCleanup(restore)

    def end(self, ending):
        global ENDING  # pylint: disable=global-statement
        ENDING = ending
        err, out = io.StringIO(), io.StringIO()
        with mock.patch.dict(cli.MODES, {"try": (__name__, "try_mode")}), contextlib.redirect_stderr(err), \
                contextlib.redirect_stdout(out):
            status = cli.main(["try"])
        return status, err.getvalue(), out.getvalue()

    def test_endings(self):
        def fails_a_command():
            common.output(["sh", "-c", "echo progress; echo 'E: Unable to locate package x' >&2; exit 100"],
                          "apt-get install x")

        def bug():
            return {}["x"]

        cases = [
            ("a failure, in one line", raises(common.Failure("no root for armel here")), 1,
             "./bootstrap try: no root for armel here\n"),
            ("not served here", raises(common.Unavailable("the archive would not serve libc6 for armel")), 69,
             "./bootstrap try: the archive would not serve libc6 for armel\n"),
            ("a usage mistake, the usage after it", raises(common.Misuse("no such row", usage="usage: try ROW")), 2,
             "./bootstrap try: no such row\nusage: try ROW\n"),
            ("a failure whose words come above its line",
             raises(common.Failure("  riscv64 on trixie\nthese have no kernel row")), 1,
             "  riscv64 on trixie\n./bootstrap try: these have no kernel row\n"),
            ("a failure already said", raises(common.Failure()), 1, ""),
            ("a failed command, named once with its last words", fails_a_command, 1,
             "./bootstrap try: apt-get install x exited 100: E: Unable to locate package x\n"),
            ("Ctrl-C", raises(KeyboardInterrupt()), 130, ""),
            ("a termination", raises(common.Interrupted()), 130, ""),
            ("the reader of the output gone", raises(BrokenPipeError()), 1, ""),
            ("a status of the mode's own", lambda: 3, 3, ""),
            ("nothing to say", lambda: None, 0, ""),
        ]
        for name, ending, status, said in cases:
            with self.subTest(name):
                self.assertEqual(self.end(ending)[:2], (status, said))
        # A fault of the program's own: one line that says where, no traceback.
        status, said, _ = self.end(bug)
        self.assertEqual(status, 1)
        self.assertRegex(said, r"^\./bootstrap try: KeyError: 'x' \(at host/tests/test_exits\.py:[0-9]+\)\n$")

    def test_what_runs_at_exit_runs_however_it_ends(self):
        for ending in (raises(common.Failure("x")), raises(KeyboardInterrupt()), lambda: 0):
            ran = []

            def mode(ending=ending, ran=ran):
                common.at_exit(ran.append, "cleaned")
                return ending()
            self.end(mode)
            self.assertEqual(ran, ["cleaned"])

    def test_nothing_it_started_outlives_it(self):
        children = []

        def mode():
            children.append(jobs.start(["sleep", "60"]))
            raise common.Failure("it went wrong")
        # The program's end stops what starts: not this process's.
        self.addCleanup(jobs._stopping.clear)  # pylint: disable=protected-access
        self.assertEqual(self.end(mode)[:2], (1, "./bootstrap try: it went wrong\n"))
        self.assertEqual(children[0].poll(), -signal.SIGTERM)


class Install(unittest.TestCase):
    """apt.apt_quiet with a stand-in apt-get that fails as a broken
    maintainer script leaves it: dpkg's words on standard output, apt-get's
    on standard error."""

    def test_a_failed_install_shows_dpkgs_reason(self):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "apt-get"), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n"
                        "echo 'Setting up clockwait-thing (1.0) ...'\n"
                        "echo \"mkdir: cannot create directory '/nowhere/tmp': No such file or directory\"\n"
                        "echo 'dpkg: error processing package clockwait-thing (--configure):'\n"
                        "case $* in *clockwait-fine) exit 0 ;; *clockwait-quiet) exit 100 ;; esac\n"
                        "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2\n"
                        "exit 100\n")
            os.chmod(os.path.join(work, "apt-get"), 0o755)
            for package, status, lines in (
                    ("clockwait-thing", 100, [
                        "E: Sub-process /usr/bin/dpkg returned an error code (1)",
                        "apt-get install exited 100; the last of what it and dpkg said:",
                        "Setting up clockwait-thing (1.0) ...",
                        "mkdir: cannot create directory '/nowhere/tmp': No such file or directory",
                        "dpkg: error processing package clockwait-thing (--configure):"]),
                    # dpkg's words where apt-get itself said nothing.
                    ("clockwait-quiet", 100, [
                        "apt-get install exited 100; the last of what it and dpkg said:",
                        "Setting up clockwait-thing (1.0) ...",
                        "mkdir: cannot create directory '/nowhere/tmp': No such file or directory",
                        "dpkg: error processing package clockwait-thing (--configure):"]),
                    ("clockwait-fine", 0, [])):
                said = io.StringIO()
                with mock.patch.dict(os.environ, PATH=work + ":" + os.environ["PATH"]), \
                        contextlib.redirect_stderr(said):
                    self.assertEqual(apt.apt_quiet("install", package), status)
                self.assertEqual(said.getvalue().splitlines(), lines)


def interrupt(command, ready, **options):
    """COMMAND in a process group of its own, as a terminal's foreground
    job, and SIGINT to the whole group once ready(OUTPUT SO FAR) is true:
    (its exit status, what it printed before, what it printed after).
    None for the status where it never got ready or went on after."""
    out = tempfile.TemporaryFile()  # pylint: disable=consider-using-with
    child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,  # pylint: disable=consider-using-with
                             stdin=subprocess.DEVNULL, start_new_session=True, **options)

    def said():
        out.seek(0)
        return out.read().decode("utf-8", "replace")
    try:
        deadline = time.monotonic() + 60
        while child.poll() is None and not ready(said()) and time.monotonic() < deadline:
            time.sleep(0.01)
        if child.poll() is not None or not ready(said()):
            return None, said(), ""
        before = said()
        os.killpg(child.pid, signal.SIGINT)
        try:
            status = child.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        return status, before, said()[len(before):]
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        child.wait()
        out.close()


# A mode that runs a command in a root of its own, then would go on.
IN_ROOT = """
import sys
sys.path.insert(0, sys.argv[1])
from host import cli, roots


def mode(args):
    root, work = args
    roots.in_root(root, ["sh", "-c", 'touch "$1/started" && exec sleep 60', "sh", work], binds=["/usr", work])
    print("went on after the interrupt")


cli.MODES["try-root"] = ("__main__", "mode")
sys.exit(cli.main(["try-root", *sys.argv[2:]]))
"""


class Interrupts(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount") and shutil.which("umount")
                         and roots.root_is_mount_point(), "a root of its own is entered as root where / is a mount "
                                                          "point, with mount")
    def test_ctrl_c_on_a_command_in_a_root_of_its_own(self):
        # A root of nothing but this machine's /usr.
        with tempfile.TemporaryDirectory() as work:
            root = os.path.join(work, "root")
            for directory in ("proc", "dev", "sys", "tmp"):
                os.makedirs(os.path.join(root, directory))
            for link in ("bin", "sbin", "lib", "lib32", "lib64"):
                if os.path.islink("/" + link):
                    os.symlink(os.readlink("/" + link), os.path.join(root, link))
            status, before, after = interrupt([sys.executable, "-B", "-c", IN_ROOT, TOP, root, work],
                                              lambda _: os.path.exists(os.path.join(work, "started")))
            self.assertEqual((status, before, after), (130, "", ""))

    @unittest.skipIf(os.environ.get("CLOCKWAIT_INTERRUPTED_COPY"), "the copy's own suite does not do it again")
    def test_ctrl_c_while_test_builds(self):
        BUILDING.join()
        status, before, after = BUILDING.result
        self.assertEqual(status, 130, before + after)
        self.assertEqual(after, "")
        self.assertNotRegex(before, r"(?m)^(\./bootstrap|bootstrap:|Traceback)")


def interrupt_building(work):
    """Ctrl-C on ./bootstrap test as soon as it says it builds, in a copy
    of the checkout's sources alone with no build tree yet (what a package
    build writes meanwhile, obj-* and debian/.debhelper, stays out); the
    copy's suite never runs this case again, even where the interrupt is
    missed."""
    skipped = re.compile(r"^(build.*|obj-.*|\.git|__pycache__)$")

    def ignored(directory, names):
        top = os.path.abspath(directory) == TOP
        return [n for n in names if n in ("__pycache__", ".debhelper") or (top and skipped.match(n))]
    copy = os.path.join(work, "checkout")
    shutil.copytree(TOP, copy, symlinks=True, ignore=ignored)
    return interrupt([os.path.join(copy, "bootstrap"), "test"],
                     lambda said: re.search(r"(?m)^building .*/build$", said),
                     env=dict(os.environ, CLOCKWAIT_INTERRUPTED_COPY="1"))


class Background(threading.Thread):
    """The Ctrl-C case while ./bootstrap test builds takes the longest (a
    fresh configure): it runs while the others do."""

    def __init__(self):
        super().__init__(daemon=True)
        self.work = tempfile.mkdtemp()
        self.result = (None, "it did not run", "")

    def run(self):
        try:
            self.result = interrupt_building(self.work)
        except Exception as e:  # pylint: disable=broad-except
            self.result = (None, "%s: %s" % (type(e).__name__, e), "")


BUILDING = Background()


def setUpModule():  # pylint: disable=invalid-name
    if not os.environ.get("CLOCKWAIT_INTERRUPTED_COPY"):
        BUILDING.start()


def tearDownModule():  # pylint: disable=invalid-name
    if BUILDING.is_alive() or BUILDING.ident:
        BUILDING.join()
    shutil.rmtree(BUILDING.work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
