"""The LAVA lane (host/lanes/lava.py, host/targets/lava.py) and what runs on
the device (device/lava/).

The host's end: each kind of job and device dictionary against its stored
reference in host/tests/refs/ (written anew only with REFS_UPDATE=1 in the
environment of this test), and against lava_common's schemas where Debian
12's LAVA is installed; the files a job takes, the same bytes from the same
build; the lane's arguments; and its last word on trimmed logs of real
lava-run jobs (host/tests/fixtures/lava-*.yaml: a qemu guest that passed,
one whose cases ran past a one-second limit, one whose report gave LAVA its
test sets and measurements, a board over ssh that passed, one where the
definition was killed halfway, one without an SFTP server) and on logs made
from them with one fault each. lava-run exited 0 and called the job a pass
in all but the last: only the cases may say how the suite went.

The device's: device/lava/report run by sh (dash, as on a Debian board) on
small bundles whose run prints fixed lines and exits as told, with a
lava-test-case and a lava-test-set that note their arguments: the cases,
sets, counts, measurements and verdict LAVA is given; and the test
definition's step, as LAVA's run.sh runs it."""

import argparse
import contextlib
import difflib
import glob
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import yaml

from host import common, jobs, tables, verdicts
from host.tests.lava_logs import result_changed, result_removed
from host.common import TOP, Failure, Misuse
from host.lanes import lava as lane
from host.targets import lava

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
REFS = os.path.join(HERE, "refs")
KERNEL = "Linux 6.1.0-59-armmp armv7l"


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def taken(*keys):
    """The files a job takes as a lab's --url names them."""
    named = {}
    for key in keys:
        name = {"kernel": "vmlinuz-6.1.0-59-armmp", "ramdisk": "ramdisk.cpio.gz", "dtb": "am335x-boneblack.dtb",
                "testdef": "clockwait-testdef.tar.gz"}[key]
        sha = hashlib.sha256(key.encode()).hexdigest()
        named[key] = lava.Taken("/srv/clockwait/" + name, "https://files.example.org/clockwait/%s-%s" % (
            sha[:16], name), sha)
    return named


METADATA = {"commit": "v1.0.0-3-gabcdef0", "version": "1.0.0", "nspr": "/home/pat/nspr-armhf/lib/libnspr4.so",
            "kernel": KERNEL}
PLAIN = lava.Lab("", [], "medium", "public", "", METADATA)
# A lab's job: every option a lab sets.
LAB = lava.Lab("--timeout 30", ["qemu-tcg", "lab-2"], 40, {"group": ["clockwait"]},
               "https://dashboard.example.org/lava/callback", METADATA)
BOARD = lava.SshBoard("pat@192.0.2.7 port 2200", "192.0.2.7", "2200", "pat", "/home/pat/.ssh/id_ed25519",
                      r"pat@board7:~\$ ")


def kinds():
    """Each kind of job, as the references name it, and the files it takes."""
    row = tables.tables().kernel("armhf", "bookworm")
    return [
        ("qemu-armhf", lava.QemuJob(row, LAB), taken("kernel", "ramdisk", "testdef")),
        ("qemu-amd64", lava.QemuJob(tables.tables().kernel("amd64", "bookworm"), PLAIN),
         taken("kernel", "ramdisk", "testdef")),
        ("ssh", lava.SshJob("192.0.2.7:2200", BOARD, PLAIN._replace(priority="high", visibility="personal")),
         taken("testdef")),
        ("bbb", lava.BbbJob(row, PLAIN._replace(run_args="--timeout 30")),
         taken("kernel", "dtb", "ramdisk", "testdef")),
    ]


