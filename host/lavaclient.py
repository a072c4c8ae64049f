"""A LAVA server's client, as the LAVA lane calls it (--submit, --results).

A thin stand-in over lava/server until the server lane's own client takes
its place; the interface is the one the lane is written against:

    server = Server(identity)           lavacli's identity NAME; a Failure
                                        in one line where it is unknown
    server.check_device_type(type)      a Failure where the server lacks it
    publish(source, dest)               the SUM-NAME files of SOURCE copied
                                        into DEST, replacing any whose
                                        checksum does not match its name
    server.check_urls(urls)             each URL the job names answers
    job = server.submit(job_yaml)       the job's number, a str
    health, took = server.finished(job, out_log, queued_limit, job_limit,
                                   cancel_on_interrupt=True)
        waits with progress lines; writes the job's log rebuilt as a
        dispatcher's (what host/verdicts.lava_log reads); Ctrl-C cancels a
        job we submitted (not one given to --results) and ends 130
"""

import importlib.machinery
import importlib.util
import os
import shutil
import urllib.error
import urllib.request

from host import apt, common
from host.common import TOP, Failure, Interrupted


def _server_module():
    apt.need("python3-yaml")
    loader = importlib.machinery.SourceFileLoader("clockwait_lava_server", os.path.join(TOP, "lava", "server"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Server:
    def __init__(self, identity):
        self.server = _server_module()
        self.identity = identity
        self.entry = self._said(self.server.identity, identity)

    def _said(self, function, *args):
        try:
            return function(*args)
        except self.server.Failure as e:
            raise Failure(str(e))

    def _call(self, method, *args):
        return self._said(self.server.call, self.identity, self.entry, method, *args)

    def check_device_type(self, device_type):
        known = [str(t.get("name")) for t in self._call("scheduler.device_types.list")]
        if device_type not in known:
            raise Failure("the LAVA server at %s has no device type '%s' (it has: %s): its admin adds it and a "
                          "device of it" % (self.server.server_of(self.entry), device_type,
                                            " ".join(sorted(known)) or "none"))

    def check_urls(self, urls):
        for url in urls:
            if not url.startswith(("http://", "https://")):
                continue
            try:
                with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=30):
                    pass
            except (urllib.error.URLError, OSError, ValueError) as e:
                raise Failure("the job names %s, which does not answer here (%s): serve the publish directory "
                              "there first" % (url, getattr(e, "reason", e)))

    def submit(self, job_yaml):
        return self._said(self.server.submit, self.identity, job_yaml)

    def finished(self, job, out_log, queued_limit, job_limit, cancel_on_interrupt=True):
        try:
            health = self._said(self.server.wait, self.identity, job, queued_limit, job_limit)
        except KeyboardInterrupt:
            if cancel_on_interrupt:
                try:
                    self._call("scheduler.jobs.cancel", job)
                    print("%s: cancelled job %s" % (common.me, job), flush=True)
                except Failure:
                    pass
            raise Interrupted()
        import yaml  # pylint: disable=import-outside-toplevel
        shown = self._call("scheduler.jobs.show", job)
        results = yaml.safe_load(self._call("results.get_testjob_results_yaml", job))
        text = self._said(self.server.fetch_log, self.identity, self.entry, job)
        with open(out_log, "w", encoding="utf-8") as f:
            f.write(self.server.rebuild(text, results, health))
        return health, self.server.took(shown)


def publish(source, dest):
    """Copies the SUM-NAME files of SOURCE into DEST (which a web server
    serves), each under a temporary name first; one already there whose
    bytes do not match its name's SUM is replaced."""
    os.makedirs(dest, exist_ok=True)
    for name in sorted(os.listdir(source)):
        target = os.path.join(dest, name)
        sum_of_name = name.split("-", 1)[0]
        if os.path.isfile(target) and apt.file_sha256(target).startswith(sum_of_name):
            continue
        shutil.copyfile(os.path.join(source, name), target + ".new")
        os.replace(target + ".new", target)
