"""CI (the mode `ci`; .ci/run starts it): what the README and docs/ promise,
from a clean clone, on this Debian 12 machine and in fresh minimal Debian 13
roots, as root, with CI set (so that no check may skip).

  ci                          everything
  ci --lane [--again]         the steps of a release's lane, here; with
                              --again, a second release's: only the cross
                              architectures whose packages its archive
                              serves, and not again what no release changes
  ci --user                   what a login user with sudo runs, here
  ci --newcomer               that, then the second release's lane and the
                              boards as that user (sudo where root is needed)
  ci [--lane [--again]] --boards   (then) the emulated board and LAVA

Each step says what it proves and when it started ("== WHAT (at N s)"); at
the end a table says where the time went, step by step. CI acts on the
tools' exit statuses (2 a usage mistake, 1 a failure, 69 not served here),
never on their words, but where a step holds a tool to what the docs show.
Whatever a step leaves running or mounted (busy loops, an emulated board, a
server, a small tmpfs) goes when CI ends, however it ends.

The suite's verdict is held to both NSPRs a user may bring: Debian's, which
never ticks (its NSPR line names the wait's time-out, its rows 0), and the
suite's own signal-driven stand-in (BUILD/tests/standin-nspr-prefix, copied
out of the tree) as NSPR_ROOT, whose clock cuts the wait short: `test`, the
armhf cross lane, the armhf kernel row, the board lane (the suite and
--probe) and LAVA's qemu job each pass with it and name its -1.
"""

import ctypes
import functools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from host import apt, common, jobs, lavaclient, tables
from host.common import TOP, Failure

BOOTSTRAP = os.path.join(TOP, "bootstrap")
started = time.monotonic()
# (what, seconds) of each step so far.
timings = []
_step = None


def step(what):
    """Starts the step WHAT: its line now, its time in the table at the end."""
    global _step  # pylint: disable=global-statement
    now = time.monotonic()
    if _step:
        timings.append((_step[0], now - _step[1]))
    _step = (what, now)
    common.say("== %s (at %d s)" % (what, now - started))


def time_table():
    """Where the time went: the steps, longest first, with their share."""
    if _step:
        timings.append((_step[0], time.monotonic() - _step[1]))
    total = sum(seconds for _, seconds in timings) or 1
    lines = ["", "| step | seconds | share |", "| --- | ---: | ---: |"]
    for what, seconds in sorted(timings, key=lambda t: -t[1]):
        lines.append("| %s | %d | %.0f%% |" % (what, seconds, 100 * seconds / total))
    return "\n".join(lines)


def sh(*command, env=None, **options):
    """COMMAND in the foreground, its output shown; a Failure where it fails."""
    full = dict(os.environ, **(env or {}))
    status = common.run(list(command), env=full, stdin=subprocess.DEVNULL, **options).returncode
    if status != 0:
        raise Failure("%s exited %d" % (" ".join(command), status))


def said(*command, env=None, status=0, **options):
    """What COMMAND said (both streams), shown at its end; a Failure where it
    exits other than STATUS."""
    full = dict(os.environ, **(env or {}))
    done = common.run(list(command), env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                      stderr=subprocess.STDOUT, text=True, **options)
    if done.returncode != status:
        print(done.stdout, end="")
        raise Failure("%s exited %d, not %d" % (" ".join(command), done.returncode, status))
    return done.stdout


def expect(status, pattern, *command, env=None):
    """COMMAND exits STATUS and says (either stream) a line matching PATTERN;
    the end of what it said is shown."""
    out = said(*command, env=env, status=status)
    common.say("\n".join(out.rstrip("\n").split("\n")[-5:]))
    if not re.search(pattern, out, re.M):
        raise Failure("%s did not say '%s'" % (" ".join(command), pattern))
    return out


def tail(text, lines=3):
    common.say("\n".join(text.rstrip("\n").split("\n")[-lines:]))


