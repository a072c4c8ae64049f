"""./bootstrap package --qa: Debian's QA verdicts on the source package, for
both releases clockwait supports: this machine's build (host/lanes/package.py)
checked with this release's tools, and the other release's build made and
checked with its own tools in a root of that release. One line per tool and
release as it comes,

  qa: RELEASE TOOL: VERDICT

from lintian (-i -I --pedantic, no error or warning), blhc (the build's
log), reprotest (every variation, the suite on), piuparts (install and
purge) and autopkgtest (debian/tests, unshare backend), then the versions
(the older release's lower) and piuparts' upgrade from the older release to
the newer, which must end with the newer release's build installed. Exits 1
when any verdict is not a pass or a tool could not run, the other release's
QA in its root included. As root.

The roots (the minimal root of each release, which piuparts and autopkgtest
start from, and the other release's root with its tools) are kept in
$CACHE/roots (host/roots.py). The tools' logs are in build-deb/qa/.

The hidden mode `qa --here RELEASE OUT`, started in the other release's
root, builds into OUT and checks it there; `qa --open-fuse DIR COMMAND...`
runs COMMAND where every user may open /dev/fuse (open_fuse)."""

import ctypes
import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

from host import apt, common, jobs, roots, tables, tree
from host.common import RELEASE, TOP, Failure, Interrupted, Misuse

LOGS = os.path.join(TOP, "build-deb", "qa")
# The user reprotest's user_group variation builds as.
BUILDER = "reprotest-builder"
# Root's subordinate ids, which autopkgtest's unshare backend maps: above all
# that useradd hands out by Debian's defaults (/etc/login.defs' SUB_UID_MAX
# and SUB_GID_MAX, 600100000), so that root's namespaces never map onto an
# ordinary user's ids (the first one gets 100000-165535).
ROOT_IDS = (1000000000, 65536)
# What a release's QA needs besides the package's build-dependencies;
# python3 for the host program itself in the other release's root, git for
# the package lane's copy of the checkout.
TOOLS = ("lintian", "blhc", "reprotest", "disorderfs", "faketime", "diffoscope-minimal", "sudo", "piuparts",
         "autopkgtest", "mmdebstrap", "uidmap", "apt-utils", "dpkg-dev", "git", "python3")
USAGE = "usage: ./bootstrap package --qa"


# The QA's last word: what it makes of each tool's log and exit status, the
# builds' versions, the upgrade, and how the whole ends.

def last_match(text, pattern):
    """The last line of TEXT matching the regular expression PATTERN, "" where none does."""
    found = [line for line in text.splitlines() if re.search(pattern, line)]
    return found[-1] if found else ""


def without_time(line):
    """A piuparts line without its time and level."""
    found = re.match(r"^[0-9ms.]+ [A-Z]+: (.*)", line)
    return found.group(1) if found else line


def piuparts_line(log, pattern, status):
    """piuparts' verdict in LOG (the last line matching PATTERN) without its
    time and level; where it stopped before one, its first error, the cause."""
    line = last_match(log, pattern)
    if line:
        return without_time(line)
    errors = [line for line in log.splitlines() if "ERROR: " in line]
    return "exit %d: %s" % (status, without_time(errors[0][:160]) if errors else "")


def build_verdict(status, log, where):
    """A release's build: its version where it built (its log's version
    line), else where its log is."""
    version = re.search(r"^version (.*)$", log, re.M)
    if status != 0 or not version:
        return 1, "the package did not build: %s" % where
    return 0, version.group(1)


def lintian_verdict(status, version, log):
    if status == 0:
        return 0, "%s: no error or warning (%d other tags)" % (
            version, len([line for line in log.splitlines() if re.match(r"^[IPXO]: ", line)]))
    return 1, "%s: exit %d: %s" % (version, status, last_match(log, r"^[EW]: "))


def blhc_verdict(status, log):
    """blhc on the build's log: no finding, or its first."""
    if status == 0:
        return 0, "no findings in build.log"
    return 1, "exit %d: %s" % (status, log.split("\n", 1)[0][:120])


def reprotest_verdict(status, log, store):
    """reprotest: reproducible (its result and what it compared), not
    reproducible (where diffoscope's report is, STORE), or a build that
    failed (its cause)."""
    result = last_match(log, r"^Reproduction (successful|failed)")
    if status == 0:
        return 0, "%s: %s" % (result, last_match(log, r"^No differences in"))
    if result:
        return 1, "%s (diffoscope's report in %s/)" % (result, store)
    cause = last_match(log, r"\((Failed|Timeout)\)$|^fuse: |needs FUSE$|error:")
    return 1, "exit %d, a build failed: %s" % (status, cause[:100])


