"""./bootstrap run and ./bootstrap test: the probe and the suite on this
machine, from the build tree build/. A second run installs and rebuilds only
what is missing or out of date; the tree is configured on every run, so
that a configure that failed or was interrupted is never taken for a good
one; two runs that need the tree take turns."""

import os
import re
import xml.etree.ElementTree as ElementTree

from host import apt, common, jobs, tree

# g++ brings the C library headers; make is CMake's default generator;
# dpkg-buildflags (dpkg-dev) gives the release's hardening flags.
BUILD = ("g++", "make", "cmake", "pkgconf", "libnspr4-dev", "dpkg-dev")
# readelf (binutils) comes with g++; hardening-check comes with devscripts,
# man with man-db; the host program's own tests read YAML, render Jinja2,
# drive a terminal (pexpect), parse the runner's JUnit report, unpack a
# LAVA ramdisk (cpio) and make the emulated board's keys (ssh-keygen,
# openssh-client).
TEST = ("libgtest-dev", "devscripts", "man-db", "cpio", "python3-yaml", "python3-jinja2", "python3-pexpect",
        "python3-junitparser", "openssh-client")

BUILD_TREE = os.path.join(common.TOP, "build")


def run(_args):
    apt.need(*BUILD)
    was = tree.nspr_of(BUILD_TREE)
    # A tree's first configure is for the probe alone.
    if os.path.isfile(os.path.join(BUILD_TREE, "CMakeCache.txt")):
        tree.configure(BUILD_TREE)
    else:
        tree.configure(BUILD_TREE, "-DBUILD_TESTING=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    tree.compile_tree(BUILD_TREE, "--target", "clockwait")
    # Which NSPR the probe's line is about, above it, and when that changed
    # since the tree's last configure (NSPR_ROOT exported or unset since).
    now = tree.nspr_of(BUILD_TREE)
    if was and was != now:
        now += ", no longer " + was
    if os.environ.get("LD_LIBRARY_PATH"):
        now += "; LD_LIBRARY_PATH, searched first, is " + os.environ["LD_LIBRARY_PATH"]
    common.say("NSPR: " + now)
    return common.run([os.path.join(BUILD_TREE, "clockwait")]).returncode


def test(_args):
    apt.need(*BUILD, *TEST)
    tree.configure(BUILD_TREE, "-DBUILD_TESTING=ON", "-DCLOCKWAIT_REQUIRE_GTEST=ON")
    tree.compile_tree(BUILD_TREE)
    # The cases mostly sleep in the probe's two-second wait: many at once.
    # What the probe's NSPR did is one case's report, read back from the
    # run's JUnit record (which holds every test's output), under the count.
    status = common.run(["ctest", "--test-dir", BUILD_TREE, "--parallel", str(jobs.test_budget()),
                         "--output-on-failure", "--no-tests=error", "--output-junit", "ctest-junit.xml"]).returncode
    line = nspr_line(os.path.join(BUILD_TREE, "ctest-junit.xml"))
    if line:
        common.say(line)
    return status


REPORT = re.compile(r"^.*clockwait-report: NSPR (.*?): (.*)$", re.M)


def nspr_line(junit):
    """The NSPR line of a ctest JUnit record: the first case's report of what
    the probe's NSPR did, its library named as its user knows it; "" where
    there is none."""
    try:
        root = ElementTree.parse(junit).getroot()
    except (OSError, ElementTree.ParseError):
        return ""
    for element in root.iter():
        found = REPORT.search(element.text or "")
        if found:
            return "NSPR %s: %s" % (tree.describe_nspr(found.group(1)), found.group(2))
    return ""
