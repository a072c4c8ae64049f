"""What the emulated machines are made of (the system lane's guests, LAVA's
qemu and u-boot jobs, the emulated board): a kernel row's kernel through
Debian's meta-package, busybox, an /init from device/init/, the initramfs
that holds them, and qemu's command line for the row."""

import os
import subprocess

from host import apt, common
from host.common import TOP, Failure

INIT = os.path.join(TOP, "device", "init")


def kernel_package(kernel):
    """The versioned kernel package the row KERNEL's meta-package depends on
    now (so that a row follows the archive's updates)."""
    done = apt.target_apt(kernel.kernel_arch, "apt-cache", ["depends", kernel.meta], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Failure("could not ask Debian %s for %s (%s): %s" % (common.RELEASE, kernel.meta, kernel.kernel_arch,
                                                                   common.last_line(done.stdout)))
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            return words[1]
    raise Failure("Debian %s's %s for %s names no kernel: correct the row %s in tables/kernels.txt" % (
        common.RELEASE, kernel.meta, kernel.kernel_arch, kernel.row))


def kernel_image(directory, kernel):
    """The kernel image of the unpacked kernel package DIRECTORY."""
    boot = os.path.join(directory, "boot")
    if not os.path.isdir(boot):
        raise Failure("%s has no boot/: correct the kernel column of the row %s in tables/kernels.txt" % (
            os.path.basename(directory), kernel.row))
    found = sorted(name for name in os.listdir(boot) if name.startswith(kernel.image + "-"))
    if not found:
        raise Failure("%s holds no boot/%s-*; its boot/ has: %s - correct the image column of the row %s in "
                      "tables/kernels.txt" % (os.path.basename(directory), kernel.image, " ".join(os.listdir(boot)),
                                              kernel.row))
    return os.path.join(boot, found[0])


def kernel_of(kernel):
    """The unpacked directory of the row's kernel package, and its image."""
    directory = apt.downloads(kernel.kernel_arch, [kernel_package(kernel)])[0]
    return directory, kernel_image(directory, kernel)


def busybox_of(directory):
    """The busybox of the unpacked busybox-static package DIRECTORY (Debian 12
    ships bin/busybox, Debian 13 usr/bin/busybox)."""
    for name in ("usr/bin/busybox", "bin/busybox"):
        if os.path.isfile(os.path.join(directory, name)):
            return os.path.join(directory, name)
    raise Failure("%s holds no usr/bin/busybox or bin/busybox: add its path to busybox_of in host/guest.py" %
                  os.path.basename(directory))


def busybox(arch):
    """A static busybox for ARCH, downloaded once."""
    return busybox_of(apt.downloads(arch, ["busybox-static"])[0])


def init_script(part, settings=None):
    """A guest's /init: device/init/start.sh, then SETTINGS (NAME VALUE
    pairs, as shell assignments), then device/init/PART."""
    with open(os.path.join(INIT, "start.sh"), encoding="utf-8") as f:
        text = f.read()
    for name, value in (settings or {}).items():
        text += "%s='%s'\n" % (name, str(value).replace("'", "'\\''"))
    with open(os.path.join(INIT, part), encoding="utf-8") as f:
        own = f.read()
    # The part's own first line names its shell for a reader: /init has one.
    if own.startswith("#!"):
        own = own.split("\n", 1)[1]
    return text + own


def initramfs(root, out):
    """OUT, the newc archive of ROOT's files, owned by root, in a fixed order
    with fixed times: the same files give the same bytes."""
    names = []
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            names.append(os.path.relpath(os.path.join(directory, name), root))
    listing = b"".join(b"./" + name.encode() + b"\0" for name in sorted(["."] + names) if name != ".")
    listing = b".\0" + listing
    for name in names + ["."]:
        os.utime(os.path.join(root, name), (0, 0), follow_symlinks=False)
    with open(out + ".new", "wb") as f:
        done = subprocess.run(["cpio", "-o", "-0", "-H", "newc", "--owner=0:0", "--quiet", "--reproducible"],
                              cwd=root, input=listing, stdout=f, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise Failure("cpio could not pack %s: %s" % (root, common.last_line(done.stderr.decode(errors="replace"))))
    os.replace(out + ".new", out)
    return out


def qemu_command(kernel, image, initrd, cpus, memory):
    """The emulator's command line for the row KERNEL, booting IMAGE with
    INITRD; more options may follow it."""
    append = "console=%s panic=-1 quiet" % kernel.console
    if kernel.append != "-":
        append += " " + kernel.append
    return [kernel.emulator, "-M", kernel.machine, "-cpu", kernel.cpu, "-smp", str(cpus), "-m", str(memory),
            "-nographic", "-no-reboot", "-kernel", image, "-initrd", initrd, "-append", append]
