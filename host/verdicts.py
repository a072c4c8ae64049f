"""What the suite's and the probe's output says, and whether it passed.

The lanes that run the suite or the probe away from this machine (the
system, board and LAVA lanes) call this; the tests call its functions on
small fixtures (host/tests/test_verdicts.py).

The suite's runner prints (tests/runner.cpp):
  kernel: SYSNAME RELEASE MACHINE
  CASE RESULT MS ms             one a case, RESULT pass, fail or skip;
    ...                         a failed case's own words, indented
  LABEL: WHAT                   a case's report (plain wait, signal-driven run)
  NSPR LIBRARY: WHAT            the probe's NSPR, and what it did to the wait
  N passed, N failed[, N skipped]
"""

import re

CASE = re.compile(r"^([^ \t:]+) (pass|fail|skip) [0-9]+ ms$")
CLOSING = re.compile(r"^([0-9]+) passed, ([0-9]+) failed(?:, ([0-9]+) skipped)?$")
FIELDS = ("kernel", "cases", "passed", "failed", "skipped", "closed", "plain", "signal",
          "failed_cases", "nspr")
HEAD = ("| row | kernel | tests passed | plain wait | signal-driven run | NSPR under test | time | result |\n"
        "| --- | --- | --- | --- | --- | --- | --- | --- |")
PROBE_HEAD = ("| row | kernel | libnspr4.so loaded | the probe's line | time | result |\n"
              "| --- | --- | --- | --- | --- | --- |")


