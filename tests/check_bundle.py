#!/usr/bin/python3
"""check_bundle.py BUNDLE [EMULATOR]

The suite's bundle, unpacked from its tarball into a new directory, runs the
whole suite there with its own loader and libraries alone (through
EMULATOR, qemu-user without a sysroot, for another architecture's), and
names its own copy of libnspr4.so on its NSPR line. A probe that is not a
program, given to the bundle's run, is refused in one line before any case
runs; a bundle whose programs this machine cannot run says so and stops, as
does one that lacks a library; made again under a login's umask 0002, its
files are writable by their owner alone.
"""

import os
import re
import stat
import sys
import tarfile
import tempfile

from checks import TOP, Check, another_machine, run, with_machine, write

check = Check()
bundle = sys.argv[1]
emulator = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else ""
name = os.path.basename(bundle)
work = tempfile.mkdtemp()
if not os.path.isfile(bundle + ".tar.gz"):
    print("FAIL: no %s.tar.gz: build the bundle target" % bundle)
    sys.exit(1)
args = ["--emulator", emulator] if emulator else []


def unpacked(where):
    """A fresh copy of the bundle in WORK/WHERE."""
    os.mkdir(os.path.join(work, where))
    run(["tar", "-C", os.path.join(work, where), "-xzf", bundle + ".tar.gz"])
    return os.path.join(work, where, name)


copy = unpacked("whole")
# Not from the directory it stands in: the run script finds its files.
ran = run([os.path.join(copy, "run")] + args, cwd="/", env={"PATH": "/usr/bin:/bin"})
check.expect(ran.status == 0 and re.search(r"^[1-9][0-9]* passed, 0 failed", ran.out, re.M),
             "the bundle's suite: %s" % (ran.lines() or ["nothing"])[-1], "exited %d:\n%s" % (ran.status, ran.tail()))
nspr = [line for line in ran.lines() if line.startswith("NSPR ")]
check.expect(nspr and nspr[0].startswith("NSPR %s/lib/libnspr4.so: " % copy),
             "the bundle's suite names its own libnspr4.so", "it says %s" % (nspr or ["no NSPR line"]))

# A file that is no program in the probe's place, started through the
# bundle's loader (and the emulator): refused before any case runs.
garbage = write(os.path.join(work, "garbage"), b"\x7fELFgarbage", 0o755)
ran = run([os.path.join(copy, "run")] + args + ["--probe", garbage])
check.expect(ran.status == 1 and ran.out == "" and len(ran.err.splitlines()) == 1
             and ran.err.startswith("clockwait-tests: the probe %s cannot be run (" % garbage),
             "a probe that is not a program: %s" % ran.err.strip(),
             "exited %d, said %r %r" % (ran.status, ran.out[-300:], ran.err))

if not emulator:
    # The loader marked as made for another machine, as a bundle of another
    # architecture looks to this one. Only without an emulator: qemu would
    # refuse it in its own words.
    copy = unpacked("foreign")
    lib = os.path.join(copy, "lib")
    loader = os.path.join(lib, sorted(f for f in os.listdir(lib) if f.startswith("ld-"))[0])
    with_machine(loader, loader + ".new", another_machine(loader))
    os.replace(loader + ".new", loader)
    ran = run([os.path.join(copy, "run")])
    if ran.status != 1 or not re.search(r"^run: this bundle holds Debian [a-z0-9]* programs, which this machine"
                                        r" \([^)]*\) cannot run", ran.err, re.M):
        check.fail("a bundle of another machine exited %d: %s" % (ran.status, ran.both))
    elif re.search(r" (pass|fail) ", ran.out):
        check.fail("a bundle of another machine ran cases")
    else:
        check.ok("a bundle of another machine: %s" % ran.err.strip())

    # Made under a login's umask 0002 (Debian 13's), the bundle's files are
    # writable by their owner alone, as under 022. Only this machine's own
    # architecture: its libraries are at /.
    arch = name[len("clockwait-suite-"):]
    remade = os.path.join(work, "remade", name)
    files = [os.path.join(bundle, f) for f in ("clockwait", "clockwait-tests")] + sorted(
        os.path.join(bundle, f) for f in os.listdir(bundle) if re.match(r"clockwait_.*\.so$", f))
    old = os.umask(0o002)
    try:
        ran = run(["/usr/bin/python3", "-B", os.path.join(TOP, "host"), "bundle", "suite", remade, arch, "/"] + files)
    finally:
        os.umask(old)
    if ran.status != 0:
        check.fail("the bundle made again under umask 0002 exited %d: %s" % (ran.status, ran.tail(3)))
    else:
        with tarfile.open(remade + ".tar.gz") as tar:
            writable = [member.name for member in tar if not member.issym()
                        and member.mode & (stat.S_IWGRP | stat.S_IWOTH)]
        check.expect(not writable, "the bundle made under umask 0002 holds no file others may write",
                     " ".join(writable[:3]))

copy = unpacked("lacking")
os.remove(os.path.join(copy, "lib", "libnspr4.so"))
ran = run([os.path.join(copy, "run")] + args)
check.expect(ran.status == 1 and re.search(r"^run: the bundle in .* lacks lib/libnspr4\.so", ran.err, re.M),
             "a bundle without libnspr4.so exits 1: %s" % ran.err.strip(),
             "exited %d, saying: %s" % (ran.status, ran.tail(3)))

run(["rm", "-rf", work])
check.finish("the bundle runs where it is, with what it carries")
