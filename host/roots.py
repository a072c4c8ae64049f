"""Debian roots of the project's own: made once with mmdebstrap and kept as
tarballs in $CACHE/roots, unpacked afresh for each use, and commands run
inside one (the package lane's cross build, the QA's other release, LAVA's
dispatcher on a release without it, the LAVA server, CI's fresh minimal
roots: the mode debian-root)."""

import ctypes
import fcntl
import glob
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from host import apt, common, jobs, tree
from host.common import CACHE, TOP, Failure, Interrupted, Misuse, Unavailable

ROOTS = os.path.join(CACHE, "roots")
WEEK = 7 * 24 * 3600


def is_fresh(tarball, key):
    """Whether the root was made less than a week ago for KEY."""
    try:
        with open(tarball + ".key", encoding="utf-8") as f:
            made_for = f.read().strip()
        return time.time() - os.path.getmtime(tarball) < WEEK and made_for == key
    except OSError:
        return False


def root_is_mount_point():
    """Whether this machine's / is a mount point (it is not in a chroot of a
    directory that is none)."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            return any(line.split()[4] == "/" for line in f if len(line.split()) > 4)
    except OSError:
        return True


def root_tools(mmdebstrap=False):
    """Stops where roots cannot be entered here, before anything is installed
    or made; installs what entering them runs where it is missing: mount and
    umount, which are not Essential on Debian 13 (the package mount; unshare
    and pivot_root come with util-linux, which is); and, to make one,
    mmdebstrap."""
    # A root's mounts are kept from this machine's by making them private,
    # which the kernel refuses (EINVAL) where / is no mount point, as in a
    # plain chroot.
    if not root_is_mount_point():
        raise Failure("/ is not a mount point here (a chroot?), so the mounts of a root of its own cannot be kept "
                      "private: run this in a container, or bind-mount the chroot's directory onto itself (mount "
                      "--bind DIR DIR) before entering it")
    wanted = []
    if mmdebstrap and not shutil.which("mmdebstrap"):
        wanted.append("mmdebstrap")
    if not (shutil.which("mount") and shutil.which("umount")):
        wanted.append("mount")
    if wanted:
        apt.need(*wanted)


def cached_root(name, key, suite, mirror, *options):
    """The tarball $CACHE/roots/NAME, made with `mmdebstrap --include=mount
    OPTION... SUITE TARBALL MIRROR` where there is none, it is a week old or
    it was made for another KEY (what its making depends on). Under a lock,
    so that calls started together make it once; under a temporary name, so
    that an interrupted run leaves nothing a later one would trust. Ends with
    69 where the archive answered 404 for a package the root needs;
    mmdebstrap's output is in NAME.log (less its endings)."""
    os.makedirs(ROOTS, exist_ok=True)
    base = os.path.join(ROOTS, name)
    log = os.path.join(ROOTS, name.split(".tar")[0] + ".log")
    if is_fresh(base, key):
        return base
    with open(base + ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if is_fresh(base, key):
            return base
        with tree.redirect_stdout_to_stderr():
            root_tools(mmdebstrap=True)
            for left in glob.glob(os.path.join(ROOTS, ".new.*." + name)):
                os.remove(left)
            # mmdebstrap takes the format from the name's end.
            new = os.path.join(ROOTS, ".new.%d.%s" % (os.getpid(), name))
            common.say("making the root %s with mmdebstrap (a minute or two; log: %s)" % (name, log))
            # Entering a root takes this machine's root away with the root's
            # own umount, which Debian 13's buildd variant leaves out.
            status = jobs.quietly(log, "making the root " + name,
                                  ["mmdebstrap", "--include=mount", *options, suite, new, mirror])
        if status != 0:
            if os.path.exists(new):
                os.remove(new)
            with open(log, encoding="utf-8", errors="replace") as f:
                said = f.read()
            # The archive may lack a package for this architecture (here:
            # Debian 13's libc6 for armel, ppc64el and s390x answer 404).
            refused = apt.answered_404(said)
            if refused is not None:
                raise Unavailable("the archive answered 404 Not Found for %s: the root %s cannot be made here" % (
                    refused.replace("%2b", "+") or "a package", name))
            print("\n".join(said.rstrip("\n").split("\n")[-15:]), file=sys.stderr)
            raise Failure("mmdebstrap could not make the root %s; all of it is in %s" % (name, log))
        os.rename(new, base)
        with open(base + ".key", "w", encoding="utf-8") as f:
            f.write(key + "\n")
    return base


def unpack_root(tarball):
    """A new directory holding the root, with this machine's name server and
    name (sudo looks the name up); it goes when the program ends (only its own
    files: should a mount of it ever show here, what is under it is left
    alone)."""
    root = tempfile.mkdtemp(dir=os.environ.get("TMPDIR") or "/var/tmp", prefix="clockwait-root.")
    common.at_exit(_remove_root, root)
    common.output(["tar", "-C", root, "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xf", tarball],
                  "unpacking " + os.path.basename(tarball))
    os.chmod(root, 0o755)
    for name in ("/etc/resolv.conf", "/etc/hosts"):
        if os.path.exists(name):
            shutil.copy(name, os.path.join(root, "etc"))
    return root


def _remove_root(root):
    subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)


