"""A LAVA server, as the LAVA lane speaks to it: over the XML-RPC interface
lavacli itself uses (the server's, so that whichever lavacli the machine has,
or none, what is read is the same), with a lavacli identity.

An identity is an entry of a lavacli configuration: the server's uri (its
.../RPC2), a username and a token. It is looked up in the user's
~/.config/lavacli.yaml (under $XDG_CONFIG_HOME where set; under sudo, in the
account of the user who ran it) first, then in the project's own,
$CACHE/lava-server/lavacli.yaml, where ./bootstrap lava-server keeps the
identity of the server it stands up, so that the user's configuration is
never written.

    server = Server(identity)
    server.check_device_type(device_type)
    server.check_urls(job_urls(job_yaml))
    publish(source_dir, publish_dir)
    job = server.submit(job_yaml)
    health, took = server.finished(job, out_log, queued_limit, job_limit)

finished() rebuilds the server's log of the job and its results as a
dispatcher's log (host/verdicts.lava_log reads either). Every failure is a
Failure in one line naming the server and what it answered; the token is
never said."""

import calendar
import json
import os
import re
import shlex
import shutil
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.parsers.expat
import xmlrpc.client

from host import apt, common
from host.common import CACHE, Failure, Interrupted

# The job's states before a device takes it.
QUEUED = ("Submitted", "Scheduling", "Scheduled")
# How long one call to the server may take.
CALL_TIMEOUT = 60
# The files a job names, SUM-NAME, SUM the first 16 hex digits of the
# content's SHA-256.
PUBLISHED = re.compile(r"^([0-9a-f]{16})-.")


def user_config():
    """lavacli's own configuration of the user: under $XDG_CONFIG_HOME where
    set, else in the account's home (under sudo, the one who ran it)."""
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(common.account_home(common.ssh_user()), ".config")
    return os.path.join(base, "lavacli.yaml")


def project_config():
    """The project's own lavacli configuration, which ./bootstrap lava-server
    writes (lavacli reads it as XDG_CONFIG_HOME=$CACHE/lava-server lavacli)."""
    return os.path.join(CACHE, "lava-server", "lavacli.yaml")


def read_identities(path):
    """The identities of the lavacli configuration PATH, {} where there is
    none."""
    apt.need("python3-yaml")
    import yaml  # pylint: disable=import-outside-toplevel
    try:
        with open(path, encoding="utf-8") as f:
            config = yaml.safe_load(f)
    except FileNotFoundError:
        return {}
    except OSError as e:
        raise Failure("could not read %s: %s" % (path, e.strerror))
    except yaml.YAMLError as e:
        raise Failure("%s is no YAML: %s" % (path, " ".join(str(e).split())))
    if config is None:
        return {}
    if not isinstance(config, dict):
        raise Failure("%s is no lavacli configuration: it holds no identities, but a %s" % (
            path, type(config).__name__))
    return config


def shown(path):
    """PATH as the user would type it, ~ for their home (quoted for the
    shell where it must be)."""
    home = common.account_home(common.ssh_user())
    if home not in ("", "/") and path.startswith(home + "/"):
        return "~/" + shlex.quote(path[len(home) + 1:])
    return shlex.quote(path)


class NotRpc(Exception):
    """The server answered, but not in XML-RPC (CONTENT_TYPE)."""


class _Answers:
    """A transport that gives up on a call after TIMEOUT seconds and tells a
    web page from the XML-RPC interface's answer."""

    timeout = CALL_TIMEOUT

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self.timeout
        return connection

    def parse_response(self, response):
        kind = response.getheader("Content-Type", "") or ""
        if "html" in kind.lower():
            raise NotRpc(kind.split(";")[0].strip())
        return super().parse_response(response)


class _Transport(_Answers, xmlrpc.client.Transport):
    pass


class _SafeTransport(_Answers, xmlrpc.client.SafeTransport):
    pass


