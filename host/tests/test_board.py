"""host/targets/board.py as a board meets it, with a stand-in for ssh on PATH
that plays the board (host/tests/fixtures/board-ssh, login-ssh): what it
makes of what a board says it runs, the boards it cannot use, why ssh did
not connect, and the board's shell prompt as the LAVA lane's ssh job waits
for it."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from host import common
from host.common import Failure
from host.targets import board as boards
from host.targets.board import Board

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# The environment as the tests found it: the login shells' cases run beside
# tests that change it.
ENVIRON = dict(os.environ)


class StandIn:
    """A directory with the stand-in FIXTURE as ssh, for as long as the
    context lasts; env, ENV with the directory first on PATH."""

    def __init__(self, fixture, **env):
        self.dir = tempfile.mkdtemp()
        os.symlink(os.path.join(FIXTURES, fixture), os.path.join(self.dir, "ssh"))
        self.env = dict(env, PATH=self.dir + ":" + ENVIRON["PATH"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir)


def says(machine, dpkg, sh="yes", tar="yes"):
    """What a board says it runs, its lines separated by ;."""
    return "uname Linux 6.1.0-59-armmp %s;dpkg %s;sh %s;tar %s" % (machine, dpkg, sh, tar)


def meet(address, said, arch=""):
    """Board(ADDRESS).meet() on a board that says SAID: (its arch, the line
    it printed), or the Failure's words."""
    found = Board(address)
    out = io.StringIO()
    with StandIn("board-ssh", BOARD_SAYS=said) as standin, mock.patch.dict(os.environ, standin.env), \
            contextlib.redirect_stdout(out):
        try:
            found.meet("the bundle's run needs", "copying the bundle needs", arch)
        except Failure as e:
            return "failure", str(e)
    return found.arch, out.getvalue()


