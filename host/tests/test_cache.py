"""host/lanes/cache.py on a small cache laid out as the lanes leave theirs:
its parts and their sizes, what --clean and --clean PART... remove, a part
another run holds the lock of, the parts it does not have; and the cache
the program shows ($XDG_CACHE_HOME's)."""

import contextlib
import fcntl
import io
import os
import subprocess
import tempfile
import unittest

from host.common import TOP, Failure, Misuse
from host.lanes import cache

MIB = 1 << 20

# path in the cache: its size in MiB (a directory where it ends in /).
LAYOUT = {
    "apt/bookworm-armhf/lists/deb.debian.org_bookworm_main": 2,
    "apt/bookworm-armhf/cache/archives/libc6_armhf.deb": 3,
    "apt/bookworm-armhf/lock": 0,
    "apt/trixie-arm64/lock": 0,
    "apt/trixie-arm64/status": 1,
    "roots/bookworm-minbase.tar.gz": 4,
    "roots/bookworm-minbase.tar.gz.key": 0,
    "roots/bookworm-minbase.tar.gz.lock": 0,
    "roots/bookworm-minbase.log": 0,
    "roots/.new.4242.bookworm-lava.tar.gz": 1,
    "roots/bookworm-lava.tar.gz.lock": 0,
    "roots/bookworm-apt-archives/mount_2.38.deb": 1,
    "system/trixie-arm64/linux-image_arm64.deb": 2,
    "system/trixie-arm64/unpacked/linux-image_arm64/boot/vmlinuz": 2,
    "system/trixie-arm64/lock": 0,
    "board/armhf/runs.lock": 0,
    "board/known_hosts": 0,
    "board/known_hosts.lock": 0,
    "lava/lava-server_2024.deb": 1,
    "lava/lock": 0,
    "lava-server/": 0,
    # What a download interrupted early left: a file of 64 MiB that holds
    # next to nothing (a sparse file), as du counts it.
    "system/trixie-arm64/.get.77/partial.deb": -64,
}


