"""A kernel row in its emulated machine, as the system lane boots it: the
row of tables/kernels.txt, its kernel (through Debian's meta-package, so that
it follows the archive's updates) and a static busybox, downloaded and
unpacked in the cache, never installed; an initramfs that holds busybox as
/init's shell, the bundle in /clockwait and /init (device/init/start.sh,
the settings, device/init/system.sh); qemu under TCG; and the reading of
the guest's console. The guest prints the bundle's every line marked; the
host trusts only those, as qemu exits 0 after a panic too."""

import os
import re
import shutil
import signal
import subprocess
import time

from host import guest, jobs, tables, tree, verdicts

# Where the bundle is in the guest.
BUNDLE = "/clockwait"
MARK = "clockwait-system: "
# The guest's size.
MEMORY, CPUS = 256, 1


class KernelRow:
    """The row ROW of the running release (a usage mistake for one it
    lacks): kernel (its table entry), arch (the Debian architecture whose
    programs it runs)."""

    def __init__(self, row):
        self.kernel = tables.tables().kernel(row)
        self.row = row
        self.arch = self.kernel.arch

    def expected(self, image):
        """What the runner says of the kernel of IMAGE (boot/vmlinuz-RELEASE)
        booted in the row's machine: Linux RELEASE UNAME."""
        return "Linux %s %s" % (os.path.basename(image)[len(self.kernel.image) + 1:], self.kernel.uname)

    def boot(self, bundle, work, settings, limit, say):
        """Boots the row's kernel with BUNDLE and the /init of SETTINGS, made
        in WORK, stopped after LIMIT seconds; says how that goes through SAY.
        Returns (the kernel image booted, the console's text, seconds taken)."""
        _, image = guest.kernel_of(self.kernel)
        busybox = guest.busybox(self.arch)
        root = os.path.join(work, "root")
        shutil.rmtree(root, ignore_errors=True)
        for directory in ("bin", "dev", "proc", "sys", "tmp"):
            os.makedirs(os.path.join(root, directory))
        shutil.copyfile(busybox, os.path.join(root, "bin", "busybox"))
        os.chmod(os.path.join(root, "bin", "busybox"), 0o755)
        shutil.copytree(bundle, root + BUNDLE, symlinks=True)
        with open(os.path.join(root, "init"), "w", encoding="utf-8") as f:
            f.write(guest.init_script("system.sh", settings))
        os.chmod(os.path.join(root, "init"), 0o755)
        initrd = guest.initramfs(root, os.path.join(work, "initramfs.cpio"))
        console = os.path.join(work, "console.log")
        k = self.kernel
        say("booting %s on %s -M %s -cpu %s (console in %s)" % (os.path.basename(image), k.emulator, k.machine,
                                                                k.cpu, console))
        if os.path.exists(console):
            os.remove(console)
        begin = time.monotonic()
        child = jobs.start(guest.qemu_command(k, image, initrd, CPUS, MEMORY) + ["-nic", "none"], console,
                           stdin=subprocess.DEVNULL)
        status = jobs.finish(child, limit)
        if status is None:
            stop(child)
            say("stopped the guest at the time limit, %d s" % limit)
        elif status != 0:
            say("%s ended with status %d" % (k.emulator, status))
        took = "%d s" % (time.monotonic() - begin)
        with open(console, encoding="utf-8", errors="replace") as f:
            return image, f.read(), took


def stop(child):
    """CHILD's group ended: asked, then killed after 10 s."""
    for signo in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(child.pid, signo)
        except OSError:
            pass
        if jobs.finish(child, 10) is not None:
            return


def marked(console):
    """The guest's own lines of CONSOLE, their mark taken off, up to its
    end, and whether it got there."""
    lines = [line.split(MARK, 1)[1] for line in console.replace("\r", "").split("\n") if MARK in line]
    if "end" in lines:
        return lines[:lines.index("end")], True
    return lines, False


def named_nspr(library, origins, sysroot=None):
    """LIBRARY, a libnspr4.so as the guest loaded it (/clockwait/lib/NAME),
    named as its user knows it: the file of this machine the bundle's
    ORIGINS ({lib/NAME: file}) says it is a copy of, described
    (tree.describe_nspr, SYSROOT's package where it is the sysroot's)."""
    inside = library[len(BUNDLE) + 1:] if library.startswith(BUNDLE + "/") else None
    if inside in origins:
        return tree.describe_nspr(origins[inside], sysroot)
    return library


def read_console(row, console, image, took, origins, sysroot=None, probe=False):
    """What the guest of ROW (a KernelRow), booted on IMAGE, said on its
    CONSOLE (its text), and whether that passes: (the lines to show in the
    row's log, the table row, passed). The suite passes where verdicts.verdict
    says so of its lines, on the row's own kernel, and no panic came; a
    probe's run (PROBE) where the probe printed its line, whatever it says.
    The NSPR is named through the bundle's ORIGINS, as its user knows it."""
    said = []
    lines, ended = marked(console)
    if not ended:
        said.append("-- the guest never got to the end; the end of its console:")
        said.extend(console.replace("\r", "").rstrip("\n").split("\n")[-20:])
    text = "".join(line + "\n" for line in lines)
    if probe:
        kernel = next((line[len("kernel: "):] for line in lines if line.startswith("kernel: ")), "") or "-"
        loaded, line, other = verdicts.probe_summary(
            "".join(line + "\n" for line in lines if not line.startswith("kernel: ")), "")
        nspr = named_nspr(loaded, origins, sysroot)
        said += ["libnspr4.so: " + nspr, "probe: " + line]
        if other != "-":
            said.append("other words: " + other)
        why = verdicts.probe_verdict(line)
        return said, verdicts.probe_row(row.row, kernel, nspr, line, took, why), why == "ran"
    got = verdicts.summary(text)
    if got["nspr"] != "-":
        library, _, what = got["nspr"].partition(": ")
        got["nspr"] = "%s: %s" % (named_nspr(library, origins, sysroot), what)
    why = verdicts.verdict(got, row.expected(image))
    panic = re.search(r"Kernel panic.*", console)
    if panic:
        why = "the kernel panicked: " + panic.group(0).rstrip("\r")
    # The failed cases' own words.
    inside = False
    for line in lines:
        if re.search(r" fail [0-9]+ ms$", line):
            inside = True
        elif inside and not line.startswith(" "):
            said.append(line)
            inside = False
        if inside:
            said.append(line)
    return said, verdicts.row(row.row, got, took, why), why == "pass"
