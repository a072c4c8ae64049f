"""Build trees configured and built, brought up to date before their programs
run, and read back (their CMake cache, the NSPR they are built against);
copies of the checkout."""

import os
import re
import shutil
import subprocess
import sys

from host import apt, common, jobs, tables
from host.common import TOP, Failure, Misuse


def enough_space():
    """A configure or build on a full disk leaves truncated files that later
    runs trip over without a word of why: refuse before, and name the disk."""
    stat = os.statvfs(TOP)
    free = stat.f_bavail * stat.f_frsize // 1024
    if free < 50 * 1024:
        raise Failure("only %d MiB free on the disk that holds %s; building needs about 50 MiB: free some "
                      "space, then run this again" % (free // 1024, TOP))


def configure(directory, *args):
    """Configures the build tree DIRECTORY every time, so that a failed,
    interrupted or different configure is never taken for a good one. A
    tree's first configure shows CMake's report; later ones speak only on
    failure."""
    enough_space()
    jobs.hold_tree(directory)
    command = ["cmake", "-S", TOP, "-B", directory, *args]
    if not os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
        status = common.run(command).returncode
    else:
        done = common.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        status = done.returncode
        if status != 0:
            print(done.stdout, end="", file=sys.stderr, flush=True)
    if status != 0:
        enough_space()
        raise Failure("configuring %s failed" % directory)


def compile_tree(directory, *args):
    """Builds quietly; the compiler's words only where it fails (they are in
    DIRECTORY/build.log)."""
    common.say("building %s" % directory)
    log = os.path.join(directory, "build.log")
    status = jobs.quietly(log, "building " + directory,
                          ["cmake", "--build", directory, *args, "--parallel", str(jobs.cores())])
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
        enough_space()
        raise Failure("building %s failed" % directory)


def cache_value(tree, name):
    """The value of NAME in the build tree's CMake cache; "" where the tree
    has none or it is NOTFOUND."""
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.match(r"^%s:[A-Z]*=(.*)$" % re.escape(name), line.rstrip("\n"))
                if found:
                    return "" if found.group(1).endswith("-NOTFOUND") else found.group(1)
    except OSError:
        pass
    return ""


def nspr_of(tree):
    """The NSPR a tree's probe is built against, and where it was found,
    from the tree's cache; "" for a tree not configured yet."""
    library, root = cache_value(tree, "NSPR_LIBRARY"), cache_value(tree, "NSPR_SEARCHED_ROOT")
    if not library:
        return ""
    if root:
        return "%s (from NSPR_ROOT=%s)" % (library, root)
    return "%s (the system's or pkg-config's: no NSPR_ROOT)" % library


def tree_of(arch):
    """The build tree of the suite for ARCH."""
    return os.path.join(TOP, "build" if arch == tables.host_arch() else "build-" + arch)


def fresh_suite(arch):
    """Brings ARCH's suite tree, its bundle included, up to date (this
    machine's by the test lane's configure, another's by its cross lane) and
    returns the tree. Ends as that lane did where it fails (69 where the
    archive does not serve the architecture)."""
    directory = tree_of(arch)
    if arch == tables.host_arch():
        with redirect_stdout_to_stderr():
            configure(directory, "-DBUILD_TESTING=ON", "-DCLOCKWAIT_REQUIRE_GTEST=ON")
            compile_tree(directory)
            compile_tree(directory, "--target", "bundle")
        return directory
    # What the cross lane installs, here in the foreground, where sudo may
    # ask for a password; then the lane's words only where it fails, and
    # while it builds, a line now and then.
    triplet = tables.tables().arch(arch).triplet
    with redirect_stdout_to_stderr():
        apt.need("qemu-user", "g++-" + triplet)
        os.makedirs(directory, exist_ok=True)
        log = os.path.join(directory, "fresh.log")
        status = jobs.quietly(log, "building the %s suite" % arch, [*common.HOST, "cross", "--build-only", arch])
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
        raise common.Stop(None, status)
    return directory


def fresh_probe(directory):
    """Brings the probe of the build tree DIRECTORY (one's own, say) up to date."""
    if not os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
        raise Misuse("%s is no build tree: configure it first (cmake -S %s -B %s ...)" % (directory, TOP, directory))
    with redirect_stdout_to_stderr():
        compile_tree(directory, "--target", "clockwait")


def built_for(tree):
    """The Debian architecture a build tree's programs are for."""
    return cache_value(tree, "DEB_HOST_ARCH") or tables.host_arch()


class redirect_stdout_to_stderr:  # pylint: disable=invalid-name
    """Within it, what this program and its children print on standard output
    goes to standard error: a caller reads a result on standard output."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        os.dup2(2, 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)


def copy_checkout(dest):
    """Makes DEST a copy of the checkout's files, those git tracks as they
    are in the work tree (less those deleted); outside git, all but the build
    trees."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    # A checkout copied without git (a fresh machine has none) is no repository.
    inside = shutil.which("git") is not None and subprocess.run(
        ["git", "-C", TOP, "rev-parse", "--git-dir"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        check=False).returncode == 0
    if inside:
        listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], capture_output=True, check=True).stdout
        files = [f for f in listed.split(b"\0") if f and os.path.lexists(os.path.join(TOP.encode(), f))]
        # pylint: disable-next=consider-using-with
        pack = subprocess.Popen(["tar", "-C", TOP, "--null", "-T", "-", "-cf", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    else:
        files = None
        # pylint: disable-next=consider-using-with
        pack = subprocess.Popen(["tar", "-C", TOP, "--exclude=./build*", "-cf", "-", "."], stdout=subprocess.PIPE)
    unpack = subprocess.Popen(["tar", "-C", dest, "-xf", "-"], stdin=pack.stdout)  # pylint: disable=consider-using-with
    pack.stdout.close()
    if files is not None:
        pack.stdin.write(b"\0".join(files) + b"\0")
        pack.stdin.close()
    if pack.wait() != 0 or unpack.wait() != 0:
        raise Failure("could not copy the checkout to %s" % dest)


def describe_nspr(library, sysroot=None):
    """LIBRARY (a libnspr4.so of this machine, or of SYSROOT) as its user
    knows it: the file, and the Debian package it came from with its version
    where dpkg (or the sysroot's list of packages) knows one."""
    path = os.path.realpath(library)
    if sysroot and path.startswith(os.path.realpath(sysroot) + "/"):
        versions = {}
        try:
            with open(os.path.join(sysroot, ".packages"), encoding="utf-8") as f:
                for line in f:
                    name, _, version = line.strip().partition("=")
                    versions[name] = version
        except OSError:
            pass
        inside = path[len(os.path.realpath(sysroot)):]
        if "libnspr4" in versions:
            return "%s (Debian's libnspr4 %s, in the sysroot)" % (inside, versions["libnspr4"])
        return library
    done = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=False)
    if done.returncode == 0 and ":" in done.stdout:
        package = done.stdout.split(":")[0].split(",")[0].strip()
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                                 check=False).stdout.strip()
        return "%s (%s %s)" % (library, package, version) if version else "%s (%s)" % (library, package)
    return library
