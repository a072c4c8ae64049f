"""host/lanes/lint.py's own decisions: which files are Python and which
shell scripts, the tables' checks (on the real tables and on copies with
one fault each), what of a tool's words is a finding, and how a finding
ends lint; its usage mistakes as ./bootstrap says them."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from host import tables
from host.common import TOP, Failure
from host.lanes import lint


def changed(path, directory, old, new):
    """A copy of PATH in DIRECTORY with the line matching OLD (a regular
    expression, which must match once) made NEW (None: removed)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    hits = [i for i, line in enumerate(lines) if re.search(old, line)]
    assert len(hits) == 1, (old, hits)
    if new is None:
        del lines[hits[0]]
    else:
        lines[hits[0]] = re.sub(old, new, lines[hits[0]])
    copy = os.path.join(directory, os.path.basename(path))
    with open(copy, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return copy


def line_of(path, pattern):
    with open(path, encoding="utf-8") as f:
        return next(n for n, line in enumerate(f, 1) if re.search(pattern, line))


def bootstrap(*args, top=TOP):
    done = subprocess.run([os.path.join(top, "bootstrap"), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=False)
    return done.returncode, done.stdout, done.stderr


class Scripts(unittest.TestCase):
    def test_python_and_shell_by_name_and_first_line(self):
        files = {
            "host/lanes/cache.py": "import os\n",
            "tests/check-lava-server": "#!/usr/bin/python3\nprint()\n",
            "tools/render": "#!/usr/bin/env python3\n",
            "bench/stats": "#! /usr/bin/python3.11 -B\n",
            "bootstrap": "#!/bin/sh\nset -eu\n",
            ".ci/run": "#!/bin/bash\n",
            "tools/env-bash": "#!/usr/bin/env bash\n",
            "tools/spaced": "#! /bin/sh\n",
            # The name's end alone, not its last letters: a Python program
            # named refresh, a shell script named copy.
            "tools/refresh": "#!/usr/bin/python3\n",
            "tools/copy": "#!/bin/sh\n",
            "debian/tests/probe": "#!/usr/bin/dash\n",
            "device/init/start.sh": "#!/bin/busybox sh\n",
            "device/init/system.sh": "# a part, no first line of its own\n",
            # Neither: another interpreter, a longer name, no first line.
            "debian/rules": "#!/usr/bin/make -f\n",
            "tools/shy": "#!/bin/shy\n",
            "tools/pythonic": "#!/usr/bin/pythonic\n",
            "README.md": "# clockwait\n",
            "docs/sh.txt": "sh\n",
            # Build trees, git's and Python's own, a package build's.
            "build/tests/x.py": "",
            "build-armhf/bundle/run.sh": "",
            "build-lint/script": "#!/bin/sh\n",
            ".git/hooks/pre-commit": "#!/bin/sh\n",
            "host/__pycache__/cli.py": "",
            "obj-x86_64-linux-gnu/gen.py": "",
            "debian/.debhelper/hook.sh": "",
            "debian/tmp/usr/x.sh": "",
            # A build-named directory below the top is the checkout's own,
            # and so is one whose name starts like git's.
            "tests/build-cases/one.sh": "",
            ".github/check.sh": "",
        }
        with tempfile.TemporaryDirectory() as top:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(top, path)) or top, exist_ok=True)
                with open(os.path.join(top, path), "w", encoding="utf-8") as f:
                    f.write(text)
            with open(os.path.join(top, "tools", "binary"), "wb") as f:
                f.write(b"\x7fELF\x00\x01#!/bin/sh\n")
            python, shell = lint.scripts(top)
        self.assertEqual(python, ["bench/stats", "host/lanes/cache.py", "tests/check-lava-server", "tools/refresh",
                                  "tools/render"])
        self.assertEqual(shell, [".ci/run", ".github/check.sh", "bootstrap", "debian/tests/probe",
                                 "device/init/start.sh", "device/init/system.sh", "tests/build-cases/one.sh",
                                 "tools/copy", "tools/env-bash", "tools/spaced"])

    def test_the_checkout_itself(self):
        python, shell = lint.scripts()
        for path in ("host/cli.py", "host/lanes/lint.py", "host/tests/test_lint.py"):
            self.assertIn(path, python)
        for path in ("bootstrap", "device/bundle-run.sh"):
            self.assertIn(path, shell)
        self.assertFalse([p for p in python + shell if p.startswith("build")])


