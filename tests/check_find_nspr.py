#!/usr/bin/python3
"""FindNSPR.cmake as other projects use it, in throwaway projects.

check_find_nspr.py contract MODULE-DIR WORK LIBRARY INCLUDE PARTIAL ERRORLESS [CMAKE-ARG...]
  Holds FindNSPR.cmake in MODULE-DIR to the contract of a Find module, from
  projects in WORK configured with CMAKE-ARGs (the same target and NSPR_ROOT
  as this build), which must find the NSPR at LIBRARY and INCLUDE:
  find_package(NSPR [version|min...max] [EXACT] [QUIET] [REQUIRED]) checks
  the version as asked, sets NSPR_FOUND, NSPR_VERSION, NSPR_INCLUDE_DIRS,
  NSPR_LIBRARIES and the target NSPR::NSPR a program links with, says
  nothing when QUIET, and one call's verdict leaks into no later call. And
  it refuses NSPR_ROOTs without a usable NSPR (no such directory, headers
  alone, PARTIAL and ERRORLESS: libraries without PR_EnableClockInterrupts
  or PR_SetError), saying why in one line first, before CMake's own block.
check_find_nspr.py wrong-architecture MODULE-DIR WORK STANDIN INCLUDE [CMAKE-ARG...]
  A real libnspr4.so of another machine than the build's (STANDIN's) at
  NSPR_ROOT is refused with a line that names both machines: Debian's from
  another architecture's sysroot (build-sysroot/ARCH, ./bootstrap sysroot
  makes them) or from this machine (for a cross build), or one built with a
  cross compiler that is installed; where there is none, the check cannot
  run here.
"""

import glob
import itertools
import os
import re
import shutil
import sys

from checks import TOP, Check, cannot_here, elf_machine, pr_version, run, write

# The words FindNSPR gives a machine.
MACHINES = {3: "x86", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64", 22: "S/390", 40: "ARM", 62: "x86-64",
            183: "AArch64", 243: "RISC-V", 258: "LoongArch"}

check = Check()
if len(sys.argv) < 2 or sys.argv[1] not in ("contract", "wrong-architecture"):
    print("usage: check_find_nspr.py contract|wrong-architecture MODULE-DIR WORK ...", file=sys.stderr)
    sys.exit(2)
mode = sys.argv[1]
modules, work = sys.argv[2:4]
# The NSPR to find is named by CMAKE-ARGs alone.
os.environ.pop("NSPR_ROOT", None)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
write(os.path.join(work, "user.cpp"), "#include <prerror.h>\nint main() { PR_SetError(0, 0); return 0; }\n")
# Each case's project: report() after every call, and a program linking
# NSPR::NSPR when the last call found it.
write(os.path.join(work, "report.cmake"), """function(report)
  set(target "")
  if(NSPR_FOUND AND TARGET NSPR::NSPR)
    get_target_property(location NSPR::NSPR IMPORTED_LOCATION)
    get_target_property(includes NSPR::NSPR INTERFACE_INCLUDE_DIRECTORIES)
    set(target " NSPR::NSPR=${location},${includes}")
  endif()
  message(STATUS "result: NSPR_FOUND=${NSPR_FOUND} NSPR_VERSION=${NSPR_VERSION} "
    "NSPR_INCLUDE_DIRS=${NSPR_INCLUDE_DIRS} NSPR_LIBRARIES=${NSPR_LIBRARIES}${target}")
endfunction()
""")
count = itertools.count(1)


def project(calls, cmake_args):
    """A project making CALLS (find_package's arguments, one a call),
    configured with CMAKE_ARGS: what configuring did, and the project's
    directory."""
    directory = os.path.join(work, "case-%d" % next(count))
    os.makedirs(directory)
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(find_nspr_case LANGUAGES CXX)",
             'list(APPEND CMAKE_MODULE_PATH "%s")' % modules, 'include("%s/report.cmake")' % work]
    for call in calls:
        lines += ["find_package(%s)" % call, "report()"]
    lines += ["if(NSPR_FOUND)", '  add_executable(user "%s/user.cpp")' % work,
              "  target_link_libraries(user PRIVATE NSPR::NSPR)", "endif()"]
    write(os.path.join(directory, "CMakeLists.txt"), "\n".join(lines) + "\n")
    return run(["cmake", "-S", directory, "-B", directory + "/build"] + cmake_args), directory