class Meeting(unittest.TestCase):
    def test_what_a_board_says(self):
        known = " ".join(a.name for a in boards.tables.tables().arches_of(None))
        table = "clockwait has no architecture for it on Debian %s (%s)" % (common.RELEASE, known)
        cases = [
            ("an armv7l board without dpkg is armhf", says("armv7l", "none"), "",
             ("armhf", "board: root@board runs Linux 6.1.0-59-armmp armv7l, Debian armhf\n")),
            ("unless --arch says armel", says("armv7l", "none"), "armel",
             ("armel", "board: root@board runs Linux 6.1.0-59-armmp armv7l, Debian armel\n")),
            ("a board's dpkg has the last word", says("aarch64", "armhf"), "",
             ("armhf", "board: root@board runs Linux 6.1.0-59-armmp aarch64, Debian armhf\n")),
            ("an architecture the table lacks", says("sparc64", "none"), "",
             ("failure", "the board runs no dpkg on sparc64: " + table)),
            ("a board's dpkg names one the table lacks", says("sparc64", "sparc64"), "",
             ("failure", "the board runs sparc64 on sparc64: " + table)),
            ("a board without tar", says("armv7l", "none", tar="no"), "",
             ("failure", "the board root@board has no tar, which copying the bundle needs")),
            ("a board without /bin/sh", says("armv7l", "none", sh="no"), "",
             ("failure", "the board root@board has no /bin/sh, which the bundle's run needs")),
            ("a login shell that is no POSIX shell", "no-posix-shell", "",
             ("failure", "the board root@board could not say what it runs (its shell exited 127): is its login "
                         "shell a POSIX shell?")),
            ("a board that cannot be reached", "unreachable", "",
             ("failure", "cannot reach root@board: ssh: connect to host board port 22: Connection refused")),
            ("ssh that said only its host-key warning", "host-key-warning", "",
             ("failure", "cannot reach root@board: ssh exited 255 and said nothing but its host-key warning "
                         "(ssh -v root@board says more)")),
        ]
        for name, said, arch, want in cases:
            with self.subTest(name):
                self.assertEqual(meet("root@board", said, arch), want)

    def test_a_refused_key(self):
        terminal = "" if boards.has_terminal() else "; without a terminal nothing can ask for a password"
        self.assertEqual(meet("root@board", "refused"), (
            "failure", "cannot reach root@board: root@board: Permission denied (publickey,password). (the board "
                       "refused root: is that its user? Then give it your key: ssh-copy-id root@board, or "
                       "ssh-add%s)" % terminal))
        # A bare host on a port of its own: the user ssh took is named, and
        # ssh-copy-id is given the port.
        self.assertEqual(meet("board:2222", "refused")[1],
                         "cannot reach board port 2222: root@board: Permission denied (publickey,password). (the "
                         "board refused %s (ssh's default: no USER@ was given): is that its user? Then give it "
                         "your key: ssh-copy-id -p 2222 board, or ssh-add%s)" % (common.ssh_user(), terminal))

    def test_why_not_reached(self):
        board = Board("pat@10.0.0.7:2200")
        cases = [
            ("ssh's last words", "debug1: x\nssh: connect to host 10.0.0.7 port 2200: No route to host\n",
             "ssh: connect to host 10.0.0.7 port 2200: No route to host"),
            ("the host-key warning is not a reason",
             "kex_exchange_identification: read: Connection reset by peer\n"
             "Warning: Permanently added '[10.0.0.7]:2200' (ED25519) to the list of known hosts.\n",
             "kex_exchange_identification: read: Connection reset by peer"),
            ("nothing but the host-key warning",
             "Warning: Permanently added '[10.0.0.7]:2200' (ED25519) to the list of known hosts.\n",
             "ssh exited 255 and said nothing but its host-key warning (ssh -v -p 2200 pat@10.0.0.7 says more)"),
        ]
        for name, errors, want in cases:
            with self.subTest(name):
                self.assertEqual(board.why_not_reached(errors), want)

    def test_a_check_of_the_callers_own(self):

        def check():
            raise Failure("the board has no sftp-server, which LAVA needs")
        found = Board("root@board")
        with StandIn("board-ssh", BOARD_SAYS=says("armv7l", "none")) as standin, \
                mock.patch.dict(os.environ, standin.env), contextlib.redirect_stdout(io.StringIO()) as out, \
                self.assertRaisesRegex(Failure, "^the board has no sftp-server, which LAVA needs$"):
            found.meet("the bundle's run needs", "copying the bundle needs", "", check)
        self.assertEqual((found.arch, out.getvalue()), ("", ""))

    def test_the_emulated_boards_known_hosts(self):
        # A board the emulated board runs has its key in the project's own
        # file, which ssh reads after the user's; any other board, the
        # user's alone.
        with tempfile.TemporaryDirectory() as cache:
            known = os.path.join(cache, "known_hosts")
            with open(known, "w", encoding="utf-8") as f:
                f.write("[127.0.0.1]:2223 ssh-ed25519 other\n[127.0.0.1]:2222 ssh-ed25519 AAAA\n")
            theirs = "UserKnownHostsFile=~/.ssh/known_hosts.127.0.0.1.2222 ~/.ssh/known_hosts2 " + known
            cases = [
                ("the emulated board's port", "root@127.0.0.1:2222", {}, ["-o", theirs]),
                ("a user without known hosts of their own", "root@127.0.0.1:2222", {"BOARD_CONFIG": "bare"},
                 ["-o", "UserKnownHostsFile=" + known]),
                ("another port", "root@127.0.0.1:2224", {}, []),
                ("ssh's own port", "root@127.0.0.1", {}, []),
                ("another host on that port", "root@board:2222", {}, []),
                ("a port the file has only as part of another", "root@127.0.0.1:222", {}, []),
            ]

            def files(address, **env):
                with StandIn("board-ssh", BOARD_SAYS="", **env) as standin, mock.patch.dict(os.environ, standin.env), \
                        mock.patch.object(boards, "EMULATED_KNOWN_HOSTS", known):
                    options = Board(address).options()
                return [(o, v) for o, v in zip(options, options[1:]) if v.startswith("UserKnownHostsFile=")]

            for name, address, env, want in cases:
                with self.subTest(name):
                    self.assertEqual(files(address, **env), [tuple(want)] if want else [])
            os.remove(known)
            self.assertEqual(files("root@127.0.0.1:2222"), [])

    def test_the_users_ssh(self):
        # Under sudo, the ssh of the user who ran it.
        for user, want in [("pat", ["runuser", "-u", "pat", "--", "ssh", "-p", "2"]), ("root", ["ssh", "-p", "2"])]:
            with self.subTest(user), mock.patch.object(common, "ssh_user", return_value=user), \
                    mock.patch.object(common, "current_user", return_value="root"):
                self.assertEqual(Board.ssh_command("-p", "2"), want)

    def test_nothing_of_this_programs_input_reaches_the_board(self):
        read, write = os.pipe()
        os.write(write, b"typed here\n")
        os.close(write)
        saved = os.dup(0)
        os.dup2(read, 0)
        os.close(read)
        try:
            with StandIn("board-ssh", BOARD_SAYS="") as standin, mock.patch.dict(os.environ, standin.env):
                done = Board("root@board").on_board("read-stdin", stdout=subprocess.PIPE, text=True)
        finally:
            os.dup2(saved, 0)
            os.close(saved)
        self.assertEqual(done.stdout, "''\n")

    def test_a_terminal_is_one_to_ask_on(self):
        ask = [common.PYTHON, "-B", "-c", "from host.targets import board; print(board.has_terminal())"]
        alone = subprocess.run(ask, cwd=common.TOP, start_new_session=True, capture_output=True, text=True,
                               check=False)
        self.assertEqual(alone.stdout, "False\n")
        import pexpect  # pylint: disable=import-outside-toplevel
        on_one = pexpect.spawn(ask[0], ask[1:], cwd=common.TOP, timeout=30)
        self.assertEqual(on_one.read().decode().strip(), "True")
        on_one.close()

    def test_ssh_asks_only_where_one_can_answer(self):
        for terminal, batch in [(True, []), (False, ["-o", "BatchMode=yes"])]:
            with self.subTest(terminal=terminal), mock.patch.object(boards, "has_terminal", return_value=terminal):
                self.assertEqual(Board("root@b:2200").options(), [
                    "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3",
                    *batch, "-p", "2200"])
                # ssh's own port, where none is given.
                self.assertNotIn("-p", Board("root@b").options())
        # Where one can answer, no word of its absence.
        with mock.patch.object(boards, "has_terminal", return_value=True):
            self.assertEqual(Board("root@b").why_not_reached("root@b: Permission denied (publickey).\n"),
                             "root@b: Permission denied (publickey). (the board refused root: is that its user? "
                             "Then give it your key: ssh-copy-id root@b, or ssh-add)")

    def test_addresses(self):
        for address, want in [("root@myboard", ("root@myboard", "myboard", "")),
                              ("10.0.0.7:2200", ("10.0.0.7", "10.0.0.7", "2200"))]:
            found = Board(address)
            self.assertEqual((found.target, found.host, found.port), want)
        for address in ("-oProxyCommand=x", "root@-x", "a@b@c", "host:port", "root@host/x", ""):
            with self.subTest(address), self.assertRaises(common.Misuse) as raised:
                Board(address)
            self.assertEqual(str(raised.exception), "'%s' is no [USER@]HOST[:PORT]" % address)


