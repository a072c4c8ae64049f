"""./bootstrap lava-server [--board USER@HOST:PORT] [--identity NAME]: a LAVA
server and a worker from Debian 12's packages (lava-server, lava-dispatcher,
postgresql) in a Debian 12 root of their own, until stopped (Ctrl-C or
SIGTERM), when all of it goes. For CI, and for a lab to try the jobs' path
through a server. As root (mmdebstrap, mounts).

The server's user admin has no password, nor has LAVA's own lava-health
(the web interface shows the jobs to anyone, and nobody logs into it); the
admin has a token made afresh for each run: the lavacli identity NAME (clockwait-local unless named) in
the project's own lavacli configuration, $CACHE/lava-server/lavacli.yaml
(mode 600, the user's under sudo), which ./bootstrap lava --submit reads
after the user's own and which is taken out of it when the server stops.
An identity of that name in the user's own configuration is refused: that
one is never written. The worker has two devices, registered from the
project's dictionaries:
  qemu01   device type qemu, templates/devices/qemu-local.jinja2 (its MAC
           its name's)
  ssh01    device type ssh, templates/devices/ssh-board.jinja2 for the board
           USER@HOST:PORT; only with --board
The ssh device logs into the board with a key of its own, made once in
$CACHE/lava-server/ssh/ (mode 600) and authorized on the board through the
user's own ssh; the user's keys stay where they are.

Everything listens on 127.0.0.1 only, on free ports: the web server, the
event publisher and its event socket; the database has no TCP port. The
root is unpacked within a directory only root enters: no other user of the
machine reaches its database, its settings or its keys.

The root is made once (mmdebstrap, then the database made and migrated)
and kept in $CACHE/roots as bookworm-lava.tar.gz and
bookworm-lava-ready.tar (mode 600: they hold the database's password);
each run unpacks it afresh. It prints "lava-server: up at URL (lavacli
identity NAME ...)" once the worker is online; the services' logs are in
$CACHE/lava-server/logs/ once it has stopped."""

import argparse
import fcntl
import hashlib
import os
import re
import secrets
import socket
import subprocess
import time
import urllib.parse

from host import apt, common, jobs, lavaclient, roots
from host.common import CACHE, Failure, Misuse
from host.targets import lava as lava_jobs
from host.targets.board import Board

USAGE = "usage: ./bootstrap lava-server [--board USER@HOST:PORT] [--identity NAME]"
PACKAGES = ("postgresql", "lava-server", "lava-dispatcher", "qemu-system-arm", "openssh-client")
BASE = "bookworm-lava.tar.gz"
READY = "bookworm-lava-ready.tar"
STATE = os.path.join(CACHE, "lava-server")
KEY = os.path.join(STATE, "ssh", "id_ed25519")
# Where the ssh device's key is in the root.
KEY_IN_ROOT = "/var/lib/lava/ssh/id_ed25519"
IDENTITY = re.compile(r"^[A-Za-z0-9_.-]+$")
BOARD = re.compile(r"^[a-z_][a-z0-9_-]*@[A-Za-z0-9.-]+:[0-9]+$")
# How long the services may take to come up, and the worker to come online.
UP_LIMIT = 300

# What makes the database, once, in the root: postgresql on its own socket
# only (no TCP port to share with this machine's), the server's settings
# pointing at it, the migrations, the admin (and LAVA's own lava-health)
# without a password, the device types.
SETUP = r"""set -e
conf=/etc/postgresql/15/main
sed -i "s/^#\{0,1\}listen_addresses.*/listen_addresses = ''/" $conf/postgresql.conf
sed -i 's/^local\( *\)all\( *\)all\( *\)peer/local all all scram-sha-256/' $conf/pg_hba.conf
pg_ctlcluster 15 main start
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
umask 027
cat >/etc/lava-server/settings.d/00-database.yaml <<EOF
DATABASES:
  default:
    ENGINE: "django.db.backends.postgresql"
    NAME: "lavaserver"
    USER: "lavaserver"
    PASSWORD: "$password"
    HOST: ""
    PORT: ""
EOF
chown root:lavaserver /etc/lava-server/settings.d/00-database.yaml
python3 /usr/share/lava-server/postinst.py --db
lava-server manage shell -c 'from django.contrib.auth.models import User
User(username="admin", is_staff=True, is_superuser=True).save()
for user in User.objects.all():
    user.set_unusable_password()
    user.save()'
lava-server manage device-types add qemu
lava-server manage device-types add ssh
pg_ctlcluster 15 main stop
"""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        found = re.match(r"unrecognized arguments: (\S+)", message)
        if found:
            raise Misuse("unknown option '%s'" % found.group(1), usage=USAGE)
        raise Misuse(message, usage=USAGE)