def bootstrap(*args, env=None):
    """./bootstrap ARGS, its output shown in full while it runs, and returned."""
    full = dict(os.environ, **(env or {}))
    child = subprocess.Popen(  # pylint: disable=consider-using-with
        [BOOTSTRAP, *args], env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    out = []
    for line in child.stdout:
        out.append(line)
        print(line, end="", flush=True)
    status = child.wait()
    if status != 0:
        raise Failure("./bootstrap %s exited %d" % (" ".join(args), status))
    return "".join(out)


def holds(text, pattern, what):
    if not re.search(pattern, text, re.M):
        raise Failure("%s: no line matches '%s'" % (what, pattern))


CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 16384, 1 << 18


def hidden(directory, *command):
    """COMMAND's output, with DIRECTORY hidden under an empty tmpfs in a mount
    namespace of its own: what it runs cannot take anything from there."""
    def hide():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0 or \
                libc.mount(b"none", directory.encode(), b"tmpfs", 0, None) != 0:
            os._exit(126)
    done = subprocess.run(list(command), preexec_fn=hide, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        print(done.stdout, end="")
        raise Failure("%s with %s hidden exited %d" % (" ".join(command), directory, done.returncode))
    return done.stdout


def scratch(prefix="ci."):
    path = tempfile.mkdtemp(prefix=prefix)
    common.at_exit(shutil.rmtree, path, True)
    return path


def background(command, log, **options):
    """COMMAND in the background, its output into LOG; stopped when CI ends."""
    child = jobs.start(command, log, **options)

    def stop():
        if child.poll() is None:
            try:
                os.killpg(child.pid, signal.SIGTERM)
                child.wait(60)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(child.pid, signal.SIGKILL)
        jobs.finish(child)
    common.at_exit(stop)
    return child, stop


def wait_for(log, pattern, child, limit, what):
    """The first line of LOG matching PATTERN, once it shows; a Failure where
    CHILD ends first or LIMIT seconds pass."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(log, encoding="utf-8", errors="replace") as f:
            found = re.search(pattern, f.read(), re.M)
        if found:
            return found
        if child.poll() is not None:
            with open(log, encoding="utf-8", errors="replace") as f:
                print(f.read(), file=sys.stderr)
            raise Failure("%s did not come up (it exited %d)" % (what, child.returncode))
        time.sleep(1)
    with open(log, encoding="utf-8", errors="replace") as f:
        print(f.read(), file=sys.stderr)
    raise Failure("%s did not come up in %d s" % (what, limit))


def standin_nspr(tree):
    """A copy, outside the tree, of the signal-driven stand-in NSPR the build
    tree TREE lays out (TREE/tests/standin-nspr-prefix): an NSPR_ROOT of a
    user's own whose clock cuts the wait short."""
    made = os.path.join(tree, "tests", "standin-nspr-prefix")
    if not os.path.isfile(os.path.join(made, "lib", "libnspr4.so")):
        raise Failure("%s holds no stand-in NSPR prefix" % tree)
    copy = os.path.join(scratch("nspr."), "prefix")
    shutil.copytree(made, copy)
    return copy


# The Debian release's lane.

# The cross packages CI builds: the boards' armhf first, a big-endian and a
# 32-bit x86 one; the cross lanes run every architecture.
PACKAGE_ARCHES = ("armhf", "s390x", "i386")


def away_from_tree(here):
    step("the suite away from its build tree: the bundle, and installed, with build/ hidden")
    away = scratch()
    sh("tar", "-C", away, "-xzf", os.path.join(TOP, "build", "bundle", "clockwait-suite-%s.tar.gz" % here))
    tail(hidden(os.path.join(TOP, "build"), os.path.join(away, "clockwait-suite-" + here, "run")), 1)
    said("cmake", "--install", "build", "--component", "tests", "--prefix", away + "/usr")
    said("cmake", "--install", "build", "--prefix", away + "/usr")
    tail(hidden(os.path.join(TOP, "build"), away + "/usr/libexec/installed-tests/clockwait/clockwait-tests"), 1)


def lane(again=False, packaged=False):
    """The steps of a release's lane in a checkout: as root, or (again, on
    the second release) as a login user with sudo, as a newcomer runs it,
    with sudo where the docs say a step needs root; PACKAGED where that user
    has made the packages already."""
    here = tables.host_arch()
    root = os.geteuid() == 0
    sudo = [] if root else ["sudo"]
    step("the probe (README: Quick start)")
    line = common.last_line(bootstrap("run"))
    if line != "select returned 0":
        raise Failure("./bootstrap run printed '%s'" % line)

    step("the test suite (README: Quick start)")
    out = bootstrap("test")
    holds(out, r"^NSPR /usr/lib/[^ ]*/libnspr4\.so \(libnspr4 [^)]*\): the wait ran to its time-out",
          "./bootstrap test with Debian's NSPR")

    if root:
        away_from_tree(here)

    if not again:
        # The locale and NSPR_ROOT are read by the same code on every
        # release; the QA step varies the locale of both releases' builds.
        step("the suite in French: tools' words are read in the C locale whatever the user's")
        done = common.run(["locale", "-a"], stdout=subprocess.PIPE, text=True)
        if "fr_FR.utf8" not in done.stdout.split():
            sh(BOOTSTRAP, "apt", "install", "locales")
            sh("localedef", "-i", "fr_FR", "-f", "UTF-8", "fr_FR.UTF-8")
        french = {"LANG": "fr_FR.UTF-8", "LANGUAGE": "fr_FR:fr"}
        bootstrap("test", env=french)

        step("the suite with NSPR_ROOT at the suite's signal-driven stand-in NSPR, as a user's own")
        nspr = standin_nspr(os.path.join(TOP, "build"))
        out = bootstrap("test", env={"NSPR_ROOT": nspr})
        holds(out, r"^NSPR %s/lib/libnspr4\.so: select returned -1 after [0-9.]+ ms, cut short by SIGALRM$" %
              re.escape(nspr), "./bootstrap test with the stand-in NSPR")
        step("and back to the system's NSPR, saying so")
        out = bootstrap("run")
        holds(out, r"^NSPR: .*no longer %s/lib/libnspr4\.so" % re.escape(nspr), "the switch back")

    step("formatting, static checks and the tables, in a tree of their own")
    bootstrap("lint")

    step("cross lanes under qemu-user: every architecture of the release this archive serves")
    out = bootstrap("cross")
    # What the archive does not serve is named in one line, and nothing is
    # installed for it.
    found = re.search(r"^cross: not served by Debian [a-z]+'s archive here: ([a-z0-9 ]+?)(?: \(|$)", out, re.M)
    unserved = found.group(1).split() if found else []
    arches = [a for a in tables.cross_arches() if a not in unserved]
    for arch in unserved:
        compiler = "g++-" + tables.tables().arch(arch).triplet
        if not apt.missing([compiler]):
            raise Failure("the cross lane installed %s for %s, which the archive does not serve" % (compiler, arch))

    if not packaged:
        step("the Debian packages: dpkg-buildpackage, the suite inside, lintian")
        bootstrap("package")

    packages = [] if again else [a for a in PACKAGE_ARCHES if a in arches]
    if packages:
        step("the cross packages side by side: " + " ".join(packages))
    children = {}
    for arch in packages:
        log = os.path.join(TOP, "build-package-%s.log" % arch)
        children[arch] = (background([BOOTSTRAP, "package", arch], log), log)
    for arch, ((child, _), log) in children.items():
        if jobs.finish(child) != 0:
            with open(log, encoding="utf-8", errors="replace") as f:
                tail(f.read(), 30)
            raise Failure("the %s package" % arch)
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in sorted(set(re.findall(r"^  (?:Architecture|Depends):.*$", f.read(), re.M))):
                common.say("%s: %s" % (arch, line))
    if unserved:
        step("the %s package stops on the archive's 404, saying so" % unserved[0])
        expect(common.UNAVAILABLE, "404 Not Found", *sudo, "timeout", "900", BOOTSTRAP, "package", unserved[0])

    step("the suite on Debian's own kernels, the rows of what the archive does not serve skipped")
    bootstrap("system")


# The emulated board and LAVA.

def up_board(log):
    """The emulated armhf board, started in the background with its output in
    LOG; once it is up, (its address root@127.0.0.1:PORT, its stopper)."""
    child, stop = background([BOOTSTRAP, "board", "--emulate", "armhf"], log)
    found = wait_for(log, r"^board: armhf up at (root@127\.0\.0\.1:[0-9]+)$", child, 600, "the emulated board")
    common.say("board: armhf up at " + found.group(1))
    return found.group(1), stop


def on_emulated(address, command):
    """COMMAND on the emulated board, whose host key is in the project's own
    known hosts."""
    host, port = address.rsplit(":", 1)
    return said("ssh", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" +
                os.path.join(common.CACHE, "board", "known_hosts"), "-p", port, host, command)


def nothing_left(address, what):
    left = on_emulated(address, "ls -A / /tmp")
    if re.search(r"lava|clockwait", left):
        raise Failure("%s left on the board: %s" % (what, left))


def keep_known_hosts():
    """The user's known_hosts and known_hosts.old are this check's own while
    it runs (with lines of the user's own that a board must not touch), and
    whatever was there before comes back at the end, however it ends; the
    fingerprint of what this check wrote, to compare at its end."""
    ssh = os.path.join(common.account_home(), ".ssh")
    os.makedirs(ssh, mode=0o700, exist_ok=True)
    saved = scratch("known-hosts.")
    names = ("known_hosts", "known_hosts.old")
    for name in names:
        if os.path.exists(os.path.join(ssh, name)):
            shutil.copy2(os.path.join(ssh, name), saved)

    def restore():
        for name in names:
            path = os.path.join(ssh, name)
            if os.path.exists(path):
                os.remove(path)
            if os.path.exists(os.path.join(saved, name)):
                shutil.copy2(os.path.join(saved, name), path)
    common.at_exit(restore)
    with open(os.path.join(ssh, "known_hosts"), "w", encoding="utf-8") as f:
        f.write("other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEYAc4Kc1d+clockwait+other+host\n"
                "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEYAc4Kc1d+clockwait+the+users+own\n")
    with open(os.path.join(ssh, "known_hosts.old"), "w", encoding="utf-8") as f:
        f.write("the known_hosts.old of the user\n")
    return lambda: [open(os.path.join(ssh, n), "rb").read() if os.path.exists(os.path.join(ssh, n)) else b""
                    for n in names]


def board_checks():
    """The emulated board and LAVA on a release as a fresh root has it: the
    board boots with what the lane installs, the board lane passes on it,
    LAVA's jobs are written and run (on a release without lava-dispatcher, by
    Debian 12's in a root of its own), and the user's known_hosts is left as
    it was."""
    fingerprint = keep_known_hosts()
    before = fingerprint()

    step("the emulated armhf board boots on a fresh root, and the board lane passes on it")
    address, stop = up_board(os.path.join(scratch(), "board.log"))
    bootstrap("board", address)
    left = on_emulated(address, "ls -A /tmp")
    if left.strip():
        raise Failure("the board lane left on the board: " + left)

    # On a release without lava-dispatcher, lava-run is Debian 12's in a
    # root of its own, which takes root to enter: through sudo, as the lane
    # says.
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    step("LAVA: the qemu job on the armhf row's kernel, written and run")
    tail(bootstrap("lava", "armhf"), 1)
    tail(said(*sudo, BOOTSTRAP, "lava", "armhf", "--run"), 3)

    step("LAVA: the ssh job against the emulated board")
    tail(said(*sudo, BOOTSTRAP, "lava", address, "--run"), 3)
    nothing_left(address, "the LAVA job")

    step("the emulated board stopped, the user's known_hosts is as it was")
    stop()
    if fingerprint() != before:
        raise Failure("the emulated board changed the user's known_hosts or known_hosts.old")


def user_checks():
    """What a person with password-less sudo meets in a login of their own
    (Debian 13: umask 0002)."""
    mask = os.umask(0)
    os.umask(mask)
    if mask != 0o002:
        raise Failure("the login's umask is %04o, not Debian 13's 0002" % mask)
    me = common.current_user()
    step("as %s, umask 0002: the probe (README: Quick start)" % me)
    out = bootstrap("run")
    if common.last_line(out) != "select returned 0":
        raise Failure("./bootstrap run printed '%s'" % common.last_line(out))
    with open(os.path.join(TOP, "build", "CMakeFiles", "clockwait.dir", "flags.make"), encoding="utf-8") as f:
        if "-fstack-clash-protection" not in f.read():
            raise Failure("the Quick start probe was built without Debian 13's stack clash protection")

    step("as %s: cmake --install of that tree as the README has it, as root, then to a prefix of the user's own" %
         me)
    sh("sudo", "cmake", "--install", "build", "--prefix", "/usr/local", cwd=TOP)
    if not os.access("/usr/local/bin/clockwait", os.X_OK):
        raise Failure("sudo cmake --install put no /usr/local/bin/clockwait")
    prefix = os.path.join(os.path.expanduser("~"), "prefix")
    sh("cmake", "--install", "build", "--prefix", prefix, cwd=TOP)
    if not (os.access(prefix + "/bin/clockwait", os.X_OK) and os.path.isfile(prefix + "/share/man/man1/clockwait.1")):
        raise Failure("cmake --install left out the probe or its manual")
    with open(os.path.join(TOP, "build", "install_manifest.txt"), encoding="utf-8") as f:
        if len([line for line in f if line.strip()]) != 2:
            raise Failure("install_manifest.txt does not list both files")
    theirs = said("find", "build", "!", "-user", me)
    if theirs.strip():
        raise Failure("sudo cmake --install left files of root's in the tree: " + theirs)

    step("as %s: the Debian packages, lintian-clean" % me)
    bootstrap("package")

    step("as %s: what sudo ./bootstrap makes in the checkout and the cache is the user's" % me)
    said("sudo", BOOTSTRAP, "run")
    theirs = said("find", ".", "-xdev", "-uid", "0")
    if theirs.strip():
        raise Failure("sudo ./bootstrap run left files of root's in the checkout: " + theirs)
    # A lane's cache (here the armhf apt state) goes to the user's, as
    # theirs, and the user's own runs go on using it.
    said("sudo", BOOTSTRAP, "target-apt", "armhf", "apt-cache", "policy", "libc6")
    if not os.path.isdir(os.path.join(common.CACHE, "apt", common.RELEASE + "-armhf")):
        raise Failure("sudo kept the armhf apt state out of the user's cache")
    if common.run(["sudo", "test", "-e", "/root/.cache/clockwait"]).returncode == 0:
        raise Failure("sudo kept a cache in root's home")
    theirs = said("find", os.path.dirname(common.CACHE), "!", "-user", me)
    if theirs.strip():
        raise Failure("sudo left files of root's in the user's cache: " + theirs)
    tail(said(BOOTSTRAP, "target-apt", "armhf", "apt-cache", "policy", "libc6"), 3)

    step("as %s: an unknown mode is named" % me)
    expect(common.USAGE, "unknown mode 'tests'", BOOTSTRAP, "tests")


def debian12():
    """What only this Debian 12 machine runs, after its lane."""
    step("the suite from a checkout whose path has a space")
    spaced = scratch()
    sh("git", "clone", "-q", TOP, os.path.join(spaced, "check out"))
    out = said(os.path.join(spaced, "check out", "bootstrap"), "test")
    tail(out, 3)

    # A verdict must hold on a small, busy machine: the lanes again on two
    # cores, then the suite with a busy loop on each of them (bounded, it
    # ends itself). The last two of the cores this run may use: a runner may
    # be given fewer than the machine has.
    allowed = sorted(os.sched_getaffinity(0))
    cores = ",".join(str(core) for core in allowed[-2:])
    if len(allowed) > 2:
        step("the armhf cross lane pinned to two cores (%s)" % cores)
        sh("taskset", "-c", cores, BOOTSTRAP, "cross", "armhf")
    step("the suite pinned to two cores (%s), both kept busy" % cores)
    hogs = []
    for core in cores.split(","):
        hogs.append(background(["taskset", "-c", core, "timeout", "600", "sh", "-c", "while :; do :; done"],
                               os.devnull)[1])
    sh("taskset", "-c", cores, BOOTSTRAP, "test")
    for stop in hogs:
        stop()

    step("a full disk is named, not left to trip a later build")
    full = scratch()
    sh("mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", full)
    # Unmounted on the way out too, where the step failed before its umount.
    common.at_exit(functools.partial(subprocess.run, ["umount", full], stderr=subprocess.DEVNULL))
    sh("git", "clone", "-q", TOP, os.path.join(full, "clockwait"))
    subprocess.run(["sh", "-c", 'head -c 40m /dev/zero >"$1/filler"', "fill", full], stderr=subprocess.DEVNULL,
                   check=False)
    expect(common.FAILED, "MiB free on the disk that holds", os.path.join(full, "clockwait", "bootstrap"), "run")
    sh("umount", full)

    step("a release the table does not know is refused, not passed")
    forky = os.path.join(scratch(), "os-release")
    with open(forky, "w", encoding="utf-8") as f:
        f.write("VERSION_CODENAME=forky\n")
    expect(common.USAGE, "supports Debian bookworm and trixie", "unshare", "--mount", "sh", "-c",
           'mount --bind "$1" /etc/os-release && exec "$2" cross', "forky", forky, BOOTSTRAP)

    step("the benchmark refuses bad counts, then keeps working")
    results = os.path.join(TOP, "bench", "results")
    before = sorted(os.listdir(results)) if os.path.isdir(results) else []
    for bad in ("0", "abc", "-1", "1x", "100000"):
        expect(common.USAGE, "not a concurrency", BOOTSTRAP, "bench", bad)
    if (sorted(os.listdir(results)) if os.path.isdir(results) else []) != before:
        raise Failure("a refused bench run wrote a file")
    out = bootstrap("bench", "1")
    picture = re.search(r"^picture: (.*)$", common.last_line(out), re.M)
    if not picture:
        raise Failure("the benchmark's last line names no picture")
    with open(os.path.join(TOP, picture.group(1)) if not picture.group(1).startswith("/") else picture.group(1),
              "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            raise Failure("the benchmark's picture %s is no PNG" % picture.group(1))

    step("Debian's QA verdicts on both releases' builds")
    bootstrap("package", "--qa")
    boards_and_lava()


def boards_and_lava():
    """The emulated board, the board lane and LAVA, through a server of
    Debian 12's packages and with this machine's lava-dispatcher."""
    step("the suite on an emulated armhf board, over ssh")
    address, stop_board = up_board(os.path.join(scratch(), "board.log"))
    # The LAVA server comes up meanwhile (a few minutes from a cold cache),
    # with an ssh device for this board; its worker fetches the jobs' files
    # from a web server of this machine, as a lab's remote worker would.
    files = scratch("lava-files.")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        files_port = s.getsockname()[1]
    background([common.PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", files, str(files_port)],
               os.devnull)
    server_log = os.path.join(scratch(), "lava-server.log")
    server, stop_server = background([BOOTSTRAP, "lava-server", "--identity", "clockwait-ci", "--board", address],
                                     server_log)
    out = bootstrap("board", address)
    holds(out, r"^\| 127\.0\.0\.1:[0-9]+ \| .* \| (\d+)/\1 \| .* \| pass \|$", "the board's suite")

    step("the board's suite and probe with a signal-driven NSPR of one's own (the stand-in, as NSPR_ROOT)")
    nspr = standin_nspr(os.path.join(TOP, "build-armhf"))
    out = bootstrap("board", address, env={"NSPR_ROOT": nspr})
    holds(out, r"^\| 127\.0\.0\.1:[0-9]+ \| .* \| %s/lib/libnspr4\.so: select returned -1 after .* \| pass \|$" %
          re.escape(nspr), "the board's suite with the stand-in NSPR")
    mine = scratch("mine.")
    said("cmake", "--preset", "armhf", "-B", mine, "-DNSPR_ROOT=" + nspr, "-DBUILD_TESTING=OFF", cwd=TOP)
    out = bootstrap("board", address, "--probe", mine)
    holds(out, r"^\| 127\.0\.0\.1:[0-9]+ \| .* \| select returned -1 \| .* \| ran \|$", "the board's probe")
    if re.search(r"^ *[0-9]+:", out, re.M):
        raise Failure("the board's probe showed the loader's report, which its log keeps")

    step("the armhf cross lane and the armhf kernel row with the stand-in NSPR")
    out = bootstrap("cross", "armhf", env={"NSPR_ROOT": nspr})
    holds(out, r"^\| armhf \| .*select returned -1", "the armhf cross lane with the stand-in NSPR")
    out = bootstrap("system", "armhf", env={"NSPR_ROOT": nspr})
    holds(out, r"^\| armhf \| .* \| %s/lib/libnspr4\.so: select returned -1 after .* \| pass \|$" %
          re.escape(nspr), "the armhf row with the stand-in NSPR")

    step("LAVA: a server and a worker from Debian 12's packages, in a root")
    wait_for(server_log, r"^lava-server: up at ", server, 1200, "the LAVA server")
    submit = ["--submit", "--lavacli-identity", "clockwait-ci", "--url", "http://127.0.0.1:%d" % files_port,
              "--publish", files]

    step("LAVA: the ssh job against the same board, through the server, its verdict from the cases")
    tail(bootstrap("lava", address, *submit), 3)
    nothing_left(address, "the LAVA job")
    stop_board()

    step("LAVA: the qemu job on the armhf row's kernel, through the server, with the stand-in NSPR and Debian's")
    out = bootstrap("lava", "armhf", *submit, env={"NSPR_ROOT": nspr})
    holds(out, r"^\| armhf \| .* \| %s/lib/libnspr4\.so: select returned -1 after .* \| pass \|$" %
          re.escape(nspr), "LAVA's qemu job with the stand-in NSPR")
    out = bootstrap("lava", "armhf", *submit)
    tail(out, 3)
    holds(out, r"^\| armhf \| .* \| [^|]*libnspr4[^|]*: the wait ran to its time-out .* \| pass \|$",
          "LAVA's qemu job with Debian's NSPR")
    passed_job = re.search(r"^lava: submitted armhf as job ([0-9]+) ", out, re.M).group(1)

    step("LAVA: a job whose cases fail is failed, though the server calls it Complete")
    out = expect(common.FAILED, r"^\| armhf \| .* \| [0-9]+ failed: ", BOOTSTRAP, "lava", "armhf", *submit,
                 "--run-args", "--timeout 1")
    holds(out, r"^lava: the server calls job [0-9]* Complete", "the failed job's health")
    failed_job = re.search(r"^lava: submitted armhf as job ([0-9]+) ", out, re.M).group(1)

    step("LAVA: Ctrl-C while --submit waits: exit 130, no traceback, the job canceled on the server and said so")
    # Before a device starts it (the worker is told to cancel a job it never
    # ran), then on its device.
    interrupted_submit(submit, r"[A-Z][a-z]+, .*")
    interrupted_submit(submit, r"Running, on .*")

    step("LAVA: --results judges the same jobs the same way")
    tail(bootstrap("lava", "--results", passed_job, "--lavacli-identity", "clockwait-ci"), 1)
    expect(common.FAILED, r"^\| job %s \| .* \| [0-9]+ failed: " % failed_job, BOOTSTRAP, "lava", "--results",
           failed_job, "--lavacli-identity", "clockwait-ci")
    stop_server()

    step("LAVA: a job whose cases fail is failed, though lava-run calls it a pass (this machine's lava-dispatcher)")
    expect(common.FAILED, r"\| armhf \| .* \| [0-9]+ failed: ", BOOTSTRAP, "lava", "armhf", "--run", "--run-args",
           "--timeout 1")

    step("LAVA: the BeagleBone Black job (u-boot, tftp), validated")
    tail(bootstrap("lava", "--validate-bbb"), 2)


def interrupted_submit(submit, state):
    """The qemu job submitted, then the interrupt a terminal's Ctrl-C sends to
    the lane's process group once the lane says the job is in STATE."""
    child = subprocess.Popen(  # pylint: disable=consider-using-with
        [BOOTSTRAP, "lava", "armhf", *submit], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, start_new_session=True)
    out, job = [], None
    for line in child.stdout:
        out.append(line)
        print(line, end="", flush=True)
        found = re.match(r"lava: job ([0-9]+) %s since it was asked for$" % state, line)
        if found and job is None:
            job = found.group(1)
            os.killpg(child.pid, signal.SIGINT)
    status, out = child.wait(), "".join(out)
    if job is None:
        raise Failure("the lava lane exited %d before it submitted a job" % status)
    if status != common.INTERRUPTED or "Traceback" in out:
        raise Failure("interrupted, the lava lane exited %d%s" % (status, " with a traceback" * ("Traceback" in out)))
    holds(out, r"interrupted: canceled job %s on the server at " % job, "the interrupted --submit")
    server = lavaclient.Server(submit[submit.index("--lavacli-identity") + 1])
    deadline = time.monotonic() + 300
    while server.show(job).get("state") != "Finished":
        if time.monotonic() > deadline:
            raise Failure("job %s was still %s 300 s after it was canceled" % (job, server.show(job).get("state")))
        time.sleep(2)
    health = server.show(job).get("health")
    common.say("job %s on the server: Finished, %s" % (job, health))
    if health != "Canceled":
        raise Failure("job %s ended %s, not Canceled" % (job, health))


def debian13():
    """Debian 13, in fresh minimal roots."""
    root = [BOOTSTRAP, "debian-root", "trixie", "--apt-cache"]
    step("an ordinary user without sudo rights is told the commands to run as root")
    done = common.run([*root, "--install", "sudo", "--user", "newcomer", "--", "./bootstrap", "run"],
                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    common.say(done.stdout)
    if done.returncode == 0:
        raise Failure("./bootstrap run succeeded without root")
    holds(done.stdout, r"^  apt-get update && apt-get install -y --no-install-recommends ", "the command as root")
    holds(done.stdout, r"^  sudo sh -c 'apt-get update && apt-get install -y --no-install-recommends ",
          "the command through sudo")

    step("a login user with password-less sudo (umask 0002): the Quick start, installs, packages, the lane, "
         "the boards and LAVA")
    sh(*root, "--login", "pat", "--", ".ci/run", "--newcomer")

    step("the armhf package in a fresh minimal Debian 13 root without mount, as its containers are")
    done = common.run([*root, "--remove", "mount", "--", "./bootstrap", "package", "armhf"],
                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        tail(done.stdout, 30)
        raise Failure("the armhf package in a root without mount")
    for line in sorted(set(re.findall(r"^(?:installing the packages .*\bmount\b.*|  (?:Architecture|Depends):.*|"
                                      r"lintian: .*)$", done.stdout, re.M))):
        common.say(line)
    holds(done.stdout, r"^installing the packages .*\bmount\b", "the root without mount installing it")


def main(args):
    os.chdir(TOP)
    boards = args[-1:] == ["--boards"]
    if boards:
        args = args[:-1]
    try:
        if args == [] and boards:
            board_checks()
        elif args[:1] == ["--lane"] and args[1:] in ([], ["--again"]):
            lane(again=args[1:] == ["--again"])
            if boards:
                board_checks()
        elif args == ["--user"] and not boards:
            user_checks()
        elif args == ["--newcomer"] and not boards:
            user_checks()
            lane(again=True, packaged=True)
            board_checks()
        elif args == [] and not boards:
            common.say("=== Debian 12, on this machine")
            lane()
            debian12()
            common.say("=== Debian 13, in fresh minimal roots")
            debian13()
            step("done in %d s" % (time.monotonic() - started))
        else:
            raise common.Misuse("usage: .ci/run [--lane [--again]] [--boards] | --user | --newcomer")
    finally:
        common.say(time_table())
    return 0