ASK = """
import sys
from host.common import Failure
from host.targets.board import Board
try:
    print(Board("root@board").prompt([float(limit) for limit in sys.argv[1:]]), end="")
except Failure as e:
    print(e, end="")
"""


def prompt(kind, delay=0, shown=None):
    """Board("root@board").prompt(), in a process of its own, against a
    login shell of KIND that starts after DELAY seconds and shows SHOWN:
    (the regular expression or the Failure's words, what the shell read and
    dropped). It waits as long as a harness can afford, long beside the
    stand-in's answers: a shell that never shows a prompt only for a
    second, one that takes a line for its cursor's place for two."""
    limits = ["5", {"silent": "1", "cursor": "2"}.get(kind, "3"), "3"]
    with StandIn("login-ssh", SHELL_KIND=kind, SHELL_DELAY=str(delay)) as standin:
        env = dict(ENVIRON, **standin.env, SHELL_LOG=os.path.join(standin.dir, "log"))
        if shown is not None:
            env["SHELL_PROMPT"] = shown
        said = subprocess.run([common.PYTHON, "-B", "-c", ASK, *limits], env=env, cwd=common.TOP,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False).stdout
        try:
            with open(env["SHELL_LOG"], encoding="utf-8") as f:
                return said, f.read().splitlines()
        except FileNotFoundError:
            return said, []


