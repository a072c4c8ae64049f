"""./bootstrap lava-server's decisions, without the server: its options, the
identity it keeps in the project's own lavacli configuration (and never in
the user's), the addresses its services listen on, the ssh device's own key
and its authorization on the board, and when it is up."""

import contextlib
import io
import os
import subprocess
import tempfile
import unittest
from unittest import mock

import yaml

from host import cli, common, lavaclient
from host.common import Failure, Misuse
from host.lanes import lava_server
from host.targets.board import Board


def bootstrap(*args, euid=None):
    """./bootstrap ARGS as the program ends them, here: status and standard
    error. Nothing past the options and the check for root may run: where
    a mistake were taken, the server's first step (installing what it
    needs) stops the run. EUID, where given, is whom it runs as."""
    err = io.StringIO()

    def went_on(*_):
        raise AssertionError("lava-server went on past its options")
    with mock.patch.object(lava_server.apt, "need", went_on), contextlib.redirect_stderr(err), \
            mock.patch("os.geteuid", return_value=os.geteuid() if euid is None else euid):
        status = cli.main(["lava-server", *args])
    return status, err.getvalue()


class Options(unittest.TestCase):
    def test_usage_mistakes_exit_2_before_anything_is_done(self):
        # args | the first line on standard error
        cases = [
            (["--board", "nowhere"], "./bootstrap lava-server: --board nowhere: give it as USER@HOST:PORT"),
            (["--board", "root@host"], "./bootstrap lava-server: --board root@host: give it as USER@HOST:PORT"),
            (["--board"], "./bootstrap lava-server: argument --board: expected one argument"),
            (["--port", "80"], "./bootstrap lava-server: unknown option '--port'"),
            (["--identity", "a b"], "./bootstrap lava-server: --identity a b: a lavacli identity is a plain name "
                                    "(letters, digits, . _ -)"),
            (["--identity", "--board"], "./bootstrap lava-server: argument --identity: expected one argument"),
        ]
        for args, line in cases:
            with self.subTest(" ".join(args)):
                status, err = bootstrap(*args, euid=0)
                self.assertEqual(status, 2, err)
                self.assertEqual(err.splitlines()[0], line)
        self.assertEqual(err.splitlines()[1], lava_server.USAGE)

    def test_as_another_user(self):
        status, err = bootstrap(euid=1000)
        self.assertEqual((status, err), (2, "./bootstrap lava-server: run it as root (it uses mmdebstrap and "
                                            "mounts)\n"))

    def test_the_parsed_options(self):
        board, name = lava_server.parse(["--board", "pat@127.0.0.1:2222", "--identity", "lab.2"])
        self.assertEqual((board.target, board.port, name), ("pat@127.0.0.1", "2222", "lab.2"))
        self.assertEqual(lava_server.parse([]), (None, "clockwait-local"))


class Identities(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        self.user = os.path.join(self.dir, "user", "lavacli.yaml")
        os.makedirs(os.path.dirname(self.user))
        self.mine = {"default": {"uri": "https://lava.example.org/RPC2", "username": "pat", "token": "t0"}}
        with open(self.user, "w", encoding="utf-8") as f:
            yaml.safe_dump(self.mine, f)
        self.project = os.path.join(self.dir, "cache", "lava-server", "lavacli.yaml")

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return yaml.safe_load(f)

    def test_the_users_own_identity_is_refused(self):
        with self.assertRaises(Misuse) as caught:
            lava_server.refuse_taken("default", self.user)
        self.assertRegex(caught.exception.message,
                         r"^your lavacli configuration .*/user/lavacli\.yaml has an identity 'default' already, which "
                         r"this leaves as it is: name the server's another with --identity NAME$")
        self.assertIsNone(lava_server.refuse_taken("clockwait-local", self.user))
        self.assertIsNone(lava_server.refuse_taken("default", os.path.join(self.dir, "none.yaml")))

    def test_the_projects_identity_comes_and_goes(self):
        url, other = "http://127.0.0.1:4000", "http://127.0.0.1:5000"
        # A directory an older run left open to all is closed.
        os.makedirs(os.path.dirname(self.project), mode=0o755)
        lava_server.add_identity(self.project, "ci", other, "t1", answers=lambda uri: False)
        lava_server.add_identity(self.project, "clockwait-local", url, "t2", answers=lambda uri: False)
        self.assertEqual(os.stat(self.project).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.project)).st_mode & 0o777, 0o700)
        self.assertEqual(self.read(self.project), {
            "ci": {"uri": other + "/RPC2", "username": "admin", "token": "t1"},
            "clockwait-local": {"uri": url + "/RPC2", "username": "admin", "token": "t2"}})
        # The client finds it there, after the user's own.
        found = lavaclient.Server("clockwait-local", configs=[self.user, self.project])
        self.assertEqual((found.config, found.where), (self.project, url))
        # One left by a server that is gone is replaced; one that answers is refused.
        lava_server.add_identity(self.project, "ci", url, "t3", answers=lambda uri: False)
        self.assertEqual(self.read(self.project)["ci"]["token"], "t3")
        with self.assertRaises(Failure) as caught:
            lava_server.add_identity(self.project, "ci", other, "t4", answers=lambda uri: uri == url + "/RPC2")
        self.assertRegex(caught.exception.message, r"^a LAVA server of ./bootstrap lava-server answers at "
                                                   r"http://127\.0\.0\.1:4000/RPC2 as the identity 'ci' of .*: stop it")
        # The server that stops takes out its own alone; the last one out takes the file.
        lava_server.remove_identity(self.project, "ci", other)
        self.assertEqual(sorted(self.read(self.project)), ["ci", "clockwait-local"])
        lava_server.remove_identity(self.project, "ci", url)
        self.assertEqual(sorted(self.read(self.project)), ["clockwait-local"])
        lava_server.remove_identity(self.project, "clockwait-local", url)
        self.assertFalse(os.path.exists(self.project))
        self.assertEqual(self.read(self.user), self.mine)


