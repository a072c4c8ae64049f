"""./bootstrap lava ROW|[USER@]HOST[:PORT] [--run | --submit] [OPTION...]:
writes a LAVA job that runs the suite, with what the job takes and a device
dictionary to run it here with lava-run, and says where; with --run it runs
it and prints the system lane's table row, its verdict from the cases LAVA
was given, never from the job's status (lava-run exits 0 and calls the job a
pass whatever the cases did); with --submit it sends it to a LAVA server,
waits for it and judges it from the server's records. Exits 1 when the
suite did not pass.

A ROW (a kernel row of tables/kernels.txt that LAVA's qemu device type can
boot) gives a qemu job: the row's kernel and a busybox ramdisk, into which
LAVA puts its overlay. A board that runs Linux, reached over ssh, gives the
ssh job, with the user's own key (the first of ~/.ssh/id_ed25519, id_ecdsa,
id_rsa beside its .pub, or --identity FILE) and the board's shell prompt
(asked of its login shell, or --prompt REGEX). --validate-bbb writes the
BeagleBone Black's u-boot job for the armhf row's kernel and checks it with
lava-run --validate alone. Either way the suite's bundle reaches the device
in the test definition's tarball (device/lava/: clockwait.yaml, report).

What it writes is in TREE/lava/NAME/ (NAME: the row, HOST[-PORT], or bbb):
job.yaml, device.jinja2 (the dictionary) and device.yaml (rendered from
lava-server's device types, downloaded and unpacked, never installed), the
test definition's tarball, the kernel and ramdisk; after --run, lava-run's
log (log.yaml), its output/ and the suite's lines rebuilt from the results
(suite.txt); after --submit, the server's log of job N and its lines in
jobs/N/.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
from collections import namedtuple

from host import apt, bundle, common, jobs, roots, tables, tree, verdicts
from host.common import RELEASE, TOP, Failure, Misuse, Unavailable
from host.targets import lava
from host.targets.board import Board

USAGE = """\
usage: ./bootstrap lava ROW|[USER@]HOST[:PORT] [--run | --submit [--lavacli-identity NAME]]
         [--run-args ARGS] [--identity FILE] [--prompt REGEX] [--url BASE [--publish DIR]]
         [--tags TAG[,TAG...]] [--priority high|medium|low|0-100]
         [--visibility public|personal|group:NAME] [--notify URL]
       ./bootstrap lava --results JOB [--lavacli-identity NAME]
       ./bootstrap lava --validate-bbb [--run-args ARGS] [--url BASE] [--tags ...] [--priority ...]
         [--visibility ...] [--notify URL]"""

DISPATCHER_TMP = "/var/lib/lava/dispatcher/tmp"
# The last Debian release whose archive has lava-dispatcher (Debian 13 has
# only lavacli): its lava-run runs the jobs in a root of its own elsewhere.
LAST_DISPATCHER_RELEASE = "bookworm"
# How long a job may wait for a device, and how long it may take all told.
QUEUED_LIMIT, JOB_LIMIT = 1800, 7200

# The options that take a value, and the flags.
VALUED = ("--run-args", "--identity", "--prompt", "--url", "--publish", "--results", "--lavacli-identity", "--tags",
          "--priority", "--visibility", "--notify")
FLAGS = ("--run", "--submit", "--validate-bbb")
WRITES = ("--run-args", "--identity", "--prompt", "--url", "--publish", "--tags", "--priority", "--visibility",
          "--notify")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Misuse(message, usage=USAGE)


def parse(args):
    """The lane's arguments, held to what goes together: a namespace of the
    options (target, run, submit, validate_bbb, results, lavacli_identity,
    run_args, identity, prompt, url, publish, tags, priority, visibility,
    notify) and given, the options given. A usage mistake is one line."""
    # "--run-args --verbose": an option's value may start with "-".
    joined, given, rest = [], [], list(args)
    while rest:
        arg = rest.pop(0)
        name = arg.split("=", 1)[0]
        if name in VALUED or name in FLAGS:
            given.append(name)
        if arg in VALUED and rest:
            arg += "=" + rest.pop(0)
        joined.append(arg)
    parser = Parser(prog="./bootstrap lava", add_help=False, allow_abbrev=False)
    parser.add_argument("target", nargs="?", default="")
    for flag in FLAGS:
        parser.add_argument(flag, action="store_true")
    for option in VALUED:
        parser.add_argument(option, default=None)
    o, extra = parser.parse_known_args(joined)
    for arg in extra:
        if arg.startswith("-"):
            raise Misuse("unknown option '%s'" % arg.split("=", 1)[0], usage=USAGE)
        raise Misuse("one ROW or HOST, not '%s' as well as '%s'" % (o.target, arg), usage=USAGE)
    o.given = given
    if o.run_args is None:
        o.run_args = ""
    # run.sh holds the arguments between single quotes, on one line.
    if "'" in o.run_args or any(ord(c) < 32 or ord(c) == 127 for c in o.run_args):
        raise Misuse("--run-args '%s': LAVA writes them into a shell script between single quotes; they may hold "
                     "no ' and no control character" % o.run_args)
    if o.run and o.submit:
        raise Misuse("--run runs the job here and --submit on a server: one of them")
    if o.lavacli_identity is not None and not (o.submit or o.results is not None):
        raise Misuse("--lavacli-identity is for --submit and --results")
    if o.publish is not None and o.url is None:
        raise Misuse("--publish DIR copies the files that --url BASE names: give both")
    o.lavacli_identity = o.lavacli_identity or "default"
    if o.results is not None:
        if not re.match(r"^[0-9]+$", o.results):
            raise Misuse("--results %s: a LAVA job is a number" % o.results)
        wrong = (["ROW or HOST"] if o.target else []) + [g for g in dict.fromkeys(given)
                                                         if g in FLAGS or g in WRITES]
        if wrong:
            raise Misuse("--results JOB judges a job already run: it takes no ROW or HOST, nor --run, --submit or "
                         "what writes a job (given: %s)" % ", ".join(wrong))
        return o
    if o.validate_bbb:
        if o.target or o.identity is not None or o.prompt is not None or o.run or o.submit:
            raise Misuse("--validate-bbb takes no ROW or HOST, and runs nothing: only --run-args and --url")
    elif not o.target:
        raise Misuse("give a kernel row (armhf), a board's [USER@]HOST[:PORT], or --validate-bbb", usage=USAGE)
    o.tags = tags_of(o.tags)
    o.priority = priority_of(o.priority)
    o.visibility = visibility_of(o.visibility)
    if o.notify is not None and not re.match(r"^https?://[^\s/]+", o.notify):
        raise Misuse("--notify %s: the lab's callback is an http:// or https:// URL" % o.notify)
    o.notify = o.notify or ""
    if o.identity is not None:
        o.identity = os.path.realpath(o.identity)
    if o.publish is not None:
        o.publish = os.path.realpath(o.publish)
    o.url = o.url or ""
    return o


def tags_of(value):
    """--tags TAG[,TAG...] as a list ([] without it)."""
    if value is None:
        return []
    tags = value.split(",")
    if any(not re.match(r"^[A-Za-z0-9._+-]+$", tag) for tag in tags):
        raise Misuse("--tags %s: device tags separated by commas, each of letters, digits and . _ + -" % value)
    return list(dict.fromkeys(tags))


def priority_of(value):
    """--priority high|medium|low|0-100 as the job has it (medium without it)."""
    if value is None:
        return "medium"
    if value in ("high", "medium", "low"):
        return value
    if re.match(r"^[0-9]{1,3}$", value) and int(value) <= 100:
        return int(value)
    raise Misuse("--priority %s: high, medium, low or a number from 0 to 100" % value)


def visibility_of(value):
    """--visibility public|personal|group:NAME as the job has it (public
    without it)."""
    if value is None:
        return "public"
    if value in ("public", "personal"):
        return value
    found = re.match(r"^group:([A-Za-z0-9@.+_-]+)$", value)
    if found:
        return {"group": [found.group(1)]}
    raise Misuse("--visibility %s: public, personal or group:NAME" % value)


def resolves(host):
    """Whether ssh would find HOST: the host name its configuration gives
    HOST resolves, or it reaches HOST through a proxy."""
    name = host
    try:
        said = Board(host).ssh("-G", host, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
    except OSError:
        said = ""
    config = {}
    for line in said.splitlines():
        key, _, value = line.partition(" ")
        config.setdefault(key, value)
    if config.get("proxyjump", "none") != "none" or config.get("proxycommand", "none") != "none":
        return True
    name = config.get("hostname") or name
    try:
        socket.getaddrinfo(name, None)
        return True
    except (OSError, UnicodeError):
        return False


def kind_of(target, resolve=resolves, release=None):
    """"row" for a kernel row of RELEASE (the running one), "board" for a
    board's [USER@]HOST[:PORT]; a usage mistake for a name that is neither
    a row nor a host that RESOLVE finds, naming the rows."""
    if "@" not in target and ":" not in target:
        if target in [k.row for k in tables.tables().kernels_of(release)]:
            return "row"
        Board(target)
        if not resolve(target):
            raise Misuse("'%s' is no kernel row of Debian %s (its rows for LAVA: %s) and no host that resolves: "
                         "give a row, or a board's [USER@]HOST[:PORT]" % (
                             target, tables.release_of(release), " ".join(lava.qemu_rows(release))))
    Board(target)
    return "board"


# The lane's last word.

Word = namedtuple("Word", "out status failure")
# What this machine offers for --run: its release, the release whose
# lava-run runs the jobs, whether lava-run is installed, whether this runs as
# root, and the lava-run command that runs the job written.
Here = namedtuple("Here", "release lava_release lava_run root command")


def last_word(how, name, args=(), lines=(), said=None, kernel="", took="-", status=None, health=None, job="",
              nspr=None, here=None, log=""):
    """What the lane says last, and its exit status: Word(out, status,
    failure), OUT the lines it prints, FAILURE the one line of why it
    failed (None where it did not).

    HOW is what ARGS (the lane's arguments) asked for: "write" (the job
    written, nothing run: the command that runs it, as HERE allows),
    "validate" (lava-run --validate's exit STATUS, its LOG), "run"
    (lava-run's exit STATUS), "submit" or "results" (the server's job JOB
    and its HEALTH). For the last three, LINES and SAID are what
    verdicts.lava_log read of the job's log: the suite's lines and the
    table row NAME, the verdict the cases' and LAVA's records', held to the
    row's KERNEL ("" for a board) where the job was written here, with
    lava-run's exit status and the server's health adding their own
    reasons; TOOK the job's time; NSPR, where given, names the library of
    the device's NSPR line as its user knows it."""
    said = said or {}
    if how == "write":
        sudo = "" if here.root else "sudo "
        if here.lava_release != here.release:
            return Word(["lava: run it with: %s%s (Debian %s has no lava-dispatcher: that runs Debian %s's lava-run "
                         "in a root of its own)" % (sudo, shlex.join(["./bootstrap", "lava", *args, "--run"]),
                                                    here.release, here.lava_release)], 0, None)
        if not here.lava_run:
            return Word(["lava: run it with: %s%s (which installs lava-dispatcher)" % (
                sudo, shlex.join(["./bootstrap", "lava", *args, "--run"]))], 0, None)
        return Word(["lava: run it with: %s%s" % (sudo, here.command)], 0, None)
    if how == "validate":
        if status != 0:
            return Word([], 1, "lava-run --validate refused the job (exit %d): %s" % (
                status, said.get("job-error") or "its log is " + log))
        return Word(["lava: lava-run --validate takes the BeagleBone Black job and its device (%s)" % log], 0, None)
    got = verdicts.summary("".join(line + "\n" for line in lines))
    held = kernel if how in ("run", "submit") else ""
    why = verdicts.lava_verdict(got, said, held)
    reasons = []
    if how == "run" and status != 0:
        reasons.append("lava-run exited %s" % status)
    if how != "run" and health != "Complete" and said.get("job") == "pass":
        reasons.append("the server calls job %s %s" % (job, health))
    for reason in reasons:
        why = reason if why == "pass" else why + "; " + reason
    if nspr and got["nspr"] != "-":
        library, _, what = got["nspr"].partition(": ")
        got["nspr"] = "%s: %s" % (nspr(library), what)
    if how == "run":
        first = "lava: lava-run exited %s after %s; LAVA calls the job %s, the verdict is the cases'" % (
            status, took, said.get("job") or "nothing")
    else:
        first = "lava: the server calls job %s %s, the verdict is the cases'" % (job, health)
    out = [first, "", *lines, "", verdicts.HEAD, verdicts.row(name, got, took, why)]
    if why == "pass":
        return Word(out, 0, None)
    if how == "run":
        return Word(out, 1, "the suite did not pass under LAVA on %s: %s" % (name, why))
    if name != "job " + job:
        why = "%s: %s" % (name, why)
    return Word(out, 1, "the suite did not pass in LAVA job %s: %s" % (job, why))


def speak(word):
    """Says WORD's lines, and ends as it says."""
    for line in word.out:
        common.say(line)
    if word.failure:
        raise Failure(word.failure)
    return word.status


def nspr_namer(origins, sysroot=None):
    """A function that names the library of the device's NSPR line (the
    bundle's ./lib/libnspr4.so, or the same under the definition's bundle/)
    as its user knows it: the file of this machine the bundle's ORIGINS
    ({lib/NAME: file}) says it is, described (tree.describe_nspr, in SYSROOT
    where it is the sysroot's). Any other library is named as it is."""
    def name(library):
        for lib, file in origins.items():
            if library in (lib, "./" + lib) or library.endswith("/bundle/" + lib):
                return tree.describe_nspr(file, sysroot)
        return library
    return name


# The machine's LAVA.

def find_lava_release():
    """The Debian release whose LAVA writes and runs the jobs: this one where
    its archive has lava-dispatcher, else the last that has it, whose
    lava-run then runs in a root of its own. Asked of the project's own apt
    state, before anything is installed."""
    done = apt.target_apt(tables.host_arch(), "apt-cache", ["show", "-q", "--no-all-versions", "lava-dispatcher"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return RELEASE if done.returncode == 0 else LAST_DISPATCHER_RELEASE


def device_types(lava_release):
    """lava-server's device-type templates, from its package of LAVA_RELEASE,
    downloaded and unpacked as the guests' packages are (never installed: it
    wants a database and a web server)."""
    directory = apt.downloads(tables.host_arch(), ["lava-server"], release=lava_release)[0]
    types = os.path.join(directory, "usr", "share", "lava-server", "device-types")
    if not os.path.isfile(os.path.join(types, "base.jinja2")):
        raise Failure("%s holds no usr/share/lava-server/device-types/base.jinja2" % os.path.basename(directory))
    return types


def sudo_command(args):
    return "sudo " + shlex.join(["./bootstrap", "lava", *args])


def lava_run_as_root(lava_release, args):
    """lava-run runs as root: refused, naming the command that works, before
    anything is installed."""
    if os.geteuid() == 0:
        return
    if lava_release != RELEASE:
        raise Failure("Debian %s has no lava-dispatcher: lava-run runs in a Debian %s root of its own, which only "
                      "root can enter: run this as root: %s" % (RELEASE, lava_release, sudo_command(args)))
    if not os.access(DISPATCHER_TMP, os.W_OK):
        raise Failure("lava-run runs the job as root (it writes the job's files in %s): run this as root: %s" % (
            DISPATCHER_TMP, sudo_command(args)))


def need_dispatcher(lava_release, packages, args):
    """What lava-run needs here to run the job, with PACKAGES (the row's
    emulator and what it loads): installed on a release that has
    lava-dispatcher; in the root lava_run makes on one that has none."""
    lava_run_as_root(lava_release, args)
    if lava_release == RELEASE:
        apt.need("lava-dispatcher", *packages)
    else:
        roots.root_tools(mmdebstrap=True)


def need_tftp():
    """The u-boot job's tftp server (on 127.0.0.1 only: lava-run --validate
    wants it installed, nothing more), mkimage and the console's telnet."""
    apt.need("tftpd-hpa", preseed="tftpd-hpa tftpd-hpa/address string 127.0.0.1:69")
    apt.need("lava-dispatcher", "u-boot-tools", "telnet")


def dispatcher_root(lava_release, packages):
    """The tarball of a Debian LAVA_RELEASE root with lava-dispatcher and
    PACKAGES (the row's emulator), made once and kept; without PACKAGES, any
    such root made for a row."""
    if not packages:
        for base in sorted(glob.glob(os.path.join(roots.ROOTS, "lava-run-%s-*.tar" % lava_release))):
            try:
                with open(base + ".key", encoding="utf-8") as f:
                    key = f.read().strip()
            except OSError:
                continue
            if roots.is_fresh(base, key):
                return base
    archive, _ = apt.debian_mirrors()
    wanted = ",".join(["lava-dispatcher", "openssh-client", *packages])
    name = "lava-run-%s%s.tar" % (lava_release, "-" + packages[0] if packages else "")
    return roots.cached_root(name, wanted, lava_release, "deb %s %s main" % (archive, lava_release),
                             "--variant=apt", "--include=" + wanted)


def tftp_directory():
    """The directory the tftp server serves, as lava-run reads it."""
    try:
        with open("/etc/default/tftpd-hpa", encoding="utf-8") as f:
            for line in f:
                found = re.match(r'^TFTP_DIRECTORY="?([^"]*)"?$', line.strip())
                if found:
                    return found.group(1)
    except OSError:
        pass
    return ""


def remove_job_files(job_id):
    """What lava-run leaves of the job on this machine: its own directory
    and, for a tftp job, the one it made in the tftp server's."""
    shutil.rmtree(os.path.join(DISPATCHER_TMP, str(job_id)), ignore_errors=True)
    if tftp_directory():
        shutil.rmtree(os.path.join(tftp_directory(), str(job_id)), ignore_errors=True)


def lava_run_args(work, job_id, validate=False):
    return [*(["--validate"] if validate else []), "--job-id", str(job_id), "--output-dir",
            os.path.join(work, "output"), "--device", os.path.join(work, "device.yaml"), os.path.join(work, "job.yaml")]


def lava_run(work, job_id, lava_release, packages, binds=(), validate=False):
    """lava-run's exit status on the job in WORK, its log in WORK/log.yaml
    (without a server lava-run logs to standard error only): this release's
    own, or LAVA_RELEASE's in a root of its own (with PACKAGES) where this
    one has none, WORK and BINDS (the directory of the key it logs in with)
    at their own paths there."""
    shutil.rmtree(os.path.join(work, "output"), ignore_errors=True)
    os.makedirs(os.path.join(work, "output"))
    log = os.path.join(work, "log.yaml")
    args = lava_run_args(work, job_id, validate)
    if lava_release != RELEASE:
        root = roots.unpack_root(dispatcher_root(lava_release, list(packages)))
        common.say("lava: Debian %s has no lava-dispatcher: Debian %s's lava-run runs the job in a root of its own" % (
            RELEASE, lava_release))
        command = roots.in_root_command(root, [
            "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
            "sh", "-c", 'mkdir -p "$0" && exec lava-run "$@"', DISPATCHER_TMP, *args], binds=[work, *binds])
        return jobs.quietly(log, "lava-run runs the job", command)
    if not shutil.which("lava-run"):
        raise Failure("lava-dispatcher gave no lava-run")
    try:
        os.makedirs(DISPATCHER_TMP, exist_ok=True)
    except OSError:
        pass
    if not os.access(DISPATCHER_TMP, os.W_OK):
        raise Failure("lava-run writes the job's files in %s, which you may not write: run this as root" %
                      DISPATCHER_TMP)
    common.at_exit(remove_job_files, job_id)
    return jobs.quietly(log, "lava-run runs the job", ["lava-run", *args])


# The board.

def identity(given):
    """The private key LAVA logs into the board with: GIVEN (--identity), or
    the user's own (under sudo, the one who ran it)."""
    if given:
        if not (os.path.isfile(given) and os.path.isfile(given + ".pub")):
            raise Misuse("--identity %s: LAVA needs the private key and its .pub beside it" % given)
        return given
    user = common.ssh_user()
    home = common.account_home(user)
    for name in ("id_ed25519", "id_ecdsa", "id_rsa"):
        key = os.path.join(home, ".ssh", name)
        if os.path.isfile(key) and os.path.isfile(key + ".pub"):
            return key
    raise Failure("%s has no key for LAVA to log into the board with (%s/.ssh/id_ed25519, id_ecdsa or id_rsa with "
                  "its .pub): make one with ssh-keygen and give the board its .pub, or name one with --identity "
                  "FILE" % (user, home))


def check_board_tools(board):
    """What LAVA's test shell and device/lava/report run on the board, which
    Board.meet does not ask for."""
    done = board.on_board('for c in mktemp sed cat rm grep date mkdir mv basename gzip; do '
                          'command -v $c >/dev/null 2>&1 || printf "%s " $c; done',
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("could not ask the board %s for its tools" % board.target)
    if done.stdout.strip():
        raise Failure("the board %s lacks %s, which LAVA's test shell or device/lava/report needs" % (
            board.target, done.stdout.strip()))
    # OpenSSH's scp speaks SFTP, and LAVA copies its overlay with scp.
    if board.on_board('for f in /usr/lib/openssh/sftp-server /usr/lib/sftp-server /usr/libexec/sftp-server '
                      '/usr/libexec/openssh/sftp-server; do [ -x $f ] && exit 0; done; exit 1',
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        common.warn("the board %s seems to have no sftp-server; LAVA copies its overlay with scp, which needs one "
                    "(openssh-sftp-server)" % board.target)


def ssh_board(board, key, prompt):
    """The SshBoard of BOARD: the user and port the user's own ssh would
    take (their configuration may name them; LAVA's ssh reads it too, but
    always passes a port)."""
    config = board.ssh("-G", *(["-p", board.port] if board.port else []), board.target, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    said = {}
    for line in config.splitlines():
        name, _, value = line.partition(" ")
        said.setdefault(name, value)
    user = said.get("user") or (board.target.split("@")[0] if "@" in board.target else "root")
    port = said.get("port", "")
    if not port.isdigit():
        port = board.port or "22"
    return lava.SshBoard(board.where, board.host, port, user, key, prompt)


def clean_board(board, job_id):
    """The job's last definition removes what LAVA left on the board; where
    the job ended before it, this does."""
    left = board.on_board("ls -d /lava-%d /lava-%d-* 2>/dev/null || true" % (job_id, job_id),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    if left:
        common.say("lava: removing what the job left on the board: %s" % " ".join(left))
        if board.on_board("rm -rf /lava-%d /lava-%d-*" % (job_id, job_id)).returncode != 0:
            common.warn("could not remove /lava-%d from the board %s" % (job_id, board.target))


# What a lab's dashboard reads of a job.

def commit(top=TOP):
    """git describe --always --dirty of the checkout TOP; "unknown" outside
    git, or where there is no git."""
    try:
        done = subprocess.run(["git", "-c", "safe.directory=" + top, "-C", top, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=False)
    except OSError:
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


def version(top=TOP):
    """The project's version, project(VERSION) in TOP/CMakeLists.txt."""
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*clockwait\b[^)]*?\bVERSION\s+([0-9][0-9.]*)", f.read())
    return found.group(1) if found else "unknown"


def sysroot_of(tree_dir, arch):
    if arch == tables.host_arch():
        return None
    return tree.cache_value(tree_dir, "CLOCKWAIT_SYSROOT") or os.path.join(TOP, "build-sysroot", arch)


def tree_nspr(tree_dir, arch):
    """The NSPR the tree's suite is built against, as its user knows it."""
    library = tree.cache_value(tree_dir, "NSPR_LIBRARY")
    return tree.describe_nspr(library, sysroot_of(tree_dir, arch)) if library else "unknown"


def limits():
    """How long a job may wait for a device, and take all told, in seconds:
    CLOCKWAIT_LAVA_QUEUED_LIMIT and CLOCKWAIT_LAVA_JOB_LIMIT, or 30 minutes
    and two hours."""
    values = []
    for name, default in (("CLOCKWAIT_LAVA_QUEUED_LIMIT", QUEUED_LIMIT), ("CLOCKWAIT_LAVA_JOB_LIMIT", JOB_LIMIT)):
        value = os.environ.get(name, "")
        if value and not value.isdigit():
            raise Misuse("%s=%s: a number of seconds" % (name, value))
        values.append(int(value) if value else default)
    return values


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return verdicts.lava_log(f.read())


def judged(server, job_id, directory, name, kernel, nspr, how, cancel):
    """The word on the server's job JOB_ID: waits for it, writes its log
    (DIRECTORY/log.yaml) and the suite's lines (DIRECTORY/suite.txt)."""
    os.makedirs(directory, exist_ok=True)
    log = os.path.join(directory, "log.yaml")
    queued_limit, job_limit = limits()
    health, took = server.finished(job_id, log, queued_limit, job_limit, cancel_on_interrupt=cancel)
    lines, said = read_log(log)
    verdicts.write(os.path.join(directory, "suite.txt"), lines)
    return last_word(how, name, lines=lines, said=said, kernel=kernel, took=took, health=health, job=job_id,
                     nspr=nspr)


def results(options, servers=None):
    """--results JOB: judges a job the server has already run."""
    from host import lavaclient  # pylint: disable=import-outside-toplevel
    apt.need("python3-yaml")
    server = (servers or lavaclient.Server)(options.lavacli_identity)
    directory = tempfile.mkdtemp(prefix="clockwait-lava.")
    common.at_exit(shutil.rmtree, directory, True)
    return speak(judged(server, options.results, directory, "job " + options.results, "", None, "results", False))


def submitted(server, job, work, taken, options, release_tree=None):
    """--submit: the job written in WORK sent to SERVER, and the word on it.
    The build tree is let go (RELEASE_TREE) once the job's files are
    published, where they are named by their content: a second --submit
    from the same tree runs beside this one."""
    from host import lavaclient  # pylint: disable=import-outside-toplevel
    common.say("lava: the job for %s is in %s" % (job.name, os.path.join(work, "job.yaml")))
    if options.publish:
        lavaclient.publish(os.path.join(work, "publish"), options.publish)
    if not options.url:
        common.say("lava: the job names its files by file:// paths of this machine: only a worker on this machine "
                   "can run it (--url BASE names them for any)")
    else:
        if not options.publish:
            common.say("lava: the job's files are in %s/, which must be served at %s/: each is asked for before the "
                       "job is submitted" % (os.path.join(work, "publish"), options.url.rstrip("/")))
        if release_tree:
            release_tree()
    server.check_urls([t.url for t in taken.values()])
    job_id = server.submit(os.path.join(work, "job.yaml"))
    common.say("lava: submitted %s as job %s (lavacli identity %s; cancel it with lavacli --identity %s jobs cancel "
               "%s)" % (job.name, job_id, options.lavacli_identity, options.lavacli_identity, job_id))
    return judged(server, job_id, os.path.join(work, "jobs", job_id), job.name, job.expected_kernel,
                  job.nspr, "submit", True)


def main(args):
    if args[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    options = parse(args)
    tables.supported_release()
    if options.results is not None:
        return results(options)
    kind = "bbb" if options.validate_bbb else kind_of(options.target)
    kernel = board = None
    if kind == "row":
        kernel = tables.tables().kernel(options.target)
        if not lava.lava_arch(kernel):
            raise Misuse("LAVA's qemu device type boots no %s like the row %s's: its rows here are %s (./bootstrap "
                         "system %s boots it without LAVA)" % (
                             kernel.emulator, kernel.row, " ".join(lava.qemu_rows()), kernel.row))
        if options.identity is not None or options.prompt is not None:
            raise Misuse("--identity and --prompt are for a board, not the row %s" % kernel.row)
    elif kind == "board":
        board = Board(options.target)
    server = None
    if options.submit:
        from host import lavaclient  # pylint: disable=import-outside-toplevel
        apt.need("python3-yaml")
        server = lavaclient.Server(options.lavacli_identity)
        server.check_device_type({"row": "qemu", "board": "ssh", "bbb": "beaglebone-black"}[kind])

    # A board is asked what it runs first: the release's archive is asked
    # only once there is a job to write.
    lava_release = find_lava_release() if kind != "board" else None
    # lava-run --validate checks this machine's own tftp server: a root of
    # its own would not do. Nothing is installed where it cannot be used.
    if kind == "bbb" and lava_release != RELEASE:
        raise Unavailable("the BeagleBone Black job is validated by this machine's own lava-dispatcher and tftp "
                          "server, and Debian %s has no lava-dispatcher: validate it on Debian 12 (%s)" % (
                              RELEASE, lava_release))
    apt.need("python3-jinja2", "python3-yaml", "cpio")
    job_id = os.getpid()
    key_dir = ""
    if kind == "row":
        if options.run:
            need_dispatcher(lava_release, (kernel.qemu_package, "ipxe-qemu"), args)
        arch = kernel.arch
    elif kind == "board":
        board.meet("LAVA's test shell needs", "unpacks LAVA's overlay", check=lambda: check_board_tools(board))
        prompt = options.prompt if options.prompt is not None else board.prompt()
        lava_release = find_lava_release()
        if options.run:
            need_dispatcher(lava_release, (), args)
        key = identity(options.identity)
        key_dir = os.path.dirname(key)
        arch = board.arch
    else:
        lava_run_as_root(lava_release, args)
        need_tftp()
        kernel = tables.tables().kernel("armhf")
        arch = kernel.arch

    common.say("lava: bringing the %s suite up to date" % arch)
    tree_dir = tree.fresh_suite(arch)
    jobs.hold_tree(tree_dir)
    suite = os.path.join(tree_dir, "bundle", "clockwait-suite-" + arch)
    name = {"row": options.target, "board": board.name if board else "", "bbb": "bbb"}[kind]
    work = os.path.join(tree_dir, "lava", name.replace(":", "-"))
    os.makedirs(work, exist_ok=True)
    metadata = {"commit": commit(), "version": version(), "nspr": tree_nspr(tree_dir, arch)}
    lab = lava.Lab(options.run_args, options.tags, options.priority, options.visibility, options.notify, metadata)
    if kind == "row":
        job = lava.QemuJob(kernel, lab)
    elif kind == "board":
        job = lava.SshJob(name, ssh_board(board, key, prompt), lab)
    else:
        job = lava.BbbJob(kernel, lab)
    files = job.takes(work, suite)
    job.lab = lab._replace(metadata=dict(metadata, kernel=board.said if board else job.expected_kernel))
    job.nspr = nspr_namer(bundle.origins(suite), sysroot_of(tree_dir, arch))
    taken = lava.named(files, work, options.url)
    text = lava.write(job, work, taken)
    if options.submit:
        return speak(submitted(server, job, work, taken, options, lambda: jobs.release_tree(tree_dir)))

    # The server renders its device's configuration itself; lava-run here
    # takes it rendered.
    device = lava.render_device(job.dictionary(), job.context(text), device_types(lava_release))
    with open(os.path.join(work, "device.yaml"), "w", encoding="utf-8") as f:
        f.write(device)
    common.say("lava: the job for %s is in %s: job.yaml, its device dictionary device.jinja2 (device.yaml rendered "
               "from it), %s" % (name, work, ", ".join(os.path.basename(p) for p in sorted(
                   files.values(), key=lambda p: (not p.endswith("testdef.tar.gz"), os.path.basename(p))))))
    log = os.path.join(work, "log.yaml")
    if kind == "bbb":
        status = lava_run(work, job_id, lava_release, (), validate=True)
        _, said = read_log(log)
        return speak(last_word("validate", name, said=said, status=status, log=log))
    if options.publish:
        from host import lavaclient  # pylint: disable=import-outside-toplevel
        lavaclient.publish(os.path.join(work, "publish"), options.publish)
    if not options.run:
        command = "%s 2>%s" % (shlex.join(["lava-run", *lava_run_args(work, job_id)]), shlex.quote(log))
        here = Here(RELEASE, lava_release, bool(shutil.which("lava-run")), os.geteuid() == 0, command)
        return speak(last_word("write", name, args=args, here=here))

    common.say("lava: running the job with lava-run (its log: %s)" % log)
    start = time.monotonic()
    status = lava_run(work, job_id, lava_release, job.dispatcher_packages, binds=[key_dir] if key_dir else [])
    took = "%d s" % (time.monotonic() - start)
    if board:
        clean_board(board, job_id)
    lines, said = read_log(log)
    verdicts.write(os.path.join(work, "suite.txt"), lines)
    return speak(last_word("run", name, lines=lines, said=said, kernel=job.expected_kernel, took=took,
                           status=status, nspr=job.nspr))