def piuparts_verdict(status, log):
    """piuparts' install and purge."""
    return (0 if status == 0 else 1), piuparts_line(log, r"(PASS|FAIL): All tests\.|ERROR: FAIL:", status)


def autopkgtest_verdict(status, log):
    """autopkgtest: its summary, one test after another; any status but 0
    fails, whatever the summary says (2 is a skipped test, 4 a failed one)."""
    summary = []
    if re.search(r"@@@@@@@@ summary$", log, re.M):
        after = re.split(r"^.*@@@@@@@@ summary$", log, maxsplit=1, flags=re.M)[1]
        summary = [re.sub(r" +", " ", line).strip() for line in after.splitlines() if line.strip()]
    return (0 if status == 0 else 1), "; ".join(summary) or "exit %d, no summary" % status


def version_lower(lower, higher):
    return subprocess.run(["dpkg", "--compare-versions", lower, "lt", higher], check=False).returncode == 0


def versions_verdict(v_old, v_new):
    """The older release's build must have the lower version, or the
    upgrade would not replace it."""
    if version_lower(v_old, v_new):
        return 0, "%s < %s" % (v_old, v_new)
    return 1, "%s is not lower than %s" % (v_old, v_new)


def upgrade_verdict(status, log, v_old, v_new, names):
    """piuparts' upgrade, which exited STATUS with its log LOG, passes only
    where the dist-upgrade itself replaced each of NAMES' V_OLD with V_NEW."""
    kept = [name for name in names if "Unpacking %s (%s) over (%s)" % (name, v_new, v_old) not in log]
    if status != 0:
        return 1, piuparts_line(log, r"(PASS|FAIL): Upgrading between|ERROR: FAIL:", status)
    if kept:
        return 1, "the dist-upgrade kept %s %s" % (" ".join(kept), v_old)
    return 0, "%s (%s: %s -> %s)" % (piuparts_line(log, r"PASS: Upgrading between", 0), " ".join(names), v_old, v_new)


class Verdicts:
    """The verdicts, printed as they come; failed counts those that did not
    pass, and the other release's QA where it failed in its root."""

    def __init__(self):
        self.failed = 0

    def add(self, release, tool, verdict):
        status, text = verdict
        common.say("qa: %s %s: %s" % (release, tool, text))
        if status != 0:
            self.failed += 1

    def other_release(self, status):
        """The other release's QA ended with STATUS in its root: interrupted
        there, the QA ends here too (130), as it would have here; failed
        there (its own verdicts said why), it fails the QA."""
        if status == common.INTERRUPTED:
            raise Interrupted()
        if status != 0:
            self.failed += 1

    def end(self):
        """The QA's end: 1 where a verdict failed or could not run."""
        logs = os.path.relpath(LOGS, TOP)
        if self.failed:
            raise Failure("%d verdicts failed or could not run; the tools' logs are in %s/" % (self.failed, logs))
        common.say("qa: every verdict passed (%s/)" % logs)
        return common.OK


# What the QA runs.

read = common.file_text


def tail(path, count):
    """The last COUNT lines of the file PATH, on standard error."""
    print(common.last_lines(read(path), count), file=sys.stderr, flush=True)


def changes_in(directory):
    """The one .changes of a build directory."""
    found = glob.glob(os.path.join(glob.escape(directory), "clockwait_*_%s.changes" % tables.host_arch()))
    if not found:
        raise Failure("%s holds no clockwait_*_%s.changes" % (os.path.relpath(directory, TOP), tables.host_arch()))
    return found[0]


def field(changes, name):
    found = re.search(r"^%s: (.*)$" % name, read(changes), re.M)
    return found.group(1) if found else ""


def files_of(changes, pattern):
    """The files CHANGES names whose names match PATTERN, beside it."""
    names, listing = [], False
    for line in read(changes).splitlines():
        if line.startswith("Files:"):
            listing = True
        elif not line.startswith(" "):
            listing = False
        elif listing and len(line.split()) == 5 and re.search(pattern, line.split()[4]):
            names.append(os.path.join(os.path.dirname(changes), line.split()[4]))
    return names


def mirror():
    """This machine's mirror of Debian's archive, which the roots and piuparts use."""
    return apt.debian_mirrors()[0]


def minbase(release):
    """The minimal root of RELEASE, as piuparts (gzip only) and autopkgtest's
    unshare backend take it, the one the mode debian-root starts from."""
    return roots.cached_root(release + "-minbase.tar.gz", "minbase", release, "deb %s %s main" % (mirror(), release),
                             "--variant=minbase")