class Services(unittest.TestCase):
    def test_everything_listens_on_127_0_0_1(self):
        settings = yaml.safe_load(lava_server.settings("s" * 64, 5600))
        self.assertEqual(settings, {"SECRET_KEY": "s" * 64, "EVENT_NOTIFICATION": True,
                                    "EVENT_SOCKET": "tcp://127.0.0.1:5600"})
        script = lava_server.start_script(8000, 8001, 5600, [("qemu01", "qemu"), ("ssh01", "ssh")])
        addresses = {}
        for line in script.splitlines():
            words = line.split()
            for option in ("--bind", "--host", "--event-url", "--url", "--ws-url"):
                if option in words:
                    addresses[(words[0], option)] = words[words.index(option) + 1]
        self.assertEqual(addresses, {
            ("gunicorn3", "--bind"): "127.0.0.1:8000",
            ("lava-server", "--host"): "127.0.0.1",
            ("lava-server", "--event-url"): "tcp://127.0.0.1:5600",
            ("lava-worker", "--url"): "http://127.0.0.1:8000/",
            ("lava-worker", "--ws-url"): "http://127.0.0.1:8001/ws/"})
        self.assertIn("lava-server manage lava-publisher --level INFO --log-file "
                      "/var/log/lava-server/lava-publisher.log --host 127.0.0.1 --port 8001 &", script)
        # No secret on a command line, which any user reads.
        self.assertNotIn("--token ", script)
        self.assertIn("--token-file /var/lib/lava/dispatcher/worker/token", script)
        self.assertIn("lava-server manage devices add --device-type ssh --worker worker ssh01\n", script)
        self.assertNotIn("--passwd", lava_server.SETUP)
        self.assertIn("for user in User.objects.all():\n    user.set_unusable_password()", lava_server.SETUP)

    def test_the_boards_dictionary(self):
        text = lava_server.board_dictionary(Board("pat@192.0.2.7:2222"))
        self.assertEqual(text.splitlines()[:5], [
            "{# The board pat@192.0.2.7:2222, with the key of ./bootstrap lava-server. #}",
            "{% set ssh_host = '192.0.2.7' %}", "{% set ssh_port = 2222 %}", "{% set ssh_user = 'pat' %}",
            "{% set ssh_identity_file = '/var/lib/lava/ssh/id_ed25519' %}"])
        self.assertIn("{% extends 'ssh.jinja2' %}", text)

    def test_up_once_the_worker_and_devices_are(self):
        class Services:
            def __init__(self, status=None):
                self.returncode = status

            def poll(self):
                return self.returncode

        class Client:
            def __init__(self, worker, device):
                self.answers = {"scheduler.workers.show": {"state": worker},
                                "scheduler.devices.show": {"health": "Good", "state": device}}

            def call(self, method, *_args):
                return self.answers[method]
        root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=False)
        devices = [("qemu01", "qemu")]
        os.makedirs(os.path.join(root, "run", "clockwait"))
        # services | ready | worker | device | the line, or None where up
        cases = [
            ("the services stopped", 1, False, "Online", "Idle", r"^the LAVA server's services stopped \(exit 1; "),
            ("not ready yet", None, False, "Online", "Idle", r"^the LAVA server and its worker did not come up in 0 s"),
            ("the worker offline", None, True, "Offline", "Idle", r"did not come up in 0 s"),
            ("a device not idle", None, True, "Online", "Reserved", r"did not come up in 0 s"),
            ("up", None, True, "Online", "Idle", None),
        ]
        for name, status, ready, worker, device, line in cases:
            with self.subTest(name):
                if ready:
                    open(os.path.join(root, "run", "clockwait", "ready"), "w", encoding="utf-8").close()
                call = (lava_server.come_up, Services(status), root, Client(worker, device), devices, 0, 0)
                if line is None:
                    self.assertIsNone(call[0](*call[1:]))
                    continue
                with self.assertRaises(Failure) as caught:
                    call[0](*call[1:])
                self.assertRegex(caught.exception.message, line)


