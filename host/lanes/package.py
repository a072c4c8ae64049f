"""./bootstrap package [--no-lint] [--out DIR] [ARCH]: builds the Debian
source package in debian/ the way Debian does, with dpkg-buildpackage, for
this machine or for the Debian architecture ARCH, checks it with lintian and
blhc (unless --no-lint: the QA runs them itself, for its verdicts), and
leaves the packages in build-deb/ARCH/ (or DIR; build.log there is the
build's output). ./bootstrap package --qa: Debian's QA verdicts on this
release's build and the other release's (host/lanes/qa.py).

  - this machine's: the source and binary packages, the build-dependencies
    installed with apt-get build-dep, the suite run inside the build
    (dh_auto_test), the parallelism from DEB_BUILD_OPTIONS=parallel=N, or
    this machine's cores;
  - a cross build (dpkg-buildpackage -a ARCH -Pcross,nocheck -b): in a
    throwaway root made with mmdebstrap, as root. That root's sources are
    the release's main suite alone: a security or stable update reaches the
    architectures one at a time, and Multi-Arch: same packages (libc6,
    libnspr4-dev) must have one version on the build and the host
    architecture, which only the suite of a point release guarantees. The
    root, with the cross compiler and the build-dependencies installed, is
    kept in $CACHE/roots/RELEASE-ARCH-cross.tar, made again when a week old
    or when debian/control or this file changes.

Every release but the newest gets the version of a stable rebuild:
debian/changelog's, with ~debNNu1 (lower than the newest release's plain
one, so that an upgrade replaces it), in an entry the build adds to its copy
of the changelog (stable_entry). The source is built from a copy in the
output directory, so that dpkg-buildpackage writes its files there and
nothing outside the checkout."""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys
import time

from host import apt, common, jobs, roots, tables, tree
from host.common import RELEASE, TOP, Failure, Misuse

USAGE = "usage: ./bootstrap package [--no-lint] [--out DIR] [ARCH] | --qa"
# What the lane runs besides the package's build-dependencies: dpkg-dev
# (dpkg-buildpackage, dpkg-checkbuilddeps, dpkg-parsechangelog), the
# checkers.
TOOLS = ("dpkg-dev", "lintian")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        unknown = re.match(r"unrecognized arguments: (-\S+)", message)
        if unknown:
            raise Misuse("unknown option '%s'" % unknown.group(1), usage=USAGE)
        raise Misuse(message, usage=USAGE)


def parse(args):
    """The options, a usage mistake (2) for anything else: one architecture
    at most, --qa alone."""
    parser = Parser(prog=common.me, add_help=False, allow_abbrev=False)
    parser.add_argument("--qa", action="store_true")
    parser.add_argument("--no-lint", dest="lint", action="store_false")
    parser.add_argument("--out")
    parser.add_argument("arch", nargs="*")
    options = parser.parse_args(args)
    if options.qa and args != ["--qa"]:
        raise Misuse("--qa takes no arguments", usage=USAGE)
    if len(options.arch) > 1:
        raise Misuse("package takes one architecture, or --qa", usage=USAGE)
    options.arch = options.arch[0] if options.arch else tables.host_arch()
    if not options.qa:
        tables.tables().arch(options.arch)
    return options


def main(args):
    options = parse(args)
    # A login's umask (0002 on Debian 13) must not reach the packages:
    # dpkg-source packs the native tarball's directories with it, and no
    # tool checks them.
    os.umask(0o022)
    if options.qa:
        from host.lanes import qa  # pylint: disable=import-outside-toplevel
        return qa.main([])
    native = options.arch == tables.host_arch()
    if not native and os.geteuid() != 0:
        raise Misuse("a cross-built package is made in a root of its own (mmdebstrap, chroot): run it as root "
                     "(sudo ./bootstrap package %s)" % options.arch)
    apt.need(*TOOLS, *(["blhc"] if options.lint else []))
    out = os.path.abspath(options.out) if options.out else os.path.join(TOP, "build-deb", options.arch)
    status = build_native(out) if native else build_cross(options.arch, out)
    return check(options.arch, out, status, options.lint)


def shown(path):
    """PATH as the lane names it: from the checkout's top where it is in it."""
    return os.path.relpath(path, TOP) if path.startswith(TOP + "/") else path


