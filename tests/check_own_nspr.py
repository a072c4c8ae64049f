#!/usr/bin/python3
"""check_own_nspr.py SOURCE WORK STANDIN PARTIAL ERRORLESS INCLUDE PROBE [CMAKE-ARG...] -- [EMULATOR...]

Builds the project in WORK against NSPRs of one's own: the stand-in STANDIN
(a libnspr4.so whose clock is a periodic signal, so that the probe prints
-1) with NSPR's headers from INCLUDE, laid out as an installed prefix and as
an NSPR object directory; PARTIAL and ERRORLESS are libnspr4.so files that
lack PR_EnableClockInterrupts and PR_SetError. Each probe run has a time
limit, so that a probe that never ends fails here in seconds. CMAKE-ARGs
configure each build for the same target as this one; a cross build's
programs run through EMULATOR.

  - NSPR_ROOT at either layout (absolute, or relative to the directory cmake
    runs in, as a CMake or an environment variable), or (native builds)
    PKG_CONFIG_PATH at the prefix's nspr.pc: configuring names that NSPR;
    the probe has a run path to it and prints "select returned -1" from the
    build tree with a clean environment, and again after cmake --install;
  - a tree configured with NSPR_ROOT in the environment says so and goes
    back to the system's NSPR when the variable is gone;
  - the probe built against the system's NSPR (PROBE) runs another one
    through LD_LIBRARY_PATH;
  - NSPR_ROOT without a usable NSPR (no such directory, empty, headers or
    library alone, a library of another architecture, a library without one
    of the probe's two calls, one that needs a library there is not) fails
    to configure, says why in one line first, naming NSPR_ROOT or the
    library (and, for another architecture's, both architectures), and
    leaves no build a later build would use.
"""

import os
import re
import shutil
import subprocess
import sys

from checks import Check, another_machine, copy_tree, elf_machine, pr_version, run, with_machine, write

from host import elf

# The words FindNSPR gives a machine, for those this check makes or builds for.
MACHINES = {3: "x86", 8: "MIPS", 21: "PowerPC64", 22: "S/390", 40: "ARM", 62: "x86-64", 183: "AArch64",
            243: "RISC-V"}

check = Check()
src, work, standin, partial, errorless, include, probe = sys.argv[1:8]
rest = sys.argv[8:]
cmake_args = rest[:rest.index("--")] if "--" in rest else rest
emulator = rest[rest.index("--") + 1:] if "--" in rest else []
# Each case sets what it needs; the caller's own NSPR must not stand in for
# the one a case names.
base_env = dict(os.environ)
for name in ("NSPR_ROOT", "PKG_CONFIG_PATH"):
    base_env.pop(name, None)

# A probe run's time limit: its two-second wait, however slowly emulated.
LIMIT = 30
stopped = False


