"""./bootstrap system [ROW...|all] [--probe DIR]: boots Debian's own kernels
in emulated machines (qemu-system, TCG) and runs the suite on each, so that
the probe waits in the kernel of each architecture rather than under
qemu-user, where every system call and signal is this host's.

A row is a kernel (host/targets/kernel.py): an architecture's programs and
the Debian kernel they run on in one emulated machine; the real-time
kernels are rows of their own. The rows are tables/kernels.txt's. No ROW
means all, the rows of the running release.

The sysroots of the rows' architectures come first (host/targets/cross.py),
downloaded into the cache: the rows of an architecture whose packages the
archive does not serve are named in one line and skipped, and nothing is
installed for them. Then each row's suite tree is brought up to date, side
by side (./bootstrap test's tree for this machine's architecture, the cross
lane's for another) with its bundle: the suite with its own loader and
libraries, which runs with nothing but a kernel and a shell.

Guests run side by side, one core each, at most as many at once as there
are cores; each is stopped after LIMIT seconds with the end of its console
shown. Each row's lines are printed as its guest ends, then its done or
FAILED line. It ends with one table, a row per kernel, the NSPR under test
named as its user knows it; it exits 1 when a row failed, 69 when a row
named on the command line had to be skipped or no row could run, 0
otherwise.

--probe DIR boots the rows' kernels with the probe of the build tree DIR
alone (one built against an NSPR of one's own, say) and the NSPR it was
built against, and prints which libnspr4.so the guest loaded and the
probe's line: that line is the answer, so a row passes whatever it says.

What it writes is in TREE/system/ROW/ (DIR/system/ROW-probe/): the
initramfs, the guest's console, the row's log."""

import os
import time
from collections import namedtuple

from host import apt, bundle, common, jobs, options, tables, tree, verdicts
from host.common import RELEASE, TOP, Misuse
from host.lanes import local
from host.targets.cross import Cross, sort_out
from host.targets.kernel import KernelRow, read_console

# Seconds for boot and suite together.
LIMIT = 300

# How a row went: SKIPPED (the archive does not serve its architecture),
# UNBUILT (its suite did not build: WHERE has the logs), UNBOOTED (its guest
# could not be made or booted: WHERE is its log), or RAN (ROW is its table
# row, PASSED whether it passed).
Outcome = namedtuple("Outcome", "kind arch row passed where")
SKIPPED, UNBUILT, UNBOOTED, RAN = "skipped", "unbuilt", "unbooted", "ran"


def usage():
    rows = " ".join(k.row for k in tables.tables().kernels_of(None))
    return "usage: %s [ROW...|all] [--probe DIR]\nrows on Debian %s: %s" % (common.me, RELEASE, rows)


def parse(args):
    """(rows asked for, whether any was named (all names none: it is the
    same as no row), the --probe tree or None)."""
    parser = options.Parser(said_usage=usage(), add_help=False)
    parser.add_argument("--probe", metavar="DIR")
    parser.add_argument("rows", nargs="*")
    found = parser.parse_intermixed_args(args)
    rows = []
    for row in found.rows:
        rows += [k.row for k in tables.tables().kernels_of(None)] if row == "all" else [row]
    probe = os.path.realpath(found.probe) if found.probe is not None else None
    return list(dict.fromkeys(rows)), any(row != "all" for row in found.rows), probe


def last_word(rows, outcomes, named, probe, seconds):
    """The lane's table and ending, from how each of ROWS (in the order
    asked) went (OUTCOMES: {row: Outcome}). NAMED: the rows were named on
    the command line; PROBE: a --probe run; SECONDS: how long the run took.
    Returns (lines, status): 1 where a row failed or its suite did not
    build; else 69 where a row had to be skipped that was named, or no row
    ran; else 0, with the PASS line of a suite's run."""
    head = verdicts.PROBE_HEAD if probe else verdicts.HEAD
    blank = "| - " * (head.split("\n")[0].count("|") - 3)
    lines = [""] + head.split("\n")
    for row in rows:
        outcome = outcomes[row]
        if outcome.kind == SKIPPED:
            lines.append("| %s %s| skipped: the archive does not serve %s's packages |" % (row, blank, outcome.arch))
        elif outcome.kind == UNBUILT:
            lines.append("| %s %s| did not run: see %s |" % (row, blank, outcome.where))
        elif outcome.kind == UNBOOTED:
            lines.append("| %s %s| did not boot: see %s |" % (row, blank, outcome.where))
        else:
            lines.append(outcome.row)
    failed = [row for row in rows if outcomes[row].kind in (UNBUILT, UNBOOTED) or
              (outcomes[row].kind == RAN and not outcomes[row].passed)]
    skipped = [row for row in rows if outcomes[row].kind == SKIPPED]
    ran = [row for row in rows if outcomes[row].kind == RAN]
    if failed:
        lines.append("FAIL: %s (logs and consoles in TREE/system/ROW/; %d s)" % (" ".join(failed), seconds))
        return lines, common.FAILED
    if skipped and (named or not ran):
        return lines, common.UNAVAILABLE
    if not probe:
        lines.append("PASS: the suite passed on every kernel it booted: %s (%d s)" % (" ".join(ran), seconds))
    return lines, common.OK


