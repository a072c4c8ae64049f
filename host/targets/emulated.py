"""The emulated board: a kernel row (tables/kernels.txt) booted in
qemu-system (TCG) as a board that stays up, with an ssh server reachable only
on 127.0.0.1 through qemu's user networking (restrict=on: the guest reaches
nothing outside), until it is stopped (Ctrl-C or SIGTERM), when the guest
goes too. ./bootstrap board --emulate ROW [PORT] runs it.

The guest is an initramfs: busybox, Debian's dropbear with the libraries it
needs, OpenSSH's sftp-server (scp speaks SFTP), the kernel's modules for the
network card, and the board's host key, made once per row by the row's own
dropbearkey under qemu-user and kept in CACHE/board/ROW. The user's public
keys (those in the .ssh of their home as the password database has it,
where ssh looks, and the agent's; one is made where there is none; under
sudo, the user's who ran it) are authorized for root. The host key is
written for [127.0.0.1]:PORT to the project's own known hosts
(host/targets/board.py) while the board runs, which the board and LAVA lanes
give ssh after the user's known_hosts: the user's file is left as it is.

PORT is the first from 2222 up that qemu can bind, unless given. It prints
one line, "board: ROW up at root@127.0.0.1:PORT", once ssh answers."""

import fcntl
import glob
import gzip
import lzma
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from host import apt, common, elf, guest, jobs, sysroot, tables
from host.common import CACHE, Failure, Interrupted
from host.targets.board import EMULATED_KNOWN_HOSTS, Board

# The guest's size: the suite's cases mostly wait.
MEMORY = 512
CPUS = 2
# Seconds from qemu's start until ssh answers.
READY_LIMIT = 600
# The prompt of the board's login shell, for harnesses that wait for it.
PROMPT = "root@board:~# "
# The ports tried, from the first, where none is given.
FIRST_PORT, LAST_PORT = 2222, 2321


def ssh_directory():
    """The .ssh of the user whose ssh the lanes use (under sudo, the one who
    ran it), in their home as the password database has it: ssh looks there,
    whatever $HOME says."""
    return os.path.join(common.account_home(common.ssh_user()), ".ssh")


def user_keys(directory):
    """The public keys of the .ssh DIRECTORY and of the agent, one a line,
    sorted; where there is none, an ed25519 key is made in DIRECTORY first
    (the user's own, under sudo)."""
    found = []
    for pub in sorted(glob.glob(os.path.join(glob.escape(directory), "*.pub"))):
        try:
            with open(pub, encoding="utf-8", errors="replace") as f:
                found += f.read().splitlines()
        except OSError:
            pass
    try:
        agent = subprocess.run(["ssh-add", "-L"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               check=False)
        if agent.returncode == 0:
            found += agent.stdout.splitlines()
    except OSError:
        # No ssh-add, no agent of OpenSSH's to ask.
        pass
    keys = sorted({line for line in found if re.match(r"^(ssh-|ecdsa-|sk-)", line)})
    if keys:
        return keys
    key = os.path.join(directory, "id_ed25519")
    if os.path.exists(key):
        raise Failure("%s has no %s.pub: make it with ssh-keygen -y -f %s" % (key, key, key))
    print("making an ssh key for you in %s" % key, file=sys.stderr, flush=True)
    made = not os.path.isdir(directory)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    common.output(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                   "%s@%s (clockwait board)" % (common.ssh_user(), socket.gethostname()), "-f", key], "ssh-keygen")
    user = common.sudo_user()
    if user:
        for path in ([directory] if made else []) + [key, key + ".pub"]:
            os.chown(path, user[1], user[2])
    with open(key + ".pub", encoding="utf-8") as f:
        return [f.read().strip()]