def in_root(root, command, binds=(), **options):
    """COMMAND's status, run as root in the unpacked ROOT, with each of BINDS
    (directories of this machine) at its own path there, in mount and PID
    namespaces of their own with the kernel's file systems and a /tmp of its
    own: the mounts, and whatever COMMAND leaves running, go when it ends.
    The root is entered with pivot_root, not chroot: in a chroot the kernel
    refuses the user namespaces that autopkgtest's unshare backend and
    mmdebstrap make, and roots nest. An interrupt or a termination ends it
    all, and the program (130)."""
    # unshare blocks SIGINT and SIGTERM while it waits; killing it kills the
    # namespace's first process (--kill-child), and with it all of COMMAND.
    child = subprocess.Popen(root_command(root, command, binds), **options)  # pylint: disable=consider-using-with
    try:
        return child.wait()
    except (KeyboardInterrupt, Interrupted):
        child.kill()
        child.wait()
        raise Interrupted()


def root_command(root, command, binds=()):
    """The command that runs COMMAND in ROOT as in_root does, for a caller
    that starts it itself (jobs.quietly, with its log and progress): an
    interrupt that stops its process group stops it all (--kill-child)."""
    root_tools()
    binds = [os.path.realpath(b) for b in binds]
    return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
            *common.HOST, "in-root", root, str(len(binds)), *binds, *command]


MS_BIND, MS_REC, MNT_DETACH = 4096, 16384, 2


def enter_root(args):
    """The first process of in_root's namespaces (the mode in-root ROOT N
    BIND... COMMAND...): the root's mounts, the root entered, then COMMAND,
    whose status it ends with; as the namespace's first process it also
    reaps what COMMAND leaves."""
    root, count = args[0], int(args[1])
    binds, command = args[2:2 + count], args[2 + count:]
    libc = ctypes.CDLL(None, use_errno=True)

    def mount(source, target, kind=None, flags=0, data=None):
        if libc.mount(source.encode(), target.encode(), kind.encode() if kind else None, flags,
                      data.encode() if data else None) != 0:
            raise Failure("mount %s on %s: %s" % (source, target, os.strerror(ctypes.get_errno())))

    mount(root, root, flags=MS_BIND)
    mount("proc", root + "/proc", "proc")
    mount("/dev", root + "/dev", flags=MS_BIND | MS_REC)
    mount("/sys", root + "/sys", flags=MS_BIND | MS_REC)
    mount("tmpfs", root + "/tmp", "tmpfs", data="mode=1777")
    for bind in binds:
        os.makedirs(root + bind, exist_ok=True)
        mount(bind, root + bind, flags=MS_BIND)
    os.chdir(root)
    os.makedirs(".old-root", exist_ok=True)
    # pivot_root moves this process's root and directory with the namespace's.
    subprocess.run(["pivot_root", ".", ".old-root"], check=True)
    if libc.umount2(b"/.old-root", MNT_DETACH) != 0:
        raise Failure("umount /.old-root: %s" % os.strerror(ctypes.get_errno()))
    os.rmdir("/.old-root")
    os.chdir("/")
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        except OSError as e:
            print("%s: %s: %s" % (common.me, command[0], e.strerror), file=sys.stderr)
            os._exit(127)
    while True:
        done, status = os.wait()
        if done == pid:
            # Nothing of this program's end runs in the root.
            os._exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