def lay_out(root):
    for path, size in LAYOUT.items():
        full = os.path.join(root, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(bytes(size * MIB) if size > 0 else b"")
            f.truncate(max(size, -size) * MIB)


def du(root=None, paths=None):
    """What du says the entries of ROOT (or PATHS) take, in bytes (a file
    with two names once)."""
    paths = paths or [os.path.join(root, name) for name in os.listdir(root)]
    said = subprocess.run(["du", "-c", "-s", "-B1", *paths], capture_output=True, text=True, check=True).stdout
    return int(said.splitlines()[-1].split()[0])


def left_in(root):
    """What is left in ROOT: its files, relative paths."""
    found = []
    for directory, _, files in os.walk(root):
        found.extend(os.path.relpath(os.path.join(directory, name), root) for name in files)
    return sorted(found)


class Cache(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        self.addCleanup(scratch.cleanup)
        self.cache = os.path.join(scratch.name, "clockwait")
        lay_out(self.cache)

    def run_mode(self, *args):
        """cache.main(ARGS) on the small cache: (what it said, the Stop it
        ended with or None)."""
        out = io.StringIO()
        ended = None
        with contextlib.redirect_stdout(out):
            try:
                self.assertEqual(cache.main(list(args), cache=self.cache), 0)
            except (Failure, Misuse) as stop:
                ended = stop
        return out.getvalue(), ended

    def hold(self, path):
        """Takes the lock PATH in the cache as another run would."""
        f = open(os.path.join(self.cache, path), "a", encoding="utf-8")  # pylint: disable=consider-using-with
        self.addCleanup(f.close)
        fcntl.flock(f, fcntl.LOCK_EX)

    def test_a_file_with_two_names_is_counted_once(self):
        before, _ = self.run_mode()
        # A package that is also in a root's apt cache, by a second name.
        os.link(os.path.join(self.cache, "apt/bookworm-armhf/cache/archives/libc6_armhf.deb"),
                os.path.join(self.cache, "roots/bookworm-apt-archives/libc6_armhf.deb"))
        after, _ = self.run_mode()
        self.assertEqual(after.splitlines()[-1], before.splitlines()[-1])
        self.assertRegex(before, r"(?m)^total +17\.[0-9] MiB$")

    def test_the_parts_and_their_sizes(self):
        said, ended = self.run_mode()
        self.assertIsNone(ended)
        lines = said.splitlines()
        self.assertEqual(lines[0], "the cache, %s (./bootstrap cache --clean [PART...] removes it, or the parts "
                                   "named):" % self.cache)
        rows = [(line[:len(line) - 9].rstrip(), line[-9:].strip()) for line in lines[1:]]
        # Directories and empty files take a few KiB at most (their blocks).
        few = r"^[0-9] KiB$"
        expected = [
            ("  apt", "6.0 MiB"),
            ("    apt/bookworm-armhf", "5.0 MiB"),
            ("    apt/trixie-arm64", "1.0 MiB"),
            ("  board", few),
            ("    board/armhf", few),
            ("    board/known_hosts", "^0 KiB$"),
            ("  lava", "1.0 MiB"),
            ("  lava-server", few),
            ("  roots", "6.0 MiB"),
            ("    roots/bookworm-apt-archives", "1.0 MiB"),
            ("    roots/bookworm-lava", "1.0 MiB"),
            ("    roots/bookworm-minbase", "4.0 MiB"),
            ("  system", "4.0 MiB"),
            ("    system/trixie-arm64", "4.0 MiB"),
            ("total", cache.human(du(self.cache))),
        ]
        self.assertEqual([name for name, _ in rows], [name for name, _ in expected])
        for (name, size), (_, wanted) in zip(rows, expected):
            if wanted.startswith("^"):
                self.assertRegex(size, wanted, name)
            else:
                self.assertEqual(size, wanted, name)
        # Each row as du counts it, to the KiB.
        parts = dict(part for _, group in cache.parts(self.cache) for part in group)
        for name, size in rows[:-1]:
            name = name.strip()
            paths = parts.get(name) or [os.path.join(self.cache, name)]
            self.assertEqual(size, cache.human(du(paths=paths)), name)

    def test_sizes_as_people_read_them(self):
        for size, shown in ((0, "0 KiB"), (1, "1 KiB"), (1024, "1 KiB"), (1025, "2 KiB"), (MIB - 1, "1024 KiB"),
                            (MIB, "1.0 MiB"), (int(1.25 * MIB), "1.2 MiB"), ((1 << 30) - 1, "1024.0 MiB"),
                            (1 << 30, "1.0 GiB"),
                            (int(4.3e9), "4.0 GiB")):
            self.assertEqual(cache.human(size), shown, size)

    def test_what_is_one_part(self):
        for name, part in (("bookworm-minbase.tar.gz", "bookworm-minbase"),
                           ("bookworm-minbase.tar.gz.key", "bookworm-minbase"),
                           ("bookworm-minbase.tar.gz.lock", "bookworm-minbase"),
                           ("bookworm-minbase.log", "bookworm-minbase"),
                           (".new.4242.bookworm-lava.tar.gz", "bookworm-lava"),
                           ("bookworm-lava-ready.tar", "bookworm-lava-ready"),
                           ("bookworm-lava-ready.tar.lock", "bookworm-lava-ready"),
                           ("trixie-arm64-cross.tar.zst", "trixie-arm64-cross"),
                           ("bookworm-apt-archives", "bookworm-apt-archives"),
                           ("known_hosts.lock", "known_hosts"),
                           ("bookworm-armhf", "bookworm-armhf"),
                           (".new.tar", ".new"),
                           (".lock", ".lock"),
                           ("lock", "lock")):
            self.assertEqual(cache.stem(name), part, name)

    def test_an_empty_or_missing_cache(self):
        for made in (True, False):
            with tempfile.TemporaryDirectory() as scratch:
                where = os.path.join(scratch, "clockwait")
                if made:
                    os.mkdir(where)
                for args in ([], ["--clean"]):
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        self.assertEqual(cache.main(args, cache=where), 0)
                    self.assertEqual(out.getvalue(), "the cache, %s, holds nothing\n" % where)

    def test_clean_removes_everything(self):
        total = cache.human(du(self.cache))
        said, ended = self.run_mode("--clean")
        self.assertIsNone(ended)
        self.assertFalse(os.path.exists(self.cache))
        lines = said.splitlines()
        self.assertIn("removed apt/bookworm-armhf (5.0 MiB)", lines)
        self.assertIn("removed roots/bookworm-minbase (4.0 MiB)", lines)
        self.assertEqual(len([line for line in lines if line.startswith("removed ")]), 10)
        self.assertEqual(lines[-1], "freed %s of %s" % (total, self.cache))

    def test_clean_the_parts_named(self):
        said, ended = self.run_mode("--clean", "apt/bookworm-armhf", "roots/bookworm-minbase", "lava/",
                                    "roots/bookworm-minbase")
        self.assertIsNone(ended)
        self.assertEqual(said.splitlines(), ["removed apt/bookworm-armhf (5.0 MiB)",
                                             "removed roots/bookworm-minbase (4.0 MiB)",
                                             "removed lava (1.0 MiB)",
                                             "freed 10.0 MiB of %s" % self.cache])
        left = left_in(self.cache)
        self.assertEqual([p for p in left if p.startswith(("apt/", "roots/", "lava/"))], [
            "apt/trixie-arm64/lock", "apt/trixie-arm64/status", "roots/.new.4242.bookworm-lava.tar.gz",
            "roots/bookworm-apt-archives/mount_2.38.deb", "roots/bookworm-lava.tar.gz.lock"])
        self.assertIn("system/trixie-arm64/linux-image_arm64.deb", left)

    def test_a_directory_names_all_its_parts(self):
        said, ended = self.run_mode("--clean", "roots")
        self.assertIsNone(ended)
        self.assertEqual(said.splitlines()[:-1], ["removed roots/bookworm-apt-archives (1.0 MiB)",
                                                  "removed roots/bookworm-lava (1.0 MiB)",
                                                  "removed roots/bookworm-minbase (4.0 MiB)"])
        self.assertFalse(os.path.exists(os.path.join(self.cache, "roots")))
        self.assertTrue(os.path.isdir(os.path.join(self.cache, "apt")))

    def test_a_part_in_use_is_left(self):
        self.hold("apt/bookworm-armhf/lock")
        self.hold("roots/bookworm-minbase.tar.gz.lock")
        self.hold("board/armhf/runs.lock")
        said, ended = self.run_mode("--clean")
        self.assertIsInstance(ended, Failure)
        self.assertEqual(ended.message, "8.0 MiB freed; left apt/bookworm-armhf board/armhf roots/bookworm-minbase, "
                                        "in use by another run: run this again once it has ended")
        lines = said.splitlines()
        self.assertIn("left apt/bookworm-armhf: another run holds its lock apt/bookworm-armhf/lock", lines)
        self.assertIn("left roots/bookworm-minbase: another run holds its lock roots/bookworm-minbase.tar.gz.lock",
                      lines)
        self.assertIn("removed apt/trixie-arm64 (1.0 MiB)", lines)
        self.assertFalse([line for line in lines if line.startswith("freed")])
        self.assertEqual(left_in(self.cache), [
            "apt/bookworm-armhf/cache/archives/libc6_armhf.deb",
            "apt/bookworm-armhf/lists/deb.debian.org_bookworm_main", "apt/bookworm-armhf/lock", "board/armhf/runs.lock",
            "roots/bookworm-minbase.log",
            "roots/bookworm-minbase.tar.gz", "roots/bookworm-minbase.tar.gz.key", "roots/bookworm-minbase.tar.gz.lock"])

    def test_a_directory_of_parts_elsewhere(self):
        # roots/ moved to a larger disk, a link to it left in its place.
        elsewhere = os.path.join(os.path.dirname(self.cache), "larger-disk")
        os.rename(os.path.join(self.cache, "roots"), elsewhere)
        os.symlink(elsewhere, os.path.join(self.cache, "roots"))
        said, _ = self.run_mode()
        self.assertRegex(said, r"(?m)^    roots/bookworm-minbase +4\.0 MiB$")
        said, ended = self.run_mode("--clean", "roots")
        self.assertIsNone(ended)
        self.assertIn("removed roots/bookworm-minbase (4.0 MiB)", said.splitlines())
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertTrue(os.path.islink(os.path.join(self.cache, "roots")))

    def test_a_lock_nobody_holds_is_no_use(self):
        # A run that ended left its lock files: they are removed with the part.
        said, ended = self.run_mode("--clean", "board")
        self.assertIsNone(ended)
        self.assertRegex(said, r"^removed board/armhf \([0-9] KiB\)\nremoved board/known_hosts \(0 KiB\)\nfreed ")
        self.assertFalse(os.path.exists(os.path.join(self.cache, "board")))

    def test_a_part_it_does_not_have(self):
        for args in (["--clean", "apt/sid-armhf"], ["--clean", "apt", "nothere"], ["--clean", "bookworm-armhf"]):
            said, ended = self.run_mode(*args)
            self.assertIsInstance(ended, Misuse, args)
            self.assertEqual(said, "")
            self.assertRegex(ended.message, r"^no part '%s' in the cache \(%s\); its parts: apt apt/bookworm-armhf "
                                            r"apt/trixie-arm64 board board/armhf board/known_hosts lava lava-server "
                                            r"roots .* system system/trixie-arm64$" % (args[-1], self.cache))
        self.assertEqual(len(left_in(self.cache)), len([p for p in LAYOUT if not p.endswith("/")]))

    def test_parts_without_clean(self):
        said, ended = self.run_mode("apt")
        self.assertIsInstance(ended, Misuse)
        self.assertRegex(ended.message, r"^parts are named to --clean them: .* --clean apt$")
        self.assertEqual(len(left_in(self.cache)), len([p for p in LAYOUT if not p.endswith("/")]))


class Program(unittest.TestCase):
    def test_the_users_cache(self):
        with tempfile.TemporaryDirectory() as home:
            lay_out(os.path.join(home, "clockwait"))
            env = dict(os.environ, XDG_CACHE_HOME=home)
            run = [os.path.join(TOP, "bootstrap"), "cache"]
            done = subprocess.run(run, env=env, capture_output=True, text=True, check=False)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(done.stdout.splitlines()[0].split(" (")[0], "the cache, %s/clockwait" % home)
            self.assertRegex(done.stdout, r"(?m)^total +%s$" % cache.human(du(os.path.join(home, "clockwait"))))
            done = subprocess.run(run + ["--clean", "roots/sid"], env=env, capture_output=True, text=True, check=False)
            self.assertEqual((done.returncode, done.stdout), (2, ""))
            self.assertEqual(len(done.stderr.splitlines()), 1)
            self.assertRegex(done.stderr, r"^\./bootstrap cache: no part 'roots/sid' in the cache ")
            done = subprocess.run(run + ["--clean"], env=env, capture_output=True, text=True, check=False)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertFalse(os.path.exists(os.path.join(home, "clockwait")))


if __name__ == "__main__":
    unittest.main()