def prepare_here():
    """What this release's tools need, where it is missing: the tools, the
    user reprotest builds as, subordinate ids for root (autopkgtest's
    unshare backend maps them) and /etc/mtab; what it says on standard
    error, which the verdicts' lines are not."""
    with tree.redirect_stdout_to_stderr():
        apt.need(*TOOLS)
    if subprocess.run(["id", BUILDER], capture_output=True, check=False).returncode != 0:
        common.output(["useradd", "--system", "--create-home", BUILDER], "useradd " + BUILDER)
    first, count = ROOT_IDS
    ids = "%d-%d" % (first, first + count - 1)
    if not re.search(r"^root:", read("/etc/subuid"), re.M):
        common.output(["usermod", "--add-subuids", ids, "--add-subgids", ids, "root"], "usermod --add-subuids")
    # fusermount, which unmounts reprotest's disorderfs, reads /etc/mtab: a
    # minimal root or container may lack the link every Debian system has.
    if not os.path.lexists("/etc/mtab"):
        print("qa: making /etc/mtab the link to /proc/self/mounts that Debian systems have", file=sys.stderr)
        os.symlink("../proc/self/mounts", "/etc/mtab")


def run_tool(verdicts, release, tool, command, judge, run=jobs.quietly, logs=LOGS, **options):
    """RELEASE's verdict of TOOL: COMMAND run (RUN: jobs.quietly, with its
    progress) with its output in LOGS/RELEASE-TOOL.log, and what JUDGE makes
    of its exit status and that log. OPTIONS go to RUN."""
    log = os.path.join(logs, "%s-%s.log" % (release, tool))
    status = run(log, "%s (%s)" % (tool, release), command, **options)
    verdicts.add(release, tool, judge(status, read(log)))


def check_lintian(verdicts, release, changes):
    version = common.output(["lintian", "--version"]).strip()
    run_tool(verdicts, release, "lintian", ["lintian", "-i", "-I", "--pedantic", "--fail-on", "error,warning", changes],
             lambda status, log: lintian_verdict(status, version, log))


def check_blhc(verdicts, release, directory):
    """blhc on the build's log; --debian leaves out the -fPIE that Debian's
    GCC applies by itself, --all checks the rest of hardening=+all."""
    run_tool(verdicts, release, "blhc", ["blhc", "--debian", "--all", os.path.join(directory, "build.log")],
             blhc_verdict)


def open_fuse(args):
    """The hidden mode `qa --open-fuse DIR COMMAND...`, started in a mount
    namespace of its own (unshare --mount): COMMAND where every user may
    open /dev/fuse, as Debian's udev leaves it (crw-rw-rw-): a node of its
    own, made on a tmpfs at DIR and mounted over /dev/fuse; the machine's
    stays as it is."""
    directory, command = args[0], args[1:]
    node = os.stat("/dev/fuse").st_rdev
    libc = ctypes.CDLL(None, use_errno=True)
    os.makedirs(directory, exist_ok=True)
    if libc.mount(b"none", directory.encode(), b"tmpfs", 0, b"mode=755") != 0:
        raise Failure("mount tmpfs on %s: %s" % (directory, os.strerror(ctypes.get_errno())))
    fuse = os.path.join(directory, "fuse")
    os.mknod(fuse, stat.S_IFCHR | 0o666, node)
    os.chmod(fuse, 0o666)
    if libc.mount(fuse.encode(), b"/dev/fuse", None, roots.MS_BIND, None) != 0:
        raise Failure("mount --bind %s /dev/fuse: %s" % (fuse, os.strerror(ctypes.get_errno())))
    try:
        os.execvp(command[0], command)
    except OSError as e:
        raise Failure("%s: %s" % (command[0], e.strerror)) from e


def have_fuse():
    return os.path.exists("/dev/fuse") and stat.S_ISCHR(os.stat("/dev/fuse").st_mode)


def fuse_for_all(work, command):
    """COMMAND as it runs where every user may open /dev/fuse: as it is
    where the machine's node is so, else in a mount namespace of its own with
    a node of its own over it (a container's /dev is closer)."""
    if stat.S_IMODE(os.stat("/dev/fuse").st_mode) == 0o666:
        return command
    return ["unshare", "--mount", "--propagation", "private", *common.HOST, "qa", "--open-fuse",
            os.path.join(work, "dev"), *command]


