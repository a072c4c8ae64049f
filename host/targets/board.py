"""A board reached over ssh, as the board and LAVA lanes reach it: who it
is, how the user's own ssh is asked, and what the board says it runs."""

import os
import re
import subprocess
import time

from host import apt, common, tables
from host.common import CACHE, Failure, Misuse

ADDRESS = re.compile(r"^([^-@:/\s][^@:/\s]*@)?([A-Za-z0-9._][A-Za-z0-9._-]*)(:([0-9]+))?$")
# The host keys of the boards the emulated board runs, a line each
# ([127.0.0.1]:PORT KEY) while it runs: the project's own file, so that the
# user's known_hosts is never edited.
EMULATED_KNOWN_HOSTS = os.path.join(CACHE, "board", "known_hosts")
# What prompt() types, and the line it answers with: the marker is quoted,
# so that the terminal's echo of what was typed does not hold it.
MARKER_TYPED = 'echo clockwait-prompt-"follows"'
MARKER = "clockwait-prompt-follows"
# The terminal's own sequences around a prompt: busybox asking where the
# cursor is, bash's bracketed paste.
TERMINAL = re.compile(r"\x1b\[6n|\x1b\[\?2004[hl]")


def has_terminal():
    try:
        with open("/dev/tty", "rb"):
            return True
    except OSError:
        return False


