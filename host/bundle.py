"""./bootstrap bundle suite|probe OUT ARCH SYSROOT FILE...: a bundle of ARCH
programs that runs on a machine that has nothing but a Linux kernel and a
POSIX shell (CMake makes the suite's; the system and board lanes a probe's).

OUT holds the FILEs side by side, the loader and every library they need in
OUT/lib (found through each file's run path, then ARCH's library
directories in SYSROOT, / for this machine's own architecture), OUT/run
(device/bundle-run.sh), which starts them with that loader and those
libraries alone, never the machine's own, and OUT/origins, which says
which file of the machine that made it each library is (the lanes name the
NSPR under test by it). OUT.tar.gz is the same bundle as one file. Made
under a temporary name: OUT is whole or absent.

  suite: FILEs are the probe (clockwait), the suite's runner
    (clockwait-tests) and its modules; `OUT/run [OPTION...]` runs the suite
    (the runner's options; --emulator WORD, first, runs it through an
    emulator such as qemu-arm on a machine of another architecture).
  probe: FILE is one build's probe; `OUT/run` runs it once with the loader
    reporting what it loads (LD_DEBUG=files), everything on standard output.
"""

import os
import re
import shutil
import tempfile

from host import common, elf, tables
from host.common import TOP, Failure, Misuse

RUN = os.path.join(TOP, "device", "bundle-run.sh")
USAGE = "usage: ./bootstrap bundle suite|probe OUT ARCH SYSROOT FILE..."


def origins(bundle):
    """What the bundle's origins file says: {lib/NAME: file of the machine
    that made it}; {} where it has none."""
    found = {}
    try:
        with open(os.path.join(bundle, "origins"), encoding="utf-8") as f:
            for line in f:
                lib, _, file = line.strip().partition(" ")
                if lib:
                    found[lib] = file
    except OSError:
        pass
    return found


def _copy(source, dest):
    """SOURCE's bytes at DEST, with the modes a umask of 022 gives."""
    shutil.copyfile(source, dest)
    os.chmod(dest, 0o755 if os.stat(source).st_mode & 0o111 else 0o644)


def write_run(directory, kind, arch, loader):
    """The script that starts the bundle in DIRECTORY, for its kind,
    architecture, loader and files."""
    files = sorted(f for f in os.listdir(directory)
                   if f not in ("run", "origins") and os.path.isfile(os.path.join(directory, f)))
    libraries = sorted(os.listdir(os.path.join(directory, "lib")))
    values = {"kind": kind, "arch": arch, "loader": loader, "files": '"%s"' % " ".join(files),
              "libraries": '"%s"' % " ".join(libraries)}
    with open(RUN, encoding="utf-8") as f:
        text = f.read()
    for name, value in values.items():
        text = re.sub(r"^%s=.*$" % name, lambda _, n=name, v=value: "%s=%s" % (n, v), text, count=1, flags=re.M)
    path = os.path.join(directory, "run")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


def make(kind, out, arch, sysroot, files):
    """The bundle OUT (see the module's words), and OUT.tar.gz; returns OUT."""
    multiarch = tables.tables().arch(arch).multiarch
    sysroot = sysroot.rstrip("/")
    parent = os.path.dirname(os.path.abspath(out))
    os.makedirs(parent, exist_ok=True)
    for left in (p for p in os.listdir(parent) if p.startswith(os.path.basename(out) + ".new.")):
        shutil.rmtree(os.path.join(parent, left), ignore_errors=True)
    tmp = tempfile.mkdtemp(dir=parent, prefix=os.path.basename(out) + ".new.")
    try:
        # The bundle's modes are its own, not the builder's: a login's umask
        # (0002 on Debian 13) would make its files group-writable.
        os.chmod(tmp, 0o755)
        os.mkdir(os.path.join(tmp, "lib"), 0o755)
        for file in files:
            if not os.path.isfile(file):
                raise Failure("%s is missing: build it first" % file)
            _copy(file, os.path.join(tmp, os.path.basename(file)))
        try:
            found = elf.closure(sysroot, multiarch, files)
        except LookupError as e:
            raise Failure("%s: the bundle cannot be made whole" % e)
        with open(os.path.join(tmp, "origins"), "w", encoding="utf-8") as said:
            for path, file in found:
                name = os.path.basename(path)
                _copy(file, os.path.join(tmp, "lib", name))
                said.write("lib/%s %s\n" % (name, file))
        os.chmod(os.path.join(tmp, "origins"), 0o644)
        loader = elf.interpreter(files[0])
        if not loader:
            raise Failure("%s names no dynamic loader" % files[0])
        write_run(tmp, kind, arch, os.path.basename(loader))
        # Under its final name, and as one file beside it.
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(out + ".tar.gz"):
            os.remove(out + ".tar.gz")
        os.rename(tmp, out)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    name = os.path.basename(out)
    common.output(["tar", "-C", parent, "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                   "-czf", out + ".tar.gz.new", name], "tar")
    os.replace(out + ".tar.gz.new", out + ".tar.gz")
    return out


def main(args):
    if len(args) < 5 or args[0] not in ("suite", "probe"):
        raise Misuse(USAGE)
    if args[0] == "probe" and len(args) != 5:
        raise Misuse("a probe bundle holds one probe")
    print(make(args[0], os.path.abspath(args[1]), args[2], args[3], [os.path.abspath(f) for f in args[4:]]))
    return 0


def probe_bundle(tree_dir, arch):
    """The probe bundle of the build tree TREE_DIR's probe, made afresh:
    TREE/bundle/clockwait-probe-ARCH, with the NSPR the probe was built
    against (from the sysroot the tree was built with, for another
    architecture)."""
    from host import tree as trees  # pylint: disable=import-outside-toplevel
    sysroot = "/"
    if arch != tables.host_arch():
        sysroot = trees.cache_value(tree_dir, "CLOCKWAIT_SYSROOT") or os.path.join(TOP, "build-sysroot", arch)
    return make("probe", os.path.join(tree_dir, "bundle", "clockwait-probe-" + arch), arch, sysroot,
                [os.path.join(tree_dir, "clockwait")])
