"""host/lavaclient.py against a stand-in LAVA server that answers as
Debian 12's LAVA 2023.01 did: its XML-RPC calls for three real jobs
(host/tests/fixtures/lava-server/: the armhf qemu job that passed, one whose
cases ran past a one-second limit, one whose file:// paths its worker could
not read) or those answers changed by one fault; a refused token as 401, a
post to a page that is not /RPC2 as 403, a web page, a refused job as
Fault 400. Each case holds what the user sees: the row the job's rebuilt log
gives, the one line that says what went wrong, the lines said while
waiting, the end of an interrupted wait."""

import base64
import copy
import http.server
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import xmlrpc.client
import xmlrpc.server

import yaml

from host import common, lavaclient, verdicts
from host.common import TOP, Failure, Interrupted

FIXTURES = os.path.join(TOP, "host", "tests", "fixtures", "lava-server")
TOKEN = "s3cret"
WEB_PAGE = b"<!DOCTYPE html><html><head><title>LAVA</title></head><body><p>Hello</p></body></html>"


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def job_of(name):
    """A job as the server holds it: show, results (a list) and log."""
    return {"show": json.loads(fixture(name + "-show.json")),
            "results": yaml.safe_load(fixture(name + "-results.yaml")),
            "log": fixture(name + "-log.yaml")}


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    """LAVA's answers to what is not a call it takes: a wrong token 401, a
    post to another page 403 (Django's CSRF check), /page a web page."""

    rpc_paths = ("/RPC2",)

    def do_POST(self):
        if self.path == "/page":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(WEB_PAGE)))
            self.end_headers()
            self.wfile.write(WEB_PAGE)
            return
        if self.path not in self.rpc_paths:
            self.send_error(403, "Forbidden")
            return
        sent = self.headers.get("Authorization", "")
        if sent == "Basic " + base64.b64encode(b"admin:forbidden").decode():
            self.send_error(403, "Forbidden")
            return
        if sent and sent != "Basic " + base64.b64encode(("admin:" + TOKEN).encode()).decode():
            self.send_error(401, "Unauthorized")
            return
        super().do_POST()

    def log_message(self, *args):
        pass