def build_deps():
    """Installs the checkout's build-dependencies where some are missing,
    with apt-get build-dep (apt.as_root)."""
    done = subprocess.run(["dpkg-checkbuilddeps"], cwd=TOP, capture_output=True, text=True, check=False)
    if done.returncode == 0:
        return
    # Debian 12 says "Unmet build dependencies", 13 "unmet build dependencies".
    unmet = re.search(r"[Uu]nmet build dependencies: (.*)", done.stdout + done.stderr)
    where = shlex.quote(TOP)
    apt.as_root("the package's build-dependencies (%s)" % (unmet.group(1).strip() if unmet else "?"),
                "cd %s && apt-get update && apt-get build-dep -y ./" % where, ["--cwd", TOP, "build-dep", "./"])


def parallel_option(build_options):
    """The parallelism dpkg-buildpackage passes on in DEB_BUILD_OPTIONS,
    unless the caller set one there."""
    if re.search(r"(^|\s)parallel=", build_options or ""):
        return []
    return ["-J%d" % jobs.cores()]


def changelog_field(changelog, name):
    return common.output(["dpkg-parsechangelog", "-l", changelog, "-S", name]).strip()


def stable_entry(source, version, number, release, maintainer, timestamp):
    """The changelog entry of RELEASE's stable rebuild of VERSION,
    VERSION~debNNu1, with the top entry's MAINTAINER, dated a second after it
    (TIMESTAMP): the date is the build's SOURCE_DATE_EPOCH, so it follows from
    the changelog for the build to stay reproducible, and lintian wants the
    new entry newer than the one before."""
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(int(timestamp) + 1))
    return ("%s (%s~deb%du1) %s; urgency=medium\n\n  * Rebuild for Debian %d.\n\n -- %s  %s\n\n"
            % (source, version, number, release, number, maintainer, date))


def stable_version(copy, release=RELEASE):
    """Where RELEASE is not the newest that clockwait supports, prepends to
    COPY's changelog the entry of its stable rebuild."""
    numbers = dict(tables.RELEASES)
    if release == max(tables.RELEASES, key=lambda pair: pair[1])[0]:
        return
    changelog = os.path.join(copy, "debian", "changelog")
    fields = {name: changelog_field(changelog, name) for name in ("Source", "Version", "Maintainer", "Timestamp")}
    entry = stable_entry(fields["Source"], fields["Version"], numbers[release], release, fields["Maintainer"],
                         fields["Timestamp"])
    with open(changelog, encoding="utf-8") as f:
        entry += f.read()
    with open(changelog + ".new", "w", encoding="utf-8") as f:
        f.write(entry)
    os.replace(changelog + ".new", changelog)


def build_native(out):
    """The native build in OUT; dpkg-buildpackage's status."""
    build_deps()
    jobs.hold_tree(out)
    for name in os.listdir(out):
        if name != ".lock":
            subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(out, name)], check=True)
    copy = os.path.join(out, "clockwait")
    tree.copy_checkout(copy)
    stable_version(copy)
    log = os.path.join(out, "build.log")
    common.say("building the packages with dpkg-buildpackage (log: %s)" % shown(log))
    return jobs.quietly(log, "building the package",
                        ["dpkg-buildpackage", "-us", "-uc", *parallel_option(os.environ.get("DEB_BUILD_OPTIONS"))],
                        cwd=copy)


def cross_root(arch):
    """The cross build's root: the release's main suite, the cross compiler
    and the build-dependencies for ARCH installed (roots.cached_root keeps it
    a week, and makes it again when what it is made from changes)."""
    triplet = tables.tables().arch(arch).triplet
    archive, _ = apt.debian_mirrors()
    key, hooks = roots.build_dep_hooks(os.path.abspath(__file__), "-a", arch, "-Pcross,nocheck")
    # The host architecture's C and C++ libraries for building, as sbuild
    # adds them to a cross build's dependencies (those of the cross
    # compiler's version). The hook is mmdebstrap's: a shell command whose
    # $1 is the root.
    libstdcxx = ("--customize-hook=chroot \"$1\" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y "
                 "--no-install-recommends libstdc++-$(%s-g++ -dumpversion | cut -d. -f1)-dev:%s'" % (triplet, arch))
    return roots.cached_root("%s-%s-cross.tar" % (RELEASE, arch), key, RELEASE, "deb %s %s main" % (archive, RELEASE),
                             "--variant=buildd", "--architectures=%s,%s" % (tables.host_arch(), arch),
                             "--include=crossbuild-essential-%s,libc6-dev:%s" % (arch, arch), libstdcxx, *hooks)


