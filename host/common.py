"""What every part of the host program needs: the locale, where things are,
the name it speaks in, how it fails and exits, what runs at its end, and
running other programs.

Exit status, for every mode: 0 done, 1 a failure, 2 a usage mistake (an
unknown mode, architecture or row, a wrong argument), 69 what is asked for
is not available here (the archive does not serve an architecture's
packages, the release has no LAVA dispatcher), 130 interrupted. A part that
asks another acts on that status, never on its wording.
"""

import os
import pwd
import signal
import subprocess
import sys
import time

# What tools print is read by this program: in the C locale, whatever the
# user's (on Debian 12, LANGUAGE would still translate under C.UTF-8).
os.environ["LC_ALL"] = "C"
os.environ.pop("LANGUAGE", None)

OK, FAILED, USAGE, UNAVAILABLE, INTERRUPTED = 0, 1, 2, 69, 130

# The checkout's top directory.
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
# How the host program is started again, as itself (through sudo, in a root).
HOST = [PYTHON, "-B", os.path.join(TOP, "host")]


class Stop(Exception):
    """Ends the program with STATUS, saying MESSAGE (one line) first where
    there is one."""

    status = FAILED

    def __init__(self, message=None, status=None):
        super().__init__(message)
        self.message = message
        if status is not None:
            self.status = status


class Failure(Stop):
    status = FAILED


class Misuse(Stop):
    """A usage mistake; USAGE, where given, is printed after the line."""

    status = USAGE

    def __init__(self, message=None, usage=None):
        super().__init__(message)
        self.usage = usage


class Unavailable(Stop):
    status = UNAVAILABLE


class Interrupted(Stop):
    """Ctrl-C or a termination: no failure, nothing more to say."""

    status = INTERRUPTED


def os_release(path="/etc/os-release"):
    """The fields of the os-release file, unquoted."""
    fields = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, equals, value = line.strip().partition("=")
                if equals and not key.startswith("#"):
                    if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                        value = value[1:-1]
                    fields[key] = value
    except OSError:
        pass
    return fields


# The Debian release this machine runs (bookworm, trixie).
RELEASE = os_release().get("VERSION_CODENAME") or "unknown"


def sudo_user():
    """The user who ran sudo, where this runs as root through it: their
    (name, uid, gid, home); None otherwise."""
    name, uid, gid = (os.environ.get(key, "") for key in ("SUDO_USER", "SUDO_UID", "SUDO_GID"))
    if os.geteuid() != 0 or not name or not uid.isdigit() or uid == "0" or not gid.isdigit():
        return None
    try:
        home = pwd.getpwnam(name).pw_dir
    except KeyError:
        home = ""
    return name, int(uid), int(gid), home


def current_user():
    """The name of the user this runs as."""
    return pwd.getpwuid(os.geteuid()).pw_name


def ssh_user():
    """The user whose ssh the lanes use (their keys, configuration and known
    hosts): the one who ran sudo, under sudo, else the one running."""
    user = sudo_user()
    return user[0] if user else current_user()


def account_home(user=None):
    """The home of USER (the one running) as the password database has it,
    where ssh looks, whatever $HOME says."""
    try:
        return pwd.getpwnam(user).pw_dir if user else pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        return os.path.expanduser("~")


def cache_home():
    """The XDG cache of the user: under sudo, of the one who ran it."""
    if os.environ.get("XDG_CACHE_HOME"):
        return os.environ["XDG_CACHE_HOME"]
    user = sudo_user()
    if user and user[3] and os.path.isdir(user[3]):
        return os.path.join(user[3], ".cache")
    return os.path.join(os.path.expanduser("~"), ".cache")


# Downloads kept between runs and checkouts: the target architectures' apt
# state and packages, kernels, the Debian roots. Always the user's: a run
# through sudo keeps them in the cache of the user who ran sudo, and hands
# what it made there back to that user at its end.
CACHE = os.path.join(cache_home(), "clockwait")

# The name this program speaks in: the ./bootstrap MODE typed.
me = "./bootstrap"


def say(text):
    """TEXT on standard output, now."""
    print(text, flush=True)


def warn(text):
    """TEXT on standard error, in the program's name."""
    print("%s: %s" % (me, text), file=sys.stderr, flush=True)


def fail(text):
    raise Failure(text)


# What runs at the end, however the program ends; the last registered first.
_at_exit = []


def at_exit(function, *args):
    _at_exit.append((function, args))


def run_at_exit():
    while _at_exit:
        function, args = _at_exit.pop()
        try:
            function(*args)
        except Exception as e:  # pylint: disable=broad-except
            warn("while cleaning up: %s" % e)


def _stopped(signo, _frame):
    raise Interrupted()


def take_signals():
    """A termination or a hang-up ends the program as Ctrl-C does: what runs
    at exit runs, the status is 130."""
    for signo in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, _stopped)


# When the first part of a run through sudo started: what root made since
# is handed back to the user.
_since = os.environ.setdefault("CLOCKWAIT_SINCE", str(int(time.time()) - 1)) if sudo_user() else None


def hand_back():
    """What a run through sudo made in the checkout and in the cache belongs to
    the user who ran sudo, as if they had made it: what root made (its inode
    changed) since the first part of the run started becomes theirs, so that
    the user's own runs later use and replace it. (The roots unpacked as root
    are elsewhere, under TMPDIR.)"""
    user = sudo_user()
    if not user:
        return
    owner = "%d:%d" % (user[1], user[2])
    for where in ([TOP], [CACHE], [cache_home(), "-maxdepth", "0"]):
        subprocess.run(["find", *where, "-xdev", "-uid", "0", "-newerct", "@" + _since,
                        "-exec", "chown", "-h", owner, "{}", "+"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def file_text(path):
    """What the file PATH holds, as text; "" where it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def last_lines(text, count):
    """The last COUNT lines of TEXT, as one text."""
    return "\n".join(text.rstrip("\n").split("\n")[-count:])


def last_line(text, default=""):
    """TEXT's last line that is not blank."""
    lines = [line for line in (text or "").splitlines() if line.strip()]
    return lines[-1].strip() if lines else default


def run(command, **options):
    """COMMAND in the foreground, in this program's process group (so that
    sudo and ssh may ask on the terminal): a CompletedProcess. A termination
    of this program is passed on to it before the program ends."""
    check, given = options.pop("check", False), options.pop("input", None)
    if given is not None:
        options["stdin"] = subprocess.PIPE
    with subprocess.Popen(command, **options) as child:
        try:
            out, err = child.communicate(given)
        except BaseException:
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
            raise
    done = subprocess.CompletedProcess(command, child.returncode, out, err)
    if check and done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, command, out, err)
    return done


def output(command, what=None, **options):
    """What COMMAND prints on standard output, as text; where it fails, a
    Failure naming WHAT (the command) and the last line of what it said."""
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    try:
        done = run(command, text=True, **options)
    except OSError as e:
        raise Failure("%s: %s" % (what or command[0], e.strerror))
    if done.returncode != 0:
        said = last_line(done.stderr) or last_line(done.stdout) or "nothing"
        raise Failure("%s exited %d: %s" % (what or " ".join(command), done.returncode, said))
    return done.stdout
