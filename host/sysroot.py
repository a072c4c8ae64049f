"""./bootstrap sysroot ARCH: build-sysroot/ARCH, the target's own Debian
packages unpacked, to link the probe and its tests against and to run them
with qemu -L. It is made again only when the packages it would hold have
changed; it prints its path. Where the archive lacks or will not serve one
of the packages for ARCH, it says which and ends with 69. DEBIAN/symbols and
DEBIAN/shlibs in it merge the packages' control files, for dpkg-shlibdeps
-S; .packages lists the packages (NAME=VERSION), written last: a sysroot
without it is never trusted."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from host import apt, common, tables
from host.common import RELEASE, TOP, Failure, Misuse, Unavailable

PACKAGES = ("libc6", "libstdc++6", "libgcc-s1", "libnspr4", "libnspr4-dev", "libgtest-dev")
OUT = os.path.join(TOP, "build-sysroot")
# What Debian's merged /usr joins into /usr.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libo32", "libx32")


def resolve(arch, packages=PACKAGES):
    """The packages to unpack, NAME=VERSION, sorted."""
    done = apt.target_apt(arch, "apt-get", ["install", "-s", "-q", "--no-install-recommends", *packages],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout, end="", file=sys.stderr)
        unresolvable(arch, packages)
    found = []
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) >= 3 and words[0] == "Inst":
            found.append("%s=%s" % (words[1], words[2].lstrip("(")))
    return sorted(found)


def unresolvable(arch, packages):
    """Names the first package that Debian lacks for ARCH, and ends."""
    for package in packages:
        done = apt.target_apt(arch, "apt-cache", ["show", "-q", package], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            continue
        if re.search(r"Unable to locate package|No packages found", done.stderr):
            raise Unavailable("%s is not in Debian %s for %s" % (package, RELEASE, arch))
        raise Failure("apt-cache could not look %s up for %s: %s" % (package, arch, common.last_line(done.stderr)))
    raise Failure("%s cannot be installed together on Debian %s for %s" % (" ".join(packages), RELEASE, arch))


def deb_of(archives, entry):
    """The downloaded package of NAME=VERSION (an epoch's colon is %3a), or None."""
    name, _, version = entry.partition("=")
    debs = glob.glob(os.path.join(archives, "%s_%s_*.deb" % (name, version.replace(":", "%3a"))))
    return debs[0] if debs else None


def merged_usr(root):
    """Joins /lib and the like of ROOT into ROOT/usr, as merged /usr has
    them, leaving links in their place; makes every absolute link relative,
    so that none leads out of ROOT; and gives ROOT an empty ld.so.cache,
    without which an emulated loader reads this machine's."""
    for name in MERGED:
        top_dir, usr_dir = os.path.join(root, name), os.path.join(root, "usr", name)
        if os.path.isdir(top_dir) and not os.path.islink(top_dir):
            os.makedirs(usr_dir, exist_ok=True)
            common.output(["cp", "-a", top_dir + "/.", usr_dir + "/"], "cp -a")
            shutil.rmtree(top_dir)
        if os.path.lexists(usr_dir):
            os.symlink("usr/" + name, top_dir)
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            link = os.path.join(directory, name)
            if not os.path.islink(link):
                continue
            target = os.readlink(link)
            if not target.startswith("/"):
                continue
            if re.match(r"^/(%s)/" % "|".join(MERGED), target):
                target = "/usr" + target
            os.remove(link)
            os.symlink(os.path.relpath(os.path.normpath(root + target), directory), link)
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    open(os.path.join(root, "etc", "ld.so.cache"), "w", encoding="utf-8").close()


def make(arch):
    """build-sysroot/ARCH, up to date; returns its path."""
    tables.tables().arch(arch)
    sysroot = os.path.join(OUT, arch)
    archives = os.path.join(apt.apt_state(arch), "cache", "archives")
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, ".%s.lock" % arch), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        wanted = resolve(arch)
        try:
            with open(os.path.join(sysroot, ".packages"), encoding="utf-8") as f:
                if f.read().split() == wanted:
                    return sysroot
        except OSError:
            pass
        # apt's own words say why a download failed: what is missing after it
        # is what the archive would not serve where it answered 404, and a
        # failure (the network, a proxy) otherwise.
        done = apt.target_apt(arch, "apt-get", ["install", "--download-only", "-y", "-q", "--no-install-recommends",
                                                *PACKAGES], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(done.stdout, end="", file=sys.stderr)
        absent = [entry for entry in wanted if not deb_of(archives, entry)]
        if absent:
            apt.download_refused(done.stdout, "%s for %s (Debian %s)" % (" ".join(absent), arch, RELEASE))
        # Under the lock, what is left of an interrupted run can go.
        for left in glob.glob(os.path.join(OUT, ".%s.tmp.*" % arch)):
            shutil.rmtree(left, ignore_errors=True)
        tmp = tempfile.mkdtemp(dir=OUT, prefix=".%s.tmp." % arch)
        try:
            unpack(tmp, [deb_of(archives, entry) for entry in wanted])
            merged_usr(tmp)
            with open(os.path.join(tmp, ".packages"), "w", encoding="utf-8") as f:
                f.write("\n".join(wanted) + "\n")
            if os.path.lexists(sysroot):
                os.rename(sysroot, tempfile.mkdtemp(dir=OUT, prefix=".%s.tmp." % arch) + "/old")
            os.rename(tmp, sysroot)
        finally:
            for left in glob.glob(os.path.join(OUT, ".%s.tmp.*" % arch)):
                shutil.rmtree(left, ignore_errors=True)
    return sysroot


def unpack(root, debs):
    """The packages DEBS unpacked into ROOT, their symbols and shlibs control
    files merged into ROOT/DEBIAN."""
    control = os.path.join(root, "DEBIAN")
    os.mkdir(control)
    for deb in debs:
        common.output(["dpkg-deb", "-x", deb, root], "dpkg-deb -x " + os.path.basename(deb))
        with tempfile.TemporaryDirectory() as unpacking:
            common.output(["dpkg-deb", "-e", deb, unpacking], "dpkg-deb -e " + os.path.basename(deb))
            for name in ("symbols", "shlibs"):
                part = os.path.join(unpacking, name)
                if os.path.isfile(part):
                    with open(part, encoding="utf-8") as f, open(os.path.join(control, name), "a",
                                                                 encoding="utf-8") as merged:
                        merged.write(f.read())


def main(args):
    if len(args) != 1:
        raise Misuse("usage: ./bootstrap sysroot ARCH")
    print(make(args[0]))
    return 0