def lines_of(text):
    """TEXT's lines, as awk or read would see them (a \\r stays)."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def summary(text):
    """The runner's output read into a dict of FIELDS: cases, passed,
    failed and skipped counted from the case lines (ints); closed, the
    closing line's "passed failed skipped"; plain and signal, the two
    reports; failed_cases, the failed cases' names separated by spaces;
    nspr, the NSPR line without its first word. A string field is "-" where
    the output has none."""
    got = dict.fromkeys(FIELDS, "")
    count = {"pass": 0, "fail": 0, "skip": 0}
    failed = []
    for line in lines_of(text):
        if line.startswith("kernel: "):
            got["kernel"] = line[8:]
        match = CASE.match(line)
        if match:
            count[match.group(2)] += 1
            if match.group(2) == "fail":
                failed.append(match.group(1))
        if line.startswith("plain wait: "):
            got["plain"] = line[12:]
        if line.startswith("signal-driven run: "):
            got["signal"] = line[19:]
        if line.startswith("NSPR "):
            got["nspr"] = line[5:]
        match = CLOSING.match(line)
        if match:
            got["closed"] = "%s %s %s" % (match.group(1), match.group(2), match.group(3) or 0)
    got.update(cases=sum(count.values()), passed=count["pass"], failed=count["fail"],
               skipped=count["skip"], failed_cases=" ".join(failed))
    return {key: value if value != "" else "-" for key, value in got.items()}


def verdict(got, kernel=""):
    """"pass", or why the summary's run did not pass: no closing line (the
    output was cut off), a failed case, counts that disagree with the case
    lines, no case at all, a kernel other than KERNEL (as the runner prints
    it: Linux RELEASE MACHINE), or a report missing."""
    counted = "%d %d %d" % (got["passed"], got["failed"], got["skipped"])
    if got["closed"] == "-":
        return "the suite never said how it went (its output was cut off)"
    if got["failed"] > 0:
        return "%d failed: %s" % (got["failed"], got["failed_cases"])
    if got["closed"] != counted:
        return "the closing line (%s) does not count the case lines (%s)" % (got["closed"], counted)
    if got["cases"] == 0 or got["passed"] == 0:
        return "no case passed"
    if kernel and got["kernel"] != kernel:
        return "not the row's kernel: %s, not %s" % (got["kernel"], kernel)
    if got["plain"] == "-":
        return "no case reported the plain wait"
    if got["signal"] == "-":
        return "no case reported the signal-driven run"
    return "pass"


def row(name, got, took, why):
    """The lanes' table row (HEAD): the plain wait as its length, the
    signal-driven run as its line."""
    tests = "%d/%d" % (got["passed"], got["cases"])
    if got["skipped"]:
        tests += " (%d skipped)" % got["skipped"]
    plain = got["plain"]
    if plain != "-":
        plain = plain.rsplit(" after ", 1)[-1]
    return "| %s | %s | %s | %s | %s | %s | %s | %s |" % (
        name, got["kernel"], tests, plain, got["signal"], got["nspr"] or "-", took, why)


LOADER = re.compile(r"^ *[0-9]+:")
NSPR_INIT = re.compile(r"calling init: (.*/libnspr4\.so)$")
PROBE_LINE = re.compile(r"^select returned -?[0-9]+$")


def probe_summary(text, origins):
    """A probe bundle's run (the loader's LD_DEBUG=files report and the
    probe's line) read into (nspr, line, other): the libnspr4.so the loader
    brought in, with " = " and the file of this machine it is where the
    bundle's ORIGINS text (LIB FILE lines) names it; the probe's line; its
    other words, separated by " / ". Each "-" where there is none."""
    origin = {}
    for entry in lines_of(origins):
        lib, _, said = entry.partition(" ")
        if lib:
            origin[lib] = said
    nspr, line, other = "", "", []
    for text_line in lines_of(text):
        if LOADER.match(text_line):
            match = NSPR_INIT.search(text_line)
            if not nspr and match:
                nspr = match.group(1)
                for lib, said in origin.items():
                    if nspr.endswith(lib):
                        nspr += " = " + said
                        break
        elif PROBE_LINE.match(text_line):
            line = text_line
        elif text_line:
            other.append(text_line)
    return nspr or "-", line or "-", " / ".join(other) or "-"


def probe_verdict(line):
    """"ran" where the probe printed its line."""
    return "ran" if line != "-" else "the probe printed no line"


def probe_row(name, kernel, nspr, line, took, why):
    """The --probe table's row (PROBE_HEAD): the NSPR as the file of this
    machine it is, where known."""
    return "| %s | %s | %s | %s | %s | %s |" % (name, kernel, nspr.partition(" = ")[2] or nspr,
                                                line, took, why)


# What report gives LAVA of the cases' reports, beside the cases.
LAVA_MEASUREMENTS = ("clockwait-plain-wait", "clockwait-signal-driven-run")


def lava_log(text):
    """A LAVA job's log (lava-run's, or a server's output.yaml: the same
    lines, each a YAML list item) read into (lines, said): the suite's
    lines as its runner printed them, and what LAVA said of the job:
      job, job-error  the job's result (lava's "job" case) and its error
      definition      whether the definition ran to its end
      run             (result, status) of clockwait-run: report's verdict
                      and the run's exit status (its measurement)
    The lines are in the device's order: its kernel: line and every other
    line up to the closing line as it printed them (a failed case's own
    words, the cases' reports), but the cases' and the closing line, which
    are LAVA's: a NAME RESULT MS ms line for each case LAVA was given (each
    - of its name turned back into /), where the device printed it, or
    after the rest when it did not; the closing line from the counts
    report gave LAVA."""
    import yaml  # pylint: disable=import-outside-toplevel

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    # cases: LAVA's, by the name LAVA has; printed: the device's lines in
    # their order, ("case", LAVA's name) where a case's line was.
    kernel, cases, printed, counts, said = None, {}, [], {}, {}
    done = False
    for line in text.split("\n"):
        if line.startswith("- "):
            line = line[2:]
        try:
            entry = yaml.load(line, Loader=loader)
        except yaml.YAMLError:
            continue
        if not isinstance(entry, dict):
            continue
        msg, level = entry.get("msg"), entry.get("lvl")
        if level == "results" and isinstance(msg, dict):
            definition, name = str(msg.get("definition", "")), str(msg.get("case", ""))
            result = str(msg.get("result", ""))
            if definition == "lava":
                if name == "job":
                    said["job"] = result
                    if msg.get("error_msg"):
                        said["job-error"] = " ".join(str(msg["error_msg"]).split())
                elif name.endswith("_clockwait"):
                    said["definition"] = result
            elif definition.endswith("_clockwait"):
                try:
                    measurement = "%d" % round(float(msg.get("measurement", "")))
                except ValueError:
                    measurement = "-"
                if name == "clockwait-run":
                    said["run"] = (result, measurement)
                elif name in ("clockwait-passed", "clockwait-failed", "clockwait-skipped"):
                    counts[name[10:]] = measurement
                elif name in LAVA_MEASUREMENTS:
                    # The reports' lengths, which the device's lines say too.
                    continue
                else:
                    cases[name] = "%s %s %s %s" % (name.replace("-", "/"), result, measurement,
                                                   msg.get("units", ""))
        elif level == "target" and isinstance(msg, str) and not done:
            text_line = msg.rstrip("\r")
            if text_line.startswith("<LAVA_SIGNAL_ENDRUN"):
                done = kernel is not None
            if text_line.startswith("<LAVA_"):
                continue
            if kernel is None:
                if text_line.startswith("kernel: "):
                    kernel = text_line
                continue
            match = CASE.match(text_line)
            if CLOSING.match(text_line):
                done = True
            elif match:
                printed.append(("case", match.group(1).replace("/", "-")))
            else:
                printed.append(("line", text_line))
    lines = [kernel] if kernel else []
    for kind, text_line in printed:
        if kind == "line":
            lines.append(text_line)
        elif text_line in cases:
            lines.append(cases.pop(text_line))
    # Those LAVA has and the device's lines lack.
    lines.extend(cases.values())
    if all(key in counts for key in ("passed", "failed", "skipped")):
        closing = "%s passed, %s failed" % (counts["passed"], counts["failed"])
        if counts["skipped"] != "0":
            closing += ", %s skipped" % counts["skipped"]
        lines.append(closing)
    return lines, said


def lava_verdict(got, said, kernel=""):
    """The job's verdict: verdict() on the suite's lines rebuilt from
    LAVA's results, to which what LAVA said adds its own reasons: a job
    that failed, a test definition that stopped early, a run that did not
    pass on the device (its result, or its exit status, other than pass
    and 0)."""
    why = verdict(got, kernel)
    extra = []
    job, error = said.get("job", ""), said.get("job-error", "")
    if job == "":
        extra.append("LAVA's job never ended")
    elif job != "pass":
        extra.append("LAVA's job %s%s" % ("failed" if job == "fail" else "ended " + job,
                                          ": " + error if error else ""))
    if said.get("definition") != "pass":
        extra.append("the test definition did not run to its end")
    run = said.get("run")
    if why == "pass" and run != ("pass", "0"):
        extra.append("the run did not pass on the device (clockwait-run %s)" %
                     (" ".join(run) if run else "missing"))
    for reason in extra:
        why = reason if why == "pass" else why + "; " + reason
    return why


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
