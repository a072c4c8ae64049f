"""What readelf says of an ELF file, read the same way by the lanes and by
the suite's checks, in the C locale whatever the caller's."""

import os
import re
import subprocess


def _readelf(*args):
    env = dict(os.environ, LC_ALL="C")
    env.pop("LANGUAGE", None)
    return subprocess.run(["readelf", *args], capture_output=True, text=True, env=env,
                          check=True).stdout


def needed(path):
    """The libraries PATH names (NEEDED), in order."""
    return re.findall(r"\(NEEDED\).*\[(.*)\]$", _readelf("-d", path), re.M)


def interpreter(path):
    """The loader PATH asks for, or "" where it names none."""
    found = re.search(r"Requesting program interpreter: (.*)\]$", _readelf("-l", path), re.M)
    return found.group(1) if found else ""


def runpath(path):
    """PATH's run path as (TYPE, PATH), TYPE RUNPATH or RPATH; None where it has none."""
    found = re.search(r"\((RPATH|RUNPATH)\) *Library r[a-z]*path: \[(.*)\]", _readelf("-d", path))
    return (found.group(1), found.group(2)) if found else None


def undefined(path):
    """(binding, name) of each symbol PATH takes from elsewhere."""
    symbols = []
    for line in _readelf("-W", "--dyn-syms", path).splitlines():
        words = line.split()
        for i in range(6, len(words) - 1):
            if words[i] == "UND":
                symbols.append((words[4], words[i + 1]))
                break
    return symbols


def select_entry(path):
    """The C library's select entry PATH calls (select, or __select64 where a
    32-bit target has a 64-bit time_t), or ""."""
    for _, name in undefined(path):
        found = re.match(r"((?:__)?select(?:64)?)@", name)
        if found:
            return found.group(1)
    return ""


def header(path, field):
    """A field of PATH's ELF header as readelf -h names it (Class, Data,
    Type, Machine), its value alone; "" where there is none."""
    found = re.search(r"^ *%s: *(.*)$" % re.escape(field), _readelf("-h", path), re.M)
    return found.group(1).strip() if found else ""


def closure(root, multiarch, files):
    """The loader and every library FILES need, as the target's loader finds
    them: each file's run path (in ROOT, or on this machine for a build's own
    directories outside it), then MULTIARCH's library directories in ROOT ("/"
    or "" for this machine's own architecture). Returns (path the loader looks
    at, the file that is there) pairs, once each; raises LookupError naming a
    library found nowhere."""
    root = root.rstrip("/")
    seen, found_pairs, queue = set(), [], list(files)
    system = ["/usr/lib/" + multiarch, "/usr/lib", "/lib/" + multiarch, "/lib"]
    while queue:
        path = queue.pop(0)
        loader = interpreter(path)
        if loader and loader not in seen:
            seen.update((loader, os.path.basename(loader)))
            if not os.path.exists(root + loader):
                raise LookupError("the loader %s that %s asks for is not in %s" % (loader, path, root or "/"))
            found_pairs.append((loader, os.path.realpath(root + loader)))
        run = runpath(path)
        dirs = [d.replace("$ORIGIN", os.path.dirname(path)) for d in run[1].split(":")] if run else []
        for name in needed(path):
            if name in seen:
                continue
            seen.add(name)
            for directory in dirs + system:
                if os.path.exists(root + directory + "/" + name):
                    there = root + directory + "/" + name
                elif root and os.path.exists(directory + "/" + name) and \
                        not directory.startswith(("/usr/", "/lib")):
                    there = directory + "/" + name
                else:
                    continue
                break
            else:
                raise LookupError("%s, needed by %s, is in none of %s of %s" % (
                    name, path, " ".join(dirs + system), root or "/"))
            found_pairs.append((directory + "/" + name, os.path.realpath(there)))
            queue.append(there)
    return found_pairs