def guest_lines(row, said, status):
    """What is printed of ROW's guest as it ends: the lines of its own run
    (SAID), indented, then its done or FAILED line (its STATUS)."""
    return ["   " + line for line in said] + ["== %s: %s" % (row, "done" if status == common.OK else "FAILED")]


def build_host_suite(log):
    """This machine's suite tree, build/, brought up to date as ./bootstrap
    test configures it, its bundle included; its words in LOG."""
    directory = tree.tree_of(tables.host_arch())
    tree.enough_space()
    for command in (["cmake", "-S", TOP, "-B", directory, "-DBUILD_TESTING=ON", "-DCLOCKWAIT_REQUIRE_GTEST=ON"],
                    ["cmake", "--build", directory, "--parallel", str(jobs.cores())]):
        status = jobs.logged(command, log)
        if status != 0:
            return status
    return common.OK


text_of = common.file_text


def tail(path, count):
    return common.last_lines(text_of(path), count)


def bring_suites_up(arches, guests):
    """Each architecture's suite tree and bundle brought up to date, side by
    side, those the archive does not serve skipped: {arch: status}. What
    the builds and the guests of the others need (GUESTS: {arch: packages})
    is installed first."""
    host = tables.host_arch()
    logs = {}
    for arch in arches:
        os.makedirs(os.path.join(tree.tree_of(arch), "system"), exist_ok=True)
        logs[arch] = os.path.join(tree.tree_of(arch), "system", "build.log")
        open(logs[arch], "wb").close()
    cross = {arch: Cross(arch) for arch in arches if arch != host}
    statuses = {arch: common.OK for arch in arches}

    def record(arch, status):
        statuses[arch] = status

    # What the archive serves, before anything is installed for it.
    jobs.side_by_side(max(1, len(cross)), list(cross), lambda arch: cross[arch].make_sysroot(logs[arch]), record)
    _, packages, unserved = sort_out("system", RELEASE, {arch: statuses[arch] for arch in cross},
                                     {arch: text_of(logs[arch]) for arch in cross})
    if unserved:
        common.say(unserved + "; their rows are skipped")
    for arch in cross:
        if statuses[arch] not in (common.OK, common.UNAVAILABLE):
            common.say("system: %s's sysroot could not be made; the end of %s:" % (arch, logs[arch]))
            common.say(tail(logs[arch], 20))
    building = [arch for arch in arches if statuses[arch] == common.OK]
    packages += ["cpio", "binutils"] + [package for arch in building for package in guests[arch]]
    if host in building:
        packages += list(local.BUILD) + ["libgtest-dev"]
    apt.need(*dict.fromkeys(packages))
    if not building:
        return statuses
    common.say("system: bringing the suites up to date: %s" % " ".join(building))

    def build(arch):
        if arch == host:
            return build_host_suite(logs[arch])
        return jobs.logged([*common.HOST, "cross", "--build-only", arch], logs[arch], cwd=TOP)

    def built(arch, status):
        statuses[arch] = status
        if status == common.UNAVAILABLE:
            common.say("system: the archive does not serve what %s needs: its rows are skipped (%s)" % (
                arch, common.last_line(tail(logs[arch], 1))))
        elif status != 0:
            common.say("system: %s's suite did not build; the end of %s:" % (arch, logs[arch]))
            common.say(tail(logs[arch], 20))

    jobs.side_by_side(len(building), building, build, built)
    return statuses


