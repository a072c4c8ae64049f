"""What the build's checks in Python (tests/check_*.py) share.

Importing it puts the tools' output in the C locale (and unsets LANGUAGE,
which Debian 12 still honours under C.UTF-8), and the checkout's top on the
module path, for `from host import elf`.

A check says "ok: ..." or "FAIL: ..." a line a case (Check), and ends with
Check.finish: exit 1 where any case failed. A check that cannot run ends
with exit 77, which CTest counts as skipped: skip() where a tool is missing
(in CI, where that is a missing install step, it fails instead), and
cannot_here() where this machine lacks a power the check needs (root, a user
it may become, a foreign library), which no install step gives: allowed in
CI too.
"""

import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys

os.environ["LC_ALL"] = "C"
os.environ.pop("LANGUAGE", None)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TOP not in sys.path:
    sys.path.insert(0, TOP)

SKIPPED = 77


class Check:
    """The cases of one check: each says ok or FAIL, and finish() ends it."""

    def __init__(self, said=None):
        self.failures = 0
        # Where a part run side by side keeps its lines (see side_by_side).
        self.said = said

    def _say(self, line):
        if self.said is None:
            print(line, flush=True)
        else:
            self.said.append(line)

    def fail(self, what):
        self._say("FAIL: " + what)
        self.failures += 1

    def ok(self, what):
        self._say("ok: " + what)

    def side_by_side(self, *parts):
        """Calls PARTS (functions of a Check of their own) at once, each in
        a thread, and then says what each said, in their order: a check's
        slow cases (configuring and building projects) wait together."""
        def part_of(function):
            own = Check([])
            function(own)
            return own
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(parts))) as pool:
            done = list(pool.map(part_of, parts))
        for own in done:
            for line in own.said:
                self._say(line)
            self.failures += own.failures

    def expect(self, holds, what, why=""):
        """ok WHAT where it holds, otherwise FAIL WHAT and why not."""
        if holds:
            self.ok(what)
        else:
            self.fail(what + (": " + why if why else ""))
        return holds

    def finish(self, done=""):
        if self.failures:
            sys.exit(1)
        if done:
            print(done)
        sys.exit(0)


def skip(why):
    """Ends a check whose tool is missing: skipped, but failed in CI."""
    if os.environ.get("CI"):
        print("FAIL: %s; in CI no check may be skipped" % why)
        sys.exit(1)
    print(why)
    sys.exit(SKIPPED)


def cannot_here(why):
    """Ends a check this machine has not the power for: skipped, in CI too."""
    print("cannot here: " + why)
    sys.exit(SKIPPED)


class Ran:
    """What a command did: its exit status (-N for signal N), standard
    output and standard error, as text (bytes that are not UTF-8 replaced)."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    @property
    def both(self):
        return self.out + self.err

    def lines(self):
        return self.out.splitlines()

    def tail(self, n=20):
        return "\n".join(self.both.splitlines()[-n:])


def text(data):
    return data.decode("utf-8", "replace") if isinstance(data, bytes) else data or ""


def run(args, timeout=None, **kwargs):
    """ARGS run to their end, standard input from /dev/null."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    try:
        done = subprocess.run(args, capture_output=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as stopped:
        return Ran(124, text(stopped.stdout), text(stopped.stderr))
    return Ran(done.returncode, text(done.stdout), text(done.stderr))


def start(args, **kwargs):
    """ARGS started, for finished() to collect: runs that go side by side."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def finished(process, timeout=None):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return Ran(124, text(out), text(err))
    return Ran(process.returncode, text(out), text(err))


def pr_version(include):
    """The NSPR version INCLUDE/prinit.h declares, read here rather than
    taken from the Find module the checks hold to account."""
    with open(os.path.join(include, "prinit.h"), encoding="latin-1") as header:
        found = re.search(r'^#define[ \t]+PR_VERSION[ \t]+"(.*)"', header.read(), re.M)
    return found.group(1) if found else ""


def write(path, content, mode=None):
    """PATH holding CONTENT (text or bytes), with MODE where given."""
    with open(path, "wb") as out:
        out.write(content.encode() if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(path, mode)
    return path


def copy_tree(src, dst):
    shutil.copytree(src, dst, symlinks=True, dirs_exist_ok=True)


# The ELF header's e_machine: the half-word at offset 18, in the file's byte
# order (EI_DATA, the byte at offset 5: 1 little-endian, 2 big-endian).
EM_X86_64 = 62
EM_AARCH64 = 183


def _order(head):
    return ">" if head[5] == 2 else "<"


def elf_machine(path):
    with open(path, "rb") as elf:
        head = elf.read(20)
    return struct.unpack(_order(head) + "H", head[18:20])[0]


def with_machine(src, dst, machine):
    """DST: a copy of the ELF file SRC marked as made for MACHINE."""
    with open(src, "rb") as elf:
        data = bytearray(elf.read())
    data[18:20] = struct.pack(_order(data) + "H", machine)
    write(dst, bytes(data), os.stat(src).st_mode & 0o7777)
    return dst


def another_machine(path):
    """A machine that PATH is not made for: AArch64 for x86-64's, else x86-64."""
    return EM_AARCH64 if elf_machine(path) == EM_X86_64 else EM_X86_64