class Key(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        said = common.say
        common.say = lambda line: None
        self.addCleanup(setattr, common, "say", said)

    def test_the_servers_own_key(self):
        key = os.path.join(self.dir, "lava-server", "ssh", "id_ed25519")
        self.assertEqual(lava_server.server_key(key), key)
        self.assertEqual([os.stat(p).st_mode & 0o777 for p in (os.path.dirname(key), key)], [0o700, 0o600])
        with open(key + ".pub", encoding="utf-8") as f:
            public = f.read()
        self.assertTrue(public.startswith("ssh-ed25519 "), public)
        self.assertIn(" clockwait lava-server of ", public)
        os.chmod(key, 0o644)
        lava_server.server_key(key)
        with open(key + ".pub", encoding="utf-8") as f:
            self.assertEqual(f.read(), public)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

    def test_the_board_takes_it_once(self):
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample clockwait lava-server of pat@here"
        for _ in range(2):
            subprocess.run(["sh", "-c", lava_server.AUTHORIZE], input=line + "\n", text=True, check=True,
                           env={"HOME": home, "PATH": "/usr/bin:/bin"})
        keys = os.path.join(home, ".ssh", "authorized_keys")
        with open(keys, encoding="utf-8") as f:
            self.assertEqual(f.read(), line + "\n")
        self.assertEqual([os.stat(p).st_mode & 0o777 for p in (os.path.dirname(keys), keys)], [0o700, 0o600])

    def test_authorized_through_the_users_ssh(self):
        key = os.path.join(self.dir, "id_ed25519")
        with open(key + ".pub", "w", encoding="utf-8") as f:
            f.write("ssh-ed25519 AAAA clockwait\n")

        class Reached(Board):
            """A board whose ssh answers STATUS, saying ERRORS."""
            def __init__(self, status, errors=""):
                super().__init__("pat@127.0.0.1:2222")
                self.done = subprocess.CompletedProcess([], status, "", errors)
                self.typed = []

            def on_board(self, command, **options):
                self.typed.append(options["input"])
                return self.done
        # board | logs in before, after | the line, or None where it does
        cases = [
            ("the key logs in already", Reached(0), [True], None),
            ("authorized", Reached(0), [False, True], None),
            ("the board's ssh refused the user", Reached(255, "pat@127.0.0.1: Permission denied (publickey).\n"),
             [False], r"^could not authorize the server's key on pat@127\.0\.0\.1 port 2222 \(pat@127\.0\.0\.1: "
                      r"Permission denied \(publickey\)\. \(the board refused pat: .*\): authorize it yourself with "
                      r"ssh-copy-id -i .*/id_ed25519\.pub -p 2222 pat@127\.0\.0\.1, then start this again$"),
            ("the board's shell failed", Reached(1, "sh: 1: cannot create ~/.ssh: Read-only file system\n"),
             [False], r"\(the board's shell exited 1: sh: 1: cannot create ~/\.ssh: Read-only file system\): "),
            ("taken, but the key does not log in", Reached(0), [False, False],
             r"\(the key still does not log in\): authorize it yourself with ssh-copy-id "),
        ]
        for name, board, logs_in, line in cases:
            with self.subTest(name):
                answers = list(logs_in)
                call = (lava_server.authorize, board, key, lambda _board, _key: answers.pop(0))
                if line is None:
                    self.assertIsNone(call[0](*call[1:]))
                else:
                    with self.assertRaises(Failure) as caught:
                        call[0](*call[1:])
                    self.assertRegex(caught.exception.message, line)
                self.assertEqual(answers, [])
                self.assertEqual(board.typed, [] if logs_in[0] else ["ssh-ed25519 AAAA clockwait\n"])


if __name__ == "__main__":
    unittest.main()