class StandIn:
    """A LAVA server on 127.0.0.1 that knows the jobs in self.jobs; each job
    may hold "states", the (state, device, log lines) it goes through, a
    step each time it is shown."""

    def __init__(self):
        self.jobs = {}
        self.types = ["qemu", "ssh"]
        self.canceled = []
        self.submitted = []
        self.shown = threading.Event()
        self.server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), Handler, logRequests=False, allow_none=True)
        for name, function in (("scheduler.jobs.show", self.show), ("scheduler.jobs.logs", self.logs),
                               ("results.get_testjob_results_yaml", self.results),
                               ("scheduler.jobs.submit", self.submit), ("scheduler.jobs.cancel", self.cancel),
                               ("scheduler.device_types.list", lambda: [{"name": t} for t in self.types])):
            self.server.register_function(function, name)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def job(self, number):
        if str(number) not in self.jobs:
            raise xmlrpc.client.Fault(404, "Job '%s' was not found." % number)
        return self.jobs[str(number)]

    def show(self, number):
        job = self.job(number)
        self.shown.set()
        if job.get("states"):
            state, device, log = job["states"].pop(0) if len(job["states"]) > 1 else job["states"][0]
            job["log"] = log
            return dict(job["show"], state=state, device=device,
                        health=job["show"]["health"] if state == "Finished" else "Unknown")
        return job["show"]

    def results(self, number):
        return yaml.safe_dump(self.job(number)["results"])

    def logs(self, number, line=0):
        lines = self.job(number)["log"].splitlines(keepends=True)
        return [self.job(number)["show"]["state"] == "Finished", xmlrpc.client.Binary("".join(lines[line:]).encode())]

    def submit(self, definition):
        if "extra: key" in definition:
            raise xmlrpc.client.Fault(
                400, "Problem with submitted job data: extra keys not allowed @ data['actions'][0]['extra']")
        self.submitted.append(definition)
        return 7

    def cancel(self, number):
        self.job(number)
        self.canceled.append(str(number))
        return True


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn()
        cls.passed = job_of("qemu-armhf-pass")
        cls.timeout = job_of("qemu-armhf-timeout")
        cls.file_url = job_of("qemu-armhf-file-url")

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        here = "http://127.0.0.1:%d" % self.server.port
        # The user's own lavacli configuration, where lavacli reads it.
        self.xdg = os.path.join(self.dir, "config")
        os.makedirs(self.xdg)
        old = os.environ.get("XDG_CONFIG_HOME")
        os.environ["XDG_CONFIG_HOME"] = self.xdg
        self.addCleanup(lambda: os.environ.pop("XDG_CONFIG_HOME") if old is None else
                        os.environ.update(XDG_CONFIG_HOME=old))
        self.user = self.config("config/lavacli.yaml", {
            "default": {"uri": here + "/RPC2", "username": "admin", "token": TOKEN},
            "stale": {"uri": here + "/RPC2", "username": "admin", "token": "old"},
            "gone": {"uri": "http://127.0.0.1:%d/RPC2" % closed_port(), "username": "admin", "token": TOKEN},
            "no-rpc2": {"uri": here + "/", "username": "admin", "token": TOKEN},
            "page": {"uri": here + "/page", "username": "admin", "token": TOKEN},
            "in-uri": {"uri": "http://admin:%s@127.0.0.1:%d/RPC2" % (TOKEN, self.server.port)},
            "no-path": {"uri": here, "username": "admin", "token": TOKEN},
            "forbidden": {"uri": here + "/RPC2", "username": "admin", "token": "forbidden"},
            "forbidden-no-path": {"uri": here, "username": "admin", "token": "forbidden"},
            "port": {"uri": "http://127.0.0.1:80a/RPC2", "username": "admin", "token": TOKEN},
            "ftp": {"uri": "ftp://127.0.0.1/RPC2"},
            "no-uri": {"username": "admin"},
        })
        self.project = self.config("project.yaml", {"local": {"uri": here + "/RPC2", "username": "admin",
                                                              "token": TOKEN}})
        self.server.jobs.clear()
        self.server.canceled.clear()
        self.server.submitted.clear()
        self.server.types = ["qemu", "ssh"]
        self.said = []
        said = common.say
        common.say = self.said.append
        self.addCleanup(setattr, common, "say", said)

    def config(self, name, identities):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump(identities, f)
        return path

    def connect(self, name):
        return lavaclient.Server(name, configs=[self.user, self.project])

    def failure(self, function, *args):
        with self.assertRaises(Failure) as caught:
            function(*args)
        self.assertNotIn("\n", caught.exception.message)
        return caught.exception.message

    def wait(self, server, job, **options):
        out = os.path.join(self.dir, "server-log.yaml")
        options.setdefault("poll", 0)
        now = [0.0]

        def sleep(_seconds):
            now[0] += 5
        got = server.finished(job, out, options.pop("queued_limit", 1800), options.pop("job_limit", 7200),
                              clock=lambda: now[0], sleep=sleep, **options)
        with open(out, encoding="utf-8") as f:
            return got, f.read()

    def test_the_rebuilt_log_gives_the_row(self):
        """The verdict is the cases', not the job's health: the row the
        lane prints from the log finished() writes."""
        def changed(job, change):
            job = copy.deepcopy(job)
            change(job)
            return job

        def health(value):
            return lambda job: job["show"].update(health=value)

        def drop(name):
            return lambda job: job.update(results=[r for r in job["results"] if r["name"] != name])

        def fail_case(name):
            def change(job):
                for r in job["results"]:
                    if r["name"] == name:
                        r["result"] = "fail"
            return change

        one_failed = "Probe.WaitLastsItsTimeOut"
        timed_out = [r["name"].replace("-", "/") for r in self.timeout["results"] if r["suite"] == "0_clockwait"
                     and r["result"] == "fail" and not r["name"].startswith("clockwait-")]
        # name | job | health | the row's end
        cases = [
            ("every case passed", self.passed, "Complete",
             "| job 5 | Linux 6.1.0-59-armmp armv7l | 20/20 | 2003.0 ms | select returned -1 after 20.7 ms | - "
             "| 20 s | pass |"),
            ("cases past their limit, the job Complete and LAVA's job a pass", self.timeout, "Complete",
             "| 7/20 | - | select returned -1 after 5.9 ms | - | 20 s | 13 failed: %s |" % " ".join(timed_out)),
            ("one case failed", changed(self.passed, fail_case(one_failed)), "Complete",
             "| 1 failed: %s |" % one_failed),
            ("the job Incomplete, every case passed", changed(self.passed, health("Incomplete")), "Incomplete",
             "| LAVA's job ended incomplete |"),
            ("the job Canceled", changed(self.passed, health("Canceled")), "Canceled",
             "| LAVA's job ended canceled |"),
            ("the counts missing from the results", changed(self.passed, drop("clockwait-skipped")), "Complete",
             "| the suite never said how it went (its output was cut off) |"),
            ("file:// paths on a worker that cannot read them", self.file_url, "Incomplete",
             "| job 5 | - | 0/0 | - | - | - | 20 s | the suite never said how it went (its output was cut off); "
             "LAVA's job ended incomplete: Invalid job data: [\"Image file '/home/pat/clockwait/build-armhf/lava/armhf/"
             "clockwait-testdef.tar.gz' does not exist or is not readable\", "),
            ("no results at all", changed(self.passed, lambda job: job.update(results=[])), "Complete",
             "| the suite never said how it went (its output was cut off); LAVA's job never ended;"),
            ("the job Canceled with no results", changed(self.passed, lambda job: (
                job.update(results=[]), job["show"].update(health="Canceled"))), "Canceled",
             "| 0/0 | 2003.0 ms | select returned -1 after 20.7 ms | - | 20 s | the suite never said how it went (its "
             "output was cut off); LAVA's job ended canceled; the test definition did not run to its end |"),
        ]
        for name, job, health_said, end in cases:
            with self.subTest(name):
                self.server.jobs["5"] = job
                (health_got, took), log = self.wait(self.connect("default"), "5")
                self.assertEqual((health_got, took), (health_said, "20 s"))
                lines, said = verdicts.lava_log(log)
                got = verdicts.summary("".join(line + "\n" for line in lines))
                row = verdicts.row("job 5", got, took, verdicts.lava_verdict(got, said))
                self.assertIn(end, row)
                self.assertTrue(row.startswith("| job 5 | "), row)
                self.assertEqual(self.said[-1], "lava: job 5 finished after 0 s: %s" % health_said)

    def test_wrong_answers_are_named_in_one_line(self):
        job = os.path.join(self.dir, "job.yaml")
        with open(job, "w", encoding="utf-8") as f:
            f.write("device_type: qemu\njob_name: x\n")
        rejected = os.path.join(self.dir, "rejected.yaml")
        with open(rejected, "w", encoding="utf-8") as f:
            f.write("device_type: qemu\nactions:\n- extra: key\n")
        queued = copy.deepcopy(self.passed)
        queued["show"].update(state="Submitted", health="Unknown", device=None)
        running = copy.deepcopy(self.passed)
        running["show"].update(state="Running", health="Unknown")
        scheduled = copy.deepcopy(self.passed)
        scheduled["show"].update(state="Scheduled", health="Unknown")
        self.server.jobs.update({"8": queued, "9": running, "11": scheduled})
        here = r"http://127\.0\.0\.1:%d" % self.server.port

        def server(name):
            return lambda: self.connect(name)

        def on(name, method, *args):
            return lambda: getattr(self.connect(name), method)(*args)

        def wait(number, **limits):
            return lambda: self.wait(self.connect("default"), number, **limits)

        # name | call | the line
        cases = [
            ("a server that cannot be reached", on("gone", "check_device_type", "qemu"),
             r"^could not reach the LAVA server at http://127\.0\.0\.1:[0-9]+ \(lavacli's identity 'gone' in "
             r".*/config/lavacli\.yaml\): Connection refused$"),
            ("an unknown identity", server("nope"),
             r"^there is no lavacli identity 'nope' in .*/config/lavacli\.yaml \(it has: default forbidden "
             r"forbidden-no-path ftp gone in-uri no-path no-rpc2 no-uri page port stale\) nor in .*project\.yaml "
             r"\(it has: local\): add it with lavacli identities add --uri URL/RPC2 --username USER --token TOKEN "
             r"nope$"),
            ("a refused token", on("stale", "check_device_type", "qemu"),
             r"^the LAVA server at %s refused the token of lavacli's identity 'stale' in .*/config/lavacli\.yaml "
             r"\(401 Unauthorized\): make a new one" % here),
            ("a token the server forbids (403)", on("forbidden", "check_device_type", "qemu"),
             r"^the LAVA server at %s refused the token of lavacli's identity 'forbidden' in .*/config/lavacli\.yaml "
             r"\(403 Forbidden\): make a new one" % here),
            ("the same at a uri without a path, which is /RPC2 as lavacli takes it",
             on("forbidden-no-path", "check_device_type", "qemu"),
             r"^the LAVA server at %s refused the token of lavacli's identity 'forbidden-no-path' " % here),
            ("a uri without /RPC2: its 403 is not the token's", on("no-rpc2", "check_device_type", "qemu"),
             r"^the server at %s answered 403 Forbidden to %s/, which is not LAVA's XML-RPC: lavacli's identity "
             r"'no-rpc2' in .*/config/lavacli\.yaml should end in /RPC2$" % (here, here)),
            ("a web page answered with 200", on("page", "check_device_type", "qemu"),
             r"^the server at %s answered scheduler\.device_types\.list with a web page \(text/html\), not LAVA's "
             r"XML-RPC: lavacli's identity 'page' in .*/config/lavacli\.yaml has the uri %s/page; LAVA's ends in /RPC2$"
             % (here, here)),
            ("a port that is not a number", server("port"),
             r"^lavacli's identity 'port' in .*/config/lavacli\.yaml has the uri http://127\.0\.0\.1:80a/RPC2, "
             r"whose port is not a number$"),
            ("a uri that is not http", server("ftp"),
             r"^lavacli's identity 'ftp' in .*/config/lavacli\.yaml has the uri 'ftp://127\.0\.0\.1/RPC2': LAVA's is "
             r"http\[s\]://HOST\[:PORT\]/RPC2$"),
            ("an identity without a uri", server("no-uri"),
             r"^lavacli's identity 'no-uri' in .*/config/lavacli\.yaml names no uri$"),
            ("a device type the server lacks", on("default", "check_device_type", "beaglebone-black"),
             r"^the LAVA server at %s has no device type 'beaglebone-black' \(it has: qemu ssh\): its admin adds it"
             % here),
            ("a job the server rejects, its words quoted", on("default", "submit", rejected),
             r"^the LAVA server at %s rejected the job .*rejected\.yaml: Problem with submitted job data: extra keys "
             r"not allowed @ data\['actions'\]\[0\]\['extra'\]$" % here),
            ("a job file that is not there", on("default", "submit", job + ".gone"),
             r"^could not read the job .*job\.yaml\.gone: No such file or directory$"),
            ("a job still queued past the limit, with the command that cancels it", wait("8", queued_limit=12),
             r"^job 8 was still Submitted after 12 s, no device having taken it: cancel it with lavacli --identity "
             r"default jobs cancel 8$"),
            ("a job a device took but its worker did not start", wait("11", queued_limit=12),
             r"^job 11 was still Scheduled after 12 s, no device having taken it: cancel it with "),
            ("a job still running past its limit, not the queued one", wait("9", queued_limit=0, job_limit=30),
             r"^job 9 was still Running after 30 s: cancel it with lavacli --identity default jobs cancel 9$"),
            ("a job the server does not know", wait("10"),
             r"^the LAVA server at %s refused scheduler\.jobs\.show: Job '10' was not found\.$" % here),
        ]
        for name, call, line in cases:
            with self.subTest(name):
                self.assertRegex(self.failure(call), line)
        # Nothing was submitted where the job was refused; the token is never said.
        self.assertEqual(self.server.submitted, [])

    def test_identities(self):
        """The user's own configuration first, then the project's; the token
        in the entry or in the uri; a configuration that is none."""
        self.assertEqual(self.connect("local").config, self.project)
        both = self.config("both.yaml", {"local": {"uri": "http://127.0.0.1:%d/RPC2" % closed_port()}})
        self.assertEqual(lavaclient.Server("local", configs=[both, self.project]).config, both)
        for name in ("default", "in-uri", "no-path"):
            with self.subTest(name):
                self.assertIsNone(self.connect(name).check_device_type("qemu"))
        broken = os.path.join(self.dir, "broken.yaml")
        for text, line in (("a: [", r"^.*broken\.yaml is no YAML: "),
                           ("- a\n- b\n", r"^.*broken\.yaml is no lavacli configuration: it holds no identities, "
                                          r"but a list$")):
            with open(broken, "w", encoding="utf-8") as f:
                f.write(text)
            with self.subTest(text):
                self.assertRegex(self.failure(lavaclient.Server, "x", [broken]), line)
        missing = os.path.join(self.dir, "none.yaml")
        self.assertRegex(self.failure(lavaclient.Server, "default", [missing]),
                         r"^there is no lavacli identity 'default' in .*none\.yaml \(it has: none\): add it")
        self.assertEqual(self.connect("local").cancel_command("3"),
                         "XDG_CONFIG_HOME=%s lavacli --identity local jobs cancel 3" % self.dir)

    def test_submit(self):
        job = os.path.join(self.dir, "job.yaml")
        with open(job, "w", encoding="utf-8") as f:
            f.write("device_type: qemu\njob_name: x\n")
        self.assertEqual(self.connect("default").submit(job), "7")
        self.assertEqual(self.server.submitted[-1], "device_type: qemu\njob_name: x\n")

    def test_the_wait_says_what_the_job_does(self):
        """A line on each change of state and every 30 s, with the last
        action of the server's log while it runs."""
        log = fixture("qemu-armhf-actions-log.yaml").splitlines(keepends=True)

        def upto(marker):
            return "".join(log[:next(i for i, line in enumerate(log) if marker in line) + 1])
        job = copy.deepcopy(self.passed)
        job["states"] = [("Submitted", None, ""), ("Scheduled", "qemu01", ""),
                         ("Running", "qemu01", upto("start: 1.1.3.1.1.1 http-download")),
                         *[("Running", "qemu01", upto("start: 2.1.1 execute-qemu"))] * 6,
                         ("Running", "qemu01", upto("Probe.WaitLastsItsTimeOut pass")),
                         ("Finished", "qemu01", "".join(log))]
        self.server.jobs["5"] = job
        self.wait(self.connect("default"), "5")
        self.assertEqual(self.said, [
            "lava: job 5 Submitted, waiting for a device, 0 s since it was asked for",
            "lava: job 5 Scheduled, on qemu01, 5 s since it was asked for",
            "lava: job 5 Running, on qemu01 (deploy: http-download), 10 s since it was asked for",
            "lava: job 5 Running, on qemu01 (boot: execute-qemu), 40 s since it was asked for",
            "lava: job 5 finished after 50 s: Complete",
        ])

    def test_a_line_being_written_is_read_whole(self):
        log = self.passed["log"]
        cut = log.index('"msg": "kernel: Linux') + 20
        job = copy.deepcopy(self.passed)
        job["states"] = [("Running", "qemu01", log[:cut]), ("Finished", "qemu01", log)]
        self.server.jobs["5"] = job
        _, rebuilt = self.wait(self.connect("default"), "5")
        lines, _ = verdicts.lava_log(rebuilt)
        self.assertEqual((lines[0], lines[-1]), ("kernel: Linux 6.1.0-59-armmp armv7l", "20 passed, 0 failed"))

    def test_what_the_log_says_the_job_does(self):
        log = fixture("qemu-armhf-actions-log.yaml").splitlines(keepends=True)

        def upto(marker):
            return "".join(log[:next(i for i, line in enumerate(log) if marker in line) + 1])
        cases = [
            ("nothing yet", "", ""),
            ("the top action alone", upto("start: 1 deployimages"), "deploy"),
            ("the first download, deep in the overlay's", upto("start: 1.1.3.1.1.1 http-download"),
             "deploy: http-download"),
            ("a download ended, the action around it goes on", upto("end: 1.4.1 http-download"),
             "deploy: download-retry"),
            ("the boot's innermost action", upto("start: 2.1.1 execute-qemu"), "boot: execute-qemu"),
            ("the shell's login", upto("start: 2.2.1 login-action"), "boot: login-action"),
            ("the test, with its results so far", upto("Probe.BindsOnlyItsTwoNSPRCalls pass"),
             "test: lava-test-shell, 3 results so far"),
            ("a new top action though the last did not say it ended",
             upto("start: 2.1.1 execute-qemu").replace("start: 2.1.1 execute-qemu", "start: 3 lava-test-retry"),
             "test"),
            ("the deploy ended, though its last actions did not say so",
             "".join(line for line in upto("end: 1 deployimages").splitlines(keepends=True)
                     if "end: 1.5" not in line), ""),
            ("all ended", "".join(log), ""),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(lavaclient.doing_now(text), want)

    def test_interrupted_waits(self):
        """Ctrl-C or a termination while waiting: exit 130, one line, no
        traceback; the job canceled where this run submitted it, else said
        to go on, with how to judge it later."""
        config = self.xdg
        driver = ("import sys\nfrom host import cli, lavaclient\n"
                  "def lane(args):\n"
                  "    lavaclient.Server(args[0]).finished(args[1], '/dev/null', 1800, 7200, args[2] == 'cancel',"
                  " poll=0.05)\n"
                  "cli.MODES['lava'] = ('__main__', 'lane')\n"
                  "sys.exit(cli.main(sys.argv[1:]))\n")
        here = "http://127.0.0.1:%d" % self.server.port
        cases = [
            ("Ctrl-C, the job this run submitted", signal.SIGINT, ["default", "8", "cancel"], ["8"],
             "./bootstrap lava: interrupted: canceled job 8 on the server at %s" % here),
            ("a termination", signal.SIGTERM, ["default", "8", "cancel"], ["8"],
             "./bootstrap lava: interrupted: canceled job 8 on the server at %s" % here),
            ("Ctrl-C while judging a job of earlier", signal.SIGINT, ["lab", "8", "keep"], [],
             "./bootstrap lava: interrupted: job 8 goes on on the server at %s; judge it later with ./bootstrap lava "
             "--results 8 --lavacli-identity lab" % here),
        ]
        identities = lavaclient.read_identities(os.path.join(config, "lavacli.yaml"))
        identities["lab"] = identities["default"]
        with open(os.path.join(config, "lavacli.yaml"), "w", encoding="utf-8") as f:
            yaml.safe_dump(identities, f)
        for name, signo, args, canceled, line in cases:
            with self.subTest(name):
                queued = copy.deepcopy(self.passed)
                queued["show"].update(state="Submitted", health="Unknown", device=None)
                self.server.jobs["8"] = queued
                self.server.canceled.clear()
                with subprocess.Popen([sys.executable, "-B", "-c", driver, "lava", *args], cwd=TOP,
                                      env=dict(os.environ, XDG_CONFIG_HOME=config), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) as child:
                    # Once it has said where the job is, it waits.
                    ready, _, _ = select.select([child.stdout], [], [], 30)
                    self.assertTrue(ready, "the wait said nothing")
                    self.assertEqual(child.stdout.readline(),
                                     "lava: job 8 Submitted, waiting for a device, 0 s since it was asked for\n")
                    child.send_signal(signo)
                    out, err = child.communicate(timeout=30)
                self.assertEqual((child.returncode, err), (130, line + "\n"), out)
                self.assertEqual(self.server.canceled, canceled)

    def test_an_interrupt_whose_cancel_fails(self):
        server = self.connect("default")
        self.server.jobs["8"] = copy.deepcopy(self.passed)
        self.assertEqual(server.interrupted("9", True),
                         "interrupted, and could not cancel job 9 (the LAVA server at http://127.0.0.1:%d refused "
                         "scheduler.jobs.cancel: Job '9' was not found.): cancel it with lavacli --identity default "
                         "jobs cancel 9" % self.server.port)

        def interrupt(_seconds):
            raise KeyboardInterrupt()
        queued = copy.deepcopy(self.passed)
        queued["show"].update(state="Submitted", device=None)
        self.server.jobs["8"] = queued
        with self.assertRaises(Interrupted) as caught:
            server.finished("8", os.devnull, 1800, 7200, sleep=interrupt)
        self.assertEqual(caught.exception.message, "interrupted: canceled job 8 on the server at "
                         "http://127.0.0.1:%d" % self.server.port)
        self.assertEqual(self.server.canceled, ["8"])


class Files(unittest.TestCase):
    """The job's files: published into a web server's directory, and each
    URL the job names asked before it is submitted."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        said = common.say
        common.say = lambda line: None
        self.addCleanup(setattr, common, "say", said)

    def named(self, directory, content, name):
        """A SUM-NAME file holding CONTENT in DIRECTORY; its name."""
        os.makedirs(directory, exist_ok=True)
        import hashlib  # pylint: disable=import-outside-toplevel
        named = hashlib.sha256(content).hexdigest()[:16] + "-" + name
        with open(os.path.join(directory, named), "wb") as f:
            f.write(content)
        return named

    def test_publish(self):
        source, target = os.path.join(self.dir, "publish"), os.path.join(self.dir, "www")
        kernel = self.named(source, b"kernel", "vmlinuz")
        ramdisk = self.named(source, b"ramdisk", "ramdisk.cpio.gz")
        testdef = self.named(source, b"testdef", "clockwait-testdef.tar.gz")
        with open(os.path.join(source, "README"), "w", encoding="utf-8") as f:
            f.write("not a job's file\n")
        # Readable by the web server, whatever the user's umask.
        umask = os.umask(0o077)
        try:
            self.assertEqual(lavaclient.publish(source, target), (3, 0))
        finally:
            os.umask(umask)
        self.assertEqual(sorted(os.listdir(target)), sorted([kernel, ramdisk, testdef]))
        self.assertEqual(os.stat(os.path.join(target, kernel)).st_mode & 0o777, 0o644)
        # A copy cut short is replaced; a whole one stays as it is.
        with open(os.path.join(target, ramdisk), "wb") as f:
            f.write(b"ram")
        kept = os.stat(os.path.join(target, kernel)).st_ino
        self.assertEqual(lavaclient.publish(source, target), (1, 2))
        with open(os.path.join(target, ramdisk), "rb") as f:
            self.assertEqual(f.read(), b"ramdisk")
        self.assertEqual(os.stat(os.path.join(target, kernel)).st_ino, kept)
        # A file whose name belies it is never published.
        with open(os.path.join(source, testdef), "wb") as f:
            f.write(b"another build's")
        with self.assertRaises(Failure) as caught:
            lavaclient.publish(source, target)
        self.assertRegex(caught.exception.message, r"^.*/publish/%s does not hold what its name says" % testdef)

    def test_urls(self):
        www = os.path.join(self.dir, "www")
        kernel = self.named(www, b"kernel", "vmlinuz")

        class Plain(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=www, **kwargs)

            def log_message(self, *args):
                pass

        class NoHead(Plain):
            """A web server that does not serve HEAD, only GET."""
            def do_HEAD(self):
                self.send_error(501, "Unsupported method ('HEAD')")
        servers = {}
        for name, handler in (("plain", Plain), ("no-head", NoHead)):
            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
            self.addCleanup(httpd.server_close)
            self.addCleanup(httpd.shutdown)
            servers[name] = "http://127.0.0.1:%d" % httpd.server_address[1]
        stopped = "http://127.0.0.1:%d" % closed_port()
        job = os.path.join(self.dir, "job.yaml")
        with open(job, "w", encoding="utf-8") as f:
            yaml.safe_dump({"actions": [
                {"deploy": {"images": {"kernel": {"url": servers["plain"] + "/" + kernel},
                                       "ramdisk": {"url": "file:///srv/ramdisk"}}}},
                {"test": {"definitions": [{"from": "url", "repository": servers["no-head"] + "/" + kernel},
                                          {"from": "git", "repository": "https://git.example.org/x.git"}]}}]}, f)
        urls = lavaclient.job_urls(job)
        self.assertEqual(urls, [servers["plain"] + "/" + kernel, servers["no-head"] + "/" + kernel])
        config = os.path.join(self.dir, "lavacli.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("lab: {uri: 'http://lava/RPC2'}\n")
        server = lavaclient.Server("lab", configs=[config])
        self.assertIsNone(server.check_urls(urls))
        cases = [
            ("a file the web server lacks", servers["plain"] + "/0000-gone",
             r"answered 404 File not found: nothing was submitted to http://lava; serve the job's files there first"),
            ("a web server that is not there", stopped + "/" + kernel, r"could not be reached: Connection refused: "),
            ("the same without HEAD", servers["no-head"] + "/0000-gone", r"answered 404 File not found: "),
        ]
        for name, url, line in cases:
            with self.subTest(name):
                with self.assertRaises(Failure) as caught:
                    server.check_urls(urls + [url])
                self.assertEqual(caught.exception.message.split(" ")[:4], ["the", "job's", "file", url])
                self.assertRegex(caught.exception.message, line)


if __name__ == "__main__":
    unittest.main()
