#!/usr/bin/python3
"""What the built executable needs, what a run of it loads, how it is hardened.

check_binary.py needs EXE SELECT [RUNPATH]
  EXE needs only libnspr4.so and libc.so.6 (and the dynamic loader, which is
  loaded anyway: armhf takes its stack protector's guard from there), takes
  exactly PR_SetError and PR_EnableClockInterrupts from NSPR, calls the C
  library's select entry SELECT (select, or __select64 where a 32-bit target
  has a 64-bit time_t), and has RUNPATH as its run path (none when it is
  empty or left out).
check_binary.py loads EXE NSPR [SYSROOT EMULATOR...]
  A run of EXE (through EMULATOR with SYSROOT as its root, for a cross
  build) loads the library NSPR, and, under an emulator, every library from
  SYSROOT, none from the host.
check_binary.py hardening EXE CONFIG START_FILE... -- FLAG...
  hardening-check (devscripts) finds what the hardening FLAGS the build
  applied give a CONFIG build on this release and architecture: PIE, stack
  protector, fortified functions (not claimed by a Debug build), RELRO and
  BIND_NOW always; control-flow protection (x86) and branch protection
  (AArch64) where the flags ask for it and the C library's start files carry
  its note too, as the linker keeps a note only when every object has it.
  Skipped (exit 77) without hardening-check, or failed in CI.
"""

import os
import re
import shutil
import sys

from checks import run, skip

from host import elf


def usage():
    print("usage: check_binary.py needs|loads|hardening EXE ...", file=sys.stderr)
    sys.exit(2)


def failed(what):
    print("FAIL: " + what)
    sys.exit(1)


def needs(exe, select, runpath=""):
    loader = os.path.basename(elf.interpreter(exe))
    needed = sorted(name for name in elf.needed(exe) if name != loader)
    print("NEEDED besides the loader (%s): %s" % (loader, " ".join(needed)))
    if needed != ["libc.so.6", "libnspr4.so"]:
        failed("unexpected libraries")
    # Undefined symbols without a glibc version come from NSPR.
    imports = sorted(name for binding, name in elf.undefined(exe)
                     if binding != "WEAK" and "@GLIBC_" not in name)
    print("NSPR imports: " + " ".join(imports))
    if imports != ["PR_EnableClockInterrupts", "PR_SetError"]:
        failed("unexpected imports")
    calls = elf.select_entry(exe)
    print("select entry: " + (calls or "none"))
    if calls != select:
        failed("expected " + select)
    paths = elf.runpath(exe)
    print("run path: " + (" ".join(paths) if paths else "none"))
    if paths != (("RUNPATH", runpath) if runpath else None):
        failed("expected " + ("RUNPATH " + runpath if runpath else "none"))


def loads(exe, nspr, sysroot="", *emulator):
    guest_nspr = nspr
    if sysroot:
        command = list(emulator) + ["-E", "LD_DEBUG=libs", exe]
        guest_nspr = nspr[len(sysroot):] if nspr.startswith(sysroot) else nspr
        env = None
    else:
        command = [exe]
        env = dict(os.environ, LD_DEBUG="libs")
    ran = run(command, env=env)
    loaded = re.findall(r"calling init: (.*)$", ran.err, re.M)
    print("loaded: " + " ".join(loaded))
    # The loader may name a library by a path through a symbolic link.
    for lib in loaded:
        if os.path.realpath(sysroot + lib) == os.path.realpath(sysroot + guest_nspr):
            continue
        if lib.endswith("/libnspr4.so"):
            failed("loaded %s, built against %s" % (lib, nspr))
        if sysroot and not os.path.exists(sysroot + lib):
            failed("%s is not in %s: taken from the host" % (lib, sysroot))
    if not any(lib.endswith("/libnspr4.so") for lib in loaded):
        failed("no libnspr4.so loaded")


def carried(note, files):
    """Whether every one of FILES carries the note."""
    return all(note in run(["readelf", "-n", path]).out for path in files)


def hardening(exe, config, *rest):
    if "--" not in rest:
        usage()
    start = list(rest[:rest.index("--")])
    flags = " %s " % " ".join(rest[rest.index("--") + 1:])
    if not shutil.which("hardening-check"):
        skip("hardening-check not installed (devscripts)")
    # Its own verdict also fails on what this release cannot give: the lines
    # are judged here.
    report = run(["hardening-check", exe]).out
    print(report, end="")
    wanted = ["Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"]
    if config == "Debug":
        print("not claimed by a Debug build: Fortify Source functions (fortification needs the optimiser)")
    else:
        wanted.append("Fortify Source functions")
    # flag, the note it leaves, hardening-check's name for it
    for flag, note, feature in (("-fcf-protection", "x86 feature: IBT, SHSTK", "Control flow integrity"),
                                ("-mbranch-protection", "AArch64 feature: BTI, PAC", "Branch Protection")):
        if " " + flag not in flags:
            continue
        if carried(note, start):
            wanted.append(feature)
        else:
            print("not claimed: %s (built with %s, but the C library's start files carry no '%s' note)"
                  % (feature, flag, note))
    if " -fstack-clash-protection " in flags and " Stack clash protection: yes" not in report:
        print("built with -fstack-clash-protection; hardening-check finds no probe loop, which only a"
              " variable-size stack frame has")
    for feature in wanted:
        if not re.search(r"^ %s: yes" % re.escape(feature), report, re.M):
            failed(feature)
    print("hardened: " + ", ".join(wanted))


checks = {"needs": needs, "loads": loads, "hardening": hardening}
if len(sys.argv) < 3 or sys.argv[1] not in checks:
    usage()
checks[sys.argv[1]](*sys.argv[2:])