class Server:
    """The LAVA server of the lavacli identity NAME, looked up in CONFIGS
    (the user's lavacli configuration, then the project's): name, config
    (where it was found), where (scheme://host[:port], no credentials)."""

    def __init__(self, name, configs=None):
        self.name = name
        configs = configs or [user_config(), project_config()]
        known = []
        for path in configs:
            identities = read_identities(path)
            if name in identities:
                self.config = path
                entry = identities[name]
                break
            known.append("%s (it has: %s)" % (shown(path), " ".join(sorted(map(str, identities))) or "none"))
        else:
            raise Failure("there is no lavacli identity '%s' in %s: add it with lavacli identities add --uri "
                          "URL/RPC2 --username USER --token TOKEN %s" % (name, " nor in ".join(known), name))
        if not isinstance(entry, dict) or not entry.get("uri"):
            raise Failure("lavacli's identity '%s' in %s names no uri" % (name, shown(self.config)))
        uri = urllib.parse.urlsplit(str(entry["uri"]))
        netloc = uri.netloc.rsplit("@", 1)[-1]
        try:
            uri.port
        except ValueError:
            raise Failure("lavacli's identity '%s' in %s has the uri %s://%s%s, whose port is not a number" % (
                name, shown(self.config), uri.scheme, netloc, uri.path))
        if uri.scheme not in ("http", "https") or not uri.hostname:
            raise Failure("lavacli's identity '%s' in %s has the uri '%s://%s%s': LAVA's is "
                          "http[s]://HOST[:PORT]/RPC2" % (name, shown(self.config), uri.scheme, netloc, uri.path))
        self.where = "%s://%s" % (uri.scheme, netloc)
        # Python's XML-RPC client, as lavacli, posts to /RPC2 where the uri has no path.
        self.path = uri.path or "/RPC2"
        user = entry.get("username") or uri.username or ""
        self.token = str(entry.get("token") or uri.password or "")
        credentials = ""
        if user and self.token:
            credentials = "%s:%s@" % (urllib.parse.quote(str(user), safe=""), urllib.parse.quote(self.token, safe=""))
        self._uri = urllib.parse.urlunsplit((uri.scheme, credentials + netloc, uri.path, uri.query, ""))
        transport = _Transport()
        if uri.scheme == "https":
            context = None
            if entry.get("verify_ssl_cert") is False:
                context = ssl._create_unverified_context()  # pylint: disable=protected-access
            transport = _SafeTransport(context=context)
        self._proxy = xmlrpc.client.ServerProxy(self._uri, transport=transport, allow_none=True)
        self._logs = {}

    def cancel_command(self, job):
        """How the user cancels JOB with lavacli."""
        if self.config == user_config():
            return "lavacli --identity %s jobs cancel %s" % (self.name, job)
        return "XDG_CONFIG_HOME=%s lavacli --identity %s jobs cancel %s" % (
            shown(os.path.dirname(self.config)), self.name, job)

    def results_command(self, job):
        """How the user judges JOB later."""
        return "%s --results %s%s" % (common.me, job, "" if self.name == "default" else
                                      " --lavacli-identity " + self.name)

    def call(self, method, *args, what=None, fault=None):
        """The server's answer to METHOD(ARGS); a Failure in one line where
        there is none: WHAT the call was ("refused METHOD" unless given)
        with the server's own words where it refused it. FAULT, where
        given, is returned for a refusal instead."""
        try:
            return getattr(self._proxy, method)(*args)
        except xmlrpc.client.Fault as e:
            if fault is not None:
                return fault
            raise Failure("the LAVA server at %s %s: %s" % (self.where, what or "refused " + method,
                                                            " ".join(str(e.faultString).split())))
        except xmlrpc.client.ProtocolError as e:
            raise Failure(self._answered(e.errcode, e.errmsg))
        except NotRpc as e:
            raise Failure("the server at %s answered %s with a web page (%s), not LAVA's XML-RPC: lavacli's "
                          "identity '%s' in %s has the uri %s%s; LAVA's ends in /RPC2" % (
                              self.where, method, e, self.name, shown(self.config), self.where, self.path))
        except (xml.parsers.expat.ExpatError, xmlrpc.client.ResponseError) as e:
            raise Failure("%s answered %s with something that is not XML-RPC (%s): is lavacli's identity '%s' "
                          "LAVA's .../RPC2?" % (self.where, method, e, self.name))
        except (OSError, xmlrpc.client.Error) as e:
            raise Failure("could not reach the LAVA server at %s (lavacli's identity '%s' in %s): %s" % (
                self.where, self.name, shown(self.config), getattr(e, "strerror", None) or e))

    def _answered(self, code, message):
        """The line for an HTTP error CODE the server answered a call with."""
        if not self.path.rstrip("/").endswith("/RPC2") and code in (403, 404, 405):
            return ("the server at %s answered %d %s to %s%s, which is not LAVA's XML-RPC: lavacli's identity '%s' "
                    "in %s should end in /RPC2" % (self.where, code, message, self.where, self.path or "/",
                                                   self.name, shown(self.config)))
        if code in (401, 403):
            return ("the LAVA server at %s refused the token of lavacli's identity '%s' in %s (%d %s): make a new "
                    "one in its web interface (API > Authentication Tokens)" % (
                        self.where, self.name, shown(self.config), code, message))
        return "the LAVA server at %s answered %d %s" % (self.where, code, message)

    def check_device_type(self, wanted):
        """Fails where the server has no device type WANTED, naming those it
        has."""
        known = sorted(str(t.get("name")) for t in self.call("scheduler.device_types.list") if isinstance(t, dict))
        if wanted not in known:
            raise Failure("the LAVA server at %s has no device type '%s' (it has: %s): its admin adds it and a "
                          "device of it" % (self.where, wanted, " ".join(known) or "none"))

    def check_urls(self, urls):
        """Fails naming the first of URLS that does not answer here, with
        what it answered: the worker would fail to download it."""
        for url in urls:
            why = url_answer(url)
            if why:
                raise Failure("the job's file %s %s: nothing was submitted to %s; serve the job's files there "
                              "first (--publish DIR copies them into a web server's directory)" % (
                                  url, why, self.where))

    def submit(self, path):
        """The job number the server gave the job in the file PATH."""
        try:
            with open(path, encoding="utf-8") as f:
                definition = f.read()
        except OSError as e:
            raise Failure("could not read the job %s: %s" % (path, e.strerror))
        answer = self.call("scheduler.jobs.submit", definition, what="rejected the job %s" % path)
        numbers = answer if isinstance(answer, list) else [answer]
        if not numbers or not all(str(n).isdigit() for n in numbers):
            raise Failure("the LAVA server at %s answered the job %s with %r, not its number" % (
                self.where, path, answer))
        return " ".join(str(n) for n in numbers)

    def show(self, job):
        return self.call("scheduler.jobs.show", job)

    def log(self, job):
        """The server's log of JOB so far (the whole lines it has), read on
        from where the last call stopped; "" where it has none yet."""
        text, count = self._logs.get(job, ("", 0))
        answer = self.call("scheduler.jobs.logs", job, count, fault=False)
        if answer:
            data = answer[1]
            chunk = data.data.decode("utf-8", "replace") if isinstance(data, xmlrpc.client.Binary) else str(data)
            # A line being written is read again, whole, next time.
            whole = chunk[:chunk.rfind("\n") + 1]
            text += whole
            count += whole.count("\n")
            self._logs[job] = (text, count)
        return text

    def finished(self, job, out_log, queued_limit, job_limit, cancel_on_interrupt=True, poll=5.0, every=30.0,
                 clock=time.monotonic, sleep=time.sleep):
        """(health, took) of JOB once it has finished (health as the server
        says: Complete, Incomplete, Canceled; took its time on its device,
        "N s", or "-"), its log and results written into OUT_LOG as a
        dispatcher's log. While it waits it says a line on each change of
        the job's state, and every EVERY seconds, with what the job is
        doing. A job still queued after QUEUED_LIMIT seconds, or not done
        after JOB_LIMIT, fails, naming how to cancel it. Ctrl-C or a
        termination cancels the job where CANCEL_ON_INTERRUPT (this run
        submitted it), or says how to judge it later, and ends the program
        (130)."""
        start = clock()
        last_state, last_said = None, None
        try:
            while True:
                info = self.show(job)
                state, health = str(info.get("state")), str(info.get("health"))
                now = clock() - start
                if state == "Finished":
                    common.say("lava: job %s finished after %d s: %s" % (job, now, health))
                    self.write_log(job, info, out_log)
                    return health, took(info)
                if state != last_state or now - last_said >= every:
                    if info.get("device"):
                        where = "on %s" % info["device"]
                        doing = doing_now(self.log(job))
                        if doing:
                            where += " (%s)" % doing
                    else:
                        where = "waiting for a device"
                    common.say("lava: job %s %s, %s, %d s since it was asked for" % (job, state, where, now))
                    last_state, last_said = state, now
                if state in QUEUED and now > queued_limit:
                    raise Failure("job %s was still %s after %d s, no device having taken it: cancel it with %s" % (
                        job, state, queued_limit, self.cancel_command(job)))
                if now > job_limit:
                    raise Failure("job %s was still %s after %d s: cancel it with %s" % (
                        job, state, job_limit, self.cancel_command(job)))
                sleep(poll)
        except (KeyboardInterrupt, Interrupted):
            raise Interrupted(self.interrupted(job, cancel_on_interrupt))

    def interrupted(self, job, cancel):
        """The line said when the wait for JOB is interrupted, the job
        canceled first where CANCEL."""
        if not cancel:
            return "interrupted: job %s goes on on the server at %s; judge it later with %s" % (
                job, self.where, self.results_command(job))
        try:
            self.call("scheduler.jobs.cancel", job)
        except Failure as e:
            return "interrupted, and could not cancel job %s (%s): cancel it with %s" % (
                job, e.message, self.cancel_command(job))
        return "interrupted: canceled job %s on the server at %s" % (job, self.where)

    def write_log(self, job, info, out_log):
        """JOB's log and results, rebuilt as a dispatcher's log, into OUT_LOG."""
        import yaml  # pylint: disable=import-outside-toplevel
        answer = self.call("results.get_testjob_results_yaml", job)
        try:
            results = yaml.safe_load(answer) or []
        except yaml.YAMLError as e:
            raise Failure("the LAVA server at %s gave job %s's results in no YAML: %s" % (
                self.where, job, " ".join(str(e).split())))
        text = rebuild(self.log(job), results, str(info.get("health")))
        try:
            with open(out_log, "w", encoding="utf-8") as f:
                f.write(text)
        except OSError as e:
            raise Failure("could not write %s: %s" % (out_log, e.strerror))