class References(unittest.TestCase):
    def test_each_job_and_dictionary_is_its_reference(self):
        for name, job, files in kinds():
            for suffix, text in ((".job.yaml", job.job(files)), (".device.jinja2", job.dictionary())):
                path = os.path.join(REFS, name + suffix)
                with self.subTest(name + suffix):
                    if os.environ.get("REFS_UPDATE"):
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(text)
                    with open(path, encoding="utf-8") as f:
                        stored = f.read()
                    diff = "".join(difflib.unified_diff(stored.splitlines(True), text.splitlines(True),
                                                        "refs/" + name + suffix, "rendered"))
                    self.assertEqual(stored, text, "the rendered job differs from its reference (REFS_UPDATE=1 "
                                                   "writes it anew):\n" + diff)

    def test_what_a_lab_reads_of_a_job(self):
        job = yaml.safe_load(kinds()[0][1].job(taken("kernel", "ramdisk", "testdef")))
        self.assertEqual(job["metadata"], METADATA)
        self.assertEqual((job["tags"], job["priority"], job["visibility"]),
                         (["qemu-tcg", "lab-2"], 40, {"group": ["clockwait"]}))
        self.assertEqual(job["notify"], {"criteria": {"status": "finished"}, "callbacks": [
            {"url": "https://dashboard.example.org/lava/callback", "method": "POST", "dataset": "minimal"}]})
        # A file that cannot be fetched fails the job in minutes.
        self.assertEqual(job["timeouts"]["actions"]["http-download"], {"minutes": 2})
        plain = yaml.safe_load(kinds()[1][1].job(taken("kernel", "ramdisk", "testdef")))
        self.assertNotIn("tags", plain)
        self.assertNotIn("notify", plain)
        self.assertEqual(plain["context"]["extra_options"], ["-accel tcg", "-smp 1", "-machine q35", "-cpu max"])

    def test_the_checkout_as_a_dashboard_names_it(self):
        with tempfile.TemporaryDirectory() as top:
            shutil.copy(os.path.join(TOP, "CMakeLists.txt"), top)
            self.assertEqual((lane.commit(top), lane.version(top)), ("unknown", "1.0.0"))
            if not shutil.which("git"):
                self.skipTest("no git here")
            env = dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@b", GIT_COMMITTER_NAME="a",
                       GIT_COMMITTER_EMAIL="a@b")
            for command in (["init", "-q"], ["add", "CMakeLists.txt"], ["commit", "-qm", "x"]):
                subprocess.run(["git", "-C", top, *command], env=env, check=True, capture_output=True)
            described = lane.commit(top)
            self.assertRegex(described, r"^[0-9a-f]{7,}$")
            with open(os.path.join(top, "CMakeLists.txt"), "a", encoding="utf-8") as f:
                f.write("\n")
            self.assertEqual(lane.commit(top), described + "-dirty")

    def test_each_qemu_device_has_a_mac_of_its_own(self):
        macs = {lava.mac_of("qemu%02d" % n) for n in range(50)}
        self.assertEqual(len(macs), 50)
        for mac in macs:
            first = int(mac.split(":")[0], 16)
            # Locally administered, one station.
            self.assertEqual((first & 2, first & 1, mac[:9]), (2, 0, "52:54:00:"))
        self.assertEqual(lava.mac_of("qemu01"), lava.mac_of("qemu01"))
        self.assertIn("{%% set mac_addr = '%s' %%}" % lava.mac_of("clockwait-armhf"), kinds()[0][1].dictionary())

    def test_lava_takes_the_jobs_and_the_definition(self):
        try:
            from lava_common import schemas  # pylint: disable=import-outside-toplevel
            from lava_common.schemas.test import testdef  # pylint: disable=import-outside-toplevel
        except ImportError:
            self.skipTest("lava_common is not installed (Debian 12's lava-common: ./bootstrap lava ROW --run "
                          "installs it)")
        for name, job, files in kinds():
            with self.subTest(name):
                schemas.validate(yaml.safe_load(job.job(files)), strict=True)
        with open(os.path.join(TOP, "device", "lava", "clockwait.yaml"), encoding="utf-8") as f:
            testdef.validate(yaml.safe_load(f))

    def test_the_dictionaries_render_as_lava_server_renders_them(self):
        found = sorted(glob.glob(os.path.join(common.CACHE, "system", "*", "unpacked", "lava-server_*", "usr",
                                              "share", "lava-server", "device-types")))
        if not found:
            self.skipTest("no lava-server device types in the cache (./bootstrap lava ROW downloads them)")
        for name, job, files in kinds():
            with self.subTest(name):
                device = yaml.safe_load(lava.render_device(job.dictionary(), job.context(job.job(files)),
                                                           found[-1]))
                said = json.dumps(device)
                if name.startswith("qemu"):
                    self.assertIn("macaddr=%s -net user,restrict=on" % lava.mac_of(job.device_name), said)
                if name == "ssh":
                    ssh = device["actions"]["deploy"]["methods"]["ssh"]
                    self.assertEqual((ssh["host"], ssh["port"], ssh["user"], ssh["identity_file"]),
                                     ("192.0.2.7", 2200, "pat", "/home/pat/.ssh/id_ed25519"))
                    self.assertNotIn("schroot", device["actions"]["boot"]["methods"])