class Board:
    """The board at [USER@]HOST[:PORT]: target (USER@HOST, or HOST), port ("" for
    ssh's own); after meet(), said (what uname -srm says) and arch (its
    Debian architecture)."""

    def __init__(self, address):
        # Neither part may start with '-', which ssh would take for an option.
        found = ADDRESS.match(address)
        if not found:
            raise Misuse("'%s' is no [USER@]HOST[:PORT]" % address)
        self.target = (found.group(1) or "") + found.group(2)
        self.host = found.group(2)
        self.port = found.group(4) or ""
        self.said = ""
        self.arch = ""

    @property
    def name(self):
        """The board as the lanes' rows name it: HOST[:PORT]."""
        return self.host + (":" + self.port if self.port else "")

    @property
    def where(self):
        """USER@HOST[ port PORT], as the lanes' lines name it."""
        return self.target + (" port " + self.port if self.port else "")

    @staticmethod
    def ssh_command(*args):
        """The command line of the user's own ssh (ssh_user's: under sudo,
        the one who ran it), with ARGS."""
        user = common.ssh_user()
        command = ["ssh", *args]
        if user != common.current_user():
            command = ["runuser", "-u", user, "--", *command]
        return command

    def ssh(self, *args, **options):
        """The user's own ssh with ARGS: a CompletedProcess."""
        return common.run(self.ssh_command(*args), **options)

    def on_board_command(self, command):
        """The command line that runs the POSIX sh command line COMMAND on
        the board (on_board's, for a caller that reads it as it goes)."""
        return self.ssh_command(*self.options(), self.target, command)

    def options(self):
        """The options every ssh call takes: the user's own configuration,
        keys and agent, never a question where no one can answer it
        (BatchMode without a terminal), and a connection that gives up when
        it is cut. For a board the emulated board runs, its key is read from
        the project's own known hosts after the user's (where ssh adds what
        it learns)."""
        options = ["-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3"]
        if not has_terminal():
            options += ["-o", "BatchMode=yes"]
        if self.port:
            options += ["-p", self.port]
        if self.host == "127.0.0.1" and self.port and self._emulated():
            config = self.ssh("-G", "-p", self.port, "127.0.0.1", stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
            theirs = ""
            for line in config.splitlines():
                key, _, value = line.partition(" ")
                if key == "userknownhostsfile":
                    theirs = value
                    break
            options += ["-o", "UserKnownHostsFile=" + (theirs + " " if theirs else "") + EMULATED_KNOWN_HOSTS]
        return options

    def _emulated(self):
        try:
            with open(EMULATED_KNOWN_HOSTS, encoding="utf-8") as f:
                return any(line.startswith("[127.0.0.1]:%s " % self.port) for line in f)
        except OSError:
            return False

    def on_board(self, command, **options):
        """The POSIX sh command line COMMAND on the board: a CompletedProcess
        (ssh exits 255 where it cannot connect)."""
        options.setdefault("stdin", subprocess.DEVNULL)
        return common.run(self.on_board_command(command), **options)

    def why_not_reached(self, errors):
        """ssh's own last words on why it did not connect, from its standard
        error ERRORS, with what to do about a refused key; where it said
        nothing but that it added a host key, that."""
        lines = [line for line in errors.splitlines() if line.strip() and
                 not line.startswith("Warning: Permanently added")]
        if not lines:
            return "ssh exited 255 and said nothing but its host-key warning (ssh -v%s %s says more)" % (
                " -p " + self.port if self.port else "", self.target)
        why = lines[-1]
        if "Permission denied" in why:
            if "@" in self.target:
                who = self.target.split("@")[0]
            else:
                who = "%s (ssh's default: no USER@ was given)" % common.ssh_user()
            hint = "the board refused %s: is that its user? Then give it your key: ssh-copy-id %s%s, or ssh-add" % (
                who, "-p %s " % self.port if self.port else "", self.target)
            if not has_terminal():
                hint += "; without a terminal nothing can ask for a password"
            why += " (%s)" % hint
        return why

    def ask(self):
        """What the board runs, as {uname: uname -srm, dpkg: its Debian
        architecture or none, sh: yes|no (/bin/sh), tar: yes|no}. Fails with
        ssh's own words where it cannot be reached."""
        done = self.on_board(
            'echo "uname $(uname -srm)"\n'
            'if command -v dpkg >/dev/null 2>&1; then echo "dpkg $(dpkg --print-architecture)"; '
            'else echo "dpkg none"; fi\n'
            'if [ -x /bin/sh ]; then echo "sh yes"; else echo "sh no"; fi\n'
            'if command -v tar >/dev/null 2>&1; then echo "tar yes"; else echo "tar no"; fi',
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode == 255:
            raise Failure("cannot reach %s: %s" % (self.where, self.why_not_reached(done.stderr)))
        if done.returncode != 0:
            raise Failure("the board %s could not say what it runs (its shell exited %d): is its login shell a "
                          "POSIX shell?" % (self.target, done.returncode))
        answers = {}
        for line in done.stdout.splitlines():
            key, _, value = line.partition(" ")
            answers.setdefault(key, value)
        return answers

    @staticmethod
    def arch_of(answers, wanted=""):
        """The Debian architecture of the board that gave ANSWERS (ask()):
        WANTED where given, else dpkg's where it has dpkg, else the one whose
        own kernel says its uname -m (an armv7l board is armhf)."""
        dpkg = answers.get("dpkg", "")
        machine = answers.get("uname", "").split()[-1:] or [""]
        machine = machine[0]
        t = tables.tables()
        if wanted:
            found = wanted
        elif dpkg and dpkg != "none":
            found = dpkg
        else:
            found = (t.machine(machine) or [""])[0]
        if not found or found not in [a.name for a in t.arches_of(None)]:
            raise Failure("the board runs %s on %s: clockwait has no architecture for it on Debian %s (%s)" % (
                "no dpkg" if dpkg == "none" else dpkg, machine, common.RELEASE,
                " ".join(a.name for a in t.arches_of(None))))
        return found

    def meet(self, sh_needed_by, tar_needed_by, wanted_arch="", check=None):
        """Asks the board what it runs and refuses one without /bin/sh or tar,
        saying what needs each ("the board has no tar, which TAR_NEEDED_BY"),
        then runs CHECK (where given), sets arch to the board's Debian
        architecture (WANTED_ARCH where given), said to what it says of itself
        (uname -srm), and prints the board's line, "board: TARGET runs UNAME,
        Debian ARCH"."""
        answers = self.ask()
        self.said = answers.get("uname", "")
        if answers.get("sh") != "yes":
            raise Failure("the board %s has no /bin/sh, which %s" % (self.target, sh_needed_by))
        if answers.get("tar") != "yes":
            raise Failure("the board %s has no tar, which %s" % (self.target, tar_needed_by))
        if check:
            check()
        self.arch = self.arch_of(answers, wanted_arch)
        common.say("board: %s runs %s, Debian %s" % (self.where, self.said, self.arch))

    def prompt(self, limits=(30, 10, 10)):
        """The board's shell prompt, as a regular expression: what its login
        shell shows on a terminal, as LAVA logs in (ssh -tt, by key alone),
        after the output of a command it was given. The terminal's own
        sequences are no part of it. Each line is typed only once the shell
        has shown that it waits (its output stopped growing after it
        started), and the input stays open until the shell has left: a line
        typed before the shell reads is lost, and an end of input ends the
        session with nothing said. LIMITS are the seconds it waits for the
        login, for each answer (three tries), and for the shell to leave.
        Fails, naming what the shell showed last, where no prompt follows
        the marker."""
        apt.need("python3-pexpect")
        import pexpect  # pylint: disable=import-outside-toplevel

        login, answer, leaving = limits
        command = self.ssh_command(*self.options(), "-o", "BatchMode=yes", "-tt", self.target)
        # ssh's own words (a host key added, the connection closed) are not the shell's.
        child = pexpect.spawn(command[0], command[1:], timeout=None, preexec_fn=_errors_unseen)
        seen = []

        def lines():
            return b"".join(seen).decode("utf-8", "replace").replace("\r", "").split("\n")

        def settles(limit, ready):
            """Whether the output met READY and then did not grow for half a
            second (the shell waits) within LIMIT seconds; False when ssh
            ended first."""
            began = quiet = time.monotonic()
            while time.monotonic() - began < limit:
                try:
                    seen.append(child.read_nonblocking(65536, timeout=0.1))
                    quiet = time.monotonic()
                except pexpect.TIMEOUT:
                    if time.monotonic() - quiet >= 0.5 and ready(lines()):
                        return True
                except pexpect.EOF:
                    return False
            return False

        def typed(line):
            try:
                child.send(line + "\n")
            except OSError:
                pass

        try:
            settles(login, lambda said: any(line.strip() for line in said))
            for _ in range(3):
                if not child.isalive():
                    break
                typed(MARKER_TYPED)
                if settles(answer, lambda said: MARKER in said and
                           any(line.strip() for line in said[said.index(MARKER) + 1:])):
                    break
                # A marker without a prompt after it: typing again would not help.
                if MARKER in lines():
                    break
            typed("exit")
            settles(leaving, lambda said: False)
        finally:
            child.close(force=True)
        return prompt_of(lines(), self.target)


def _errors_unseen():
    """In the child, before ssh starts: its standard error to /dev/null."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)


def prompt_of(said, target):
    """The prompt in the lines SAID (a terminal's, carriage returns taken
    out) as a regular expression: the line after the marker, less the
    terminal's sequences and what was typed after it. Fails where it is
    blank."""
    prompt = ""
    if MARKER in said:
        after = said[said.index(MARKER) + 1:]
        prompt = after[0] if after else ""
    prompt = TERMINAL.sub("", prompt)
    prompt = re.sub(r"exit$", "", prompt)
    prompt = re.sub(re.escape(MARKER_TYPED) + "$", "", prompt)
    if not prompt.replace(" ", ""):
        shown = " ".join("\n".join(said).rstrip("\n").split("\n")[-2:])
        raise Failure("could not tell the shell prompt of the board %s (its login shell showed: %s): give it with "
                      "--prompt REGEX" % (target, shown))
    return re.sub(r"[][\\^$.|?*+(){}]", lambda found: "\\" + found.group(0), prompt)