def build_cross(arch, out):
    """The cross build for ARCH in a root of its own, its files copied to
    OUT; dpkg-buildpackage's status."""
    base = cross_root(arch)
    jobs.hold_tree(out)
    for name in os.listdir(out):
        if name != ".lock":
            subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(out, name)], check=True)
    root = roots.unpack_root(base)
    copy = os.path.join(root, "build", "clockwait")
    tree.copy_checkout(copy)
    stable_version(copy)
    log = os.path.join(out, "build.log")
    common.say("cross-building the %s package with dpkg-buildpackage (log: %s)" % (arch, shown(log)))
    options = ("nocheck parallel=%d %s" % (jobs.cores(), os.environ.get("DEB_BUILD_OPTIONS", ""))).strip()
    status = jobs.quietly(log, "cross-building the %s package" % arch, roots.in_root_command(root, [
        "env", "-i", "-C", "/build/clockwait", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
        "DEB_BUILD_OPTIONS=" + options, "dpkg-buildpackage", "-a", arch, "-Pcross,nocheck", "-us", "-uc", "-b"]))
    for made in glob.glob(os.path.join(root, "build", "*")):
        if made.endswith((".deb", ".changes", ".buildinfo")):
            subprocess.run(["cp", made, out], check=True)
    return status


def lintian(changes):
    """lintian's status on CHANGES: its tags a line each, information ones
    included; the explanations only where it fails, of what fails (an
    information tag's is a screenful: Debian 13's out-of-date-standards-version,
    for a Standards-Version that Debian 12's lintian must still know).
    lintian says nothing useful about running as root; it is ours to allow."""
    done = common.run(["lintian", "-I", "--pedantic", "--fail-on", "error,warning", changes],
                      stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        if "running with root privileges is not recommended" not in line:
            print(line, file=sys.stderr)
    if done.returncode != 0:
        sys.stdout.flush()
        common.run(["lintian", "-i", "--fail-on", "error,warning", changes], stderr=subprocess.DEVNULL)
    return done.returncode


def blhc(log):
    """blhc's status on the build's LOG; --debian leaves out the PIE that
    Debian's compiler gives by itself."""
    sys.stdout.flush()
    return common.run(["blhc", "--debian", "--all", log]).returncode


def package_fields(deb):
    """The fields of DEB a user reads first, indented as the lane lists them."""
    fields = common.output(["dpkg-deb", "--field", deb, "Package", "Architecture", "Depends"])
    return ["  " + line for line in fields.splitlines()]


def check(arch, out, status, lint):
    """The build's checks, then its last word."""
    log = os.path.join(out, "build.log")
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            print("\n".join(f.read().rstrip("\n").split("\n")[-40:]), file=sys.stderr)
    else:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in re.findall(r"^[0-9]+% tests passed, .*$", f.read(), re.M):
                common.say("suite in the build: " + line)
    found = glob.glob(os.path.join(glob.escape(out), "clockwait_*_%s.changes" % arch))
    changes = found[0] if found else None
    version, debs, linted, blhc_status = "", [], None, None
    if status == 0 and changes:
        with open(changes, encoding="utf-8") as f:
            version = re.search(r"^Version: (.*)$", f.read(), re.M).group(1)
        made = sorted(glob.glob(os.path.join(glob.escape(out), "*_%s.deb" % arch)))
        debs = [(deb, package_fields(deb)) for deb in made]
        if lint:
            linted, blhc_status = lintian(changes), blhc(log)
    lines = last_word(arch, out, status, changes, version, debs, lint, linted, blhc_status)
    for line in lines:
        common.say(line)
    return common.OK


def last_word(arch, out, status, changes, version, debs, lint, lintian_status, blhc_status):
    """The lane's last word on the build for ARCH in OUT: the lines it ends
    with, or a Failure naming the first thing that went wrong. STATUS is
    dpkg-buildpackage's; CHANGES the .changes it made (None where it made
    none); VERSION that .changes' version; DEBS the packages, each (PATH,
    its field lines); with LINT, LINTIAN_STATUS and BLHC_STATUS the
    checkers' exit statuses."""
    log = shown(os.path.join(out, "build.log"))
    if status != 0:
        raise Failure("the %s build failed; all of it is in %s" % (arch, log))
    if not changes:
        raise Failure("dpkg-buildpackage made no %s" % shown(os.path.join(out, "clockwait_*_%s.changes" % arch)))
    if lint:
        faults = []
        if lintian_status != 0:
            faults.append("lintian found errors or warnings in %s (explained above)" % shown(changes))
        if blhc_status != 0:
            faults.append("blhc found the build's flags short (above) in %s" % log)
        if faults:
            raise Failure("; ".join(faults))
    lines = ["version " + version]
    for deb, fields in debs:
        lines += [deb + ":", *fields]
    if lint:
        lines.append("lintian: no errors or warnings in %s; blhc: nothing in its build log" % changes)
    lines.append("the packages are in %s/" % shown(out))
    return lines