def build_dep_hooks(maker, *options):
    """(key, hooks): what a root with the source package's build-dependencies
    depends on (debian/control and MAKER, the file of the code that makes
    it), and the mmdebstrap options that install them in the root: apt-get
    build-dep OPTION... on a copy of debian/control and debian/changelog."""
    deps = tempfile.mkdtemp()
    common.at_exit(shutil.rmtree, deps, True)
    os.mkdir(os.path.join(deps, "debian"))
    for name in ("control", "changelog"):
        shutil.copy(os.path.join(TOP, "debian", name), os.path.join(deps, "debian"))
    digest = hashlib.sha256()
    for path in (os.path.join(TOP, "debian", "control"), maker):
        with open(path, "rb") as f:
            digest.update(f.read())
    build_dep = " ".join(["apt-get", "build-dep", "-y", "--no-install-recommends", *options, "/tmp/deps"])
    # The hooks' $1 is the root, as mmdebstrap passes it.
    hooks = ['--customize-hook=mkdir -p "$1/tmp/deps"',
             "--customize-hook=copy-in %s/debian /tmp/deps" % deps,
             '--customize-hook=chroot "$1" env DEBIAN_FRONTEND=noninteractive ' + build_dep,
             '--customize-hook=rm -rf "$1/tmp/deps"']
    return digest.hexdigest(), hooks


# The mode debian-root, for CI.

DEBIAN_ROOT_USAGE = ("usage: ./bootstrap debian-root RELEASE [--user NAME | --login NAME] [--install PKG]... "
                     "[--remove PKG]... [--apt-cache] -- COMMAND...")