def prefix(name, library=None, headers=True):
    """An NSPR_ROOT in WORK holding INCLUDE's headers and LIBRARY."""
    path = os.path.join(work, name)
    os.makedirs(path)
    if headers:
        shutil.copytree(include, path + "/include/nspr")
    if library:
        os.makedirs(path + "/lib")
        shutil.copy2(library, path + "/lib/libnspr4.so")
    return path


def refused(check, name, root, reason, cmake_args):
    """NSPR_ROOT=ROOT refused: required, configuring fails and its standard
    error begins with one line matching REASON, before CMake's block; not
    required, NSPR_FOUND is false and the same line comes first; QUIET,
    nothing is said."""
    args = [a for a in cmake_args if not a.startswith("-DNSPR_ROOT=")] + ["-DNSPR_ROOT=" + root]
    problems = []
    ran, _ = project(["NSPR REQUIRED"], args)
    lines = ran.err.splitlines()
    if ran.status == 0:
        problems.append("required, configuring succeeded")
    elif not (lines and re.search(reason, lines[0]) and lines[1:2] and lines[1].startswith("CMake Error")):
        problems.append("required, its standard error begins:\n%s" % "\n".join(lines[:3]))
    ran, _ = project(["NSPR"], args)
    lines = ran.err.splitlines()
    if ran.status != 0 or "-- result: NSPR_FOUND=FALSE " not in ran.out:
        problems.append("not required, exited %d: %s" % (ran.status, ran.tail(5)))
    elif not (lines and re.search(reason, lines[0])):
        problems.append("not required, its standard error begins:\n%s" % "\n".join(lines[:3]))
    ran, _ = project(["NSPR QUIET"], args)
    spoken = [line for line in ran.both.splitlines() if "NSPR" in line and not line.startswith("-- result: ")]
    if ran.status != 0 or "-- result: NSPR_FOUND=FALSE " not in ran.out or spoken:
        problems.append("QUIET, exited %d, saying: %s" % (ran.status, "\n".join(spoken)))
    check.expect(not problems, "%s is refused in one line first" % name, "\n  ".join(problems))
    return ran


def bits_and_order(path):
    with open(path, "rb") as lib:
        head = lib.read(6)
    return "%d-bit, %s-endian" % (32 if head[4] == 1 else 64, "little" if head[5] == 1 else "big")


def machine_words(path):
    number = elf_machine(path)
    return "%s (%s)" % (MACHINES.get(number, "machine %d" % number), bits_and_order(path))


