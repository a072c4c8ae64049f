"""The emulated board (host/targets/emulated.py) short of booting one: the
keys it authorizes, its key in the project's known hosts, how it tells that
qemu has its port, and qemu's command line for a row."""

import fcntl
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

from host import common, guest, tables
from host.common import Failure
from host.targets import emulated


def blocked_on(inode):
    """Whether this process waits for a lock on INODE: /proc/locks shows
    each waiter as a "->" line after the lock it waits for."""
    with open("/proc/locks", encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "->" and fields[5] == str(os.getpid()) and fields[6].endswith(":%d" % inode):
                return True
    return False


KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"


class Keys(unittest.TestCase):
    def test_the_users_ssh_is_the_password_databases(self):
        # ssh looks in the home the password database gives, whatever $HOME says.
        with tempfile.TemporaryDirectory() as home, mock.patch.dict(os.environ, {"HOME": home}):
            self.assertEqual(emulated.ssh_directory(), os.path.join(common.account_home(common.ssh_user()), ".ssh"))
            self.assertNotEqual(emulated.ssh_directory(), os.path.join(home, ".ssh"))

    def test_the_keys_authorized(self):
        with tempfile.TemporaryDirectory() as directory, mock.patch.dict(os.environ, {"SSH_AUTH_SOCK": "/nowhere"}):
            with open(os.path.join(directory, "id_ed25519.pub"), "w", encoding="utf-8") as f:
                f.write(KEY + " pat@here\n")
            with open(os.path.join(directory, "id_rsa.pub"), "w", encoding="utf-8") as f:
                f.write("ecdsa-sha2-nistp256 AAAA pat@there\n" + KEY + " pat@here\n")
            with open(os.path.join(directory, "notes.pub"), "w", encoding="utf-8") as f:
                f.write("not a key\n\n")
            with open(os.path.join(directory, "id_ed25519"), "w", encoding="utf-8") as f:
                f.write("private\n")
            self.assertEqual(emulated.user_keys(directory), ["ecdsa-sha2-nistp256 AAAA pat@there", KEY + " pat@here"])
            # A private key without its public half: said, not replaced.
            for name in ("id_ed25519.pub", "id_rsa.pub", "notes.pub"):
                os.remove(os.path.join(directory, name))
            with self.assertRaises(Failure) as raised:
                emulated.user_keys(directory)
            key = os.path.join(directory, "id_ed25519")
            self.assertEqual(str(raised.exception),
                             "%s has no %s.pub: make it with ssh-keygen -y -f %s" % (key, key, key))

    def test_the_agents_keys(self):
        with tempfile.TemporaryDirectory() as directory:
            agent = os.path.join(directory, "ssh-add")
            for said, status, want in [("ssh-ed25519 AGENT pat@agent\n", 0, [KEY, "ssh-ed25519 AGENT pat@agent"]),
                                       ("ssh-ed25519 NOT pat@gone\n", 2, [KEY])]:
                with open(agent, "w", encoding="utf-8") as f:
                    f.write("#!/bin/sh\nprintf '%s'\nexit %d\n" % (said, status))
                os.chmod(agent, 0o755)
                with open(os.path.join(directory, "id_ed25519.pub"), "w", encoding="utf-8") as f:
                    f.write(KEY + "\n")
                with self.subTest(status=status), \
                        mock.patch.dict(os.environ, {"PATH": directory + ":" + os.environ["PATH"]}):
                    self.assertEqual(emulated.user_keys(directory), want)
            # No ssh-add at all: no agent to ask.
            os.remove(agent)
            with mock.patch.dict(os.environ, {"PATH": directory}):
                self.assertEqual(emulated.user_keys(directory), [KEY])

    def test_a_key_made_for_the_user_who_ran_sudo(self):
        with tempfile.TemporaryDirectory() as home, mock.patch.dict(os.environ, {"SSH_AUTH_SOCK": "/nowhere"}), \
                mock.patch.object(common, "sudo_user", return_value=("pat", 1234, 5678, home)), \
                mock.patch.object(os, "chown") as chown, mock.patch("sys.stderr"):
            for made, directory in [(True, os.path.join(home, ".ssh")), (False, home)]:
                chown.reset_mock()
                with self.subTest(made=made):
                    key = emulated.user_keys(directory)
                    self.assertEqual(len(key), 1)
                    key = os.path.join(directory, "id_ed25519")
                    self.assertEqual(chown.call_args_list, [mock.call(path, 1234, 5678) for path in
                                                            ([directory] if made else []) + [key, key + ".pub"]])

    def test_a_key_made_where_there_is_none(self):
        with tempfile.TemporaryDirectory() as home, mock.patch.dict(os.environ, {"SSH_AUTH_SOCK": "/nowhere"}):
            directory = os.path.join(home, ".ssh")
            done = subprocess.run([common.PYTHON, "-B", "-c", "import sys; from host.targets import emulated; "
                                   "print(emulated.user_keys(sys.argv[1]))", directory], cwd=common.TOP,
                                  capture_output=True, text=True, check=False)
            self.assertEqual((done.returncode, done.stderr),
                             (0, "making an ssh key for you in %s/id_ed25519\n" % directory))
            with open(os.path.join(directory, "id_ed25519.pub"), encoding="utf-8") as f:
                self.assertEqual(done.stdout, "[%r]\n" % f.read().strip())
            self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)


