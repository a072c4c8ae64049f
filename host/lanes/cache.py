"""./bootstrap cache [--clean [PART...]]: what the downloads and roots kept
between runs take in the cache (common.CACHE: ~/.cache/clockwait, or
$XDG_CACHE_HOME/clockwait; under sudo the cache of the user who ran it),
part by part, and removing them.

The parts are the cache's top-level directories, and within apt/, roots/,
system/ and board/ what each holds of its own: an architecture's apt state
for a release (apt/bookworm-armhf: its package lists and the sysroot's
packages), a root by name (roots/bookworm-minbase: the tarball with its
key, log and lock), a release and architecture's kernels and busybox
(system/trixie-arm64), an emulated board's state (board/armhf). Everything
is made again by the next run that needs it.

A part whose lock another run holds (a file named lock or NAME.lock in
it) is left as it is, and named; the rest goes. Exits 2 for a part the
cache does not have, naming those it has; 1 where a part was left."""

import fcntl
import os
import re
import shutil
import stat

from host import common, options
from host.common import Failure, Misuse

# The top-level directories whose entries are parts of their own.
SPLIT = ("apt", "roots", "system", "board")


def stem(name):
    """The part an entry of a split directory belongs to: a root's tarball,
    its key, log and lock and what is being made of it
    (.new.PID.NAME.tar.gz) are one part, NAME."""
    name = re.sub(r"^\.new\.[0-9]+\.", "", name)
    while True:
        shorter = re.sub(r"\.(lock|key|log)$", "", name)
        shorter = re.sub(r"\.tar(\.[a-z0-9]+)?$", "", shorter)
        if shorter == name or not shorter:
            return name
        name = shorter


def parts(cache):
    """The cache's parts, as (top, [(NAME, [PATH...])...]) in the order of
    their names: a split directory's parts are its entries grouped by stem
    (NAME top/STEM; a split directory may be a link to one elsewhere, on a
    larger disk); any other top-level entry is one part, NAME top."""
    found = []
    for top in sorted(_entries(cache)):
        path = os.path.join(cache, top)
        if top in SPLIT and os.path.isdir(path):
            groups = {}
            for entry in _entries(path):
                groups.setdefault(top + "/" + stem(entry), []).append(os.path.join(path, entry))
            found.append((top, sorted((name, sorted(paths)) for name, paths in groups.items())))
        else:
            found.append((top, [(top, [path])]))
    return found


def _entries(directory):
    try:
        return os.listdir(directory)
    except OSError:
        return []


def disk_usage(paths, seen):
    """The bytes PATHS take on disk, as du counts them: a file with several
    names once (SEEN: the (device, inode) pairs counted so far)."""
    total = 0
    for path in paths:
        total += _usage(path, seen)
        for directory, dirs, files in _walk(path):
            for name in dirs + files:
                total += _usage(os.path.join(directory, name), seen)
    return total


def name_is_dir(path):
    return os.path.isdir(path) and not os.path.islink(path)


def _walk(path):
    """os.walk of PATH where it is a directory (not followed through links),
    nothing otherwise."""
    if not name_is_dir(path):
        return []
    return os.walk(path, onerror=lambda error: None)


def _usage(path, seen):
    try:
        info = os.lstat(path)
    except OSError:
        return 0
    key = (info.st_dev, info.st_ino)
    if key in seen:
        return 0
    seen.add(key)
    return info.st_blocks * 512


