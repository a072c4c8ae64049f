"""The emulated board (host/targets/emulated.py) short of booting one: the
keys it authorizes, its key in the project's known hosts, how it tells that
qemu has its port, and qemu's command line for a row."""

import os
import socket
import subprocess
import tempfile
import unittest
from unittest import mock

from host import common, guest, tables
from host.common import Failure
from host.targets import emulated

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
            emulated.known_host(path, "22")
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "[127.0.0.1]:2223 ssh-ed25519 other\n")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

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
