"""./bootstrap cross [--build-only] [ARCH...], ./bootstrap armhf: cross-builds
clockwait for each named Debian architecture (all of the running release's
but this machine's when none is named), side by side, and runs the whole
suite under qemu-user (host/targets/cross.py: the cross compiler from
Debian's archive, the target's libraries in a sysroot, then the ARCH
preset's configure, build and test). With --build-only it builds (the
suite's bundle too) and tests nothing. The lanes share the machine's budget
of test processes.

The sysroots come first, downloaded into the cache: an architecture whose
packages the archive does not serve is named in one line with the others
and nothing is installed or built for it. Then the cross compilers of the
others are installed and their lanes run.

It ends with one table: the executable's word size and byte order (from its
ELF header), time_t, the select entry it calls, the tests passed and the
NSPR line its suite printed; each lane's output is in build-ARCH.log. It
exits 1 when a lane failed, 69 when it could run no lane or an architecture
named on the command line is not served, 0 otherwise."""

from host import apt, common, jobs, options, tables
from host.common import RELEASE
from host.targets.cross import HEAD, Cross, sort_out

USAGE = "usage: ./bootstrap cross [--build-only] [ARCH...]"


def armhf(_args):
    return main(["armhf"])


def last_word(targets, statuses, rows, named):
    """The lane's table and exit status, from the architectures asked for
    (TARGETS, in order), each one's status (STATUSES: its sysroot's where
    that did not pass, else its lane's) and the table rows of those the
    archive serves (ROWS). NAMED: the architectures were named on the
    command line. Returns (lines, status): 1 where a lane failed, else 69
    where none ran or a named one is not served, else 0."""
    lines = [""] + HEAD.split("\n") + [rows[arch] for arch in targets if arch in rows]
    values = [statuses[arch] for arch in targets]
    if any(status not in (common.OK, common.UNAVAILABLE) for status in values):
        return lines, common.FAILED
    if common.UNAVAILABLE in values and (named or common.OK not in values):
        return lines, common.UNAVAILABLE
    return lines, common.OK


def parse(args):
    parser = options.Parser(said_usage=USAGE, add_help=False)
    parser.add_argument("--build-only", action="store_true")
    parser.add_argument("arches", nargs="*")
    found = parser.parse_intermixed_args(args)
    return found.build_only, list(dict.fromkeys(found.arches))


def say_failed(lane, status):
    common.say("== %s failed (status %d); the end of build-%s.log:" % (lane.name, status, lane.name))
    common.say("\n".join(lane.log_text().rstrip("\n").split("\n")[-25:]))


def main(args):
    tables.supported_release()
    build_only, named = parse(args)
    targets = named or tables.cross_arches()
    for arch in targets:
        if arch == tables.host_arch():
            raise common.Misuse("%s is this machine's own architecture: ./bootstrap test builds and tests it" % arch)
    lanes = {arch: Cross(arch) for arch in targets}
    statuses = {}

    # What the archive serves, before anything is installed for it.
    def sysroot(arch):
        open(lanes[arch].log, "wb").close()
        return lanes[arch].make_sysroot()

    def sysroot_done(arch, status):
        statuses[arch] = status

    jobs.side_by_side(len(targets), targets, sysroot, sysroot_done)
    served, packages, unserved = sort_out("cross", RELEASE, {arch: statuses[arch] for arch in targets},
                                          {arch: lanes[arch].log_text() for arch in targets})
    if unserved:
        common.say(unserved)
    for arch in targets:
        if statuses[arch] not in (common.OK, common.UNAVAILABLE):
            say_failed(lanes[arch], statuses[arch])

    if served:
        apt.need(*packages)
        # A lane a core at the most: the builds take a processor each, and
        # the suites' waits are timed.
        at_once = min(len(served), jobs.cores())
        parallel = jobs.lane_jobs(at_once)
        # The cores shared among the lanes' compilers too: a crowd of them
        # would starve the other lanes' timed waits.
        builders = max(1, jobs.cores() // at_once)
        jobs.hold_tree(*(lanes[arch].tree for arch in served))
        logs = " ".join("build-%s.log" % arch for arch in served)
        common.say("cross: %s, %d tests at once each%s (logs: %s)" % (
            " ".join(served), parallel, "" if at_once == len(served) else ", %d lanes at a time" % at_once, logs))

        def lane_done(arch, status):
            statuses[arch] = status
            if status == 0:
                common.say("cross: %s passed" % arch)
            else:
                say_failed(lanes[arch], status)

        jobs.side_by_side(at_once, served, lambda arch: lanes[arch].build_and_test(build_only, parallel, builders),
                          lane_done)
    rows = {arch: lanes[arch].table_row(statuses[arch], build_only) for arch in targets
            if statuses[arch] != common.UNAVAILABLE or arch in served}
    lines, status = last_word(targets, statuses, rows, bool(named))
    for line in lines:
        common.say(line)
    return status