MARKER = 'echo clockwait-prompt-"follows"'
# What a shell reads that shows its prompt: the marker once, typed only once
# it waits, nothing dropped; then exit.
ONCE = ["read " + MARKER, "read exit"]


# The login shells, each asked side by side from the module's start (each
# mostly waits for its shell), while the other tests run.
LOGINS = [
    ("a shell that shows its prompt at once", "prompt", 0, None, "root@board:~# ", ONCE),
    ("a shell that starts late and drops what was typed before", "prompt", 0.7, None, "root@board:~# ",
     ONCE),
    ("a shell that greets a line at a time before it reads", "chatty", 0, None, "root@board:~# ", ONCE),
    ("a session that ends at the end of its input", "eof", 0.7, None, "root@board:~# ", ONCE),
    ("the terminal's own sequences are no part of it", "prompt", 0, "\\e[?2004h[pat@board ~]$ \\e[6n",
     r"\[pat@board ~\]\$ ", ONCE),
    ("a shell that takes the first line for its cursor's place", "cursor", 0, None, "root@board:~# ",
     ["took for the cursor " + MARKER] + ONCE),
    # A marker without a prompt after it: typing again would not help.
    ("a shell that never shows a prompt", "silent", 0, None,
     "could not tell the shell prompt of the board root@board (its login shell showed: "
     "clockwait-prompt-follows exit): give it with --prompt REGEX", ONCE),
]
ASKED = {}
ASKING = [threading.Thread(target=lambda case=case: ASKED.update({case[0]: prompt(*case[1:4])})) for case in LOGINS]


def setUpModule():  # pylint: disable=invalid-name
    for thread in ASKING:
        thread.start()


class Prompt(unittest.TestCase):
    def test_login_shells(self):
        for thread in ASKING:
            thread.join()
        for name, _, _, _, want, read in LOGINS:
            with self.subTest(name):
                self.assertEqual(ASKED[name], (want, read))
        self.assertTrue(re.fullmatch(ASKED[LOGINS[4][0]][0], "[pat@board ~]$ "))

    def test_what_it_needs_first(self):
        with mock.patch.object(boards.apt, "need", side_effect=Failure("no pexpect")) as need, \
                self.assertRaisesRegex(Failure, "^no pexpect$"):
            Board("root@board").prompt()
        self.assertEqual(need.call_args, mock.call("python3-pexpect"))

    def test_the_line_after_the_marker(self):
        typed = 'echo clockwait-prompt-"follows"'
        cases = [
            ("what was typed after it", ["# " + typed, "clockwait-prompt-follows", "# exit"], "# "),
            ("the marker typed again after it", ["clockwait-prompt-follows", "> " + typed, "> "], "> "),
            ("the first marker's", ["clockwait-prompt-follows", "$ ", "clockwait-prompt-follows", "% "], r"\$ "),
            ("a regular expression's own characters", ["clockwait-prompt-follows", "a.b*c+(d)|{e}^\\ "],
             r"a\.b\*c\+\(d\)\|\{e\}\^\\ "),
        ]
        for name, said, want in cases:
            with self.subTest(name):
                self.assertEqual(boards.prompt_of(said, "root@board"), want)
        for said in (["no marker", "$ "], ["clockwait-prompt-follows"], ["clockwait-prompt-follows", "   ", "$ "],
                     ["clockwait-prompt-follows", "\x1b[6nexit"]):
            with self.subTest(said), self.assertRaises(Failure):
                boards.prompt_of(said, "root@board")


if __name__ == "__main__":
    unittest.main()
