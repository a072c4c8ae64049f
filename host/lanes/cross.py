"""./bootstrap cross [--build-only] [ARCH...], ./bootstrap armhf: cross-builds
clockwait for each named Debian architecture (all of the running release's
but this machine's when none is named), side by side, and runs the whole
suite under qemu-user: the cross compiler from Debian's archive, the
target's libraries in a sysroot (host/sysroot.py), then the ARCH preset's
configure, build and test. With --build-only it builds (the suite's bundle
too) and tests nothing. The lanes share the machine's budget of test
processes.

It ends with one table: the executable's word size and byte order (from its
ELF header), time_t, the select entry it calls, and the tests passed; each
lane's output is in build-ARCH.log. It exits 69 when the archive would not
serve what the failed lanes needed, 1 when a lane failed otherwise."""

import os
import re

from host import apt, common, elf, jobs, tables, tree
from host.common import TOP, Misuse


def armhf(_args):
    return main(["armhf"])


def lane(arch, log, build_only, parallel):
    """One architecture's lane, its output into LOG; its status."""
    def step(*command):
        return jobs.logged(list(command), log, cwd=TOP)
    status = step(*common.HOST, "sysroot", arch)
    for command in (["cmake", "--preset", arch],
                    ["cmake", "--build", "--preset", arch, "--parallel", str(jobs.cores())],
                    ["cmake", "--build", "--preset", arch, "--target", "bundle"]):
        if status != 0:
            return status
        status = step(*command)
    if status == 0 and not build_only:
        status = step("ctest", "--preset", arch, "--parallel", str(parallel))
    return status


def table_row(arch, status, build_only):
    """The architecture's row of the table, from its built tree and log."""
    directory = os.path.join(TOP, "build-" + arch)
    exe = os.path.join(directory, "clockwait")
    if not os.path.isfile(exe):
        why = "not served by the archive" if status == common.UNAVAILABLE else "not built"
        return "| %s | | | | | %s |" % (arch, why)
    word = elf.header(exe, "Class").replace("ELF", "") + "-bit"
    order = re.sub(r".*, (little|big) endian.*", r"\1", elf.header(exe, "Data"))
    time_t = tree.cache_value(directory, "CLOCKWAIT_SIZEOF_TIME_T")
    time_t = "%d-bit" % (int(time_t) * 8) if time_t.isdigit() else "-"
    with open(os.path.join(TOP, "build-%s.log" % arch), encoding="utf-8", errors="replace") as f:
        counts = re.findall(r"^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+)$", f.read(), re.M)
    if counts:
        failed, total = map(int, counts[-1])
        tests = "%d/%d" % (total - failed, total)
    else:
        tests = "built" if build_only else "did not run"
    return "| %s | %s | %s | %s | %s | %s |" % (arch, word, order, time_t, elf.select_entry(exe), tests)


def verdict(statuses):
    """The lane's exit status from each architecture's: 1 where one failed,
    else 69 where the archive would not serve one, else 0."""
    values = list(statuses)
    if any(s not in (common.OK, common.UNAVAILABLE) for s in values):
        return common.FAILED
    if common.UNAVAILABLE in values:
        return common.UNAVAILABLE
    return common.OK


def main(args):
    tables.supported_release()
    build_only = args[:1] == ["--build-only"]
    if build_only:
        args = args[1:]
    for arg in args:
        if arg.startswith("-"):
            raise Misuse("unknown option '%s'" % arg, usage="usage: %s [ARCH...]" % common.me)
    targets = list(dict.fromkeys(args)) or tables.cross_arches()
    packages = ["qemu-user"]
    for arch in targets:
        if arch == tables.host_arch():
            raise Misuse("%s is this machine's own architecture: ./bootstrap test builds and tests it" % arch)
        packages.append("g++-" + tables.tables().arch(arch).triplet)
    apt.need(*packages)
    parallel = jobs.lane_jobs(len(targets))
    jobs.hold_tree(*(os.path.join(TOP, "build-" + arch) for arch in targets))
    logs = " ".join("build-%s.log" % arch for arch in targets)
    common.say("cross: %s, %d tests at once each (logs: %s)" % (" ".join(targets), parallel, logs))
    statuses = {}

    def work(arch):
        log = os.path.join(TOP, "build-%s.log" % arch)
        open(log, "wb").close()
        return lane(arch, log, build_only, parallel)

    def done(arch, status):
        statuses[arch] = status
        if status == 0:
            common.say("cross: %s passed" % arch)
        else:
            common.say("== %s failed (status %d); the end of build-%s.log:" % (arch, status, arch))
            with open(os.path.join(TOP, "build-%s.log" % arch), encoding="utf-8", errors="replace") as f:
                common.say("\n".join(f.read().rstrip("\n").split("\n")[-25:]))

    jobs.side_by_side(len(targets), targets, work, done)
    common.say("")
    common.say("| architecture | word | byte order | time_t | select entry | tests passed |")
    common.say("| --- | --- | --- | --- | --- | --- |")
    for arch in targets:
        common.say(table_row(arch, statuses[arch], build_only))
    return verdict(statuses[arch] for arch in targets)