def entries(log_text):
    """The entries (dicts) of a LAVA log, a YAML list item a line."""
    import yaml  # pylint: disable=import-outside-toplevel
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    for line in log_text.splitlines():
        if not line.startswith("- "):
            continue
        try:
            entry = json.loads(line[2:])
        except ValueError:
            try:
                entry = yaml.load(line[2:], Loader=loader)
            except yaml.YAMLError:
                continue
        if isinstance(entry, dict):
            yield entry


ACTION = re.compile(r"^(start|end): ([0-9.]+) (\S+)")


def doing_now(log_text):
    """What the job is doing, from its log so far: the innermost action
    started and not ended, after the kind of its top action ("deploy:
    http-download", "boot: auto-login-action"), with the test cases'
    results so far during a test; "" where the log names none."""
    running, cases = [], 0
    for entry in entries(log_text):
        msg = entry.get("msg")
        if entry.get("lvl") == "results" and isinstance(msg, dict) and msg.get("definition") != "lava":
            cases += 1
            continue
        found = ACTION.match(msg) if isinstance(msg, str) else None
        if not found:
            continue
        kind, level, name = found.groups()
        if kind == "start":
            # Those it is not within ended, whether their log said so or not.
            running = [(lv, n) for lv, n in running if _within(level, lv)] + [(level, name)]
        else:
            running = [(lv, n) for lv, n in running if lv != level and not _within(lv, level)]
    if not running:
        return ""
    top, inner = running[0][1], running[-1][1]
    group = next((kind for kind in ("deploy", "boot", "test", "finalize") if kind in top), top)
    said = group if len(running) == 1 else "%s: %s" % (group, inner)
    if cases:
        said += ", %d result%s so far" % (cases, "" if cases == 1 else "s")
    return said


