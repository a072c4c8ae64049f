"""./bootstrap bench [CONCURRENCY...]: the whole-process cost of the probe,
side by side with a baseline that makes the same two-second select without
the runtime (bench/baseline.cpp). For each concurrency (default: 1 64 256)
the launcher (bench/launcher.cpp) starts that many instances of each
program at once, in rounds that mirror the two programs' order, and the
run reports per program and concurrency:
  - lateness past the two seconds (median, p95, max in ms) and how many
    runs ended early (before two seconds) or did not exit 0;
  - peak resident memory of each child (median and max, KiB);
  - CPU time per run (user + system, µs); voluntary and involuntary
    context switches per run;
  - instructions per run, counted once per program by callgrind, where
    valgrind is installed.
The probe is compared with the baseline round by round; over the rounds the
median of the differences and a bootstrap interval around it decide whether
a target is met, missed or inconclusive (host/bench_stats.py). Beside each
verdict it says what else ran on the cores the benchmark may use, and the
machine's load. It prints a Markdown table and writes the same numbers as
CSV under bench/results/, and beside it a picture of the distributions
(gnuplot, bench/plot.gp its layout). Nothing here passes or fails on the
numbers.

Nothing is written under a result's name until it is whole: an interrupt
leaves no file half written, says where it was, and prints the table of the
concurrencies measured in full."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

from host import apt, common, jobs, tree
from host import bench_stats as stats
from host.common import TOP, Failure, Interrupted, Misuse
from host.lanes import local

# The launcher's limit too (bench/launcher.cpp).
MAX = 1024
DEFAULT = (1, 64, 256)
BUILD_BENCH = os.path.join(TOP, "build-bench")
RESULTS = os.path.join(TOP, "bench", "results")
PLOT = os.path.join(TOP, "bench", "plot.gp")
PROGRAMS = ("baseline", "probe")
# A round's launches, in the order of even rounds and of odd ones.
MIRRORED = (("baseline", "probe", "probe", "baseline"), ("probe", "baseline", "baseline", "probe"))

USAGE = """\
usage: ./bootstrap bench [CONCURRENCY...]
  CONCURRENCY: how many instances to start at once, a whole number from 1 to
  %d in plain decimal (no sign, no leading zero), each given at most once;
  default: %s""" % (MAX, " ".join(map(str, DEFAULT)))

COLUMNS = (
    "date", "cores", "program", "concurrency", "runs", "late_median_ms", "late_p95_ms", "late_max_ms", "early",
    "failed", "rss_median_kib", "rss_max_kib", "cpu_us", "voluntary_cs", "involuntary_cs", "instructions", "rounds",
    "median_diff_ms", "median_diff_low_ms", "median_diff_high_ms", "median_verdict",
    "p95_diff_ms", "p95_diff_low_ms", "p95_diff_high_ms", "p95_verdict",
    "elapsed_s", "others_cpu_pct", "own_cpu_pct", "steal_pct", "busy", "load1_before", "load1_after",
    "runnable_before", "runnable_after", "tasks_before", "tasks_after", "cpu_list", "online_cores", "kernel",
    "release")
VERDICT_COLUMNS = COLUMNS[17:25]
CONDITION_COLUMNS = COLUMNS[25:36]

CONCURRENCY = re.compile(r"^[1-9][0-9]*$")


def concurrencies(args):
    """The concurrencies ARGS name (the default where none), in their order;
    None where help is asked for. A count that is not one, or one given
    twice, is refused in one line; an option it does not know, with the
    usage after it. (Not argparse: it takes -1x for an option, and lets an
    unknown option swallow the count after it.)"""
    levels = []
    for arg in args:
        if arg in ("-h", "--help"):
            return None
        if arg.startswith("-") and not arg[1:2].isdigit():
            raise Misuse("unknown option '%s'" % arg, usage=USAGE)
        if not CONCURRENCY.match(arg) or len(arg) > len(str(MAX)) or int(arg) > MAX:
            raise Misuse("not a concurrency from 1 to %d: '%s'" % (MAX, arg))
        if int(arg) in levels:
            raise Misuse("concurrency %s given twice" % arg)
        levels.append(int(arg))
    return levels or list(DEFAULT)


class Results:
    """The folder the numbers and the picture go to, SHOWN by that name. A
    file is written under a temporary name beside its own and renamed when
    whole; the temporaries go when the program ends, however it ends."""

    def __init__(self, directory=RESULTS, shown="bench/results"):
        self.directory = directory
        self.shown = shown
        self.parts = []
        # Readable as the umask allows, as a file the shell makes.
        umask = os.umask(0)
        os.umask(umask)
        self.mode = 0o666 & ~umask

    def check(self):
        """Refuses, before minutes of measuring rather than after, a folder
        that cannot take the files."""
        if os.path.exists(self.directory) and not os.path.isdir(self.directory):
            raise Failure("cannot write the numbers and the picture: %s is a file, not a folder" % self.shown)
        try:
            os.makedirs(self.directory, exist_ok=True)
            handle, path = tempfile.mkstemp(prefix=".check.", dir=self.directory)
            os.close(handle)
            os.unlink(path)
        except OSError as e:
            raise Failure("cannot write the numbers and the picture in %s/: %s" % (self.shown, e.strerror))

    def path(self, name):
        return os.path.join(self.directory, name)

    def shown_path(self, name):
        return "%s/%s" % (self.shown, name)

    def part(self, name):
        """A new empty file beside NAME, to be renamed NAME when whole."""
        handle, path = tempfile.mkstemp(prefix="." + name + ".", dir=self.directory)
        os.close(handle)
        self.parts.append(path)
        os.chmod(path, self.mode)
        return path

    def put(self, name, text):
        """Writes TEXT to NAME, whole or not at all (OSError)."""
        made = self.part(name)
        with open(made, "w", encoding="utf-8") as f:
            f.write(text)
        self.rename(made, name)

    def rename(self, made, name):
        os.replace(made, self.path(name))
        self.parts.remove(made)

    def clean(self):
        for path in self.parts:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.parts = []


# The machine, for the picture's title and the CSV: the cores the benchmark
# may use (the list and how many), those online, the kernel's release, the
# system's name, and the kernel's clock ticks a second.
Machine = namedtuple("Machine", "cpu_list cores online kernel release hz")


def this_machine():
    cpu_list = "0"
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                cpu_list = line.split(":", 1)[1].strip()
    return Machine(cpu_list, len(os.sched_getaffinity(0)), os.sysconf("SC_NPROCESSORS_ONLN"), os.uname().release,
                   common.os_release().get("PRETTY_NAME") or "unknown", os.sysconf("SC_CLK_TCK"))


def snapshot(machine):
    """What the cores the benchmark may use have done so far, and the
    machine's load (host/bench_stats.py's snapshot), this program's CPU
    time and that of all it waited for being the benchmark's own."""
    with open("/proc/loadavg", encoding="ascii") as f:
        loadavg = f.read()
    with open("/proc/stat", encoding="ascii") as f:
        stat = f.read()
    own = sum(os.times()[:4])
    return stats.snapshot(loadavg, stat, stats.cpus(machine.cpu_list), time.time(), own)


