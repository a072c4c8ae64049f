"""Debian's packages: installing what a mode needs on this machine (as root,
through sudo, or by naming the commands to run as root), another
architecture's or release's packages read and downloaded in an apt state of
the project's own (the host's dpkg and apt untouched), and what the archive
refused."""

import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from host import common
from host.common import CACHE, RELEASE, Failure, Unavailable

PACKAGE_NAME = re.compile(r"^[a-z0-9][a-z0-9.+-]*[a-z0-9.+]$")
APT_LOCK = "/run/lock/clockwait-apt.lock"


def debian_mirrors(release=RELEASE):
    """The host's mirror of Debian's archive and that of its security archive:
    those whose Release files say Debian or Debian-Security (third-party
    repositories are left out); Debian's own hosts where the host names none."""
    archive, security = "http://deb.debian.org/debian", "http://deb.debian.org/debian-security"
    done = subprocess.run(["apt-get", "indextargets", "--format",
                           "$(LABEL) $(CODENAME) $(COMPONENT) $(REPO_URI)", "Created-By: Packages"],
                          capture_output=True, text=True, check=False)
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) != 4 or not words[1].startswith(release) or words[2] != "main":
            continue
        if words[0] == "Debian":
            archive = words[3]
        elif words[0] == "Debian-Security":
            security = words[3]
    return archive, security


def missing(packages):
    """Those of PACKAGES that are not installed."""
    absent = []
    for package in packages:
        done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package],
                              capture_output=True, text=True, check=False)
        if not done.stdout.startswith("ii "):
            absent.append(package)
    return absent