def parse(args):
    """The options, each checked: (board, identity), board a Board or None."""
    parser = Parser(prog="./bootstrap lava-server", allow_abbrev=False, add_help=False)
    parser.add_argument("--board")
    parser.add_argument("--identity", default="clockwait-local")
    options = parser.parse_args(args)
    if not IDENTITY.match(options.identity):
        raise Misuse("--identity %s: a lavacli identity is a plain name (letters, digits, . _ -)" % options.identity)
    board = None
    if options.board is not None:
        if not BOARD.match(options.board):
            raise Misuse("--board %s: give it as USER@HOST:PORT" % options.board)
        board = Board(options.board)
    return board, options.identity


def refuse_taken(name, user_config):
    """Misuse where the user's own lavacli configuration has the identity
    NAME: it is theirs, and stays as it is."""
    if name in lavaclient.read_identities(user_config):
        raise Misuse("your lavacli configuration %s has an identity '%s' already, which this leaves as it is: "
                     "name the server's another with --identity NAME" % (lavaclient.shown(user_config), name))


def free_port():
    """A TCP port of 127.0.0.1 nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hand_over(path):
    """PATH is the user's who ran sudo, where this runs through it: they
    read the identity while the server runs."""
    user = common.sudo_user()
    if user:
        os.chown(path, user[1], user[2])


def private_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    hand_over(path)


def change_identities(config, change):
    """CHANGE(identities) applied to the lavacli configuration CONFIG (the
    project's own), under its lock, written anew (mode 600) only where it
    changed; a configuration left with no identity goes."""
    import yaml  # pylint: disable=import-outside-toplevel
    private_dir(os.path.dirname(config))
    with open(config + ".lock", "a", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        before = lavaclient.read_identities(config)
        after = change(dict(before))
        if after == before:
            return
        if not after:
            os.remove(config)
            return
        part = "%s.part.%d" % (config, os.getpid())
        with open(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
            yaml.safe_dump(after, f, default_flow_style=False)
        hand_over(part)
        os.replace(part, config)


def add_identity(config, name, url, token, answers=None):
    """The identity NAME of the server at URL (its /RPC2) with the admin's
    TOKEN, in CONFIG. One left by a server that is gone (its port does not
    answer) is replaced; one whose server answers is refused."""
    answers = answers or answering

    def change(identities):
        old = identities.get(name)
        if isinstance(old, dict) and old.get("uri") and answers(str(old["uri"])):
            raise Failure("a LAVA server of ./bootstrap lava-server answers at %s as the identity '%s' of %s: stop "
                          "it, or name this one another with --identity NAME" % (
                              old["uri"], name, lavaclient.shown(config)))
        identities[name] = {"uri": url + "/RPC2", "username": "admin", "token": token}
        return identities

    change_identities(config, change)


def remove_identity(config, name, url):
    """The identity NAME out of CONFIG, where it is still this server's (URL)."""
    def change(identities):
        entry = identities.get(name)
        if isinstance(entry, dict) and entry.get("uri") == url + "/RPC2":
            del identities[name]
        return identities

    change_identities(config, change)


def answering(uri):
    """Whether something listens at URI's host and port."""
    parts = urllib.parse.urlsplit(uri)
    try:
        with socket.create_connection((parts.hostname, parts.port or 80), timeout=5):
            return True
    except (OSError, ValueError):
        return False


def settings(secret, events):
    """The server's settings of this run (its settings.d's last file): a
    secret of its own (the one of the packages' installation is in the
    cached root), and the events, published on 127.0.0.1:EVENTS alone (the
    packages' default is every address's port 5500)."""
    return ('SECRET_KEY: "%s"\nEVENT_NOTIFICATION: true\nEVENT_SOCKET: "tcp://127.0.0.1:%d"\n' % (secret, events))


def board_dictionary(board):
    """The ssh device's dictionary for BOARD (USER@HOST:PORT), its key the
    server's own."""
    user, host = board.target.split("@", 1)
    template = lava_jobs.device_template("ssh-board.jinja2")
    return ("{# The board %s, with the key of ./bootstrap lava-server. #}\n"
            "{%% set ssh_host = '%s' %%}\n{%% set ssh_port = %s %%}\n{%% set ssh_user = '%s' %%}\n"
            "{%% set ssh_identity_file = '%s' %%}\n%s" % (board.target + ":" + board.port, host, board.port, user,
                                                          KEY_IN_ROOT, template))


def start_script(port, publisher, events, devices):
    """What starts the services in the root (no systemd there), each on
    127.0.0.1 and logging under /var/log; the worker told its token in a
    file (a command line is anyone's to read), the admin's written for
    this program; /run/clockwait/ready once all are started."""
    url = "http://127.0.0.1:%d" % port
    lines = [
        "set -e",
        # The worker makes a job's directory in tmp/ without its parents:
        # a job canceled before it started would end the worker.
        "mkdir -p -m 700 /run/clockwait /var/lib/lava/dispatcher/worker",
        "mkdir -p -m 755 /var/lib/lava/dispatcher/worker/tmp",
        "chgrp lavaserver /etc/lava-server/settings.d/99-clockwait.yaml",
        "chmod 640 /etc/lava-server/settings.d/99-clockwait.yaml",
        "pg_ctlcluster 15 main start",
        "cd /var/lib/lava-server/home",
        "gunicorn3 lava_server.wsgi -u lavaserver -g lavaserver --worker-class eventlet --workers 2 "
        "--bind 127.0.0.1:%d --log-level INFO --log-file /var/log/lava-server/gunicorn.log &" % port,
        "lava-server manage lava-publisher --level INFO --log-file /var/log/lava-server/lava-publisher.log "
        "--host 127.0.0.1 --port %d &" % publisher,
        "lava-server manage lava-scheduler --level INFO --log-file /var/log/lava-server/lava-scheduler.log "
        "--event-url tcp://127.0.0.1:%d &" % events,
        "lava-server manage workers add --description 'this machine' worker >/dev/null",
        "(umask 077 && lava-server manage workers details worker | sed -n 's/^token *: *//p' "
        ">/var/lib/lava/dispatcher/worker/token)",
    ]
    for name, kind in devices:
        lines.append("lava-server manage devices add --device-type %s --worker worker %s" % (kind, name))
    lines += [
        "(umask 077 && lava-server manage tokens add --user admin --description clockwait >/run/clockwait/admin-token)",
        # Restarted where it ends, as its systemd unit does.
        "while :; do",
        "  lava-worker --level INFO --name worker --url %s/ --ws-url http://127.0.0.1:%d/ws/ "
        "--token-file /var/lib/lava/dispatcher/worker/token --log-file /var/log/lava-dispatcher/lava-worker.log "
        "|| sleep 1" % (url, publisher),
        "done &",
        "touch /run/clockwait/ready",
        "wait",
    ]
    return "\n".join(lines) + "\n"


def server_key(key=KEY):
    """The ssh device's own key KEY (made once), mode 600, in the project's
    cache: never the user's."""
    private_dir(os.path.dirname(os.path.dirname(key)))
    private_dir(os.path.dirname(key))
    if not (os.path.isfile(key) and os.path.isfile(key + ".pub")):
        for left in (key, key + ".pub"):
            if os.path.exists(left):
                os.remove(left)
        common.output(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                       "clockwait lava-server of %s@%s" % (common.ssh_user(), socket.gethostname()), "-f", key],
                      "ssh-keygen")
    os.chmod(key, 0o600)
    for path in (key, key + ".pub"):
        hand_over(path)
    return key