def _within(level, outer):
    """Whether the action LEVEL (1.2.3) is within the action OUTER (1.2)."""
    return level.startswith(outer + ".")


def rebuild(log_text, results, health):
    """The lines of a dispatcher's log: the device's own (lvl target) of
    LOG_TEXT, then a results line for each of the server's RESULTS (a list
    of its test cases, as results.get_testjob_results_yaml gives them);
    the "lava job" result says HEALTH where the server did not call the
    job Complete."""
    import yaml  # pylint: disable=import-outside-toplevel
    lines = []
    for entry in entries(log_text or ""):
        if entry.get("lvl") == "target" and isinstance(entry.get("msg"), str):
            lines.append({"lvl": "target", "msg": entry["msg"]})
    said_job = False
    for case in results if isinstance(results, list) else []:
        if not isinstance(case, dict):
            continue
        msg = {"definition": str(case.get("suite", "")), "case": str(case.get("name", "")),
               "result": str(case.get("result", ""))}
        if case.get("measurement") not in (None, "", "None"):
            msg["measurement"] = case["measurement"]
            msg["units"] = case.get("unit", "")
        metadata = case.get("metadata") or {}
        if isinstance(metadata, str):
            try:
                metadata = yaml.safe_load(metadata) or {}
            except yaml.YAMLError:
                metadata = {}
        if isinstance(metadata, dict) and metadata.get("error_msg"):
            msg["error_msg"] = metadata["error_msg"]
        if msg["definition"] == "lava" and msg["case"] == "job":
            said_job = True
            if health != "Complete":
                msg["result"] = health.lower()
        lines.append({"lvl": "results", "msg": msg})
    if not said_job and health != "Complete":
        lines.append({"lvl": "results", "msg": {"definition": "lava", "case": "job", "result": health.lower()}})
    # JSON, a YAML line each whatever the text holds, as the dispatcher writes them.
    return "".join("- " + json.dumps(line, sort_keys=True) + "\n" for line in lines)


