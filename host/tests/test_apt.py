"""How the lanes read apt's answer when they look a package up in the
project's own apt state (host/apt.py): the guests' kernels and busybox and
lava-server's device types are downloaded on the first run with an empty
cache, whose daily update says its progress (on standard output, as apt-get
update does) before apt's answer. A stand-in apt-get on PATH plays apt:
the update's lines, then the answer, or apt's refusal; the cache is a
scratch directory."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from host import apt, common
from host.common import Failure

STANDIN = """#!/bin/sh
# apt-get as the tests need it: update, download [--print-uris] -q PKG.
case $1 in
update)
    echo "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]"
    echo "Reading package lists..."
    exit 0 ;;
download) ;;
*) exit 0 ;;
esac
for pkg; do :; done
echo "Reading package lists..." >&2
if [ "$pkg" != hello ]; then
    echo "E: Unable to locate package $pkg" >&2
    exit 100
fi
case " $* " in
*" --print-uris "*)
    echo "'http://deb.debian.org/debian/pool/main/h/hello/hello_1.0_all.deb' hello_1.0_all.deb SIZE SHA256:HASH" ;;
*) cp "DEB" . ;;
esac
"""


class Lookups(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        # A small package to download.
        package = os.path.join(self.work, "pkg")
        os.makedirs(os.path.join(package, "DEBIAN"))
        os.makedirs(os.path.join(package, "usr", "share", "hello"))
        with open(os.path.join(package, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write("Package: hello\nVersion: 1.0\nArchitecture: all\nMaintainer: clockwait <clockwait@localhost>\n"
                    "Description: a fixture\n")
        with open(os.path.join(package, "usr", "share", "hello", "greeting"), "w", encoding="utf-8") as f:
            f.write("hello, board\n")
        deb = os.path.join(self.work, "hello_1.0_all.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", package, deb], stdout=subprocess.DEVNULL, check=True)
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "apt-get"), "w", encoding="utf-8") as f:
            f.write(STANDIN.replace("SIZE", str(os.path.getsize(deb))).replace("HASH", apt.file_sha256(deb))
                    .replace("DEB", deb))
        os.chmod(os.path.join(bin_dir, "apt-get"), 0o755)
        self.enterContext(mock.patch.dict(os.environ, {"PATH": bin_dir + ":" + os.environ["PATH"]}))
        self.enterContext(mock.patch.object(apt, "CACHE", os.path.join(self.work, "cache")))

    def downloads(self, package):
        """apt.downloads of PACKAGE for amd64, and what it said on standard
        error (the fd, where the children write too)."""
        with tempfile.TemporaryFile("w+") as said:
            saved = os.dup(2)
            sys.stderr.flush()
            os.dup2(said.fileno(), 2)
            try:
                got = apt.downloads("amd64", [package])
            finally:
                sys.stderr.flush()
                os.dup2(saved, 2)
                os.close(saved)
                said.seek(0)
                self.said = said.read()
        return got

    def test_the_answer_after_the_updates_progress(self):
        directory, = self.downloads("hello")
        with open(os.path.join(directory, "usr", "share", "hello", "greeting"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "hello, board\n")
        self.assertIn("Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]\n", self.said)
        self.assertIn("downloading hello_1.0_all.deb\n", self.said)
        # Kept: a second run downloads nothing.
        self.assertEqual(self.downloads("hello"), [directory])
        self.assertNotIn("downloading", self.said)

    def test_a_package_the_archive_lacks(self):
        with self.assertRaises(Failure) as raised:
            self.downloads("nothere")
        self.assertEqual(raised.exception.message, "Debian %s has no nothere for amd64 to download (apt said: E: "
                                                   "Unable to locate package nothere)" % common.RELEASE)


if __name__ == "__main__":
    unittest.main()