class Tables(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name

    def check(self, architectures=tables.ARCHITECTURES, kernels=tables.KERNELS, presets=lint.PRESETS):
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            try:
                lint.check_tables(architectures, kernels, presets)
            except Failure as failure:
                return str(failure.message), said.getvalue()
        return None, said.getvalue()

    def test_the_real_tables_pass(self):
        self.assertEqual(self.check(), (None, ""))

    def test_an_architecture_without_a_kernel_row(self):
        kernels = changed(tables.KERNELS, self.dir, r"^riscv64 ", None)
        failure, _ = self.check(kernels=kernels)
        self.assertRegex(failure, r"(?m)^  riscv64 on trixie$")
        self.assertRegex(failure, r"no kernel row in .*kernels\.txt \(above\)$")

    def test_a_malformed_row_names_its_file_and_line(self):
        kernels = changed(tables.KERNELS, self.dir, r"^armhf (.*) cortex-a15 ", r"armhf \1 ")
        failure, _ = self.check(kernels=kernels)
        self.assertIn("%s:%d: 11 columns, not 12" % (kernels, line_of(tables.KERNELS, r"^armhf ")), failure)

    def test_stale_presets(self):
        # Presets of a table in which s390x is for Debian 12 alone.
        presets = changed(lint.PRESETS, self.dir, r"Debian s390x \(bookworm, trixie\)", "Debian s390x (bookworm)")
        failure, said = self.check(presets=presets)
        self.assertRegex(failure, r"CMakePresets\.json does not follow tables/architectures\.txt: run cmake -P "
                                  r"cmake/presets\.cmake$")
        self.assertRegex(said, r"(?m)^-.*Debian s390x \(bookworm\),")
        self.assertRegex(said, r"(?m)^\+.*Debian s390x \(bookworm, trixie\),")

    def test_lint_tables_through_the_program(self):
        self.assertEqual(bootstrap("lint", "tables"),
                         (0, "lint: the presets and the kernel rows follow the table of architectures\n", ""))
        # And in a copy of the checkout whose kernels lack a row.
        copy = os.path.join(self.dir, "checkout")
        shutil.copytree(TOP, copy, symlinks=True, ignore=lambda d, names: [
            n for n in names if os.path.abspath(d) == TOP and re.match(r"^(build.*|obj-.*|\.git)$", n)])
        changed(tables.KERNELS, os.path.join(copy, "tables"), r"^riscv64 ", None)
        status, out, err = bootstrap("lint", "tables", top=copy)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.splitlines(), [
            "  riscv64 on trixie",
            "./bootstrap lint: these architectures of tables/architectures.txt have no kernel row in "
            "tables/kernels.txt (above)"])


class Findings(unittest.TestCase):
    def test_clang_tidys_progress_is_no_finding(self):
        log = ("1234 warnings generated.\n"
               "[1/7] Processing file /w/src/clockwait.cpp.\n"
               "/w/tests/runner.cpp:12:3: warning: use auto [modernize-use-auto]\n"
               "  int x = 1;\n"
               "  ^\n"
               "1 warning and 1 error generated.\n"
               "2 warnings generated.\n")
        self.assertEqual(lint.tidy_findings(log), "/w/tests/runner.cpp:12:3: warning: use auto [modernize-use-auto]\n"
                                                  "  int x = 1;\n  ^\n")

    def test_each_file_its_finding_in_order_then_one_line(self):
        # A stand-in clang-tidy that finds something in b and c, and says
        # so among its progress.
        tool = ["sh", "-c", 'echo "1 warning generated."; case $0 in *b|*c) echo "$0:1: a finding"; exit 1;; esac']
        with tempfile.TemporaryDirectory() as logs:
            said = io.StringIO()
            with contextlib.redirect_stderr(said), self.assertRaises(Failure) as ended:
                lint.each("the tool", tool, ["c", "a", "b"], lint.tidy_findings, logs=logs)
            self.assertEqual(ended.exception.message, "the tool found the above (in c b)")
            self.assertEqual(said.getvalue(), "c:1: a finding\nb:1: a finding\n")
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                lint.each("the tool", tool, ["a", "d"], lint.tidy_findings, logs=logs)
            self.assertEqual(said.getvalue(), "")

    def test_a_tool_that_finds_something_ends_lint(self):
        with self.assertRaises(Failure) as ended:
            lint.checked(["sh", "-c", "exit 1"], "pyflakes3")
        self.assertEqual(ended.exception.message, "pyflakes3 found the above")
        lint.checked(["true"], "pyflakes3")
        with self.assertRaises(Failure) as ended:
            lint.checked(["/nonexistent/pycodestyle"], "pycodestyle")
        self.assertEqual(ended.exception.message, "could not start /nonexistent/pycodestyle: No such file or directory")


class Usage(unittest.TestCase):
    def test_help(self):
        status, out, err = bootstrap("lint", "--help")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[0], "usage: ./bootstrap lint [-h] [tables]")

    def test_mistakes(self):
        for args, line in ((["everything"], "./bootstrap lint: unexpected argument 'everything'"),
                           (["tables", "again"], "./bootstrap lint: unexpected argument 'again'"),
                           (["--fix"], "./bootstrap lint: unknown option '--fix'"),
                           (["--fix=all"], "./bootstrap lint: unknown option '--fix'"),
                           (["-x"], "./bootstrap lint: unknown option '-x'"),
                           (["--tables"], "./bootstrap lint: unknown option '--tables'")):
            with self.subTest(args=args):
                status, out, err = bootstrap("lint", *args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines()[:2], [line, "usage: ./bootstrap lint [-h] [tables]"])


if __name__ == "__main__":
    unittest.main()