def human(size):
    """SIZE in bytes as people read it: KiB, MiB or GiB."""
    if size < 1 << 20:
        return "%d KiB" % ((size + 1023) // 1024)
    if size < 1 << 30:
        return "%.1f MiB" % (size / (1 << 20))
    return "%.1f GiB" % (size / (1 << 30))


def report(cache):
    """The lines that show the cache: where it is, each part's size (a
    split directory's total, then its parts), the total."""
    found = parts(cache)
    if not found:
        return ["the cache, %s, holds nothing" % cache]
    seen, rows, total = set(), [], 0
    for top, group in found:
        sizes = [(name, disk_usage(paths, seen)) for name, paths in group]
        size = sum(s for _, s in sizes)
        if top in SPLIT and os.path.isdir(os.path.join(cache, top)):
            size += _usage(os.path.join(cache, top), seen)
            rows.append(("  " + top, size))
            rows.extend(("    " + name, s) for name, s in sizes)
        else:
            rows.extend(("  " + name, s) for name, s in sizes)
        total += size
    rows.append(("total", total))
    width = max(len(name) for name, _ in rows)
    lines = ["the cache, %s (./bootstrap cache --clean [PART...] removes it, or the parts named):" % cache]
    lines += ["%-*s  %9s" % (width, name, human(size)) for name, size in rows]
    return lines


def chosen(cache, names):
    """The (NAME, PATHS) parts NAMES choose (all where none is named): a
    split directory's name chooses all its parts. A name the cache does not
    have is a usage mistake that names those it has."""
    found = parts(cache)
    if not names:
        return [part for _, group in found for part in group]
    known = {}
    for top, group in found:
        known[top] = group
        for part in group:
            known[part[0]] = [part]
    picked = []
    for name in names:
        name = name.strip("/")
        if name not in known:
            there = " ".join(sorted(known)) or "none"
            raise Misuse("no part '%s' in the cache (%s); its parts: %s" % (name, cache, there))
        picked.extend(part for part in known[name] if part not in picked)
    return picked


def locks_in(paths):
    """The lock files in PATHS: those named lock or ending in .lock."""
    found = []
    for path in paths:
        if not name_is_dir(path):
            if _is_lock(os.path.basename(path)):
                found.append(path)
            continue
        for directory, _, files in _walk(path):
            found.extend(os.path.join(directory, name) for name in files if _is_lock(name))
    return found


def _is_lock(name):
    return name in ("lock", ".lock") or name.endswith(".lock")


def take_locks(paths):
    """The open locks of PATHS' lock files, taken without waiting; None
    where another run holds one, whose path is then the second value."""
    held = []
    for path in locks_in(paths):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                os.close(fd)
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            for other in held:
                os.close(other)
            return None, path
        held.append(fd)
    return held, None


def remove(paths):
    for path in paths:
        if name_is_dir(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise Failure("could not remove %s: %s" % (path, e.strerror))


def clean(cache, names):
    """Removes the parts NAMES choose (all where none is named), each under
    its locks; says what went and what was left, and fails where a part was
    left."""
    picked = chosen(cache, names)
    left, freed, seen = [], 0, set()
    for name, paths in picked:
        held, busy = take_locks(paths)
        if held is None:
            common.say("left %s: another run holds its lock %s" % (name, os.path.relpath(busy, cache)))
            left.append(name)
            continue
        try:
            size = disk_usage(paths, seen)
            remove(paths)
        finally:
            for fd in held:
                os.close(fd)
        freed += size
        common.say("removed %s (%s)" % (name, human(size)))
    # The directories that held the parts, once empty; after a whole
    # clean, the cache itself.
    for directory in [os.path.join(cache, top) for top in SPLIT] + ([cache] if not names else []):
        if name_is_dir(directory) and not os.listdir(directory):
            os.rmdir(directory)
    if not picked:
        common.say("the cache, %s, holds nothing" % cache)
    elif not left:
        common.say("freed %s of %s" % (human(freed), cache))
    if left:
        raise Failure("%s freed; left %s, in use by another run: run this again once it has ended" % (
            human(freed), " ".join(left)))
    return 0


def main(args, cache=None):
    cache = cache or common.CACHE
    parser = options.Parser(description="What the cache holds, by part; --clean removes it, or the parts named.")
    parser.add_argument("--clean", action="store_true", help="remove everything, or the PARTs named")
    parser.add_argument("parts", nargs="*", metavar="PART", help="a part the listing names (apt, apt/bookworm-armhf)")
    parsed = parser.parse_args(args)
    if parsed.parts and not parsed.clean:
        raise Misuse("parts are named to --clean them: %s --clean %s" % (common.me, " ".join(parsed.parts)),
                     usage=parser.format_usage().rstrip("\n"))
    if parsed.clean:
        return clean(cache, parsed.parts)
    for line in report(cache):
        common.say(line)
    return 0