def probe_line(exe, *env):
    """The probe's line, run as a harness would, with nothing of this
    environment but ENV (NAME=VALUE), and stopped at the limit. Once one
    was stopped, the probes built from the same source after it would be
    too: they are not run, and say so, so that the check ends in seconds."""
    global stopped
    if stopped:
        return "not run: a probe before it never ended"
    if emulator:
        command = list(emulator) + [word for kv in env for word in ("-E", kv)] + [exe]
        environment = {}
    else:
        command = [exe]
        environment = dict(kv.split("=", 1) for kv in env)
    try:
        done = subprocess.run(command, env=environment, capture_output=True, timeout=LIMIT,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        stopped = True
        return "stopped at the %d s limit" % LIMIT
    return (done.stdout + done.stderr).decode("utf-8", "replace").strip()


def expect_ticking(check, what, exe, *env):
    line = probe_line(exe, *env)
    check.expect(line == "select returned -1", "%s printed '%s'" % (what, line), "not 'select returned -1'")


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
prefix, obj = os.path.join(work, "prefix"), os.path.join(work, "obj")
for lib_dir, inc_dir in ((prefix + "/lib", prefix + "/include/nspr"), (obj + "/dist/lib", obj + "/dist/include/nspr")):
    os.makedirs(lib_dir)
    copy_tree(include, inc_dir)
    shutil.copy2(standin, lib_dir + "/libnspr4.so")
version = pr_version(include)
os.makedirs(prefix + "/lib/pkgconfig")
write(prefix + "/lib/pkgconfig/nspr.pc", """prefix=%s
libdir=${prefix}/lib
includedir=${prefix}/include/nspr

Name: NSPR
Description: The stand-in NSPR of clockwait's tests
Version: %s
Libs: -L${libdir} -lnspr4
Cflags: -I${includedir}
""" % (prefix.replace(" ", "\\ "), version))


def configure(build, *args, env=None):
    """cmake for BUILD from WORK, against which a relative NSPR_ROOT is
    taken, with ENV (a dict) added to the environment."""
    environment = dict(base_env, PWD=work, **(env or {}))
    return run(["cmake", "-S", src, "-B", build, "-DBUILD_TESTING=OFF"] + cmake_args + list(args),
               cwd=work, env=environment)


def own(check, name, libdir, incdir, *args, env=None):
    build, inst = os.path.join(work, "build-" + name), os.path.join(work, "inst-" + name)
    ran = configure(build, *args, env=env)
    if ran.status != 0:
        check.fail("%s: configuring failed:\n%s" % (name, ran.both))
        return
    said = "-- NSPR %s: %s, %s/libnspr4.so" % (version, incdir, libdir)
    check.expect(said in ran.out.splitlines(), "%s: configuring names %s/libnspr4.so" % (name, libdir),
                 "\n".join(line for line in ran.both.splitlines() if "NSPR" in line))
    if run(["cmake", "--build", build]).status != 0:
        check.fail(name + ": build failed")
        return
    runpath = elf.runpath(build + "/clockwait")
    check.expect(runpath == ("RUNPATH", libdir), "%s: the probe's RUNPATH is %s" % (name, libdir),
                 "it is %s" % (runpath,))
    expect_ticking(check, name + ": the built probe", build + "/clockwait")
    if run(["cmake", "--install", build, "--prefix", inst]).status != 0:
        check.fail(name + ": install failed")
        return
    expect_ticking(check, name + ": the installed probe", inst + "/bin/clockwait")


def environment_gone(check):
    """The exported NSPR_ROOT gone, the tree that followed it takes the
    system's NSPR again, and the configure says why."""
    ran = configure(work + "/build-environment")
    if ran.status != 0:
        check.fail("environment: reconfiguring without NSPR_ROOT failed:\n" + ran.both)
        return
    said = "-- NSPR: no NSPR_ROOT now (NSPR_ROOT=%s before): looking for NSPR again" % prefix
    check.expect(said in ran.out.splitlines(), "environment: reconfiguring without NSPR_ROOT says so",
                 "\n".join(line for line in ran.both.splitlines() if "NSPR" in line))
    if run(["cmake", "--build", work + "/build-environment"]).status != 0:
        check.fail("environment: rebuilding without NSPR_ROOT failed")
        return
    runpath = elf.runpath(work + "/build-environment/clockwait")
    check.expect(runpath is None, "environment: without NSPR_ROOT the probe has no run path", "%s" % (runpath,))
    line = probe_line(work + "/build-environment/clockwait")
    check.expect(line == "select returned 0",
                 "environment: without NSPR_ROOT the probe printed '%s' (the system's NSPR)" % line,
                 "not 'select returned 0'")


def pointed_at_none(check):
    """A tree that built against one NSPR and is then pointed at none does
    not go on building with the old one."""
    if configure(work + "/build-prefix", "-DNSPR_ROOT=" + os.path.join(work, "empty")).status == 0:
        check.fail("reconfiguring with an empty NSPR_ROOT succeeded")
    elif run(["cmake", "--build", work + "/build-prefix", "--target", "clockwait"]).status == 0:
        check.fail("after a failed reconfigure the old tree still builds")
    else:
        check.ok("a tree reconfigured without NSPR no longer builds")


parts = [
    lambda c: (own(c, "prefix", prefix + "/lib", prefix + "/include/nspr", "-DNSPR_ROOT=" + prefix),
               pointed_at_none(c)),
    lambda c: own(c, "objdir", obj + "/dist/lib", obj + "/dist/include/nspr", "-DNSPR_ROOT=" + obj),
    # Relative, from the directory cmake runs in, not from the source tree.
    lambda c: own(c, "relative", obj + "/dist/lib", obj + "/dist/include/nspr", "-DNSPR_ROOT=obj"),
    lambda c: (own(c, "environment", prefix + "/lib", prefix + "/include/nspr", env={"NSPR_ROOT": "prefix"}),
               environment_gone(c)),
    lambda c: expect_ticking(c, "the system-built probe with LD_LIBRARY_PATH", probe,
                             "LD_LIBRARY_PATH=" + prefix + "/lib"),
]
if not emulator:
    parts.append(lambda c: own(c, "pkgconfig", prefix + "/lib", prefix + "/include/nspr", "-UNSPR_ROOT",
                               env={"PKG_CONFIG_PATH": prefix + "/lib/pkgconfig"}))


# Roots that hold no usable NSPR: name, what is in it, what its one line
# must say besides naming NSPR_ROOT.
def root(name, library=None, headers=True):
    path = os.path.join(work, name)
    os.makedirs(path)
    if headers:
        copy_tree(include, path + "/include/nspr")
    if library:
        os.makedirs(path + "/lib")
        shutil.copy2(library, path + "/lib/libnspr4.so")
    return path


root("empty", headers=False)
root("headers")
root("library", standin, headers=False)
# The same library marked as made for another machine; made as meant, or
# the case below would prove nothing about the check.
other = another_machine(standin)
foreign_lib = with_machine(standin, os.path.join(work, "foreign.so"), other)
with open(standin, "rb") as a, open(foreign_lib, "rb") as b:
    mine, theirs = a.read(), b.read()
check.expect(elf_machine(foreign_lib) == other and mine[:18] == theirs[:18] and mine[20:] == theirs[20:],
             "the foreign library differs only in its machine: " + elf.header(foreign_lib, "Machine"))
root("foreign", foreign_lib)
root("partial", partial)
root("errorless", errorless)
# The stand-in needing libx.so.6, which is nowhere, in place of libc.so.6:
# it links (its symbols are all found), and cannot be loaded.
unloadable = write(os.path.join(work, "unloadable.so"), mine.replace(b"libc.so.6", b"libx.so.6"), 0o755)
check.expect("libx.so.6" in elf.needed(unloadable), "the unloadable library needs libx.so.6",
             " ".join(elf.needed(unloadable)))
root("unloadable", unloadable)


def bits_and_order(path):
    with open(path, "rb") as lib:
        head = lib.read(6)
    return "%d-bit, %s-endian" % (32 if head[4] == 1 else 64, "little" if head[5] == 1 else "big")


arch_words = r"is a library for %s \(%s\), and this build is for %s \(%s\)$" % (
    re.escape(MACHINES.get(other, "machine %d" % other)), bits_and_order(foreign_lib),
    re.escape(MACHINES.get(elf_machine(standin), "machine %d" % elf_machine(standin))), bits_and_order(standin))
reasons = {
    "missing": r"^NSPR_ROOT is set to .*/missing, which is not a directory$",
    "empty": r"^NSPR_ROOT is set to .*/empty, which holds no NSPR: no prinit\.h in .* no libnspr4\.so in ",
    "headers": r"^NSPR_ROOT is set to .*/headers, which holds no NSPR: no libnspr4\.so in ",
    "library": r"^NSPR_ROOT is set to .*/library, which holds no NSPR: no prinit\.h in ",
    "foreign": r"^.*/foreign/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), " + arch_words,
    "partial": r"^.*/partial/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), does not link .*PR_EnableClockInterrupts",
    "errorless": r"^.*/errorless/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), does not link .*PR_SetError",
    # Where programs of the target run here: natively, or through the
    # emulator CMake runs them with.
    "unloadable": r"^.*/unloadable/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), links but does not load"
                  r".*libx\.so\.6",
}


def refused(check, bad, reason):
    path = os.path.join(work, bad)
    ran = configure(os.path.join(work, "build-" + bad), "-DNSPR_ROOT=" + path)
    lines = ran.err.splitlines()
    if ran.status == 0:
        check.fail("NSPR_ROOT=%s: configuring succeeded" % path)
        return
    first = (lines or [""])[0]
    check.expect(re.search(reason, first) and "NSPR_ROOT" in first and lines[1:2]
                 and lines[1].startswith("CMake Error"),
                 "NSPR_ROOT=%s: one line first: %s" % (path, first),
                 "its standard error begins:\n%s" % "\n".join(lines[:3]))
    check.expect(not os.path.exists(os.path.join(work, "build-" + bad, "Makefile")),
                 "NSPR_ROOT=%s: left no Makefile" % path)


parts += [lambda c, bad=bad, reason=reason: refused(c, bad, reason) for bad, reason in reasons.items()]
check.side_by_side(*parts)
check.finish("all builds against one's own NSPR behave")