def ended(child):
    """CHILD, once it has ended or been stopped with all it started: a
    launcher's instances go with it."""
    if child.poll() is None:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        child.wait()
    jobs.finish(child)


def launch(launcher, count, program):
    """The launcher's lines for COUNT instances of PROGRAM started at once."""
    child = jobs.start([launcher, str(count), program], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = child.communicate()
    finally:
        ended(child)
    if child.returncode != 0:
        raise Failure("the launcher exited %d at %d at once: %s" % (
            child.returncode, count, common.last_line(err.decode(errors="replace"), "it said nothing")))
    return out.decode().splitlines()


def instructions(programs, valgrind):
    """Instructions for one whole run of each of PROGRAMS (name: path),
    counted once by VALGRIND (None where it is not installed): callgrind
    counts are the same from run to run for the same binary and inputs. ""
    for each where it is not installed or gave no count."""
    counts = dict.fromkeys(programs, "")
    if not valgrind:
        return counts
    children = {name: jobs.start([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for name, path in programs.items()}
    try:
        for name, child in children.items():
            said = child.communicate()[1].decode(errors="replace")
            found = re.search(r"Collected : ([0-9]+)", said)
            counts[name] = found.group(1) if found else ""
    finally:
        for child in children.values():
            ended(child)
    return counts


def summarise(lines):
    """The row's numbers, runs to involuntary_cs, of a program's launcher
    lines at one concurrency."""
    runs = [line.split() for line in lines]
    late = stats.quantiles(stats.lateness(lines))
    rss = stats.quantiles([int(run[1]) for run in runs])
    n = len(runs)
    return {
        "runs": str(n),
        "late_median_ms": "%.3f" % late[0], "late_p95_ms": "%.3f" % late[1], "late_max_ms": "%.3f" % late[2],
        "early": str(sum(int(run[0]) / 1e6 < stats.WAIT_MS for run in runs)),
        "failed": str(sum(int(run[6]) != 0 for run in runs)),
        "rss_median_kib": str(rss[0]), "rss_max_kib": str(rss[2]),
        "cpu_us": "%.0f" % (sum(int(run[2]) + int(run[3]) for run in runs) / n),
        "voluntary_cs": "%.1f" % (sum(int(run[4]) for run in runs) / n),
        "involuntary_cs": "%.1f" % (sum(int(run[5]) for run in runs) / n),
    }


def verdict_fields(comparison):
    """A Comparison as the CSV's fields median_diff_ms to p95_verdict."""
    c = comparison
    return ["%.3f" % c.median, "%.3f" % c.median_low, "%.3f" % c.median_high, c.median_verdict,
            "%.3f" % c.p95, "%.3f" % c.p95_low, "%.3f" % c.p95_high, c.p95_verdict]


# What a concurrency's rounds gave: each program's launcher lines, the
# rounds' (median, p95) differences, the comparison over them, and the
# machine's condition while they ran.
Measured = namedtuple("Measured", "lines differences comparison condition")


def rows(stamp, machine, counts, measured, levels):
    """The CSV's rows (dicts of COLUMNS) of the concurrencies LEVELS: per
    concurrency the baseline's, then the probe's, which alone carries the
    verdicts."""
    out = []
    for c in levels:
        m = measured[c]
        for name in PROGRAMS:
            row = {"date": stamp, "cores": str(machine.cores), "program": name, "concurrency": str(c)}
            row.update(summarise(m.lines[name]))
            row["instructions"] = counts[name]
            row["rounds"] = str(len(m.differences))
            fields = verdict_fields(m.comparison) if name == "probe" else [""] * len(VERDICT_COLUMNS)
            row.update(zip(VERDICT_COLUMNS, fields, strict=True))
            row.update(zip(CONDITION_COLUMNS, stats.condition_fields(m.condition), strict=True))
            row.update(cpu_list=machine.cpu_list.replace(",", " "), online_cores=str(machine.online),
                       kernel=machine.kernel, release=machine.release.replace(",", " "))
            out.append(row)
    return out


def csv(table_rows):
    """The CSV file of TABLE_ROWS: the columns' names, then a line a row."""
    return "".join(",".join(line) + "\n" for line in [COLUMNS] + [[row[c] for c in COLUMNS] for row in table_rows])


def flags(table_rows, c):
    """What the runs at concurrency C did wrong, either program's."""
    mine = [row for row in table_rows if row["concurrency"] == str(c)]
    said = ""
    if any(int(row["early"]) > 0 for row in mine):
        said += ", EARLY END"
    if any(int(row["failed"]) > 0 for row in mine):
        said += ", FAILED RUNS"
    return said


def report(stamp, machine, table_rows):
    """The table and the verdict lines of TABLE_ROWS, each verdict with the
    machine's condition while it was measured."""
    lines = ["Benchmark of %s on %d of %d cores (%s); lateness past %d ms:" % (
        stamp, machine.cores, machine.online, machine.cpu_list, stats.WAIT_MS), "",
        "| program | at once | rounds | runs | late median ms | late p95 ms | late max ms | early | failed "
        "| peak RSS KiB (median/max) | CPU µs/run | vol./invol. cs | instructions |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for row in table_rows:
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s/%s | %s | %s/%s | %s |" % (
            row["program"], row["concurrency"], row["rounds"], row["runs"], row["late_median_ms"],
            row["late_p95_ms"], row["late_max_ms"], row["early"], row["failed"], row["rss_median_kib"],
            row["rss_max_kib"], row["cpu_us"], row["voluntary_cs"], row["involuntary_cs"],
            row["instructions"] or "n/a"))
    lines += [
        "",
        "Probe - baseline: per round the difference of the two programs' median (and",
        "p95) lateness; below, the median of those differences over the rounds and its",
        "bootstrap 95% interval. A target is met when the interval ends below it, missed",
        "when it starts above it, and otherwise inconclusive, as is a difference within",
        "%d%% of its target; rounds are added while an interval reaches that close." % stats.MARGIN_PCT,
        "Under each, what else ran on the cores the benchmark may use: busy when it took",
        "more of their time than the benchmark did, and more than %d%% of it." % stats.BUSY_PCT]
    for row in table_rows:
        if row["program"] != "probe":
            continue
        lines.append("at %s, %s rounds: %+.3f ms median, 95%% %+.3f to %+.3f (target %g: %s); "
                     "%+.3f ms p95, 95%% %+.3f to %+.3f (target %g: %s)%s" % (
                         row["concurrency"], row["rounds"], float(row["median_diff_ms"]),
                         float(row["median_diff_low_ms"]), float(row["median_diff_high_ms"]),
                         stats.TARGET_MEDIAN_MS, row["median_verdict"], float(row["p95_diff_ms"]),
                         float(row["p95_diff_low_ms"]), float(row["p95_diff_high_ms"]), stats.TARGET_P95_MS,
                         row["p95_verdict"], flags(table_rows, row["concurrency"])))
        lines.append("  %s: others used %s%% of cores %s, the benchmark %s%%, %s; load average %s then %s, "
                     "runnable %s/%s then %s/%s" % (
                         "the machine was busy" if row["busy"] == "yes" else "quiet", row["others_cpu_pct"],
                         machine.cpu_list, row["own_cpu_pct"],
                         "steal %s%%" % row["steal_pct"] if row["steal_pct"] else "steal not reported",
                         row["load1_before"], row["load1_after"], row["runnable_before"], row["tasks_before"],
                         row["runnable_after"], row["tasks_after"]))
    return lines


def gp_string(*lines):
    """LINES as one gnuplot string."""
    return '"%s"' % "\\n".join(line.replace("\\", "\\\\").replace('"', '\\"') for line in lines)


def picture_script(stamp, start, machine, table_rows, measured, levels, image, layout):
    """The gnuplot script of the picture of TABLE_ROWS, with the run's data
    in it, then LAYOUT (bench/plot.gp's text); it draws to IMAGE where the
    caller does not set out."""
    listing = ", ".join(map(str, levels[:-1])) + " and %d" % levels[-1] if len(levels) > 1 else str(levels[0])
    lines = ["# The picture of the benchmark run of %s: gnuplot FILE draws it again." % stamp,
             "if (!exists(\"out\")) out = %s" % gp_string(image),
             "heading = %s" % gp_string(
                 "clockwait benchmark of %s: %s at once" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(start)),
                                                            listing),
                 "%d of %d cores (%s), Linux %s, %s" % (machine.cores, machine.online, machine.cpu_list,
                                                        machine.kernel, machine.release)),
             "panels = %d" % len(levels)]
    by_level = {(row["program"], row["concurrency"]): row for row in table_rows}
    for i, c in enumerate(levels, 1):
        row = by_level["probe", str(c)]
        busy = row["busy"] == "yes"
        lines.append("label%d = %s" % (i, gp_string(
            "%d at once, %s rounds (%s)" % (c, row["rounds"], "the machine was busy" if busy else "quiet"),
            "median %+.3f ms (95%% %+.3f to %+.3f): %s" % (
                float(row["median_diff_ms"]), float(row["median_diff_low_ms"]), float(row["median_diff_high_ms"]),
                row["median_verdict"]),
            "p95 %+.3f ms (95%% %+.3f to %+.3f): %s" % (
                float(row["p95_diff_ms"]), float(row["p95_diff_low_ms"]), float(row["p95_diff_high_ms"]),
                row["p95_verdict"]))))
        lines.append("busy%d = %d" % (i, busy))
    lines.append("$late << EOD")
    for c in levels:
        for name in PROGRAMS:
            late = sorted(stats.lateness(measured[c].lines[name]))
            lines.append("%.3f 0" % late[0])
            lines += ["%.3f %.6g" % (value, i / len(late)) for i, value in enumerate(late, 1)]
            lines += ["", ""]
    lines.append("EOD")
    lines.append("$targets << EOD")
    for c in levels:
        row = by_level["baseline", str(c)]
        lines += ["%.3f 0.5" % (float(row["late_median_ms"]) + stats.TARGET_MEDIAN_MS),
                  "%.3f 0.95" % (float(row["late_p95_ms"]) + stats.TARGET_P95_MS), "", ""]
    lines.append("EOD")
    return "\n".join(lines) + "\n" + layout