def known_host(path, port, line=None):
    """The known hosts file PATH with the line of [127.0.0.1]:PORT taken out,
    and LINE (the board's host key) put in where given: in place of what an
    earlier board on that port left. Boards side by side edit it in turn."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path, encoding="utf-8") as f:
                kept = [entry for entry in f.read().splitlines() if not entry.startswith("[127.0.0.1]:%s " % port)]
        except FileNotFoundError:
            kept = []
        if line:
            kept.append("[127.0.0.1]:%s %s" % (port, line))
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write("".join(entry + "\n" for entry in kept))
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)


def listens(pid, port, proc="/proc"):
    """Whether the process PID listens on 127.0.0.1:PORT (TCP)."""
    inodes = set()
    try:
        for fd in os.listdir(os.path.join(proc, str(pid), "fd")):
            try:
                found = re.match(r"^socket:\[([0-9]+)\]$", os.readlink(os.path.join(proc, str(pid), "fd", fd)))
            except OSError:
                continue
            if found:
                inodes.add(found.group(1))
        with open(os.path.join(proc, str(pid), "net", "tcp"), encoding="ascii") as f:
            table = f.read().splitlines()[1:]
    except OSError:
        return False
    for entry in table:
        words = entry.split()
        if len(words) > 9 and words[1] == "0100007F:%04X" % int(port) and words[3] == "0A" and words[9] in inodes:
            return True
    return False


class EmulatedBoard:
    """The kernel row ROW booted as a board, on PORT (the first free from
    2222 up where None)."""

    def __init__(self, row, port=None):
        self.kernel = tables.tables().kernel(row)
        self.row = row
        self.arch = tables.tables().arch(self.kernel.arch)
        self.wanted_port = port
        self.port = port or str(FIRST_PORT)
        # What the row's machine needs for a network card beyond what the
        # system lane boots it with: the card, the drivers the guest loads
        # for it (the kernel may have them built in), and the packages qemu
        # needs for it: a PCI card loads its option ROM (efi-virtio.rom) from
        # ipxe-qemu, which the qemu-system packages only recommend. 32-bit
        # ARM reaches the virt machine's PCI only below 4 GiB; malta boots
        # one processor only.
        if self.kernel.machine == "s390-ccw-virtio":
            self.nic, self.drivers, self.nic_packages = "virtio-net-ccw", ["virtio_net"], []
        else:
            self.nic, self.drivers, self.nic_packages = "virtio-net-pci", ["virtio_net", "virtio_pci"], ["ipxe-qemu"]
        self.machine = self.kernel.machine
        if self.kernel.emulator == "qemu-system-arm" and self.machine == "virt":
            self.machine += ",highmem=off"
        self.cpus = 1 if self.machine == "malta" else CPUS
        self.state = os.path.join(CACHE, "board", row)
        self.hostkey = os.path.join(self.state, "dropbear_ed25519_host_key")
        self.run = None
        self.pkgroot = None
        self.guest = None
        self.qemu = None
        self.added = False
        self._locks = []

    # Where the run's files are.

    def path(self, name):
        return os.path.join(self.run, name)

    def serve(self):
        """Boots the board, says where it is up, and keeps it up until it is
        stopped (0) or stops by itself (a failure)."""
        apt.need(self.kernel.qemu_package, *self.nic_packages, "qemu-user", "cpio", "binutils", "kmod", "xz-utils",
                 "zstd", "openssh-client")
        try:
            self.begin()
            kernel_dir, image = guest.kernel_of(self.kernel)
            moddir = self.moddir(kernel_dir)
            # sftp-server needs only the C library; its package's
            # dependencies are OpenSSH's client, which the board does without.
            packages = self.closure("dropbear-bin") + ["openssh-sftp-server", "busybox-static"]
            self.unpack_all(apt.downloads(self.arch.name, packages))
            self.host_key()
            initramfs = self.assemble(moddir)
            started = self.boot(image, initramfs)
            common.say("board: %s up at root@127.0.0.1:%s" % (self.row, self.port))
            print("(ssh answered %d s after qemu started; console in %s)" % (
                time.monotonic() - started, self.path("console.log")), file=sys.stderr, flush=True)
            jobs.finish(self.qemu)
            self.why_not()
            raise Failure("the board %s stopped by itself" % self.row)
        except (KeyboardInterrupt, Interrupted):
            return common.OK
        finally:
            self.stop()

    def begin(self):
        """A run directory of its own in the row's state, whose lock it holds
        while it runs; what a killed run left goes."""
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "runs.lock"), "w", encoding="utf-8") as runs:
            fcntl.flock(runs, fcntl.LOCK_EX)
            for left in glob.glob(os.path.join(glob.escape(self.state), "run.*")):
                with open(os.path.join(left, "lock"), "a", encoding="utf-8") as lock:
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        continue
                shutil.rmtree(left, ignore_errors=True)
            self.run = tempfile.mkdtemp(dir=self.state, prefix="run.")
            lock = open(self.path("lock"), "w", encoding="utf-8")  # pylint: disable=consider-using-with
            fcntl.flock(lock, fcntl.LOCK_EX)
            self._locks.append(lock)

    @staticmethod
    def moddir(kernel_dir):
        """The kernel package's lib/modules/VERSION (Debian 13 ships them in
        usr/lib/modules)."""
        for found in sorted(glob.glob(os.path.join(glob.escape(kernel_dir), "lib", "modules", "*"))) + \
                sorted(glob.glob(os.path.join(glob.escape(kernel_dir), "usr", "lib", "modules", "*"))):
            if os.path.isdir(found):
                return found
        raise Failure("%s holds no lib/modules/VERSION" % os.path.basename(kernel_dir))

    def closure(self, *packages):
        """The packages that PACKAGES need, themselves among them, as apt
        would install them on an empty system."""
        done = apt.target_apt(self.arch.name, "apt-get", ["install", "-s", "-q", "--no-install-recommends", *packages],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise Failure("Debian %s cannot install %s for %s: %s" % (
                common.RELEASE, " ".join(packages), self.arch.name, common.last_line(done.stdout)))
        return [line.split()[1] for line in done.stdout.splitlines() if line.startswith("Inst ")]

    def unpack_all(self, dirs):
        """The packages' files in one root, /lib and the like merged into
        /usr as Debian has them, every link relative so that none leads out
        of it."""
        self.pkgroot = self.path("packages")
        shutil.rmtree(self.pkgroot, ignore_errors=True)
        os.makedirs(self.pkgroot)
        for directory in dirs:
            common.output(["cp", "-a", directory + "/.", self.pkgroot + "/"], "cp -a")
        sysroot.merged_usr(self.pkgroot)

    def user_qemu(self, *args, **options):
        """A program of the board's packages, under the row's qemu-user."""
        return common.run(["qemu-" + self.arch.qemu, "-L", self.pkgroot, *args], **options)

    def host_key(self):
        """The board's host key for the row, made once (dropbear's own
        format, by the row's dropbearkey under qemu-user), and its public
        line beside it."""
        with open(os.path.join(self.state, "lock"), "w", encoding="utf-8") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if all(os.path.isfile(f) and os.path.getsize(f) for f in (self.hostkey, self.hostkey + ".pub")):
                return
            for left in glob.glob(os.path.join(glob.escape(self.state), ".key.*")):
                shutil.rmtree(left, ignore_errors=True)
            tmp = tempfile.mkdtemp(dir=self.state, prefix=".key.")
            keygen = os.path.join(self.pkgroot, "usr", "bin", "dropbearkey")
            made = self.user_qemu(keygen, "-t", "ed25519", "-f", os.path.join(tmp, "key"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            if made.returncode != 0:
                raise Failure("the board's dropbearkey could not make a host key under qemu-%s" % self.arch.qemu)
            # Newer dropbearkeys write KEY.pub beside KEY too: the line is
            # read from -y, which all of them have.
            said = self.user_qemu(keygen, "-y", "-f", os.path.join(tmp, "key"), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout
            lines = [" ".join(line.split()[:2]) for line in said.splitlines() if line.startswith("ssh-ed25519 ")]
            if not lines:
                raise Failure("dropbearkey -y printed no public key")
            with open(os.path.join(tmp, "line"), "w", encoding="utf-8") as f:
                f.write(lines[0] + "\n")
            os.replace(os.path.join(tmp, "line"), self.hostkey + ".pub")
            os.replace(os.path.join(tmp, "key"), self.hostkey)
            shutil.rmtree(tmp, ignore_errors=True)

    def put(self, source, path):
        """SOURCE, links followed, at PATH in the guest (/lib and the like
        are links into /usr there)."""
        if re.match(r"^/lib(32|64)?/", path):
            path = "/usr" + path
        dest = self.guest + path
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(source, dest)
        shutil.copymode(source, dest)

    def modules(self, moddir):
        """The kernel modules of MODDIR (lib/modules/VERSION) that the card's
        drivers need and the kernel does not have built in, each after
        those it depends on: the guest loads them in this order with insmod,
        without depmod. kmod's depmod and modprobe work the order out, on a
        module tree of their own in the run's directory (the unpacked
        package stays as it was downloaded)."""
        version = os.path.basename(moddir)
        base = self.path("kmod")
        tree = os.path.join(base, "lib", "modules", version)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(tree)
        os.makedirs(os.path.join(base, "usr", "lib"))
        # Where a kmod looks in usr/lib/modules, it finds the same tree.
        os.symlink("../../lib/modules", os.path.join(base, "usr", "lib", "modules"))
        os.symlink(os.path.join(moddir, "kernel"), os.path.join(tree, "kernel"))
        for name in ("modules.builtin", "modules.builtin.modinfo", "modules.order"):
            if os.path.isfile(os.path.join(moddir, name)):
                shutil.copyfile(os.path.join(moddir, name), os.path.join(tree, name))
        if common.run(["/usr/sbin/depmod", "-b", base, version]).returncode != 0:
            raise Failure("depmod could not read the modules in %s" % moddir)
        listed = []
        prefixes = [tree + "/", os.path.join(base, "usr", "lib", "modules", version) + "/"]
        for driver in self.drivers:
            done = common.run(["/usr/sbin/modprobe", "-d", base, "-S", version, "--show-depends", driver],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if done.returncode != 0:
                raise Failure("the kernel in %s has no module %s, nor is it built in" % (
                    moddir, driver.replace("-", "_")))
            for line in done.stdout.splitlines():
                words = line.split()
                if len(words) < 2 or not words[1].startswith("/"):
                    continue
                file = words[1]
                for prefix in prefixes:
                    if file.startswith(prefix):
                        file = os.path.join(moddir, file[len(prefix):])
                        break
                if file not in listed:
                    listed.append(file)
        return listed

    def put_module(self, file):
        """The module FILE in the guest's /lib/modules, uncompressed, and next
        in its list to load."""
        name = re.sub(r"\.ko.*$", "", os.path.basename(file)) + ".ko"
        if file.endswith(".ko.xz"):
            with lzma.open(file) as f:
                data = f.read()
        elif file.endswith(".ko.gz"):
            with gzip.open(file) as f:
                data = f.read()
        elif file.endswith(".ko.zst"):
            data = subprocess.run(["zstd", "-qdc", file], capture_output=True, check=True).stdout
        else:
            with open(file, "rb") as f:
                data = f.read()
        modules = os.path.join(self.guest, "usr", "lib", "modules")
        with open(os.path.join(modules, name), "wb") as f:
            f.write(data)
        with open(os.path.join(modules, "load"), "a", encoding="utf-8") as f:
            f.write(name + "\n")

    def write(self, path, text, mode=0o644):
        with open(self.guest + path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(self.guest + path, mode)

    def assemble(self, moddir):
        """The initramfs, made afresh: its path."""
        self.guest = self.path("root")
        shutil.rmtree(self.guest, ignore_errors=True)
        for name in ("bin", "dev", "proc", "sys", "tmp", "run", "var/log", "etc/dropbear", "usr/lib/modules",
                     "usr/lib32", "usr/lib64", "usr/sbin", "root/.ssh"):
            os.makedirs(os.path.join(self.guest, name))
        for name in ("lib", "lib32", "lib64"):
            os.symlink("usr/" + name, os.path.join(self.guest, name))
        os.symlink("../run", os.path.join(self.guest, "var", "run"))
        self.put(guest.busybox_of(self.pkgroot), "/bin/busybox")
        programs = ["/usr/sbin/dropbear", "/usr/lib/openssh/sftp-server"]
        for path in programs:
            if not os.path.isfile(self.pkgroot + path):
                raise Failure("the board's packages hold no %s" % path)
            self.put(self.pkgroot + path, path)
        try:
            libraries = elf.closure(self.pkgroot, self.arch.multiarch, [self.pkgroot + path for path in programs])
        except LookupError as e:
            raise Failure("the board's ssh server cannot be made whole: %s" % e)
        for path, file in libraries:
            self.put(file, path)
        # Where dropbear looks for its sftp subsystem (strings usr/sbin/dropbear).
        os.symlink("openssh/sftp-server", os.path.join(self.guest, "usr", "lib", "sftp-server"))
        self.write("/usr/lib/modules/load", "")
        for file in self.modules(moddir):
            self.put_module(file)
        self.write("/init", guest.init_script("board.sh"), 0o755)
        self.write("/etc/inittab", "::respawn:/usr/sbin/dropbear -F -E -s -j -k -p 22 -r "
                                   "/etc/dropbear/dropbear_ed25519_host_key\n"
                                   "::shutdown:/bin/umount -a -r\n")
        self.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
        self.write("/etc/group", "root:x:0:\n")
        self.write("/etc/shells", "/bin/sh\n")
        self.write("/etc/profile", "export PS1='%s'\n" % PROMPT)
        self.write("/etc/ld.so.cache", "")
        shutil.copyfile(self.hostkey, self.guest + "/etc/dropbear/dropbear_ed25519_host_key")
        os.chmod(self.guest + "/etc/dropbear/dropbear_ed25519_host_key", 0o600)
        self.write("/root/.ssh/authorized_keys", "".join(key + "\n" for key in user_keys(ssh_directory())), 0o600)
        os.chmod(self.guest + "/root", 0o700)
        os.chmod(self.guest + "/root/.ssh", 0o700)
        return guest.initramfs(self.guest, self.path("initramfs.cpio"))

    def command(self, image, initramfs):
        """qemu's command line for the board on its port: the row's machine
        with what the card needs, its console into the run's directory."""
        command = []
        for word in guest.qemu_command(self.kernel, image, initramfs, self.cpus, MEMORY):
            if word == "-nographic":
                command += ["-display", "none"]
            elif word == self.kernel.machine:
                command.append(self.machine)
            else:
                command.append(word)
        return command + ["-serial", "file:" + self.path("console.log"), "-monitor", "none",
                          "-netdev", "user,id=net,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:%s-:22" % self.port,
                          "-device", self.nic + ",netdev=net"]

    def boot(self, image, initramfs):
        """qemu started on the first port it can bind (the one given, where
        one is), its key in the project's known hosts, until ssh answers:
        when qemu started."""
        while True:
            for name in ("qemu.log", "console.log", "probe.log"):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
            # qemu goes with this program, even one killed without its say.
            self.qemu = jobs.start(["setpriv", "--pdeathsig", "TERM", "--", *self.command(image, initramfs)],
                                   self.path("qemu.log"))
            started = time.monotonic()
            if self.listening():
                break
            # Another program has the port: the next one, unless a port was named.
            if not self.wanted_port and "Could not set up host forwarding rule" in self.said("qemu.log") and \
                    int(self.port) < LAST_PORT:
                self.port = str(int(self.port) + 1)
                continue
            self.why_not()
            raise Failure("qemu ended before it listened on 127.0.0.1:%s for the board %s" % (self.port, self.row))
        # Only now that the port is the board's: a board that lost the port
        # to another must not have touched its key.
        with open(self.hostkey + ".pub", encoding="utf-8") as f:
            known_host(EMULATED_KNOWN_HOSTS, self.port, f.read().strip())
        self.added = True
        if not self.up():
            self.why_not()
            if self.qemu.poll() is not None:
                raise Failure("the board %s stopped before its ssh server answered" % self.row)
            if re.search(r"^clockwait-board: network none", self.said("console.log"), re.M):
                raise Failure("the board %s has no network card: its kernel lacks the driver of %s" % (
                    self.row, self.nic))
            raise Failure("the board %s's ssh server did not answer on port %s within %d s" % (
                self.row, self.port, READY_LIMIT))
        return started

    def said(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def listening(self):
        """True once qemu listens on the port; False when it ended first."""
        while self.qemu.poll() is None:
            if listens(self.qemu.pid, self.port):
                return True
            time.sleep(0.1)
        jobs.finish(self.qemu)
        return False

    def up(self):
        """True once ssh answers (the user's, whose keys the board took);
        False when qemu ended, the guest has no network or the time is over.
        Until the guest's network is up, qemu takes the connection and ssh
        waits for a banner that never comes: ssh is tried only after the
        guest said its network is up."""
        began = time.monotonic()
        while time.monotonic() - began < READY_LIMIT:
            if self.qemu.poll() is not None:
                return False
            said = re.findall(r"^clockwait-board: network ([a-z]*)", self.said("console.log"), re.M)
            if said and said[0] == "none":
                return False
            if said and said[0] == "up":
                with open(self.path("probe.log"), "wb") as log:
                    done = common.run(Board.ssh_command("-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                                        "UserKnownHostsFile=" + EMULATED_KNOWN_HOSTS,
                                                        "-p", self.port, "root@127.0.0.1", "true"),
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                if done.returncode == 0:
                    return True
            time.sleep(0.5)
        return False

    def why_not(self):
        """The end of qemu's messages, of ssh's and of the guest's console,
        for a board that did not come up or stopped."""
        lines = ["-- qemu: " + ("\n".join(self.said("qemu.log").rstrip("\n").split("\n")[-3:]).strip() or
                                "(it said nothing)")]
        if os.path.exists(self.path("probe.log")):
            lines.append("-- ssh: " + ("\n".join(self.said("probe.log").rstrip("\n").split("\n")[-3:]).strip() or
                                       "(it said nothing)"))
        else:
            lines.append("-- ssh: not tried (the guest never said its network was up)")
        console = self.said("console.log").replace("\r", "")
        if console:
            lines.append("-- the end of the guest's console:")
            lines += console.rstrip("\n").split("\n")[-15:]
        print("\n".join(lines), file=sys.stderr, flush=True)

    def stop(self):
        """The guest stopped, its key out of the known hosts, the run's
        directory gone."""
        if self.qemu is not None and self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        if self.qemu is not None:
            jobs.finish(self.qemu)
        if self.added:
            known_host(EMULATED_KNOWN_HOSTS, self.port)
            self.added = False
        if self.run:
            shutil.rmtree(self.run, ignore_errors=True)
        for lock in self._locks:
            lock.close()
        self._locks = []