def apt_quiet(*args, cwd=None):
    """apt-get ARGS (install, build-dep, purge) as root, without questions or
    recommends, saying only what goes wrong: where it fails, also the last of
    what it printed on standard output, where dpkg and the packages'
    maintainer scripts say what broke. Returns apt-get's status."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "-y", "-qq", "--no-install-recommends",
                           "-o", "DPkg::Lock::Timeout=600", *args],
                          capture_output=True, text=True, env=env, cwd=cwd, check=False)
    for line in done.stderr.splitlines():
        if "since apt-utils is not installed" not in line:
            print(line, file=sys.stderr)
    if done.returncode != 0 and done.stdout.strip():
        print("apt-get %s exited %d; the last of what it and dpkg said:" % (args[0], done.returncode),
              file=sys.stderr)
        print("\n".join(done.stdout.rstrip("\n").split("\n")[-25:]), file=sys.stderr)
    sys.stderr.flush()
    return done.returncode


def apt_as_root(args):
    """The hidden mode `apt`, run as root (directly or through sudo):
    [--cwd DIR] [--preseed LINE] install|build-dep|purge ARG... One at a time:
    apt-get update does not wait for another's lock."""
    cwd, preseed = None, None
    while args and args[0] in ("--cwd", "--preseed"):
        if args[0] == "--cwd":
            cwd = args[1]
        else:
            preseed = args[1]
        args = args[2:]
    os.makedirs(os.path.dirname(APT_LOCK), exist_ok=True)
    with open(APT_LOCK, "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if preseed:
            subprocess.run(["debconf-set-selections"], input=preseed + "\n", text=True, check=True)
        done = subprocess.run(["apt-get", "update", "-qq"], check=False)
        if done.returncode != 0:
            return done.returncode
        return apt_quiet(*args, cwd=cwd)


def _can_sudo():
    """Whether sudo may be asked: without a password, or with one asked on
    the controlling terminal."""
    if not shutil.which("sudo"):
        return False, False
    quiet = subprocess.run(["sudo", "-n", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False).returncode == 0
    if quiet:
        return True, True
    try:
        with open("/dev/tty", "rb"):
            return True, False
    except OSError:
        return False, False


def as_root(what, typed, args):
    """Installs WHAT: the hidden mode `apt ARGS` as root, directly or
    through sudo (without a password where that is allowed, or asking for it
    on the terminal). Where sudo is not to be had, it prints TYPED, the same
    for a person to run as root, and fails; where apt itself fails, it says
    so and fails."""
    if os.geteuid() == 0:
        common.say("installing %s with apt-get (a minute or more)" % what)
        status = apt_as_root(list(args))
        if status != 0:
            raise Failure("installing %s failed (apt-get exited %d, its own words above)" % (what, status))
        return
    sudo, quietly = _can_sudo()
    if sudo:
        if quietly:
            common.say("installing %s with sudo apt-get (a minute or more)" % what)
        else:
            common.say("clockwait needs %s; installing them with sudo, which may ask for your password" % what)
        status = common.run(["sudo", *common.HOST, "apt", *args]).returncode
        if status != 0:
            raise Failure("installing %s with sudo failed (sudo exited %d, the words above are its own or "
                          "apt-get's)" % (what, status))
        return
    lines = ["clockwait needs %s; as root, run:" % what, "  " + typed]
    if shutil.which("sudo") and "'" not in typed:
        lines += ["or, where you may use sudo:", "  sudo sh -c '%s'" % typed]
    print("\n".join(lines), file=sys.stderr, flush=True)
    raise Failure()


def need(*packages, preseed=None):
    """Installs those of PACKAGES that are not installed yet (as_root), and
    refuses a name apt-get would read as an order to remove (NAME-)."""
    for package in packages:
        if not PACKAGE_NAME.match(package):
            raise Failure("'%s' is no package name to install" % package)
    absent = missing(dict.fromkeys(packages))
    if not absent:
        return
    names = " ".join(absent)
    typed = "apt-get update && apt-get install -y --no-install-recommends " + names
    args = ["install", *absent]
    if preseed:
        typed = "echo '%s' | debconf-set-selections && %s" % (preseed, typed)
        args = ["--preseed", preseed] + args
    as_root("the packages " + names, typed, args)


def answered_404(said):
    """The packages' files the archive answered 404 Not Found for in apt's or
    mmdebstrap's words SAID (three at the most, "" where it names none), or
    None where it did not answer 404."""
    lines = [line for line in said.splitlines() if " 404 " in line]
    if not lines:
        return None
    files = sorted({name for line in lines for name in re.findall(r"[^/ ]+_[a-z0-9]+\.deb", line)})
    return " ".join(files[:3])


def download_refused(said, what):
    """The end after a download of WHAT failed, apt having said SAID: not
    served (69) where the archive answered 404, a failure naming apt's error
    otherwise (the network, a proxy)."""
    if answered_404(said) is None:
        errors = [line for line in said.splitlines() if re.match(r"^(E|W): ", line)]
        raise Failure("could not download %s: %s" % (what, errors[-1] if errors else common.last_line(said)))
    raise Unavailable("the archive would not serve %s" % what)


# The apt state of one target architecture.

def _write_config(state, arch):
    """Of the host's configuration only its Acquire settings come along (a
    proxy, date checks turned off for a snapshot mirror): its update hooks
    and extra index targets stay out, and so do its pins."""
    dump = subprocess.run(["apt-config", "dump", "Acquire"], capture_output=True, text=True,
                          check=False).stdout
    lines = [line for line in dump.splitlines() if not line.startswith("Acquire::IndexTargets")]
    lines += [
        'Acquire::Languages "none";',
        'APT::Architecture "%s";' % arch,
        'APT::Architectures "%s";' % arch,
        'Dir::State "%s/";' % state,
        'Dir::State::status "%s/status";' % state,
        'Dir::Cache "%s/cache/";' % state,
        'Dir::Log "%s/log/";' % state,
        'Dir::Etc::sourcelist "%s/sources.list";' % state,
        'Dir::Etc::sourceparts "-";',
        'Dir::Etc::main "%s/empty/none";' % state,
        'Dir::Etc::parts "%s/empty/";' % state,
        'Dir::Etc::preferences "%s/empty/none";' % state,
        'Dir::Etc::preferencesparts "%s/empty/";' % state,
    ]
    # The _apt user apt downloads as cannot write into root's home.
    if os.geteuid() == 0:
        lines.append('APT::Sandbox::User "root";')
    with open(os.path.join(state, "apt.conf"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def apt_state(arch, release=RELEASE):
    """The directory of ARCH's apt state for RELEASE, $CACHE/apt/RELEASE-ARCH."""
    return os.path.join(CACHE, "apt", "%s-%s" % (release, arch))


def target_apt(arch, tool, args, release=RELEASE, **options):
    """apt-get or apt-cache (TOOL) with ARGS for ARCH of RELEASE (the running
    one unless given: another release's packages are read from the same
    mirror), in an apt state of its own: Debian's main archive only
    (RELEASE, -updates, -security) from the host's Debian mirror, an empty
    dpkg status, package lists updated when they are missing or a day old.
    OPTIONS go to subprocess.run; returns its CompletedProcess. One apt at a
    time in a state."""
    state = apt_state(arch, release)
    for sub in ("lists/partial", "cache/archives/partial", "log", "empty"):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    with open(os.path.join(state, "lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        open(os.path.join(state, "status"), "a", encoding="utf-8").close()
        _write_config(state, arch)
        env = dict(os.environ, APT_CONFIG=os.path.join(state, "apt.conf"))
        sources, updated = os.path.join(state, "sources.list"), os.path.join(state, "updated")
        if not os.path.isfile(sources) or not _younger(updated, 24 * 3600):
            key = "/usr/share/keyrings/debian-archive-keyring.gpg"
            archive, security = debian_mirrors()
            with open(sources, "w", encoding="utf-8") as f:
                f.write("deb [signed-by=%s] %s %s main\n" % (key, archive, release))
                f.write("deb [signed-by=%s] %s %s-updates main\n" % (key, archive, release))
                f.write("deb [signed-by=%s] %s %s-security main\n" % (key, security, release))
            # Its progress on standard error: a caller reads apt's answers on
            # standard output alone.
            done = subprocess.run(["apt-get", "update", "-q"], stdout=sys.stderr, env=env, check=False)
            if done.returncode != 0:
                raise Failure("apt-get update of the %s apt state (Debian %s) exited %d (its words above)" % (
                    arch, release, done.returncode))
            open(updated, "w", encoding="utf-8").close()
        return common.run([tool, *args], env=env, **options)


def _younger(path, seconds):
    try:
        return time.time() - os.path.getmtime(path) < seconds
    except OSError:
        return False


# Packages downloaded and unpacked outside dpkg: the guests' kernels and
# busybox, the emulated board's programs, lava-server's device types.

def verified(deb, sha256=""):
    """Whether DEB is whole, and the archive's where a hash is given."""
    if not os.path.isfile(deb):
        return False
    if subprocess.run(["dpkg-deb", "--info", deb], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, check=False).returncode != 0:
        return False
    return not sha256 or file_sha256(deb) == sha256


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def deb_uri(arch, package, release=RELEASE):
    """The file name and SHA256 of the archive's current .deb of PACKAGE for
    ARCH of RELEASE, as (NAME, HASH), HASH "" where apt gives none. apt's
    answer ('URI' NAME SIZE HASH) is read from its standard output alone:
    the state's own update says its progress before it, on standard error.
    Fails naming apt's error where it gives no answer."""
    with tempfile.TemporaryDirectory() as empty:
        # In an empty directory: apt names nothing that is already there.
        done = target_apt(arch, "apt-get", ["download", "--print-uris", "-q", package], release=release,
                          cwd=empty, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = done.stdout.split("\n", 1)[0]
    words = first.split()
    name = words[1] if len(words) > 1 else ""
    if done.returncode != 0 or not (name.startswith(package + "_") and name.endswith(".deb")):
        errors = [line for line in done.stderr.splitlines() if re.match(r"^(E|W): ", line)]
        raise Failure("Debian %s has no %s for %s to download (apt said: %s)" % (
            release, package, arch, errors[-1] if errors else first or "nothing"))
    sha = words[3] if len(words) > 3 else ""
    return name, sha[len("SHA256:"):] if sha.startswith("SHA256:") else ""


def fetch(arch, package, directory, release=RELEASE):
    """The path of the archive's current .deb of PACKAGE for ARCH in
    DIRECTORY, downloaded when it is missing or damaged. Other versions of
    the package go, and so do files no download has named for a month (an
    older kernel ABI's). Call it holding DIRECTORY's lock."""
    name, sha = deb_uri(arch, package, release)
    deb = os.path.join(directory, name)
    if not verified(deb, sha):
        print("downloading %s" % name, file=sys.stderr, flush=True)
        with tempfile.TemporaryDirectory(dir=directory, prefix=".get.") as tmp:
            done = target_apt(arch, "apt-get", ["download", "-q", package], release=release, cwd=tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                print(done.stdout, end="", file=sys.stderr)
                download_refused(done.stdout, "%s for %s (Debian %s)" % (package, arch, release))
            if not verified(os.path.join(tmp, name), sha):
                raise Failure("the download of %s does not match the archive's hash; run it again" % name)
            os.replace(os.path.join(tmp, name), deb)
    os.utime(deb)
    for other in glob.glob(os.path.join(directory, glob.escape(package) + "_*.deb")):
        if other != deb:
            os.remove(other)
    for old in glob.glob(os.path.join(directory, "*.deb")):
        if time.time() - os.path.getmtime(old) > 30 * 24 * 3600:
            os.remove(old)
    return deb


def unpacked(deb):
    """The directory holding DEB's files, unpacked once beside it, under a
    temporary name until whole."""
    directory = os.path.join(os.path.dirname(deb), "unpacked", os.path.basename(deb)[:-len(".deb")])
    if not os.path.isdir(directory):
        os.makedirs(os.path.dirname(directory), exist_ok=True)
        tmp = tempfile.mkdtemp(dir=os.path.dirname(directory), prefix=os.path.basename(directory) + ".new.")
        common.output(["dpkg-deb", "-x", deb, tmp], "dpkg-deb -x " + os.path.basename(deb))
        os.rename(tmp, directory)
    return directory


def downloads(arch, packages, release=RELEASE):
    """The unpacked directory of each of PACKAGES for ARCH, downloaded and
    unpacked under the lock of ARCH's download directory
    ($CACHE/system/RELEASE-ARCH): guests of one architecture share them.
    Unpacked packages no longer downloaded go."""
    directory = os.path.join(CACHE, "system", "%s-%s" % (release, arch))
    os.makedirs(os.path.join(directory, "unpacked"), exist_ok=True)
    with open(os.path.join(directory, "lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for left in glob.glob(os.path.join(directory, ".get.*")) + \
                glob.glob(os.path.join(directory, "unpacked", "*.new.*")):
            shutil.rmtree(left, ignore_errors=True)
        dirs = [unpacked(fetch(arch, package, directory, release)) for package in packages]
        for there in glob.glob(os.path.join(directory, "unpacked", "*")):
            if not os.path.isfile(os.path.join(directory, os.path.basename(there) + ".deb")):
                shutil.rmtree(there, ignore_errors=True)
    return dirs


def main(args):
    """The mode `apt`, for as_root: as root only."""
    if os.geteuid() != 0 or not args:
        raise common.Misuse("usage: ./bootstrap apt [--cwd DIR] [--preseed LINE] install|build-dep|purge ARG... "
                            "(as root)")
    return apt_as_root(args)


def target_apt_main(args):
    """The mode `target-apt [--release RELEASE] ARCH apt-get|apt-cache ARG...`:
    apt in ARCH's apt state, as the lanes use it."""
    from host import tables  # pylint: disable=import-outside-toplevel
    usage = "usage: ./bootstrap target-apt [--release RELEASE] ARCH apt-get|apt-cache ARGS..."
    release = RELEASE
    if args[:1] == ["--release"]:
        if len(args) < 2 or not re.match(r"^[a-z]+$", args[1]):
            raise common.Misuse(usage)
        release, args = args[1], args[2:]
    if len(args) < 2:
        raise common.Misuse(usage)
    tables.tables().arch(args[0])
    if args[1] not in ("apt-get", "apt-cache"):
        raise common.Misuse(usage)
    return target_apt(args[0], args[1], args[2:], release=release).returncode