class Files(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_ramdisk_is_the_same_bytes_from_the_same_busybox(self):
        if not shutil.which("cpio"):
            self.skipTest("no cpio (./bootstrap test installs it)")
        busybox = os.path.join(self.work, "busybox")
        with open(busybox, "wb") as f:
            f.write(b"\x7fELF not quite busybox")
        made = []
        for n, umask in enumerate((0o022, 0o077)):
            os.utime(busybox, (1000 * n, 1000 * n))
            os.mkdir(os.path.join(self.work, str(n)))
            old = os.umask(umask)
            try:
                path = lava.write_ramdisk(busybox, os.path.join(self.work, str(n), "ramdisk.cpio.gz"))
            finally:
                os.umask(old)
            with open(path, "rb") as f:
                made.append(f.read())
        self.assertEqual(made[0], made[1])
        # gzip -n: no name (FLG.FNAME) and no time.
        self.assertEqual((made[0][3] & 8, made[0][4:8]), (0, b"\0\0\0\0"))
        listing = subprocess.run(["cpio", "-itv", "--quiet"], input=gzip.decompress(made[0]), capture_output=True,
                                 check=True).stdout.decode()
        names = [line.split()[-1] for line in listing.splitlines()]
        self.assertEqual(names, [".", "bin", "bin/busybox", "dev", "init", "proc", "root", "sys", "tmp"])
        self.assertTrue(all(line.startswith(("drwxr-xr-x", "-rwxr-xr-x")) for line in listing.splitlines()), listing)
        init = subprocess.run(["cpio", "-i", "--quiet", "--to-stdout", "init"], input=gzip.decompress(made[0]),
                              capture_output=True, check=True).stdout.decode()
        self.assertTrue(init.startswith("#!/bin/busybox sh\n") and init.endswith("exec setsid cttyhack sh\n"), init)
        # The shell it starts shows the prompt the jobs wait for: its
        # setting and the line that makes it the prompt, run by sh.
        lines = [line for line in init.splitlines() if line.startswith(("prompt=", "export PS1="))]
        shown = subprocess.run(["sh", "-c", "\n".join(lines) + '\nprintf %s "$PS1"'], capture_output=True,
                               text=True, check=True).stdout
        self.assertEqual(shown, lava.RAMDISK_PROMPT)

    def test_the_definitions_tarball_is_the_same_bytes_from_the_same_files(self):
        made = []
        for n in range(2):
            suite = os.path.join(self.work, "suite%d" % n)
            os.makedirs(os.path.join(suite, "lib"), mode=0o755 | 0o020 * n)
            # The second as a umask of 0002 leaves them (Debian 13's logins).
            for name, mode in (("run", 0o755), ("lib/libc.so.6", 0o644)):
                with open(os.path.join(suite, name), "w", encoding="utf-8") as f:
                    f.write(name + "\n")
                os.chmod(os.path.join(suite, name), mode | 0o020 * n)
                os.utime(os.path.join(suite, name), (n * 5000, n * 5000))
            path = lava.write_testdef(suite, os.path.join(self.work, "testdef%d.tar.gz" % n))
            with open(path, "rb") as f:
                made.append(f.read())
        self.assertEqual(made[0], made[1])
        with tarfile.open(fileobj=io.BytesIO(made[0])) as tar:
            entries = [(m.name, oct(m.mode), m.uid, m.mtime) for m in tar.getmembers()]
            with open(os.path.join(TOP, "device", "lava", "report"), "rb") as f:
                self.assertEqual(tar.extractfile("./report").read(), f.read())
        self.assertEqual(entries, [(".", "0o755", 0, 0), ("./bundle", "0o755", 0, 0), ("./bundle/lib", "0o755", 0, 0),
                                   ("./bundle/lib/libc.so.6", "0o644", 0, 0), ("./bundle/run", "0o755", 0, 0),
                                   ("./clockwait.yaml", "0o644", 0, 0), ("./report", "0o755", 0, 0)])

    def test_files_are_named_by_their_content_and_keep_it(self):
        kernel = os.path.join(self.work, "vmlinuz-1")
        with open(kernel, "w", encoding="utf-8") as f:
            f.write("one\n")
        first = lava.named({"kernel": kernel}, self.work, "https://files.example.org/c/")["kernel"]
        self.assertEqual(first.url, "https://files.example.org/c/%s-vmlinuz-1" % first.sha256[:16])
        self.assertEqual(lava.named({"kernel": kernel}, self.work)["kernel"].url, "file://" + kernel)
        # The next build's file is a new one: the published one stays what it was.
        with open(os.path.join(self.work, "other"), "w", encoding="utf-8") as f:
            f.write("two\n")
        lava.copy_into(self.work, os.path.join(self.work, "other"), "vmlinuz-1")
        second = lava.named({"kernel": kernel}, self.work, "https://files.example.org/c")["kernel"]
        self.assertNotEqual(first.url, second.url)
        published = sorted(os.listdir(os.path.join(self.work, "publish")))
        self.assertEqual(published, sorted([first.url.rsplit("/", 1)[1], second.url.rsplit("/", 1)[1]]))
        with open(os.path.join(self.work, "publish", first.url.rsplit("/", 1)[1]), encoding="utf-8") as f:
            self.assertEqual(f.read(), "one\n")

    def test_a_released_tree_is_free_for_another_run(self):
        def free():
            return subprocess.run(["flock", "-n", os.path.join(self.work, ".lock"), "true"],
                                  check=False).returncode == 0
        jobs.hold_tree(self.work)
        self.assertFalse(free())
        jobs.release_tree(self.work)
        self.assertTrue(free())


def mistake(args):
    """The one line of the usage mistake ARGS make, through main."""
    try:
        lane.main(args)
    except Misuse as e:
        return e.status, e.message
    return None


class Arguments(unittest.TestCase):
    def test_usage_mistakes_are_one_line_and_exit_2(self):
        results = "--results JOB judges a job already run: it takes no ROW or HOST, nor --run, --submit or what " \
                  "writes a job (given: %s)"
        bbb = "--validate-bbb takes no ROW or HOST, and runs nothing: only --run-args and --url"
        cases = [
            ([], "give a kernel row (armhf), a board's [USER@]HOST[:PORT], or --validate-bbb"),
            (["armhf", "--emualte"], "unknown option '--emualte'"),
            (["armhf", "armel"], "one ROW or HOST, not 'armhf' as well as 'armel'"),
            (["armhf", "--run-args"], "argument --run-args: expected one argument"),
            (["armhf", "--run-args", "it's"], "--run-args 'it's': LAVA writes them into a shell script between "
                                              "single quotes; they may hold no ' and no control character"),
            (["armhf", "--submit", "--run"], "--run runs the job here and --submit on a server: one of them"),
            (["armhf", "--lavacli-identity", "lab"], "--lavacli-identity is for --submit and --results"),
            (["armhf", "--publish", "/tmp/x"], "--publish DIR copies the files that --url BASE names: give both"),
            (["--results", "12a"], "--results 12a: a LAVA job is a number"),
            (["--results", "5", "armhf"], results % "ROW or HOST"),
            (["--results", "5", "--run"], results % "--run"),
            (["--results", "5", "--submit", "--url=https://f.example"], results % "--submit, --url"),
            (["--validate-bbb", "armhf"], bbb),
            (["--validate-bbb", "--run"], bbb),
            (["armhf", "--priority", "101"], "--priority 101: high, medium, low or a number from 0 to 100"),
            (["armhf", "--priority", "urgent"], "--priority urgent: high, medium, low or a number from 0 to 100"),
            (["armhf", "--visibility", "group:"], "--visibility group:: public, personal or group:NAME"),
            (["armhf", "--tags", "a,,b"], "--tags a,,b: device tags separated by commas, each of letters, digits "
                                          "and . _ + -"),
            (["armhf", "--notify", "ftp://x.example"], "--notify ftp://x.example: the lab's callback is an "
                                                       "http:// or https:// URL"),
            # Refused before anything is asked, installed or built.
            (["s390x", "--run"], "LAVA's qemu device type boots no qemu-system-s390x like the row s390x's: its "
                                 "rows here are %s (./bootstrap system s390x boots it without LAVA)" %
             " ".join(lava.qemu_rows())),
            (["armhf", "--prompt", "#"], "--identity and --prompt are for a board, not the row armhf"),
        ]
        for args, line in cases:
            with self.subTest(" ".join(args)):
                self.assertEqual(mistake(args), (2, line))

    def test_what_goes_together(self):
        cases = [
            (["--results", "5", "--lavacli-identity", "lab"], dict(results="5", lavacli_identity="lab")),
            (["--results", "5"], dict(results="5", lavacli_identity="default")),
            (["armhf", "--run", "--run-args", "--verbose"], dict(run=True, run_args="--verbose")),
            (["armhf", "--run-args", "--timeout 1"], dict(run=False, run_args="--timeout 1")),
            (["armhf"], dict(tags=[], priority="medium", visibility="public", notify="", url="", run_args="")),
            (["armhf", "--priority", "100", "--notify", "http://d.example/cb"],
             dict(priority=100, notify="http://d.example/cb")),
            (["armhf", "--submit", "--tags", "b,a,b", "--priority", "0", "--visibility", "group:lab",
              "--notify", "https://d.example/cb", "--lavacli-identity", "lab"],
             dict(submit=True, tags=["b", "a"], priority=0, visibility={"group": ["lab"]},
                  notify="https://d.example/cb", lavacli_identity="lab")),
            (["root@b:2222", "--identity", "k", "--url", "https://f.example", "--publish", "p"],
             dict(target="root@b:2222", identity=os.path.realpath("k"), publish=os.path.realpath("p"))),
            (["--validate-bbb", "--run-args", "--timeout 9", "--url", "https://f.example"],
             dict(validate_bbb=True, run_args="--timeout 9")),
        ]
        for args, wanted in cases:
            with self.subTest(" ".join(args)):
                got = vars(lane.parse(args))
                self.assertEqual({key: got[key] for key in wanted}, wanted)

    def test_a_row_or_a_host(self):
        rows = "amd64 amd64-rt arm64 arm64-rt armel armhf"

        def never(host):
            self.fail("asked whether %s resolves" % host)
        self.assertEqual(lane.kind_of("armhf", never, "bookworm"), "row")
        self.assertEqual(lane.kind_of("s390x", never, "bookworm"), "row")
        self.assertEqual(lane.kind_of("root@armfh", never, "bookworm"), "board")
        self.assertEqual(lane.kind_of("armfh:2222", never, "bookworm"), "board")
        self.assertEqual(lane.kind_of("board7", lambda host: True, "bookworm"), "board")
        with self.assertRaises(Misuse) as said:
            lane.kind_of("armfh", lambda host: False, "bookworm")
        self.assertEqual(said.exception.message, "'armfh' is no kernel row of Debian bookworm (its rows for LAVA: %s) "
                                                 "and no host that resolves: give a row, or a board's "
                                                 "[USER@]HOST[:PORT]" % rows)
        with self.assertRaises(Misuse):
            lane.kind_of("-oProxyCommand=x", never, "bookworm")
        self.assertTrue(lane.resolves("localhost"))

    def test_help(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(lane.main(["--help"]), 0)
        self.assertTrue(out.getvalue().startswith("usage: ./bootstrap lava ROW|[USER@]HOST[:PORT] "))


# The lane's last word on logs.

def word(how, log, **given):
    lines, said = verdicts.lava_log(log)
    given.setdefault("status", 0 if how == "run" else None)
    return lane.last_word(how, given.pop("name", "armhf"), lines=lines, said=said, **given)


PASS = fixture("lava-qemu-armhf-pass.yaml")
FAILED = fixture("lava-qemu-armhf-fail.yaml")
SETS = fixture("lava-qemu-armhf-sets.yaml")
ROW = "| armhf | Linux 6.1.0-59-armmp armv7l | 20/20 | 2002.8 ms | select returned -1 after 7.2 ms | - | - | %s |"


def printed(log):
    """What the job's device printed of the suite, from its kernel: line to
    its closing line, LAVA's signals left out."""
    lines, on = [], False
    for line in log.splitlines():
        entry = yaml.safe_load(line)
        msg = entry["msg"]
        if entry["lvl"] != "target" or msg.startswith("<LAVA_"):
            continue
        on = on or msg.startswith("kernel: ")
        if on:
            lines.append(msg)
        if on and verdicts.CLOSING.match(msg):
            break
    return lines


class LastWord(unittest.TestCase):
    def test_rows_of_real_jobs_and_of_one_fault_each(self):
        # A runner that names the probe's NSPR, in the line before its count.
        with_nspr = PASS.replace(
            '"msg": "20 passed, 0 failed"}',
            '"msg": "NSPR /usr/lib/arm-linux-gnueabihf/libnspr4.so: the wait ran to its time-out (2001.4 ms)"}\n'
            '{"lvl": "target", "msg": "20 passed, 0 failed"}')
        self.assertTrue(with_nspr != PASS, "the fixture changed nothing")
        timed_out = " ".join(line.split()[0] for line in printed(FAILED) if " fail " in line)
        board = "| armhf | Linux 7.3.0-fc-v793 x86_64 | %s | - | select returned -1 after 10.0 ms | - | - | %s |"
        cases = [
            ("a qemu guest that passed", PASS, KERNEL, 0, ROW % "pass"),
            ("a runner that names its NSPR", with_nspr, KERNEL, 0,
             "| armhf | Linux 6.1.0-59-armmp armv7l | 20/20 | 2002.8 ms | select returned -1 after 7.2 ms | "
             "/usr/lib/arm-linux-gnueabihf/libnspr4.so: the wait ran to its time-out (2001.4 ms) | - | pass |"),
            ("lava-server's output.yaml of it", "".join("- " + line for line in PASS.splitlines(True)), KERNEL, 0,
             ROW % "pass"),
            ("a report that gave LAVA test sets and measurements", SETS, "Linux 6.1.0-60-armmp armv7l", 0,
             "| armhf | Linux 6.1.0-60-armmp armv7l | 22/22 | 2002.8 ms | select returned -1 after 9.6 ms | "
             "./lib/libnspr4.so: the wait ran to its time-out (2003.4 ms) | - | pass |"),
            ("a board that passed", fixture("lava-ssh-amd64-pass.yaml"), "", 0,
             "| armhf | Linux 7.3.0-fc-v793 x86_64 | 20/20 | 2002.0 ms | select returned -1 after 10.0 ms | - | - "
             "| pass |"),
            ("another kernel than the row's", PASS, "Linux 6.1.0-50-armmp armv7l", 1,
             ROW % ("not the row's kernel: %s, not Linux 6.1.0-50-armmp armv7l" % KERNEL)),
            ("cases past their time limit", FAILED, KERNEL, 1,
             "| armhf | Linux 6.1.0-59-armmp armv7l | 7/20 | - | select returned -1 after 12.7 ms | - | - "
             "| 13 failed: %s |" % timed_out),
            ("one failed case, whatever the counts and the run say",
             result_changed(PASS, "Probe.WaitLastsItsTimeOut", '"result": "pass"', '"result": "fail"'), KERNEL, 1,
             ROW.replace("20/20", "19/20") % "1 failed: Probe.WaitLastsItsTimeOut"),
            ("a run that failed on the device, every case passed",
             result_changed(result_changed(PASS, "clockwait-run", '"result": "pass"', '"result": "fail"'),
                            "clockwait-run", '"measurement": ! "0.0"', '"measurement": ! "1.0"'), KERNEL, 1,
             ROW % "the run did not pass on the device (clockwait-run fail 1)"),
            ("a run that exited 1, its result pass",
             result_changed(PASS, "clockwait-run", '"measurement": ! "0.0"', '"measurement": ! "1.0"'), KERNEL, 1,
             ROW % "the run did not pass on the device (clockwait-run pass 1)"),
            ("counts that disagree with the cases",
             result_changed(PASS, "clockwait-passed", '"measurement": ! "20.0"', '"measurement": ! "19.0"'),
             KERNEL, 1, ROW % "the closing line (19 0 0) does not count the case lines (20 0 0)"),
            ("a count missing", result_removed(PASS, "clockwait-skipped"), KERNEL, 1,
             ROW % "the suite never said how it went (its output was cut off)"),
            ("a job that never ended", result_removed(PASS, "job"), KERNEL, 1, ROW % "LAVA's job never ended"),
            ("a definition killed halfway", fixture("lava-ssh-amd64-stopped.yaml"), "", 1,
             board % ("7/7", "the suite never said how it went (its output was cut off); the test definition did "
                             "not run to its end")),
            ("a board without an SFTP server", fixture("lava-ssh-no-sftp.yaml"), "", 1,
             "| armhf | - | 0/0 | - | - | - | - | the suite never said how it went (its output was cut off); LAVA's "
             "job failed: Unable to copy overlay; the test definition did not run to its end |"),
        ]
        for name, log, kernel, status, row in cases:
            with self.subTest(name):
                said = word("run", log, kernel=kernel)
                self.assertEqual((said.out[-1], said.status), (row, status))
                self.assertEqual(said.out[-2], verdicts.HEAD)
                if status:
                    self.assertEqual(said.failure, "the suite did not pass under LAVA on armhf: " +
                                     row.rsplit(" | ", 1)[1][:-2])
                else:
                    self.assertIsNone(said.failure)

    def test_the_lines_rebuilt_from_lavas_results_are_the_suites(self):
        for name in ("lava-qemu-armhf-pass.yaml", "lava-qemu-armhf-fail.yaml", "lava-qemu-armhf-sets.yaml",
                     "lava-ssh-amd64-pass.yaml"):
            with self.subTest(name):
                log = fixture(name)
                self.assertEqual(verdicts.lava_log(log)[0], printed(log))

    def test_what_lava_run_and_the_server_add(self):
        failed = "the suite did not pass "
        cases = [
            # lava-run's own status: a job whose records say pass still fails.
            ("run", PASS, dict(status=1, kernel=KERNEL), 1, failed + "under LAVA on armhf: lava-run exited 1"),
            ("run", FAILED, dict(status=2, kernel=KERNEL), 1,
             failed + "under LAVA on armhf: 13 failed: %s; lava-run exited 2" % " ".join(
                 line.split()[0] for line in printed(FAILED) if " fail " in line)),
            # The server's: a job the server calls Complete judged by its cases,
            # one it calls otherwise failed even where its records say pass.
            ("submit", PASS, dict(health="Complete", job="7", kernel=KERNEL), 0, None),
            ("submit", PASS, dict(health="Incomplete", job="7", kernel=KERNEL), 1,
             failed + "in LAVA job 7: armhf: the server calls job 7 Incomplete"),
            # The server's log of it says so already: once is enough.
            ("submit", result_changed(PASS, "job", '"result": "pass"', '"result": "incomplete"'),
             dict(health="Incomplete", job="7", kernel=KERNEL), 1,
             failed + "in LAVA job 7: armhf: LAVA's job ended incomplete"),
            ("submit", FAILED, dict(health="Complete", job="7", kernel=KERNEL), 1, None),
            # --submit holds the job to the row's kernel; --results knows no row.
            ("submit", PASS, dict(health="Complete", job="7", kernel="Linux 6.1.0-50-armmp armv7l"), 1,
             failed + "in LAVA job 7: armhf: not the row's kernel: %s, not Linux 6.1.0-50-armmp armv7l" % KERNEL),
            ("results", PASS, dict(health="Complete", job="5", name="job 5", kernel="Linux 6.1.0-50-armmp armv7l"),
             0, None),
            ("results", result_removed(PASS, "clockwait-run"), dict(health="Complete", job="5", name="job 5"), 1,
             failed + "in LAVA job 5: the run did not pass on the device (clockwait-run missing)"),
        ]
        for how, log, given, status, failure in cases:
            with self.subTest("%s %s" % (how, given)):
                said = word(how, log, **given)
                self.assertEqual(said.status, status)
                if failure:
                    self.assertEqual(said.failure, failure)
                self.assertEqual(said.failure is None, status == 0)
                first = said.out[0]
                if how == "run":
                    self.assertRegex(first, r"^lava: lava-run exited %d after -; LAVA calls the job pass, the "
                                            r"verdict is the cases'$" % given["status"])
                else:
                    self.assertEqual(first, "lava: the server calls job %s %s, the verdict is the cases'" % (
                        given["job"], given["health"]))
                    self.assertTrue(said.out[-1].startswith("| %s | " % given.get("name", "armhf")), said.out[-1])

    def test_the_nspr_named_as_its_user_knows_it(self):
        origins = {"lib/libnspr4.so": "/home/pat/nspr-armhf/lib/libnspr4.so", "lib/libc.so.6": "/lib/libc.so.6"}
        namer = lane.nspr_namer(origins)
        self.assertEqual(namer("./lib/libnspr4.so"), "/home/pat/nspr-armhf/lib/libnspr4.so")
        self.assertEqual(namer("/lava-7/0/tests/0_clockwait/bundle/lib/libnspr4.so"),
                         "/home/pat/nspr-armhf/lib/libnspr4.so")
        self.assertEqual(namer("/usr/lib/libnspr4.so"), "/usr/lib/libnspr4.so")
        said = word("run", SETS, kernel="Linux 6.1.0-60-armmp armv7l", nspr=namer)
        self.assertIn("| /home/pat/nspr-armhf/lib/libnspr4.so: the wait ran to its time-out (2003.4 ms) |",
                      said.out[-1])
        # A row without the NSPR line stays without.
        self.assertIn(" | - | - | pass |", word("run", PASS, kernel=KERNEL, nspr=namer).out[-1])

    def test_the_command_that_runs_a_written_job_fits_the_release(self):
        args = ["root@127.0.0.1:2222", "--run-args", "--timeout 30"]
        typed = "./bootstrap lava root@127.0.0.1:2222 --run-args '--timeout 30' --run"
        command = "lava-run --job-id 7 --output-dir /t/output --device /t/device.yaml /t/job.yaml 2>/t/log.yaml"
        cases = [
            (lane.Here("trixie", "bookworm", False, False, command),
             "lava: run it with: sudo %s (Debian trixie has no lava-dispatcher: that runs Debian bookworm's lava-run "
             "in a root of its own)" % typed),
            (lane.Here("trixie", "bookworm", False, True, command),
             "lava: run it with: %s (Debian trixie has no lava-dispatcher: that runs Debian bookworm's lava-run in "
             "a root of its own)" % typed),
            (lane.Here("bookworm", "bookworm", False, False, command),
             "lava: run it with: sudo %s (which installs lava-dispatcher)" % typed),
            (lane.Here("bookworm", "bookworm", True, False, command), "lava: run it with: sudo " + command),
            (lane.Here("bookworm", "bookworm", True, True, command), "lava: run it with: " + command),
        ]
        for here, line in cases:
            with self.subTest(here):
                self.assertEqual(lane.last_word("write", "127.0.0.1:2222", args=args, here=here),
                                 lane.Word([line], 0, None))

    def test_validation(self):
        error = {"job-error": "Invalid job data: ['tftp: no tftp server']"}
        self.assertEqual(lane.last_word("validate", "bbb", said=error, status=1, log="/t/log.yaml"), lane.Word(
            [], 1, "lava-run --validate refused the job (exit 1): Invalid job data: ['tftp: no tftp server']"))
        self.assertEqual(lane.last_word("validate", "bbb", said={}, status=3, log="/t/log.yaml").failure,
                         "lava-run --validate refused the job (exit 3): its log is /t/log.yaml")
        self.assertEqual(lane.last_word("validate", "bbb", said={}, status=0, log="/t/log.yaml"), lane.Word(
            ["lava: lava-run --validate takes the BeagleBone Black job and its device (/t/log.yaml)"], 0, None))


class StandInServer:
    """A LAVA server as the lane calls it (host/lavaclient.py's Server), whose
    job ends with the log LOG and HEALTH; it notes each call."""

    def __init__(self, calls, log, health="Complete"):
        self.calls, self.log, self.health = calls, log, health

    def check_urls(self, urls):
        self.calls.append("check_urls %d" % len(urls))

    def submit(self, path):
        self.calls.append("submit " + os.path.basename(path))
        return "7"

    def finished(self, job, out, queued_limit, job_limit, cancel_on_interrupt=True):
        self.calls.append("finished %s %s %s %s" % (job, queued_limit, job_limit, cancel_on_interrupt))
        with open(out, "w", encoding="utf-8") as f:
            f.write(self.log)
        return self.health, "20 s"


class Server(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.calls = []

    def submit(self, url, image, log=PASS):
        job = lava.QemuJob(tables.tables().kernel("armhf", "bookworm"), PLAIN)
        job.image = "/srv/boot/" + image
        options = argparse.Namespace(publish=None, url=url, lavacli_identity="lab")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            said = lane.submitted(StandInServer(self.calls, log), job, self.work, taken("kernel", "testdef"),
                                  options, lambda: self.calls.append("released"))
        return said, out.getvalue()

    def test_a_submitted_job_is_judged_by_its_cases_and_the_rows_kernel(self):
        said, out = self.submit("https://files.example.org/c", "vmlinuz-6.1.0-59-armmp")
        self.assertEqual((said.status, said.out[-1]), (0, ROW.replace("| - | - |", "| - | 20 s |") % "pass"))
        self.assertIn("lava: submitted armhf as job 7 (lavacli identity lab; cancel it with lavacli --identity lab "
                      "jobs cancel 7)\n", out)
        # The tree is let go once the job's files are published, before the
        # server's wait; the job's log and lines are its own.
        self.assertEqual(self.calls, ["released", "check_urls 2", "submit job.yaml", "finished 7 1800 7200 True"])
        self.assertEqual(lane.read_log(os.path.join(self.work, "jobs", "7", "log.yaml"))[0],
                         verdicts.lava_log(PASS)[0])
        self.assertTrue(os.path.isfile(os.path.join(self.work, "jobs", "7", "suite.txt")))
        said, _ = self.submit("https://files.example.org/c", "vmlinuz-6.1.0-50-armmp")
        self.assertEqual(said.failure, "the suite did not pass in LAVA job 7: armhf: not the row's kernel: %s, not "
                                       "Linux 6.1.0-50-armmp armv7l" % KERNEL)

    def test_a_job_of_file_paths_holds_the_tree_to_its_end(self):
        _, out = self.submit("", "vmlinuz-6.1.0-59-armmp")
        self.assertNotIn("released", self.calls)
        self.assertIn("lava: the job names its files by file:// paths of this machine: only a worker on this machine "
                      "can run it (--url BASE names them for any)\n", out)

    def test_results(self):
        for log, status in ((PASS, 0), (FAILED, 1)):
            with self.subTest(status=status):
                self.calls.clear()
                out = io.StringIO()
                options = argparse.Namespace(results="5", lavacli_identity="lab")
                with contextlib.redirect_stdout(out):
                    try:
                        got = lane.results(options, servers=lambda identity: StandInServer(self.calls, log))
                    except Failure as e:
                        got = e.status
                        self.assertTrue(e.message.startswith("the suite did not pass in LAVA job 5: 13 failed: "))
                self.assertEqual(got, status)
                # A job given to --results is not ours to cancel.
                self.assertEqual(self.calls, ["finished 5 1800 7200 False"])
                self.assertIn("\n| job 5 | Linux 6.1.0-59-armmp armv7l | ", out.getvalue())


# The device's end.

class Report(unittest.TestCase):
    """device/lava/report under sh, with a lava-test-case and a lava-test-set
    that note their arguments, on a bundle whose run notes its own (a word a
    line), prints LINES and exits STATUS."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        os.mkdir(os.path.join(self.work, "bin"))
        for tool, said in (("lava-test-case", '"$*"'), ("lava-test-set", '"set $*"')):
            path = os.path.join(self.work, "bin", tool)
            with open(path, "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\necho %s >>"$CALLS"\n' % said)
            os.chmod(path, 0o755)
        shutil.copy(os.path.join(TOP, "device", "lava", "report"), self.work)

    def bundle(self, status, lines):
        directory = os.path.join(self.work, "bundle")
        shutil.rmtree(directory, ignore_errors=True)
        os.mkdir(directory)
        with open(os.path.join(directory, "lines"), "w", encoding="utf-8") as f:
            f.write(lines + "\n")
        with open(os.path.join(directory, "run"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do echo "$a"; done >"%s/args"\ncat "%s/lines"\nexit %d\n' % (
                self.work, directory, status))
        os.chmod(os.path.join(directory, "run"), 0o755)

    def report(self, *command):
        """What the step COMMAND (sh, run in the definition's directory)
        gave LAVA, showed and handed the run."""
        calls = os.path.join(self.work, "calls")
        open(calls, "w", encoding="utf-8").close()
        done = subprocess.run(command, cwd=self.work, capture_output=True, text=True, check=False,
                              env=dict(os.environ, CALLS=calls, PATH=os.path.join(self.work, "bin") + os.pathsep +
                                       os.environ["PATH"]))
        with open(calls, encoding="utf-8") as f:
            said = f.read()
        with open(os.path.join(self.work, "bundle", "lines"), encoding="utf-8") as f:
            self.assertEqual(done.stdout, f.read(), "report showed other lines than the run's")
        with open(os.path.join(self.work, "args"), encoding="utf-8") as f:
            args = f.read().splitlines()
        return done.returncode, said, done.stderr, args

    def test_what_lava_is_given(self):
        def run_set(*calls):
            return ["set start run", *calls, "set stop"]

        def counts(passed, failed, skipped):
            return ["clockwait-passed --result pass --measurement %d --units cases" % passed,
                    "clockwait-failed --result %s --measurement %d --units cases" % (
                        "fail" if failed else "pass", failed),
                    "clockwait-skipped --result pass --measurement %d --units cases" % skipped]

        def verdict(result, status):
            return "clockwait-run --result %s --measurement %d --units status" % (result, status)

        cases = [
            ("a suite that passed", 0, "kernel: Linux 6.1.0-59-armmp armv7l\n"
             "Probe.PlainRunWaitsTwoSecondsAndPrintsZero pass 2004 ms\n"
             "plain wait: select returned 0 after 2000.3 ms\n"
             "Probe/Arguments.ChangeNothing/Many pass 2010 ms\n"
             "Probe/SignalDrivenClock.CutsTheWaitShort/WithRestart skip 0 ms\n"
             "signal-driven run: select returned -1 after 7 ms\n"
             "signal-driven run with SA_RESTART: select returned -1 after 2.1 ms\n"
             "2 passed, 0 failed, 1 skipped",
             ["set start cases",
              "Probe.PlainRunWaitsTwoSecondsAndPrintsZero --result pass --measurement 2004 --units ms",
              "Probe-Arguments.ChangeNothing-Many --result pass --measurement 2010 --units ms",
              "Probe-SignalDrivenClock.CutsTheWaitShort-WithRestart --result skip --measurement 0 --units ms",
              "set stop", *run_set(*counts(2, 0, 1),
                                   "clockwait-plain-wait --result pass --measurement 2000.3 --units ms",
                                   "clockwait-signal-driven-run --result pass --measurement 7 --units ms",
                                   verdict("pass", 0))], ""),
            ("a failed case, its own words, a name LAVA cannot take", 1, "Probe.A pass 2004 ms\n"
             "Probe.B fail 2010 ms\n  Expected: 0\n  Which is: -1 fail 3 ms\n  Probe.Inner pass 5 ms\n"
             "  plain wait: select returned 0 after 1.0 ms\nPro*be/A+b.c=d>x pass 1 ms\n2 passed, 1 failed",
             ["set start cases", "Probe.A --result pass --measurement 2004 --units ms",
              "Probe.B --result fail --measurement 2010 --units ms",
              "Pro_be-A_b.c_d_x --result pass --measurement 1 --units ms", "set stop",
              *run_set(*counts(2, 1, 0), verdict("fail", 1))], ""),
            ("no closing line", 0, "Probe.A pass 2004 ms\nProbe.B pass 2010 ms",
             ["set start cases", "Probe.A --result pass --measurement 2004 --units ms",
              "Probe.B --result pass --measurement 2010 --units ms", "set stop", *run_set(verdict("fail", 0))],
             "report: the suite printed no closing line (N passed, N failed)\n"),
            ("a closing line that the cases belie", 0, "Probe.A pass 2004 ms\n2 passed, 0 failed",
             ["set start cases", "Probe.A --result pass --measurement 2004 --units ms", "set stop",
              *run_set(*counts(2, 0, 0), verdict("fail", 0))],
             "report: the closing line counts 2 passed, 0 failed, 0 skipped; the case lines 1, 0, 0\n"),
            ("a failed case that the closing line and the status deny", 0, "Probe.A fail 2004 ms\n1 passed, 0 failed",
             ["set start cases", "Probe.A --result fail --measurement 2004 --units ms", "set stop",
              *run_set(*counts(1, 0, 0), verdict("fail", 0))],
             "report: the closing line counts 1 passed, 0 failed, 0 skipped; the case lines 0, 1, 0\n"),
            ("a failed case, counted, that the status denies", 0,
             "Probe.A pass 2004 ms\nProbe.B fail 2010 ms\n1 passed, 1 failed",
             ["set start cases", "Probe.A --result pass --measurement 2004 --units ms",
              "Probe.B --result fail --measurement 2010 --units ms", "set stop",
              *run_set(*counts(1, 1, 0), verdict("fail", 0))], ""),
            # A run that says all passed, then exits non-zero: its status has
            # the last word.
            ("a run that exits non-zero after a clean closing line", 3, "Probe.A pass 2004 ms\n1 passed, 0 failed",
             ["set start cases", "Probe.A --result pass --measurement 2004 --units ms", "set stop",
              *run_set(*counts(1, 0, 0), verdict("fail", 3))], ""),
        ]
        for name, status, lines, calls, err in cases:
            with self.subTest(name):
                self.bundle(status, lines)
                got, said, stderr, _ = self.report("sh", "./report", "./bundle")
                self.assertEqual((got, said.splitlines(), stderr), (0, calls, err))

    def test_the_runs_arguments_are_words_never_patterns(self):
        self.bundle(0, "1 passed, 0 failed")
        for name in ("a.txt", "b.txt"):
            open(os.path.join(self.work, name), "w", encoding="utf-8").close()
        wanted = ["--filter", "*.txt", "--timeout", "1"]
        self.assertEqual(self.report("sh", "./report", "./bundle", "--filter *.txt", "--timeout", "1")[3], wanted)
        # The definition's own step, as LAVA's run.sh runs it: RUN_ARGS set
        # between single quotes, then the step under sh -e.
        with open(os.path.join(TOP, "device", "lava", "clockwait.yaml"), encoding="utf-8") as f:
            step, = yaml.safe_load(f)["run"]["steps"]
        for run_args, words in (("--filter *.txt --timeout 1", wanted), ("", [])):
            with self.subTest(run_args):
                got = self.report("sh", "-e", "-c", "RUN_ARGS='%s'\n%s" % (run_args, step))
                self.assertEqual((got[0], got[3]), (0, words))


if __name__ == "__main__":
    unittest.main()