def complaint(said):
    """gnuplot's first complaint in SAID: the line that names the script's
    line and what is wrong with it, else the first it printed."""
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    named = [line for line in lines if re.search(r"line [0-9]+: ", line)]
    return (named or lines or ["it wrote nothing"])[0]


def draw(script, results, stamp, gnuplot):
    """Draws the picture of SCRIPT under its name with GNUPLOT (None where
    it is not installed), or says why not and how to get it: the run's last
    line, and whether it did what it could."""
    if not gnuplot:
        gp = stamp + ".gp"
        try:
            results.put(gp, script)
        except OSError as e:
            return ("no picture: gnuplot is not installed (as root: apt-get install gnuplot-nox), and its script "
                    "could not be written: %s" % e.strerror), False
        return ("no picture: gnuplot is not installed; once gnuplot-nox is (as root: apt-get install gnuplot-nox), "
                "draw it with: gnuplot %s" % results.shown_path(gp)), True
    png = stamp + ".png"
    try:
        image = results.part(png)
    except OSError:
        return "no picture: it could not be written in %s/" % results.shown, False
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "picture.gp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        child = jobs.start([gnuplot, "-e", "out = %s" % gp_string(image), path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        try:
            said = child.communicate()[0].decode(errors="replace")
        finally:
            ended(child)
    if child.returncode != 0 or os.path.getsize(image) == 0:
        common.warn("gnuplot could not draw the picture: %s" % complaint(said))
        return "no picture: gnuplot failed (above)", False
    try:
        results.rename(image, png)
    except OSError:
        return "no picture: it could not be written in %s/" % results.shown, False
    return "picture: %s" % results.shown_path(png), True