def contract(library, include_dir, partial, errorless, *cmake_args):
    global include
    include = include_dir
    cmake_args = list(cmake_args)
    version = pr_version(include)
    major = int(version.split(".")[0])
    below, above, beyond = "%d.0" % major, "%d.0" % (major + 1), "%d.0" % (major + 2)
    if version == below:
        print("FAIL: NSPR %s leaves no older version to ask for" % version)
        sys.exit(1)
    # What a project sees after a call: found, or none (NSPR_FOUND false).
    seen = {"found": "NSPR_FOUND=TRUE NSPR_VERSION=%s NSPR_INCLUDE_DIRS=%s NSPR_LIBRARIES=%s NSPR::NSPR=%s,%s"
                     % (version, include, library, library, include),
            "none": "NSPR_FOUND=FALSE NSPR_VERSION=%s NSPR_INCLUDE_DIRS= NSPR_LIBRARIES=" % version}
    # name, find_package's arguments a call each, results, exit status of
    # the configure, what it must print
    cases = [
        ("no version", ["NSPR REQUIRED"], "found", 0, "-- NSPR %s: %s, %s" % (version, include, library)),
        ("at least an older one", ["NSPR %s REQUIRED" % below], "found", 0, ""),
        ("exactly an older one", ["NSPR %s EXACT QUIET" % below], "none", 0, ""),
        ("exactly this one", ["NSPR %s EXACT REQUIRED" % version], "found", 0, ""),
        ("a range above, then one around", ["NSPR %s...%s QUIET" % (above, beyond),
                                            "NSPR %s...%s REQUIRED" % (below, above)], "none found", 0, ""),
        ("a range that ends below it", ["NSPR %s...<%s QUIET" % (below, version)], "none", 0, ""),
        ("a newer one, not required", ["NSPR %s" % above], "none", 0,
         'Could NOT find NSPR: Found unsuitable version "%s", but required is at least "%s"' % (version, above)),
        ("a newer one, required", ["NSPR %s REQUIRED" % above], "", 1,
         'Could NOT find NSPR: Found unsuitable version "%s"' % version),
        ("found, then a newer one", ["NSPR", "NSPR %s QUIET" % above], "found none", 0, ""),
    ]

    def case(check, name, calls, results, status, line):
        ran, directory = project(calls, cmake_args)
        what = " ".join("find_package(%s)" % call for call in calls)
        problems = []
        if ran.status != status:
            problems.append("configuring exited %d, not %d" % (ran.status, status))
        expected = ["-- result: " + seen[result] for result in results.split()]
        got = [text for text in ran.out.splitlines() if text.startswith("-- result: ")]
        if got != expected:
            problems.append("it saw:\n%s\nnot:\n%s" % ("\n".join(got), "\n".join(expected)))
        if line and line not in ran.both:
            problems.append("it did not print '%s'" % line)
        if all(" QUIET" in " %s " % call for call in calls):
            spoken = [t for t in ran.both.splitlines() if "NSPR" in t and not t.startswith("-- result: ")]
            if spoken:
                problems.append("it spoke of NSPR though QUIET:\n" + "\n".join(spoken))
        if ran.status == 0 and results.endswith("found") and \
                run(["cmake", "--build", directory + "/build"]).status != 0:
            problems.append("a program linking NSPR::NSPR did not build")
        check.expect(not problems, "%s: %s" % (name, what), "\n" + "\n".join("  " + p for p in problems))

    parts = [lambda c, row=row: case(c, *row) for row in cases]
    # The refusals, as the project's own configure also holds them to
    # (check_own_nspr.py): weakening either check does not hide the fault.
    refusals = [
        ("an NSPR_ROOT that is not there", os.path.join(work, "missing"),
         r"^NSPR_ROOT is set to .*/missing, which is not a directory$"),
        ("an NSPR_ROOT of headers alone", prefix("headers"),
         r"^NSPR_ROOT is set to .*/headers, which holds no NSPR: no libnspr4\.so in "),
        ("an NSPR without PR_EnableClockInterrupts", prefix("partial", partial),
         r"^.*/partial/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), does not link .*PR_EnableClockInterrupts"),
        ("an NSPR without PR_SetError", prefix("errorless", errorless),
         r"^.*/errorless/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), does not link .*PR_SetError"),
    ]
    parts += [lambda c, row=row: refused(c, *row, cmake_args) for row in refusals]
    check.side_by_side(*parts)
    check.finish("FindNSPR keeps a Find module's contract")


def foreign_library(machine, standin):
    """A real libnspr4.so made for another machine than MACHINE, and where
    it came from; None where there is none to be had."""
    candidates = sorted(glob.glob(os.path.join(TOP, "build-sysroot/*/usr/lib/*/libnspr4.so")))
    candidates += sorted(glob.glob("/usr/lib/*/libnspr4.so"))
    for path in candidates:
        if elf_machine(os.path.realpath(path)) != machine:
            return path, "Debian's"
    # Built with a cross compiler, where one is installed.
    for compiler in sorted(glob.glob("/usr/bin/*-linux-gnu*-g++")):
        out = os.path.join(work, "cross", "libnspr4.so")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin.cpp")
        ran = run([compiler, "-shared", "-fPIC", "-DCLOCKWAIT_STANDIN_LIBRARY", "-isystem", include,
                   "-o", out, source])
        if ran.status == 0 and elf_machine(out) != machine:
            return out, "built with " + os.path.basename(compiler)
    return None


def wrong_architecture(standin, include_dir, *cmake_args):
    global include
    include = include_dir
    machine = elf_machine(standin)
    found = foreign_library(machine, standin)
    if not found:
        cannot_here("no libnspr4.so of another machine than %s: no other architecture's sysroot "
                    "(./bootstrap sysroot ARCH makes one) and no cross compiler" % machine_words(standin))
    library, origin = found
    root = prefix("foreign", library)
    print("the libnspr4.so at %s (%s) is made for %s" % (library, origin, machine_words(os.path.realpath(library))))
    reason = r"^.*/foreign/lib/libnspr4\.so, found in NSPR_ROOT \(.*\), is a library for %s, " \
             r"and this build is for %s$" % (
                 re.escape(machine_words(os.path.realpath(library))), re.escape(machine_words(standin)))
    refused(check, "a library of another machine", root, reason, list(cmake_args))
    check.finish("FindNSPR names both machines of a library of another one")


include = ""
if mode == "contract":
    contract(*sys.argv[4:])
else:
    wrong_architecture(*sys.argv[4:])