class KnownHosts(unittest.TestCase):
    def test_the_boards_key_in_and_out(self):
        with tempfile.TemporaryDirectory() as cache:
            path = os.path.join(cache, "board", "known_hosts")
            emulated.known_host(path, "2222", KEY)
            emulated.known_host(path, "2223", "ssh-ed25519 other")
            # A board on a port an earlier one had takes its place.
            emulated.known_host(path, "2222", "ssh-ed25519 new")
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "[127.0.0.1]:2223 ssh-ed25519 other\n[127.0.0.1]:2222 ssh-ed25519 new\n")
            emulated.known_host(path, "2222")
            old = os.umask(0o077)
            try:
                emulated.known_host(path, "22")
            finally:
                os.umask(old)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "[127.0.0.1]:2223 ssh-ed25519 other\n")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

    def test_boards_side_by_side_edit_it_in_turn(self):
        with tempfile.TemporaryDirectory() as cache:
            path = os.path.join(cache, "known_hosts")
            with open(path + ".lock", "w", encoding="utf-8") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                other = threading.Thread(target=emulated.known_host, args=(path, "2222", KEY))
                other.start()
                # It waits for as long as the lock is held: seen blocked on
                # it by the kernel, not guessed from a pause.
                while other.is_alive() and not blocked_on(os.fstat(lock.fileno()).st_ino):
                    time.sleep(0.01)
                self.assertTrue(other.is_alive())
                self.assertFalse(os.path.exists(path))
            other.join()
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "[127.0.0.1]:2222 %s\n" % KEY)

    def test_who_listens_as_proc_says(self):
        # qemu's sockets, a descriptor that is no link, and the table of
        # TCP sockets with its header: port 2222 (08AE) listens on
        # 127.0.0.1 by the socket 1070 only.
        row = "   %d: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000     0        0 %s 1 0 100 0 0 10 0"
        with tempfile.TemporaryDirectory() as proc:
            os.makedirs(os.path.join(proc, "42", "fd"))
            os.makedirs(os.path.join(proc, "42", "net"))
            for fd, target in [("0", "/dev/null"), ("3", "socket:[1070]"), ("4", "socket:[9]"),
                               ("5", "anon_inode:[eventfd]")]:
                os.symlink(target, os.path.join(proc, "42", "fd", fd))
            open(os.path.join(proc, "42", "fd", "6"), "w", encoding="utf-8").close()
            with open(os.path.join(proc, "42", "net", "tcp"), "w", encoding="ascii") as f:
                f.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode\n")
                f.write("\n".join([row % (0, "0100007F:08AE", "0A", "1070"), row % (1, "0100007F:08AF", "0A", "9"),
                                   row % (2, "00000000:08B0", "0A", "9"), row % (3, "0100007F:08B1", "01", "9"),
                                   row % (4, "0100007F:08B2", "0A", "77")]) + "\n")
            for port, want in [(2222, True), (2223, True), (2224, False), (2225, False), (2226, False)]:
                with self.subTest(port=port):
                    self.assertEqual(emulated.listens(42, port, proc), want)
            self.assertFalse(emulated.listens(43, 2222, proc))

    def test_who_listens(self):
        with socket.socket() as listening, socket.socket() as bound, socket.socket() as anywhere:
            listening.bind(("127.0.0.1", 0))
            listening.listen()
            bound.bind(("127.0.0.1", 0))
            anywhere.bind(("0.0.0.0", 0))
            anywhere.listen()
            for port, want in [(listening.getsockname()[1], True), (bound.getsockname()[1], False),
                               (anywhere.getsockname()[1], False)]:
                with self.subTest(port=port, want=want):
                    self.assertEqual(emulated.listens(os.getpid(), port), want)
            # Another process's port is not qemu's.
            self.assertFalse(emulated.listens(os.getppid(), listening.getsockname()[1]))


class Command(unittest.TestCase):
    def test_qemus_command_line(self):
        board = emulated.EmulatedBoard("armhf", "2300")
        board.run = "/run"
        command = board.command("/k/vmlinuz", "/run/initramfs.cpio")
        self.assertEqual(command[:3], ["qemu-system-arm", "-M", "virt,highmem=off"])
        self.assertEqual(command[command.index("-smp") + 1], "2")
        self.assertNotIn("-nographic", command)
        self.assertEqual(command[command.index("-display"):command.index("-display") + 2], ["-display", "none"])
        self.assertEqual(command[-8:], ["-serial", "file:/run/console.log", "-monitor", "none", "-netdev",
                                        "user,id=net,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:2300-:22",
                                        "-device", "virtio-net-pci,netdev=net"])
        self.assertEqual(board.nic_packages, ["ipxe-qemu"])
        arm64 = emulated.EmulatedBoard("arm64")
        arm64.run = "/run"
        self.assertEqual(arm64.command("/k", "/i")[:3], ["qemu-system-aarch64", "-M", "virt"])
        s390x = emulated.EmulatedBoard("s390x")
        s390x.run = "/run"
        self.assertEqual((s390x.port, s390x.nic_packages, s390x.command("/k", "/i")[-1]),
                         ("2222", [], "virtio-net-ccw,netdev=net"))
        if any(k.row == "mipsel" for k in tables.tables().kernels_of(None)):
            self.assertEqual(emulated.EmulatedBoard("mipsel").cpus, 1)

    def test_the_init(self):
        with open(os.path.join(guest.INIT, "start.sh"), encoding="utf-8") as f:
            start = f.read()
        init = guest.init_script("board.sh")
        self.assertTrue(init.startswith(start))
        self.assertEqual(init.count("#!"), 1)
        self.assertTrue(init.endswith("exec /bin/init\n"))


if __name__ == "__main__":
    unittest.main()