def check_reprotest(verdicts, release, changes):
    """reprotest with all its variations on the source package, the suite on."""
    store = os.path.join(LOGS, release + "-reprotest")
    if not have_fuse():
        verdicts.add(release, "reprotest", (1, "no /dev/fuse: reprotest's file-order variation (disorderfs) needs "
                                               "FUSE"))
        return
    # A .dsc has no file times to start from, so reprotest would fake the
    # time in half the runs (Debian 12's 0.7.23) or never (13's 0.7.30): one
    # time a year ahead, always.
    vary = ["--variations=+all", "--vary=user_group.available+=%s:%s,domain_host.use_sudo=1,"
            "time.faketimes+=+398days+7hours" % (BUILDER, BUILDER)]
    work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR") or "/var/tmp", prefix="qa-reprotest.")
    common.at_exit(shutil.rmtree, work, True)
    for source in files_of(changes, r"\.(dsc|tar\..*)$"):
        shutil.copy(source, work)
    dsc = os.path.basename(files_of(changes, r"\.dsc$")[0])
    env = dict(os.environ)
    # reprotest before 0.7.30 (Debian 12's 0.7.23) calls sudo -h localhost,
    # which sudo 1.9.13 refuses (Debian bug #1108550): a sudo without it.
    reprotest_version = common.output(["dpkg-query", "-W", "-f=${Version}", "reprotest"]).strip()
    if version_lower(reprotest_version, "0.7.30"):
        os.mkdir(os.path.join(work, "bin"))
        with open(os.path.join(work, "bin", "sudo"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\n[ "$1" = -h ] && [ "$2" = localhost ] && shift 2\nexec /usr/bin/sudo "$@"\n')
        os.chmod(os.path.join(work, "bin", "sudo"), 0o755)
        env["PATH"] = os.path.join(work, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
    shutil.rmtree(store, ignore_errors=True)
    run_tool(verdicts, release, "reprotest", fuse_for_all(work, [
        "reprotest", *vary, "--store-dir=" + store, dsc, "--", "null"]),
             lambda status, log: reprotest_verdict(status, log, os.path.relpath(store, TOP)), cwd=work, env=env)
    shutil.rmtree(work, ignore_errors=True)


def check_piuparts(verdicts, release, changes):
    run_tool(verdicts, release, "piuparts", ["piuparts", "--basetgz=" + minbase(release), "-d", release, "-m",
                                             mirror(), changes], piuparts_verdict)


def check_autopkgtest(verdicts, release, changes):
    """autopkgtest -U (mmdebstrap leaves the root without package lists);
    --tarball always: the default place is looked for wrongly when
    XDG_CACHE_HOME is set."""
    run_tool(verdicts, release, "autopkgtest", ["autopkgtest", "-U", changes, "--", "unshare", "--release", release,
                                                "--arch", tables.host_arch(), "--tarball", minbase(release)],
             autopkgtest_verdict)


def check(verdicts, release, directory):
    """This release's tools on the build in DIRECTORY."""
    changes = changes_in(directory)
    check_lintian(verdicts, release, changes)
    check_blhc(verdicts, release, directory)
    check_reprotest(verdicts, release, changes)
    check_piuparts(verdicts, release, changes)
    check_autopkgtest(verdicts, release, changes)


def build(verdicts, release, out=None):
    """The package lane's build for RELEASE, here, lintian and blhc left out
    (they run once, for their verdicts); its output in LOGS/RELEASE-build.log.
    Fails where it did not build."""
    log = os.path.join(LOGS, release + "-build.log")
    status = jobs.quietly(log, "building the package for " + release,
                          [*common.HOST, "package", "--no-lint", *(["--out", out] if out else [])])
    verdict = build_verdict(status, read(log), os.path.relpath(log, TOP))
    if verdict[0] != 0:
        tail(log, 20)
    verdicts.add(release, "build", verdict)
    if verdict[0] != 0:
        raise Failure("the package did not build for %s" % release)


def repo(directory, changes):
    """A flat apt repository in DIRECTORY of the binary packages of CHANGES
    but the debug symbols."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for deb in files_of(changes, r"\.deb$"):
        if "-dbgsym_" not in deb:
            shutil.copy(deb, directory)
    for index in ("packages", "release"):
        with open(os.path.join(directory, index.capitalize()), "w", encoding="utf-8") as f:
            common.run(["apt-ftparchive", index, "."], cwd=directory, stdout=f, check=True)


def upgrade(verdicts, old, new, dir_old, dir_new):
    """piuparts' upgrade test: the older release's build installed from a
    repository on that release, then a dist-upgrade to the newer with the
    newer build's repository, which must replace it. Where a release did
    not build, it cannot run: that fails too."""
    try:
        changes_old, changes_new = changes_in(dir_old), changes_in(dir_new)
    except Failure as missing:
        verdicts.add(old + "-to-" + new, "piuparts", (1, "could not run: %s" % missing.message))
        return
    v_old, v_new = field(changes_old, "Version"), field(changes_new, "Version")
    verdicts.add(old + "-to-" + new, "versions", versions_verdict(v_old, v_new))
    repo_old, repo_new = os.path.join(LOGS, "repo-" + old), os.path.join(LOGS, "repo-" + new)
    repo(repo_old, changes_old)
    repo(repo_new, changes_new)
    names = re.findall(r"^Package: (.*)$", read(os.path.join(repo_new, "Packages")), re.M)
    log = os.path.join(LOGS, "upgrade-piuparts.log")
    status = jobs.quietly(log, "piuparts (%s to %s)" % (old, new), [
        "piuparts", "--basetgz=" + minbase(old), "-d", old, "-d", new, "-m", mirror(), "--bindmount", repo_old,
        "--extra-repo", "deb [trusted=yes] file://%s ./" % repo_old, "--distupgrade-to-testdebs-from", repo_new,
        "--apt", *names])
    verdicts.add(old + "-to-" + new, "piuparts", upgrade_verdict(status, read(log), v_old, v_new, names))


def tools_root(other):
    """The other release's root with its tools: the tools, the package's
    build-dependencies, the user reprotest builds as, an /etc/mtab for
    fusermount and subordinate ids for root (autopkgtest's unshare). The
    hooks are mmdebstrap's: shell commands whose $1 is the root."""
    key, hooks = roots.build_dep_hooks(os.path.abspath(__file__))
    ids = "root:%d:%d" % ROOT_IDS
    return roots.cached_root(
        other + "-qa.tar", key, other, "deb %s %s main" % (mirror(), other), "--variant=buildd",
        "--include=" + ",".join(TOOLS), *hooks,
        '--customize-hook=chroot "$1" useradd --system --create-home ' + BUILDER,
        '--customize-hook=ln -sf ../proc/self/mounts "$1/etc/mtab"',
        '--customize-hook=echo %s >"$1/etc/subuid"; echo %s >"$1/etc/subgid"' % (ids, ids))


def here(args):
    """qa --here RELEASE OUT, in the other release's root."""
    if len(args) != 2:
        raise Misuse("usage: %s --here RELEASE OUT" % common.me)
    release, out = args
    if release != RELEASE:
        raise Failure("this root runs %s, not %s" % (RELEASE, release))
    os.makedirs(LOGS, exist_ok=True)
    prepare_here()
    verdicts = Verdicts()
    build(verdicts, release, out)
    check(verdicts, release, out)
    return common.FAILED if verdicts.failed else common.OK


def main(args):
    if args[:1] == ["--here"]:
        return here(args[1:])
    if args[:1] == ["--open-fuse"] and len(args) >= 3:
        return open_fuse(args[1:])
    if args:
        raise Misuse(None, usage=USAGE)
    if os.geteuid() != 0:
        raise Misuse("run it as root: piuparts, reprotest and the roots need it (sudo ./bootstrap package --qa)")
    os.umask(0o022)
    os.makedirs(LOGS, exist_ok=True)
    releases = [name for name, _ in sorted(tables.RELEASES, key=lambda pair: pair[1])]
    if len(releases) != 2:
        raise Failure("the QA knows two releases, the table %d" % len(releases))
    other = releases[0] if releases[0] != RELEASE else releases[1]
    prepare_here()
    for release in releases:
        minbase(release)
    verdicts = Verdicts()
    host_out = os.path.join(TOP, "build-deb", tables.host_arch())
    common.say("qa: building for %s here (log: %s)" % (RELEASE, os.path.relpath(
        os.path.join(LOGS, RELEASE + "-build.log"), TOP)))
    build(verdicts, RELEASE)
    check(verdicts, RELEASE, host_out)

    common.say("qa: %s's build and tools, in a root of %s" % (other, other))
    other_out = os.path.join(TOP, "build-deb", "%s-%s" % (other, tables.host_arch()))
    root = roots.unpack_root(tools_root(other))
    env = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "TERM=dumb", "XDG_CACHE_HOME=" + common.cache_home()]
    if os.environ.get("CI"):
        env.append("CI=" + os.environ["CI"])
    status = roots.in_root(root, ["env", "-i", *env, *common.HOST, "qa", "--here", other, other_out],
                           binds=[TOP, common.CACHE])
    verdicts.other_release(status)

    old, new = releases
    dir_old, dir_new = (host_out, other_out) if old == RELEASE else (other_out, host_out)
    upgrade(verdicts, old, new, dir_old, dir_new)
    return verdicts.end()