def sysroot_of(directory, arch):
    """The sysroot a tree for ARCH is built with (None for this machine's)."""
    if arch == tables.host_arch():
        return None
    return tree.cache_value(directory, "CLOCKWAIT_SYSROOT") or os.path.join(TOP, "build-sysroot", arch)


def main(args):
    tables.supported_release()
    begin = time.monotonic()
    rows, named, probe_dir = parse(args)
    probe_arch = None
    if probe_dir is not None:
        if not os.path.isfile(os.path.join(probe_dir, "CMakeCache.txt")):
            raise Misuse("%s is no build tree: configure it first (cmake -B DIR ...)" % probe_dir)
        probe_arch = tree.built_for(probe_dir)
        # The row of the tree's architecture, when none is named.
        rows = rows or [probe_arch]
    rows = rows or [k.row for k in tables.tables().kernels_of(None)]
    targets = {row: KernelRow(row) for row in rows}
    for row, target in targets.items():
        if probe_dir is not None and target.arch != probe_arch:
            raise Misuse("%s is built for %s, the row %s runs %s programs" % (
                probe_dir, probe_arch, row, target.arch))
    arches = list(dict.fromkeys(target.arch for target in targets.values()))

    trees, bundles = {}, {}
    if probe_dir is not None:
        apt.need("cpio", "binutils", *dict.fromkeys(t.kernel.qemu_package for t in targets.values()))
        tree.fresh_probe(probe_dir)
        bundles[probe_arch] = bundle.probe_bundle(probe_dir, probe_arch)
        trees[probe_arch] = probe_dir
        statuses = {probe_arch: common.OK}
    else:
        guests = {arch: [t.kernel.qemu_package for t in targets.values() if t.arch == arch] for arch in arches}
        statuses = bring_suites_up(arches, guests)
        for arch in arches:
            trees[arch] = tree.tree_of(arch)
            bundles[arch] = os.path.join(trees[arch], "bundle", "clockwait-suite-" + arch)

    outcomes = {}
    runnable = []
    for row, target in targets.items():
        status = statuses[target.arch]
        if status == common.OK:
            runnable.append(row)
        elif status == common.UNAVAILABLE:
            outcomes[row] = Outcome(SKIPPED, target.arch, None, False, None)
        else:
            outcomes[row] = Outcome(UNBUILT, target.arch, None, False,
                                    os.path.relpath(os.path.join(trees[target.arch], "system"), TOP) + "/")
    # The trees the guests are made from stay as they are until all have run.
    if runnable:
        jobs.hold_tree(*sorted({trees[targets[row].arch] for row in runnable}))
    logs = {}

    def work_of(row):
        return os.path.join(trees[targets[row].arch], "system", row + ("-probe" if probe_dir else ""))

    def run_guest(row):
        target = targets[row]
        work = work_of(row)
        os.makedirs(work, exist_ok=True)
        said = logs[row] = []
        try:
            image, console, took = target.boot(bundles[target.arch], work,
                                               {"probe": 1 if probe_dir else 0, "timeout": LIMIT // 2}, LIMIT,
                                               said.append)
            lines, table_row, passed = read_console(target, console, image, took,
                                                    bundle.origins(bundles[target.arch]),
                                                    sysroot_of(trees[target.arch], target.arch),
                                                    probe=probe_dir is not None)
            said.extend(lines)
            outcomes[row] = Outcome(RAN, target.arch, table_row, passed, work)
            return common.OK if passed else common.FAILED
        except common.Stop as stop:
            if stop.message:
                said.append(str(stop.message))
            outcomes[row] = Outcome(UNBOOTED, target.arch, None, False, os.path.join(work, "log"))
            return stop.status
        finally:
            with open(os.path.join(work, "log"), "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in said))

    def guest_done(row, status):
        for line in guest_lines(row, logs.get(row, []), status):
            common.say(line)
        if row not in outcomes:
            outcomes[row] = Outcome(UNBOOTED, targets[row].arch, None, False, os.path.join(work_of(row), "log"))

    if runnable:
        at_once = min(jobs.cores(), len(runnable))
        common.say("system: %s: %d %s at once, each stopped after %d s" % (
            " ".join(runnable), at_once, "guests" if at_once > 1 else "guest", LIMIT))
        jobs.side_by_side(at_once, runnable, run_guest, guest_done)
    lines, status = last_word(rows, outcomes, named, probe_dir is not None, time.monotonic() - begin)
    for line in lines:
        common.say(line)
    return status
