"""The tables' one reader (host/tables.py), held to the real tables and to
tables made from them with one fault each: what it answers, and that each
fault is refused naming the file and the line that holds it."""

import contextlib
import io
import os
import re
import tempfile
import unittest

from host import tables
from host.common import TOP, Failure, Misuse

ARCHES = tables.ARCHITECTURES
KERNELS = tables.KERNELS


def text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def line_of(path, start):
    """The number of PATH's first line that starts with START."""
    for number, line in enumerate(text(path).split("\n"), 1):
        if line.startswith(start):
            return number
    raise AssertionError("no line of %s starts with %r" % (path, start))


class Reader(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name

    def fixture(self, name, path, pattern, new):
        """PATH with the first match of PATTERN (on a line) made NEW, as
        WORK/NAME; it must change something."""
        old = text(path)
        changed = re.sub(pattern, new, old, count=1, flags=re.M)
        self.assertNotEqual(changed, old, name)
        made = os.path.join(self.work, name)
        with open(made, "w", encoding="utf-8") as f:
            f.write(changed)
        return made

    def test_answers(self):
        t = tables.Tables()
        self.assertEqual(t.uncovered, [])
        armhf = t.arch("armhf", "bookworm")
        self.assertEqual((armhf.triplet, armhf.multiarch, armhf.qemu), ("arm-linux-gnueabihf", "arm-linux-gnueabihf",
                                                                        "arm"))
        self.assertIn("riscv64", [a.name for a in t.arches_of("trixie")])
        self.assertNotIn("riscv64", [a.name for a in t.arches_of("bookworm")])
        s390x = t.kernel("s390x", "trixie")
        self.assertEqual(s390x[2:], ("s390x", "s390x", "linux-image-s390x", "qemu-system-s390x", "qemu-system-s390x",
                                     "s390-ccw-virtio", "max", "ttysclp0", "s390x", "vmlinuz", "-"))
        self.assertEqual(t.kernel("s390x", "bookworm").qemu_package, "qemu-system-misc")
        # A row of a foreign kernel, and one that differs by release.
        i386 = t.kernel("i386", "trixie")
        self.assertEqual((i386.kernel_arch, i386.meta, i386.append), ("amd64", "linux-image-amd64", "ia32_emulation=1"))
        self.assertEqual(t.kernel("i386", "bookworm").meta, "linux-image-686")
        self.assertEqual([k.row for k in t.kernels_of("trixie")][-2:], ["riscv64", "s390x"])
        self.assertFalse([k.row for k in t.kernels_of("trixie") if k.row.startswith("mips")])
        # Whose own kernel says uname -m: armv7l is armhf, not armel.
        for uname, release, want in [("armv7l", "bookworm", ["armhf"]), ("aarch64", "trixie", ["arm64"]),
                                     ("x86_64", "trixie", ["amd64"]), ("sparc64", "trixie", [])]:
            with self.subTest(uname):
                self.assertEqual(t.machine(uname, release), want)

    def test_what_a_release_lacks(self):
        t = tables.Tables()
        cases = [
            (lambda: t.arch("riscv64", "bookworm"), r"^no architecture 'riscv64' in Debian bookworm; known: amd64 "),
            (lambda: t.kernel("mipsel", "trixie"), r"^no kernel row 'mipsel' on Debian trixie; rows: amd64 "),
            (lambda: t.arches_of("forky"), r"^clockwait supports Debian bookworm and trixie; not 'forky'$"),
        ]
        for call, pattern in cases:
            with self.subTest(pattern):
                with self.assertRaises(Misuse) as raised:
                    call()
                self.assertRegex(raised.exception.message, pattern)

    def test_refusals(self):
        def where(path, start):
            name = os.path.relpath(path, TOP) if path.startswith(TOP + "/") else path
            return "%s:%d: " % (name, line_of(path, start))

        no_cpu = self.fixture("no-cpu", KERNELS, r"^(armhf .*) cortex-a15 ", r"\1 ")
        no_qemu = self.fixture("no-qemu", ARCHES, r"^(armhf .*) arm +", r"\1 ")
        sid = self.fixture("sid", ARCHES, r"^(mipsel .*)bookworm$", r"\1bookworm,sid")
        alien = self.fixture("alien", KERNELS, r"^armhf     armhf ", "armhf     arm65 ")
        twice = self.fixture("twice", KERNELS, r"^amd64-rt ", "amd64    ")
        no_trixie_armel = self.fixture("no-trixie-armel", ARCHES, r"^(armel .*)bookworm,trixie$", r"\1bookworm")
        arm65_armel = self.fixture("arm65-armel", KERNELS, r"^(armel .*)linux-image-armmp:armhf",
                                   r"\1linux-image-armmp:arm65")
        riscv_armel = self.fixture("riscv-armel", KERNELS, r"^(armel .*)linux-image-armmp:armhf",
                                   r"\1linux-image-riscv64:riscv64")
        bad_image = self.fixture("bad-image", KERNELS, r"^(arm64 .*) vmlinuz ", r"\1 bzImage ")
        two_qemus = self.fixture("two-qemus", KERNELS, r"bookworm:qemu-system-misc,trixie:qemu-system-s390x",
                                 "bookworm:qemu-system-misc")
        cases = [
            # name, architectures, kernels, the refusal's line
            ("a kernel row without its cpu", ARCHES, no_cpu,
             where(no_cpu, "armhf ") + "11 columns, not 12 (row, arch, releases, kernel, qemu, emulator, machine, "
             "cpu, console, uname, image, append)"),
            ("an architecture without its qemu", no_qemu, KERNELS,
             where(no_qemu, "armhf ") + "4 columns, not 5 (architecture, triplet, multiarch, qemu, releases)"),
            ("a release no one supports", sid, KERNELS,
             where(sid, "mipsel ") + 'release "sid" is none of bookworm, trixie'),
            ("a row of an unknown architecture", ARCHES, alien,
             where(alien, "armhf ") + 'architecture "arm65" is not in tables/architectures.txt'),
            ("a row twice for a release", ARCHES, twice,
             "%s:%d: row amd64 again for bookworm (line %d)" % (twice, line_of(KERNELS, "amd64-rt "),
                                                                line_of(KERNELS, "amd64 "))),
            ("a row for a release that lacks its architecture, the kernel from another", no_trixie_armel, KERNELS,
             where(KERNELS, "armel ") + "Debian trixie has no architecture armel in " + no_trixie_armel),
            ("a row whose kernel comes from an unknown architecture", ARCHES, arm65_armel,
             where(arm65_armel, "armel ") + 'the kernel\'s architecture "arm65" is not in tables/architectures.txt'),
            ("a row whose kernel comes from an architecture the release lacks", ARCHES, riscv_armel,
             where(riscv_armel, "armel ") + "Debian bookworm has no architecture riscv64 for the kernel"),
            ("a value of the wrong shape", ARCHES, bad_image,
             where(bad_image, "arm64 ") + 'image "bzImage" is not of the shape ^vmlinu[xz]$'),
            ("a release without its qemu package", ARCHES, two_qemus,
             where(two_qemus, "s390x ") + 'no qemu package of the shape qemu-system-NAME for trixie in '
             '"bookworm:qemu-system-misc"'),
        ]
        for name, arches, kernels, want in cases:
            with self.subTest(name):
                with self.assertRaises(Failure) as raised:
                    tables.Tables(arches, kernels)
                lines = raised.exception.message.split("\n")
                self.assertIn(want, lines)
                self.assertEqual(lines[-1], "the rows above cannot be read; correct them")

    def test_an_architecture_without_a_kernel(self):
        no_riscv = self.fixture("no-riscv", KERNELS, r"^riscv64 .*\n", "")
        self.assertEqual(tables.Tables(ARCHES, no_riscv).uncovered, [("riscv64", "trixie")])
        saved = tables._tables  # pylint: disable=protected-access
        self.addCleanup(setattr, tables, "_tables", saved)
        tables._tables = tables.Tables(ARCHES, no_riscv)  # pylint: disable=protected-access
        with self.assertRaises(Failure) as raised:
            tables.main(["check"])
        self.assertEqual(raised.exception.message.split("\n")[0], "  riscv64 on trixie")
        tables._tables = tables.Tables()  # pylint: disable=protected-access
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(tables.main(["check"]), 0)
            self.assertEqual(tables.main(["arch", "armhf", "bookworm"]), 0)
            self.assertEqual(tables.main(["machine", "armv7l", "bookworm"]), 0)
        self.assertEqual(out.getvalue(), "arm-linux-gnueabihf arm-linux-gnueabihf arm\narmhf\n")
        with self.assertRaises(Misuse):
            tables.main(["kernels", "bookworm", "trixie"])


if __name__ == "__main__":
    unittest.main()