def duration(levels):
    """About how long the rounds at LEVELS take, and at most (whole minutes,
    rounded up): each round waits four times two seconds."""
    seconds = len(levels) * 4 * stats.WAIT_MS // 1000
    return -(-seconds * stats.ROUNDS_FIRST // 60), -(-seconds * stats.ROUNDS_MAX // 60)


def want_gnuplot(need=apt.need):
    """Installs gnuplot-nox where it can be (the picture needs it); without
    it the run still measures, and says at the end how to draw the picture.
    Where installing failed, it says why."""
    try:
        need("gnuplot-nox")
    except Failure as e:
        if e.message:
            common.warn(e.message)


class Bench:
    """A run of the benchmark at LEVELS on MACHINE, begun at START (s),
    its files in RESULTS. LAUNCH(count, name) gives the launcher's lines of
    a program's instances started at once; SNAPSHOT() what the cores have
    done so far (host/bench_stats.py's snapshot)."""

    def __init__(self, levels, machine, results, start, launch_program, take_snapshot, tty=False):
        self.levels = levels
        self.machine = machine
        self.results = results
        self.start = start
        self.stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(start))
        self.launch = launch_program
        self.snapshot = take_snapshot
        self.tty = tty
        self.counts = dict.fromkeys(PROGRAMS, "")
        self.measured = {}
        # Where the measuring is, for the line that reports an interruption.
        self.now_level, self.now_round, self.now_rounds = None, 0, 0
        self.reported = False

    def progress(self, text):
        """On a terminal, rewrites the line; elsewhere, a line each."""
        if self.tty:
            sys.stdout.write("\r%s\033[K" % text)
            sys.stdout.flush()
        else:
            common.say(text)

    def measure(self, c):
        """Measures concurrency C: rounds until its verdicts are decided, or
        cannot be decided by more rounds, or the rounds reach their cap."""
        self.now_level, self.now_rounds = c, stats.ROUNDS_FIRST
        before = self.snapshot()
        lines = {name: [] for name in PROGRAMS}
        differences = []
        r = 0
        while r < self.now_rounds:
            self.now_round = r
            order = MIRRORED[r % 2]
            this_round = {name: [] for name in PROGRAMS}
            for name in order:
                this_round[name] += self.launch(c, name)
            for name in PROGRAMS:
                lines[name] += this_round[name]
            differences.append(stats.round_difference(this_round["baseline"], this_round["probe"]))
            self.progress("%d at once, round %d of %d: the probe %+.3f ms at the median, %+.3f ms at p95 past the "
                          "baseline" % (c, r + 1, self.now_rounds, *differences[-1]))
            r += 1
            if r == self.now_rounds:
                comparison = stats.compare(differences)
                self.now_rounds = stats.rounds_planned(self.now_rounds, comparison)
        if self.tty:
            common.say("")
        after = self.snapshot()
        self.measured[c] = Measured(lines, differences, comparison,
                                    stats.condition(before, after, self.machine.hz, self.machine.cores))

    def complete(self):
        """The concurrencies measured in full, in their order."""
        return [c for c in self.levels if c in self.measured]

    def rows(self, levels):
        return rows(self.stamp, self.machine, self.counts, self.measured, levels)

    def report(self, table_rows):
        self.reported = True
        common.say("\n".join(report(self.stamp, self.machine, table_rows)))

    def measure_all(self):
        common.say("measuring %s at once, %d rounds each (up to %d where a result sits near its target): about %d "
                   "min, at most %d" % (" ".join(map(str, self.levels)), stats.ROUNDS_FIRST, stats.ROUNDS_MAX,
                                        *duration(self.levels)))
        for c in self.levels:
            self.measure(c)
        self.now_level = None

    def finish(self, gnuplot, valgrind, layout):
        """The CSV, the table and the verdicts, the picture: the run's exit
        status."""
        table_rows = self.rows(self.levels)
        status = common.OK
        csv_name = self.stamp + ".csv"
        try:
            self.results.put(csv_name, csv(table_rows))
            numbers = "numbers: " + self.results.shown_path(csv_name)
        except OSError as e:
            common.warn("could not write %s: %s" % (self.results.shown_path(csv_name), e.strerror))
            numbers = "no numbers written: they are in the table above"
            status = common.FAILED
        self.report(table_rows)
        common.say("")
        if not valgrind:
            common.say("instructions not counted: valgrind is not installed (apt-get install valgrind)")
        elif not all(self.counts.values()):
            common.say("instructions not counted: callgrind gave no count")
        common.say(numbers)
        if status != common.OK:
            common.say("no picture: the numbers could not be written")
            return status
        script = picture_script(self.stamp, self.start, self.machine, table_rows, self.measured, self.levels,
                                self.results.path(self.stamp + ".png"), layout)
        line, drawn = draw(script, self.results, self.stamp, gnuplot)
        common.say(line)
        return status if drawn else common.FAILED

    def interrupted(self, status):
        """Ctrl-C or a kill: where it was, what was kept, the table of the
        concurrencies measured in full; STATUS."""
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if self.tty:
            common.say("")
        where, kept = "before measuring", "no CSV or picture written"
        if self.now_level is not None:
            where = "at %d at once, round %d of %d" % (self.now_level, self.now_round + 1, self.now_rounds)
        elif self.measured:
            where = "while writing the results"
        if os.path.exists(self.results.path(self.stamp + ".csv")):
            kept = "%s written, no picture" % self.results.shown_path(self.stamp + ".csv")
        common.warn("interrupted %s: %s" % (where, kept))
        if not self.reported and self.measured:
            self.report(self.rows(self.complete()))
        return status