def debian_root_main(args):
    """./bootstrap debian-root RELEASE [--user NAME | --login NAME]
    [--install PKG]... [--remove PKG]... [--apt-cache] -- COMMAND...

    Runs COMMAND in a fresh minimal Debian root of RELEASE (mmdebstrap
    --variant=minbase: no compiler, no make, no sudo, no python3), in a copy
    of the project's committed files: /root/clockwait, or /home/NAME/clockwait
    with --user or --login NAME. Ends with COMMAND's status. As root.

      --user NAME    NAME an ordinary user of the root, with no sudo rights,
                     owning the copy; COMMAND runs as NAME
      --login NAME   NAME a user with password-less sudo (sudo is installed),
                     owning the copy; COMMAND runs in a real login of NAME (su
                     --login, whose PAM session sets the login's umask as for
                     a person logging in: 0002 on Debian 13)
      --install PKG  PKG installed as root before COMMAND runs; repeated
      --remove PKG   PKG purged before COMMAND runs, as a root that lacks it
                     would be (mount, which Debian 13's containers lack)
      --apt-cache    the packages apt downloads kept in
                     $CACHE/roots/RELEASE-apt-archives, and those kept so far
                     given to the root: apt downloads only what is new

    The root is kept as $CACHE/roots/RELEASE-minbase.tar.gz, made again when a
    week old; each call unpacks it afresh under $TMPDIR (or /var/tmp: a root
    with a compiler needs about 1 GiB) and removes it at the end."""
    if not args or not re.match(r"^[a-z]+$", args[0]):
        raise Misuse(DEBIAN_ROOT_USAGE)
    suite, args = args[0], args[1:]
    user, login, install, remove, apt_cache = "", False, [], [], False
    package = re.compile(r"^[a-z0-9][a-z0-9.+:-]*$")
    while args:
        option = args.pop(0)
        if option in ("--user", "--login"):
            if not args or user or not re.match(r"^[a-z_][a-z0-9_-]*$", args[0]) or args[0] == "root":
                raise Misuse(DEBIAN_ROOT_USAGE)
            user, login = args.pop(0), option == "--login"
            if login:
                install.append("sudo")
        elif option in ("--install", "--remove"):
            if not args or not package.match(args[0]):
                raise Misuse(DEBIAN_ROOT_USAGE)
            (install if option == "--install" else remove).append(args.pop(0))
        elif option == "--apt-cache":
            apt_cache = True
        elif option == "--":
            break
        else:
            raise Misuse(DEBIAN_ROOT_USAGE)
    if not args:
        raise Misuse(DEBIAN_ROOT_USAGE)
    if os.geteuid() != 0:
        raise Misuse("run it as root (it uses mmdebstrap and mounts)")
    archive, _ = apt.debian_mirrors()
    # The release's own suite, as a fresh installation has it.
    base = cached_root(suite + "-minbase.tar.gz", "minbase", suite, "deb %s %s main" % (archive, suite),
                       "--variant=minbase")
    archives = os.path.join(ROOTS, suite + "-apt-archives")
    root = unpack_root(base)
    home = "/home/" + user if user else "/root"
    if user:
        common.output(["chroot", root, "useradd", "--create-home", "--shell", "/bin/bash", user], "useradd")
    tree.copy_checkout(root + home + "/clockwait")
    if user:
        common.output(["chroot", root, "chown", "-R", user + ":", home + "/clockwait"], "chown")
    if login:
        os.makedirs(root + "/etc/sudoers.d", exist_ok=True)
        with open(root + "/etc/sudoers.d/" + user, "w", encoding="utf-8") as f:
            f.write("%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % user)
        os.chmod(root + "/etc/sudoers.d/" + user, 0o440)
    env = ["TERM=" + os.environ.get("TERM", "dumb"), "LANG=C.UTF-8"]
    if os.environ.get("CI"):
        env.append("CI=" + os.environ["CI"])
    if login:
        # The login's shell runs COMMAND, with the login's own environment
        # and umask (PAM's session, as su --login opens it).
        typed = " ".join(shlex.quote(word) for word in ["env", *env, *args])
        run = ["su", "--login", user, "--command", "cd ~/clockwait && exec " + typed]
    elif user:
        run = ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--reset-env", "env", *env, *args]
    else:
        run = ["env", "-i", *env, "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/bash",
               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", *args]
    # The packages earlier calls downloaded, linked into the root's own apt
    # cache rather than mounted there: calls running together each lock
    # their own, and apt-get clean in one empties no other.
    if apt_cache:
        os.makedirs(archives, exist_ok=True)
        for deb in glob.glob(os.path.join(archives, "*.deb")):
            target = os.path.join(root, "var/cache/apt/archives", os.path.basename(deb))
            try:
                os.link(deb, target)
            except OSError:
                shutil.copy(deb, target)
    path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
    quiet = "apt-get -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600"
    if install:
        status = in_root(root, ["/usr/bin/env", "-i", path, "DEBIAN_FRONTEND=noninteractive", "sh", "-c",
                                "apt-get update -qq && %s install %s" % (quiet, " ".join(install))])
        if status != 0:
            raise Failure("could not install %s in the %s root" % (" ".join(install), suite))
    # What --remove takes goes once the root is entered, which its own
    # umount does (mount's, for one).
    prelude = ""
    if remove:
        prelude = "%s DEBIAN_FRONTEND=noninteractive %s purge %s >/dev/null || { echo '%s: could not remove %s " \
                  "from the %s root' >&2; exit 1; }; " % (path, quiet, " ".join(remove), common.me,
                                                         " ".join(remove), suite)
    status = in_root(root, ["/bin/sh", "-c", prelude + 'cd "$1" && shift && exec "$@"', "debian-root",
                            home + "/clockwait", *run])
    # What this call downloaded goes to the cache, each file under a
    # temporary name first.
    if apt_cache:
        for deb in glob.glob(os.path.join(root, "var/cache/apt/archives", "*.deb")):
            kept = os.path.join(archives, os.path.basename(deb))
            if os.path.isfile(deb) and not os.path.exists(kept):
                part = "%s/.%s.part.%d" % (archives, os.path.basename(deb), os.getpid())
                shutil.copy(deb, part)
                os.rename(part, kept)
    return status