def took(info):
    """How long the job ran on its device, "N s", or "-" where the server
    does not say."""
    try:
        start, end = (calendar.timegm(time.strptime(str(info[key]), "%Y%m%dT%H:%M:%S"))
                      for key in ("start_time", "end_time"))
    except (KeyError, ValueError):
        return "-"
    return "%d s" % (end - start)


def job_urls(path):
    """The http(s) URLs the job in the file PATH has the worker download:
    its images' and its test definitions' from: url."""
    apt.need("python3-yaml")
    import yaml  # pylint: disable=import-outside-toplevel
    try:
        with open(path, encoding="utf-8") as f:
            job = yaml.safe_load(f)
    except OSError as e:
        raise Failure("could not read the job %s: %s" % (path, e.strerror))
    except yaml.YAMLError as e:
        raise Failure("the job %s is no YAML: %s" % (path, " ".join(str(e).split())))
    urls = []

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if isinstance(value, str) and (key == "url" or (key == "repository" and node.get("from") == "url")):
                    if value.startswith(("http://", "https://")) and value not in urls:
                        urls.append(value)
                else:
                    walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(job)
    return urls


def url_answer(url, timeout=20):
    """None where URL answers (HEAD, or a GET of its first byte where HEAD is
    not served), else what it answered, as "answered 404 Not Found" or
    "could not be reached: ..."."""
    def ask(method, headers):
        request = urllib.request.Request(url, method=method, headers=headers)
        with urllib.request.urlopen(request, timeout=timeout):
            pass

    try:
        try:
            ask("HEAD", {})
        except urllib.error.HTTPError as e:
            e.close()
            if e.code not in (403, 405, 501):
                raise
            ask("GET", {"Range": "bytes=0-0"})
    except urllib.error.HTTPError as e:
        e.close()
        return "answered %d %s" % (e.code, e.reason)
    except urllib.error.URLError as e:
        reason = e.reason
        return "could not be reached: %s" % (getattr(reason, "strerror", None) or reason)
    except (OSError, ValueError) as e:
        return "could not be reached: %s" % (getattr(e, "strerror", None) or e)
    return None


def publish(source_dir, publish_dir):
    """Copies the job's files of SOURCE_DIR (SUM-NAME, named by their
    content) into PUBLISH_DIR, which a web server serves at the job's --url:
    a file already there under its name stays where its content is what its
    name says, and is replaced where it is not (a copy cut short). A file of
    SOURCE_DIR whose content its name belies fails: the job names another."""
    copied = kept = 0
    try:
        os.makedirs(publish_dir, exist_ok=True)
        for name in sorted(os.listdir(source_dir)):
            named = PUBLISHED.match(name)
            source = os.path.join(source_dir, name)
            if not named or not os.path.isfile(source):
                continue
            if apt.file_sha256(source)[:16] != named.group(1):
                raise Failure("%s does not hold what its name says (its SHA-256 begins %s): write the job again" % (
                    source, apt.file_sha256(source)[:16]))
            target = os.path.join(publish_dir, name)
            if os.path.isfile(target) and apt.file_sha256(target)[:16] == named.group(1):
                kept += 1
                continue
            part = os.path.join(publish_dir, ".%s.part.%d" % (name, os.getpid()))
            shutil.copyfile(source, part)
            os.chmod(part, 0o644)
            os.replace(part, target)
            copied += 1
    except OSError as e:
        raise Failure("could not publish the job's files in %s: %s%s" % (
            publish_dir, e.strerror, " (%s)" % e.filename if e.filename else ""))
    common.say("lava: published the job's files in %s (%d copied, %d there already)" % (publish_dir, copied, kept))
    return copied, kept