def key_logs_in(board, key):
    """Whether KEY alone logs into BOARD, as LAVA's ssh will (no agent, no
    configuration, any host key)."""
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
         "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "ConnectTimeout=20", "-o", "LogLevel=ERROR", "-p", board.port, board.target, "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False).returncode == 0


# What the board runs to take the key (its line on standard input), once.
AUTHORIZE = ('umask 077 && mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && read -r key && '
             '{ grep -qxF "$key" ~/.ssh/authorized_keys || printf "%s\\n" "$key" >>~/.ssh/authorized_keys; }')


def authorize(board, key, logs_in=None):
    """KEY (its .pub) in the board's authorized keys, added through the
    user's own ssh where KEY does not log in yet; a Failure naming the
    ssh-copy-id command where that did not do."""
    logs_in = logs_in or key_logs_in
    if logs_in(board, key):
        return
    with open(key + ".pub", encoding="utf-8") as f:
        public = f.read().strip()
    common.say("lava-server: authorizing the server's own key %s.pub on %s through your ssh" % (key, board.where))
    done = board.on_board(AUTHORIZE, input=public + "\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode == 0 and logs_in(board, key):
        return
    if done.returncode == 255:
        why = board.why_not_reached(done.stderr)
    elif done.returncode != 0:
        why = "the board's shell exited %d: %s" % (done.returncode, common.last_line(done.stderr, "nothing said"))
    else:
        why = "the key still does not log in"
    raise Failure("could not authorize the server's key on %s (%s): authorize it yourself with ssh-copy-id -i %s.pub "
                  "-p %s %s, then start this again" % (board.where, why, key, board.port, board.target))


def ready_root():
    """The tarball of the root with the database made, made where it is
    missing, a week old or made from another base root or setup; both
    tarballs mode 600 (the database's password is in it)."""
    archive, _ = apt.debian_mirrors("bookworm")
    base = roots.cached_root(BASE, "lava-server " + ",".join(PACKAGES), "bookworm",
                             "deb %s bookworm main" % archive, "--variant=minbase", "--include=" + ",".join(PACKAGES))
    os.chmod(base, 0o600)
    ready = os.path.join(roots.ROOTS, READY)
    with open(base + ".key", encoding="utf-8") as f:
        key = "%s %d %s" % (f.read().strip(), os.path.getmtime(base), hashlib.sha256(SETUP.encode()).hexdigest())
    if roots.is_fresh(ready, key):
        return ready
    with open(ready + ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if roots.is_fresh(ready, key):
            return ready
        log = ready + ".log"
        common.say("lava-server: making the database in the root (a few minutes; log: %s)" % log)
        root = roots.unpack_root(base, private=True)
        status = jobs.quietly(log, "making the database", roots.in_root_command(root, ["bash", "-c", SETUP]))
        if status != 0:
            with open(log, encoding="utf-8", errors="replace") as f:
                print("\n".join(f.read().rstrip("\n").split("\n")[-15:]), flush=True)
            raise Failure("could not make the LAVA server's database; all of it is in %s" % log)
        part = "%s.part.%d" % (ready, os.getpid())
        os.close(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
        common.output(["tar", "-C", root, "--numeric-owner", "--xattrs", "-cf", part, "."], "tar of the root")
        roots.remove_root(root)
        os.replace(part, ready)
        with open(ready + ".key", "w", encoding="utf-8") as f:
            f.write(key + "\n")
    return ready


def keep_logs(root, logs):
    """The services' logs, out of the root before it goes."""
    private_dir(logs)
    for directory in ("var/log/lava-server", "var/log/lava-dispatcher"):
        there = os.path.join(root, directory)
        for name in sorted(os.listdir(there)) if os.path.isdir(there) else []:
            if name.endswith(".log"):
                target = os.path.join(logs, name)
                subprocess.run(["cp", os.path.join(there, name), target], check=False)
                hand_over(target)


def come_up(services, root, client, devices, limit=UP_LIMIT, pause=1.0):
    """Waits for the services to start, then for the worker to come online
    and each of DEVICES to be Idle and Good; fails where the services stop or
    the time runs out first."""
    begin = time.monotonic()
    ready = os.path.join(root, "run", "clockwait", "ready")
    last_said = begin
    while True:
        if services.poll() is not None:
            raise Failure("the LAVA server's services stopped (exit %d; log: %s)" % (
                services.returncode, os.path.join(STATE, "services.log")))
        if os.path.exists(ready):
            try:
                worker = client.call("scheduler.workers.show", "worker")
                shown = [client.call("scheduler.devices.show", name) for name, _ in devices]
                if worker.get("state") == "Online" and all(
                        d.get("health") == "Good" and d.get("state") == "Idle" for d in shown):
                    return
            except Failure:
                pass
        now = time.monotonic()
        if now - begin > limit:
            raise Failure("the LAVA server and its worker did not come up in %d s (logs: %s)" % (
                limit, os.path.join(STATE, "logs")))
        if now - last_said >= 15:
            common.say("lava-server: starting, %d s so far" % (now - begin))
            last_said = now
        time.sleep(pause)


def main(args):
    board, name = parse(args)
    if os.geteuid() != 0:
        raise Misuse("run it as root (it uses mmdebstrap and mounts)")
    apt.need("python3-yaml")
    refuse_taken(name, lavaclient.user_config())
    private_dir(STATE)
    key = None
    if board:
        apt.need("openssh-client")
        key = server_key()
        authorize(board, key)
    ready = ready_root()
    root = roots.unpack_root(ready, private=True)
    port, publisher, events = free_port(), free_port(), free_port()
    url = "http://127.0.0.1:%d" % port
    with open(os.path.join(root, "etc/lava-server/settings.d/99-clockwait.yaml"), "w", encoding="utf-8") as f:
        f.write(settings(secrets.token_hex(32), events))
    devices = [("qemu01", "qemu")]
    dictionaries = os.path.join(root, "etc/lava-server/dispatcher-config/devices")
    with open(os.path.join(dictionaries, "qemu01.jinja2"), "w", encoding="utf-8") as f:
        f.write(lava_jobs.qemu_dictionary("qemu01"))
    if board:
        with open(os.path.join(dictionaries, "ssh01.jinja2"), "w", encoding="utf-8") as f:
            f.write(board_dictionary(board))
        devices.append(("ssh01", "ssh"))
        os.makedirs(os.path.dirname(root + KEY_IN_ROOT), mode=0o700, exist_ok=True)
        for suffix in ("", ".pub"):
            subprocess.run(["install", "-m", "600", key + suffix, root + KEY_IN_ROOT + suffix], check=True)
    with open(os.path.join(root, "run", "clockwait-start.sh"), "w", encoding="utf-8") as f:
        f.write(start_script(port, publisher, events, devices))
    log = os.path.join(STATE, "services.log")
    services = jobs.start(roots.in_root_command(root, ["/bin/sh", "/run/clockwait-start.sh"]), log)
    hand_over(log)

    def stop():
        services.kill()
        jobs.finish(services)
    # The last registered runs first: the services stop, their logs are
    # kept, then the root goes.
    common.at_exit(keep_logs, root, os.path.join(STATE, "logs"))
    common.at_exit(stop)
    begin = time.monotonic()
    while not os.path.exists(os.path.join(root, "run", "clockwait", "ready")):
        if services.poll() is not None or time.monotonic() - begin > UP_LIMIT:
            raise Failure("the LAVA server's services did not start (log: %s)" % log)
        time.sleep(1)
    with open(os.path.join(root, "run", "clockwait", "admin-token"), encoding="utf-8") as f:
        token = f.read().strip()
    config = lavaclient.project_config()
    add_identity(config, name, url, token)
    common.at_exit(remove_identity, config, name, url)
    client = lavaclient.Server(name, configs=[config])
    come_up(services, root, client, devices)
    common.say("lava-server: up at %s (lavacli identity %s in %s, until this stops)" % (
        url, name, lavaclient.shown(config)))
    common.say("lava-server: submit with ./bootstrap lava ROW --submit --lavacli-identity %s --url BASE --publish DIR;"
               " lavacli reads it as XDG_CONFIG_HOME=%s lavacli --identity %s"
               % (name, lavaclient.shown(os.path.dirname(config)), name))
    status = jobs.finish(services)
    raise Failure("the LAVA server's services stopped (exit %d; log: %s)" % (status, log))