def run(bench, prepare, layout):
    """The whole of BENCH's run: PREPARE() makes the programs and gives
    gnuplot and valgrind (None where not installed), then it measures and
    writes. Ctrl-C or a kill ends it with where it was, what was kept and
    the concurrencies measured in full; exit status 130, 143 for a TERM as
    a shell gives it."""
    terminated = []

    def on_term(_signo, _frame):
        terminated.append(True)
        raise Interrupted()

    signal.signal(signal.SIGTERM, on_term)
    try:
        gnuplot, valgrind = prepare()
        bench.measure_all()
        return bench.finish(gnuplot, valgrind, layout)
    except (KeyboardInterrupt, Interrupted):
        return bench.interrupted(128 + signal.SIGTERM if terminated else common.INTERRUPTED)


def main(args):
    levels = concurrencies(args)
    if levels is None:
        common.say(USAGE)
        return common.OK
    results = Results()
    results.check()
    common.at_exit(results.clean)
    machine = this_machine()
    programs = {"probe": os.path.join(BUILD_BENCH, "clockwait"),
                "baseline": os.path.join(BUILD_BENCH, "bench", "clockwait_baseline")}
    launcher = os.path.join(BUILD_BENCH, "bench", "clockwait_launcher")
    bench = Bench(levels, machine, results, int(time.time()), lambda c, name: launch(launcher, c, programs[name]),
                  lambda: snapshot(machine), tty=sys.stdout.isatty())

    def prepare():
        want_gnuplot()
        apt.need(*local.BUILD)
        tree.configure(BUILD_BENCH, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DCLOCKWAIT_BENCH=ON")
        tree.compile_tree(BUILD_BENCH)
        valgrind = shutil.which("valgrind")
        bench.counts = instructions(programs, valgrind)
        return shutil.which("gnuplot"), valgrind

    with open(PLOT, encoding="utf-8") as f:
        layout = f.read()
    return run(bench, prepare, layout)
