"""The benchmark's decisions, on small sets of numbers and a launcher of the
tests' own: what ./bootstrap bench refuses, the statistics, the interval
and the verdicts, the rounds it adds, busy or quiet, the table, the CSV,
the picture's script, and what an interrupt says and keeps. The benchmark
itself (minutes long) never runs here."""

import contextlib
import io
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from host import bench_stats as stats
from host import cli, common, jobs
from host.lanes import bench

MACHINE = bench.Machine("12-14", 3, 15, "6.1.0-9-amd64", "Debian GNU/Linux 12 (bookworm)", 100)
# 2026-01-01 00:00:00 UTC.
START = 1767225600
STAMP = "20260101T000000Z"


def run_line(late_ms, rss=1348, user=600, system=650, voluntary=2, involuntary=1, status=0):
    """A launcher line of a run that ended LATE_MS past the two seconds."""
    return "%d %d %d %d %d %d %d" % (round((2000 + late_ms) * 1e6), rss, user, system, voluntary, involuntary,
                                     status)


class Launcher:
    """The launcher's lines as a test wants them: every baseline run ends
    3 ms late, every probe run OFFSETS[round] ms later still (the offsets
    taken in turn, round by round at each concurrency). It records the
    calls, and calls STOP (an interrupt, say) at the call numbered AT."""

    def __init__(self, offsets=(0.25,), at=None, stop=None):
        self.offsets = offsets
        self.calls = []
        self.at, self.stop = at, stop

    def __call__(self, count, name):
        self.calls.append((count, name))
        if len(self.calls) == self.at:
            self.stop()
        done = sum(1 for c, _ in self.calls if c == count) - 1
        if name == "baseline":
            return [run_line(3.0)] * count
        return [run_line(3.0 + self.offsets[done // 4 % len(self.offsets)], rss=1752, user=900, system=700)] * count


def ctrl_c():
    raise KeyboardInterrupt()


def snapshots(others_s=0.3, own_s=0.6, steal_ticks=0, hz=100, cores=3, elapsed=10.0):
    """Snapshots ELAPSED s apart, again and again, where others used
    OTHERS_S of CPU time on the cores, the benchmark OWN_S, and the
    hypervisor stole STEAL_TICKS."""
    before = ["1000.000000", "0.50", "1", "200", "5000", "90000", "700", "3.000"]
    busy = round((others_s + own_s) * hz)
    after = ["%.6f" % (1000 + elapsed), "1.50", "3", "260", str(5000 + busy), "99000", str(700 + steal_ticks),
             "%.3f" % (3 + own_s)]
    taken = []

    def take():
        taken.append(None)
        return before if len(taken) % 2 else after
    return take


class BenchCase(unittest.TestCase):
    """A Bench in a scratch results folder, its output captured."""

    def setUp(self):
        common.me = "./bootstrap bench"
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.folder = os.path.join(scratch.name, "results")
        self.results = bench.Results(self.folder, "bench/results")
        self.results.check()
        for signo in (signal.SIGINT, signal.SIGTERM):
            self.addCleanup(signal.signal, signo, signal.getsignal(signo))

    def bench(self, levels, launcher=None, snapshot=None, tty=False):
        b = bench.Bench(levels, MACHINE, self.results, START, launcher or Launcher(), snapshot or snapshots(), tty)
        b.counts = {"baseline": "135185", "probe": "396878"}
        return b

    def captured(self, function, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = function(*args)
        return status, out.getvalue(), err.getvalue()

    def run_bench(self, b, gnuplot=None, valgrind="/usr/bin/valgrind", layout="LAYOUT\n"):
        """The whole run of B, its temporaries then gone as at the program's
        end: status, standard output, standard error."""
        try:
            return self.captured(bench.run, b, lambda: (gnuplot, valgrind), layout)
        finally:
            self.results.clean()

    def files(self):
        return sorted(os.listdir(self.folder))

    def read(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8") as f:
            return f.read()


class Refusals(unittest.TestCase):
    """What ./bootstrap bench says to counts it cannot take, before it
    writes or installs anything."""

    def bootstrap(self, *args):
        out, err = io.StringIO(), io.StringIO()
        for signo in (signal.SIGTERM, signal.SIGHUP):
            self.addCleanup(signal.signal, signo, signal.getsignal(signo))
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(["bench", *args])
        return status, out.getvalue(), err.getvalue()

    def test_a_bad_count_is_one_line_and_status_2(self):
        cases = [
            (["0"], "not a concurrency from 1 to 1024: '0'"),
            (["abc"], "not a concurrency from 1 to 1024: 'abc'"),
            (["-1"], "not a concurrency from 1 to 1024: '-1'"),
            (["-1x"], "not a concurrency from 1 to 1024: '-1x'"),
            (["1x"], "not a concurrency from 1 to 1024: '1x'"),
            (["100000"], "not a concurrency from 1 to 1024: '100000'"),
            (["1025"], "not a concurrency from 1 to 1024: '1025'"),
            (["064"], "not a concurrency from 1 to 1024: '064'"),
            (["+5"], "not a concurrency from 1 to 1024: '+5'"),
            ([""], "not a concurrency from 1 to 1024: ''"),
            (["1", "64", "0"], "not a concurrency from 1 to 1024: '0'"),
            (["64", "1", "64"], "concurrency 64 given twice"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                self.assertEqual(self.bootstrap(*args), (2, "", "./bootstrap bench: %s\n" % said))

    def test_an_unknown_option_is_named_with_the_usage(self):
        status, out, err = self.bootstrap("64", "--fast")
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "./bootstrap bench: unknown option '--fast'\n" + bench.USAGE + "\n")

    def test_help_is_the_usage(self):
        self.assertEqual(self.bootstrap("--help"), (0, bench.USAGE + "\n", ""))
        self.assertTrue(bench.USAGE.startswith("usage: ./bootstrap bench [CONCURRENCY...]\n"))

    def test_the_counts_taken(self):
        self.assertEqual(bench.concurrencies([]), [1, 64, 256])
        self.assertEqual(bench.concurrencies(["256", "1", "1024"]), [256, 1, 1024])

    def test_the_program_refuses_before_it_writes(self):
        # The one run of the program itself: its words, its status, and no
        # file in the results folder.
        results = os.path.join(common.TOP, "bench", "results")
        listing = sorted(os.listdir(results)) if os.path.isdir(results) else None
        done = subprocess.run([common.PYTHON, "-B", os.path.join(common.TOP, "host"), "bench", "0"],
                              capture_output=True, text=True, check=False)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, "", "./bootstrap bench: not a concurrency from 1 to 1024: '0'\n"))
        self.assertEqual(sorted(os.listdir(results)) if os.path.isdir(results) else None, listing)


class ResultsFolder(BenchCase):
    def test_a_file_in_its_place(self):
        path = os.path.join(self.folder, "in-the-way")
        open(path, "w", encoding="utf-8").close()
        with self.assertRaises(common.Failure) as stop:
            bench.Results(path, "bench/results").check()
        self.assertEqual(stop.exception.message,
                         "cannot write the numbers and the picture: bench/results is a file, not a folder")

    def test_a_folder_it_cannot_make(self):
        path = os.path.join(self.folder, "in-the-way")
        open(path, "w", encoding="utf-8").close()
        with self.assertRaises(common.Failure) as stop:
            bench.Results(os.path.join(path, "results"), "bench/results").check()
        self.assertEqual(stop.exception.message,
                         "cannot write the numbers and the picture in bench/results/: Not a directory")
        self.assertEqual(self.files(), ["in-the-way"])

    def test_a_folder_there_already_is_used(self):
        self.results.put("earlier.csv", "kept\n")
        bench.Results(self.folder, "bench/results").check()
        self.assertEqual(self.files(), ["earlier.csv"])

    def test_a_file_is_whole_or_not_there(self):
        self.results.put("a.csv", "whole\n")
        with mock.patch("os.replace", side_effect=KeyboardInterrupt):
            with self.assertRaises(KeyboardInterrupt):
                self.results.put("b.csv", "half\n")
        self.results.clean()
        self.assertEqual(self.files(), ["a.csv"])
        self.assertEqual(self.read("a.csv"), "whole\n")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, "a.csv")).st_mode), 0o666 & ~umask)


class Quantiles(unittest.TestCase):
    def test_nearest_rank(self):
        # Four runs: the median is the second, p95 and max the last.
        self.assertEqual(stats.quantiles([3.0, 1.0, 2.5, 10.25]), (2.5, 10.25, 10.25))

    def test_p95_of_twenty_is_the_nineteenth(self):
        self.assertEqual(stats.quantiles(list(range(20, 0, -1))), (10, 19, 20))

    def test_one_run(self):
        self.assertEqual(stats.quantiles([0.125]), (0.125, 0.125, 0.125))

    def test_a_programs_row_from_its_launcher_lines(self):
        # Twenty runs: one ended half a millisecond early (one on the two
        # seconds is not early), one exited 1; the peak sizes ordered as
        # text would put 900 last.
        lines = [run_line(-0.5, rss=900, user=620, involuntary=0)] + [
            run_line(0.0 if i == 1 else float(i), rss=900 if i <= 10 else 10000, voluntary=1 if i <= 14 else 2,
                     involuntary=i % 2, status=256 if i == 7 else 0) for i in range(1, 20)]
        self.assertEqual(bench.summarise(lines), {
            "runs": "20", "late_median_ms": "9.000", "late_p95_ms": "18.000", "late_max_ms": "19.000",
            "early": "1", "failed": "1", "rss_median_kib": "900", "rss_max_kib": "10000",
            "cpu_us": "1251", "voluntary_cs": "1.3", "involuntary_cs": "0.5"})


class Rounds(unittest.TestCase):
    def round_of(self, lates):
        return stats.round_quantiles(stats.lateness([run_line(x) for x in lates]))

    def test_two_runs_their_mean_not_the_earlier(self):
        self.assertEqual(self.round_of([0.5, 1.5]), (1.0, 1.5))

    def test_odd_runs_the_middle_one(self):
        self.assertEqual(self.round_of([3.0, 0.1, 0.2]), (0.2, 3.0))

    def test_an_early_run_is_negative(self):
        self.assertEqual(self.round_of([-1.0]), (-1.0, -1.0))

    def test_the_difference_is_the_probes_less_the_baselines(self):
        baseline = [run_line(x) for x in (3.0, 3.2, 3.4, 9.0)]
        probe = [run_line(x) for x in (3.5, 3.6, 3.9, 10.5)]
        self.assertEqual(stats.round_difference(baseline, probe), (0.45, 1.5))


class Bootstrap(unittest.TestCase):
    def test_the_same_rounds_give_the_same_interval(self):
        rows = [(0.1 * i, 0.2 * i) for i in range(8)]
        self.assertEqual(stats.bootstrap(rows), stats.bootstrap(rows))

    def test_rounds_that_agree_have_no_width(self):
        self.assertEqual(stats.bootstrap([(0.25, 1.5)] * 8), [0.25, 0.25, 0.25, 1.5, 1.5, 1.5])

    def test_the_interval_holds_the_median_of_each_column(self):
        rows = [(i * 0.1, 10 - i) for i in range(12)]
        m, m_low, m_high, p, p_low, p_high = stats.bootstrap(rows)
        self.assertAlmostEqual(m, 0.55)
        self.assertAlmostEqual(p, 4.5)
        self.assertTrue(0 <= m_low < m < m_high <= 1.1, (m_low, m, m_high))
        self.assertTrue(-1 <= p_low < p < p_high <= 10, (p_low, p, p_high))

    def test_the_interval_is_the_middle_95_percent_not_the_extremes(self):
        # Twenty rounds 0..19: their resampled medians lie between 5.5 and
        # 13.5 but for 2.5% at each end (any seed); the extremes reach
        # about 3.5 and 16.5.
        m, low, high, _, _, _ = stats.bootstrap([(float(i), float(i)) for i in range(20)])
        self.assertEqual(m, 9.5)
        self.assertTrue(4.5 < low < 6.5, low)
        self.assertTrue(12.5 < high < 14.5, high)

    def test_the_same_rounds_give_the_interval_earlier_runs_gave(self):
        # As bench/stats.py worked it out before the host program took it
        # over: results of then and now compare.
        rows = [(0.0, 0.0), (0.37, 1.31), (1.48, 2.62), (3.33, 3.93), (0.92, 1.14), (4.25, 2.45), (3.32, 3.76),
                (3.13, 0.97), (3.68, 2.28), (4.97, 3.59), (2.0, 0.8), (4.77, 2.11), (3.28, 3.42), (2.53, 0.63),
                (2.52, 1.94), (3.25, 3.25)]
        self.assertEqual([round(x, 6) for x in stats.bootstrap(rows)], [3.19, 2.0, 3.465, 2.195, 1.14, 3.25])

    def test_an_outlier_round_moves_the_median_little(self):
        rows = [(0.1, 0.1)] * 9 + [(50.0, 50.0)]
        m, _, m_high, _, _, _ = stats.bootstrap(rows)
        self.assertEqual(m, 0.1)
        self.assertLess(m_high, 50)


class Verdict(unittest.TestCase):
    # estimate, low, high, target, margin % -> the verdict, and whether more
    # rounds could settle it
    CASES = [
        ((0.1, 0.0, 0.2, 0.5, 20), ("met", False)),
        ((0.1, -0.1, 0.45, 0.5, 20), ("met", True)),
        # The low end under the target, the high end over: not met.
        ((0.3, 0.1, 0.7, 0.5, 20), ("inconclusive", True)),
        ((0.2, 0.1, 0.5, 0.5, 20), ("inconclusive", True)),
        ((1.0, 0.8, 1.2, 0.5, 20), ("missed", False)),
        ((0.65, 0.55, 0.7, 0.5, 20), ("missed", True)),
        # Within the margin of the target, whatever the interval.
        ((0.45, 0.0, 0.41, 0.5, 20), ("inconclusive", False)),
        ((0.55, 0.59, 0.9, 0.5, 20), ("inconclusive", False)),
        ((-2.0, -3.0, -1.0, 1, 20), ("met", False)),
        # The margin's own ends: 0.4 and 0.6 are outside it.
        ((0.4, 0.3, 0.45, 0.5, 20), ("met", True)),
        ((0.6, 0.55, 0.7, 0.5, 20), ("missed", True)),
        # Ends that touch the target or the margin decide nothing.
        ((0.2, 0.1, 0.4, 0.5, 20), ("met", False)),
        ((0.8, 0.6, 0.9, 0.5, 20), ("missed", False)),
        # An interval that starts on the target has not cleared it.
        ((0.8, 0.5, 0.9, 0.5, 20), ("inconclusive", True)),
        # Just inside the margin of 1 ms (0.8 to 1.2).
        ((0.801, 0.7, 0.9, 1, 20), ("inconclusive", False)),
        ((1.199, 1.1, 1.3, 1, 20), ("inconclusive", False)),
    ]

    def test_cases(self):
        for args, want in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(stats.verdict(*args), want)

    def test_the_comparison_judges_each_target(self):
        # The median 0.45 sits within the margin of 0.5; p95 1.3 is missed,
        # its interval clear of 1.2.
        self.assertEqual(stats.compare([(0.45, 1.3)] * 8),
                         stats.Comparison(0.45, 0.45, 0.45, "inconclusive", 1.3, 1.3, 1.3, "missed", False))
        # Either target that more rounds could settle asks for them.
        self.assertTrue(stats.compare([(0.1, 1.1), (0.1, 1.3)] * 4).more)
        self.assertTrue(stats.compare([(0.1, 3.0), (0.7, 3.0)] * 4).more)


class RoundsAdded(BenchCase):
    def test_four_more_while_a_verdict_could_be_settled_up_to_the_cap(self):
        more = stats.Comparison(0, 0, 0, "met", 0, 0, 0, "met", True)
        settled = more._replace(more=False)
        for planned, comparison, want in [(8, more, 12), (16, more, 20), (20, more, 20), (8, settled, 8),
                                          (12, settled, 12)]:
            with self.subTest(planned=planned, more=comparison.more):
                self.assertEqual(stats.rounds_planned(planned, comparison), want)

    def test_rounds_in_mirrored_order_eight_where_decided(self):
        launcher = Launcher()
        b = self.bench([1], launcher)
        _, out, _ = self.captured(b.measure_all)
        baseline_first = [(1, n) for n in ("baseline", "probe", "probe", "baseline")]
        probe_first = [(1, n) for n in ("probe", "baseline", "baseline", "probe")]
        self.assertEqual(launcher.calls, (baseline_first + probe_first) * 4)
        self.assertEqual(out.splitlines()[1:3], [
            "1 at once, round 1 of 8: the probe +0.250 ms at the median, +0.250 ms at p95 past the baseline",
            "1 at once, round 2 of 8: the probe +0.250 ms at the median, +0.250 ms at p95 past the baseline"])
        self.assertEqual(len(b.measured[1].differences), 8)

    def test_rounds_added_while_an_interval_reaches_near_its_target(self):
        # The probe's rounds 0 and 0.7 ms behind: the interval spans the
        # target, the estimate (0.35) is clear of its margin.
        b = self.bench([1], Launcher(offsets=(0.0, 0.7)))
        _, out, _ = self.captured(b.measure_all)
        lines = out.splitlines()
        self.assertEqual(lines[0], "measuring 1 at once, 8 rounds each (up to 20 where a result sits near its "
                                   "target): about 2 min, at most 3")
        self.assertEqual([line.split(":")[0] for line in lines[8:10] + lines[12:14] + lines[-1:]], [
            "1 at once, round 8 of 8", "1 at once, round 9 of 12", "1 at once, round 12 of 12",
            "1 at once, round 13 of 16", "1 at once, round 20 of 20"])
        self.assertEqual(len(b.measured[1].differences), 20)
        self.assertEqual(b.measured[1].comparison.median_verdict, "inconclusive")

    def test_on_a_terminal_one_line_rewritten(self):
        b = self.bench([1], tty=True)
        _, out, _ = self.captured(b.measure_all)
        self.assertEqual(out.count("\n"), 2)
        self.assertIn("\r1 at once, round 8 of 8: the probe +0.250 ms at the median, +0.250 ms at p95 past the "
                      "baseline\033[K\n", out)


class TheMachine(BenchCase):
    def test_the_cores_it_may_use_and_the_release(self):
        # As under taskset: fewer cores than the machine's.
        cores = os.sched_getaffinity(0)
        self.addCleanup(os.sched_setaffinity, 0, cores)
        os.sched_setaffinity(0, {max(cores)})
        machine = bench.this_machine()
        self.assertEqual(stats.cpus(machine.cpu_list), {max(cores)})
        self.assertEqual(machine.cores, 1)
        self.assertEqual(machine.release, common.os_release().get("PRETTY_NAME") or "unknown")
        self.assertEqual(machine.hz, os.sysconf("SC_CLK_TCK"))

    def test_a_snapshot_counts_this_programs_own_time(self):
        machine = bench.this_machine()._replace(cpu_list="0")
        words = bench.snapshot(machine)
        self.assertEqual(len(words), 8)
        self.assertLess(abs(float(words[7]) - sum(os.times()[:4])), 0.5)
        self.assertLess(abs(float(words[0]) - time.time()), 60)

    def stand_in(self, name, body):
        path = os.path.join(self.folder, "..", name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n%s\n" % body)
        os.chmod(path, 0o755)
        return path

    def test_the_launchers_lines_and_its_failure(self):
        launcher = self.stand_in("launcher", 'test "$1 $2" = "64 /p" || exit 3\necho "2003000000 1348 1 2 3 4 0"\n'
                                             'echo "2004000000 1348 1 2 3 4 0"')
        self.assertEqual(bench.launch(launcher, 64, "/p"), ["2003000000 1348 1 2 3 4 0", "2004000000 1348 1 2 3 4 0"])
        failing = self.stand_in("failing", "echo 'launcher: fork: Resource temporarily unavailable' >&2; exit 1")
        with self.assertRaises(common.Failure) as stop:
            bench.launch(failing, 64, "/p")
        self.assertEqual(stop.exception.message,
                         "the launcher exited 1 at 64 at once: launcher: fork: Resource temporarily unavailable")

    def test_instructions_counted_by_callgrind(self):
        valgrind = self.stand_in("valgrind", 'case $3 in /b) echo "==7== Collected : 135185" >&2;; esac')
        programs = {"baseline": "/b", "probe": "/p"}
        self.assertEqual(bench.instructions(programs, valgrind), {"baseline": "135185", "probe": ""})
        self.assertEqual(bench.instructions(programs, None), {"baseline": "", "probe": ""})

    def test_a_child_stopped_with_all_it_started(self):
        began = time.monotonic()
        child = jobs.start(["sh", "-c", "sleep 30 & wait"])
        bench.ended(child)
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertLess(time.monotonic() - began, 10)
        done = jobs.start(["true"])
        done.wait()
        bench.ended(done)
        self.assertEqual(done.returncode, 0)

    def test_how_long_it_says_it_takes(self):
        for levels, want in [([1], (2, 3)), ([1, 64, 256], (4, 8)), (list(range(1, 16)), (16, 40)),
                             (list(range(1, 1025)), (1093, 2731))]:
            with self.subTest(levels=len(levels)):
                self.assertEqual(bench.duration(levels), want)

    def test_gnuplot_it_could_not_install(self):
        for failure, said in [(common.Failure(), ""),
                              (common.Failure("installing the packages gnuplot-nox failed (apt-get exited 100, "
                                              "its own words above)"),
                               "./bootstrap bench: installing the packages gnuplot-nox failed (apt-get exited 100, "
                               "its own words above)\n")]:
            with self.subTest(said=said):
                asked = []

                def need(*packages, failure=failure):
                    asked.append(packages)
                    raise failure
                self.assertEqual(self.captured(bench.want_gnuplot, need), (None, "", said))
                self.assertEqual(asked, [("gnuplot-nox",)])


class Condition(unittest.TestCase):
    HZ = 100
    CORES = 4

    def snapshots(self, others_s, own_s, steal_ticks=0, elapsed=10.0, steal=True):
        """Snapshots 10 s apart on 4 cores (40 s of their time) where others
        used others_s of CPU time, the benchmark own_s, and the hypervisor
        stole steal_ticks."""
        busy = (others_s + own_s) * self.HZ
        before = ["1000.0", "0.50", "1", "200", "5000", "90000", "700" if steal else "-", "3.0"]
        after = ["%.1f" % (1000 + elapsed), "1.50", "3", "260", "%d" % (5000 + busy), "99000",
                 "%d" % (700 + steal_ticks) if steal else "-", "%.1f" % (3 + own_s)]
        return before, after

    def condition(self, *args, **kwargs):
        return stats.condition(*self.snapshots(*args, **kwargs), self.HZ, self.CORES, 10)

    def test_busy_when_others_took_more_than_the_benchmark_and_the_share(self):
        self.assertTrue(self.condition(others_s=8, own_s=4)["busy"])  # 20% > 10%

    def test_quiet_when_others_took_more_than_the_benchmark_but_little(self):
        self.assertFalse(self.condition(others_s=2, own_s=1)["busy"])  # 5% < 10%

    def test_quiet_when_others_took_much_but_less_than_the_benchmark(self):
        self.assertFalse(self.condition(others_s=8, own_s=12)["busy"])

    def test_quiet_on_the_bounds(self):
        # Others took as much as the benchmark (20% each); others took 10%
        # exactly, the benchmark 5%.
        self.assertFalse(self.condition(others_s=8, own_s=8)["busy"])
        self.assertFalse(self.condition(others_s=4, own_s=2)["busy"])

    def test_steal_counts_as_others(self):
        c = self.condition(others_s=0, own_s=1, steal_ticks=800)  # 8 s stolen: 20%
        self.assertAlmostEqual(c["steal"], 20.0)
        self.assertAlmostEqual(c["others"], 20.0)
        self.assertTrue(c["busy"])

    def test_the_csv_fields(self):
        before, after = self.snapshots(others_s=8, own_s=4, steal_ticks=40)
        self.assertEqual(",".join(stats.condition_fields(stats.condition(before, after, self.HZ, self.CORES, 10))),
                         "10.0,21.0,10.0,1.0,yes,0.50,1.50,1,3,200,260")

    def test_no_steal_reported(self):
        before, after = self.snapshots(others_s=1, own_s=4, steal=False)
        self.assertEqual(",".join(stats.condition_fields(stats.condition(before, after, self.HZ, self.CORES, 10))),
                         "10.0,2.5,10.0,,no,0.50,1.50,1,3,200,260")

    def test_the_benchmarks_own_time_is_not_counted_twice(self):
        # The cores' busy ticks hold the benchmark's time: others never
        # fall below nothing.
        before, after = self.snapshots(others_s=0, own_s=4)
        after[4] = "5100"  # less busy time than the benchmark's own
        self.assertEqual(stats.condition(before, after, self.HZ, self.CORES, 10)["others"], 0)

    def test_a_snapshot_of_the_cores_the_benchmark_may_use(self):
        loadavg = "0.52 0.61 0.70 2/311 4242\n"
        stat_text = ("cpu  100 100 100 100 100 100 100 100 0 0\n"
                     "cpu0 1 2 3 4 5 6 7 8 0 0\n"
                     "cpu2 10 20 30 40 50 60 70 80 0 0\n"
                     "cpu3 100 200 300 400 500 600 700 800 0 0\n"
                     "cpu12 1000 2000 3000 4000 5000 6000 7000 8000 0 0\n"
                     "intr 12345 0 0\n")
        self.assertEqual(stats.cpus("0,2-3,12"), {0, 2, 3, 12})
        self.assertEqual(stats.snapshot(loadavg, stat_text, {2, 3}, 1000.5, 3.25),
                         ["1000.500000", "0.52", "2", "311", str(10 + 20 + 30 + 60 + 70 + 100 + 200 + 300 + 600 + 700),
                          str(40 + 50 + 400 + 500), "880", "3.250"])
        # A kernel without steal in its lines, and one with steal but no
        # guest time.
        self.assertEqual(stats.snapshot(loadavg, "cpu2 1 2 3 4 5 6 7\n", {2}, 1.0, 0)[4:7], ["19", "9", "-"])
        self.assertEqual(stats.snapshot(loadavg, "cpu2 1 2 3 4 5 6 7 8\n", {2}, 1.0, 0)[4:7], ["19", "9", "8"])


CSV_HEADER = ("date,cores,program,concurrency,runs,late_median_ms,late_p95_ms,late_max_ms,early,failed,"
              "rss_median_kib,rss_max_kib,cpu_us,voluntary_cs,involuntary_cs,instructions,rounds,"
              "median_diff_ms,median_diff_low_ms,median_diff_high_ms,median_verdict,"
              "p95_diff_ms,p95_diff_low_ms,p95_diff_high_ms,p95_verdict,"
              "elapsed_s,others_cpu_pct,own_cpu_pct,steal_pct,busy,load1_before,load1_after,"
              "runnable_before,runnable_after,tasks_before,tasks_after,cpu_list,online_cores,kernel,release")
MACHINE_FIELDS = "12-14,15,6.1.0-9-amd64,Debian GNU/Linux 12 (bookworm)"
QUIET_FIELDS = "10.0,1.0,2.0,0.0,no,0.50,1.50,1,3,200,260"


class Output(BenchCase):
    def test_the_csv_the_table_and_the_verdicts(self):
        status, out, err = self.run_bench(self.bench([1]))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read(STAMP + ".csv"), "\n".join([
            CSV_HEADER,
            "%s,3,baseline,1,16,3.000,3.000,3.000,0,0,1348,1348,1250,2.0,1.0,135185,8,,,,,,,,,%s,%s" % (
                STAMP, QUIET_FIELDS, MACHINE_FIELDS),
            "%s,3,probe,1,16,3.250,3.250,3.250,0,0,1752,1752,1600,2.0,1.0,396878,8,"
            "0.250,0.250,0.250,met,0.250,0.250,0.250,met,%s,%s" % (STAMP, QUIET_FIELDS, MACHINE_FIELDS)]) + "\n")
        lines = out.splitlines()
        self.assertEqual(lines[9:], [
            "Benchmark of 20260101T000000Z on 3 of 15 cores (12-14); lateness past 2000 ms:",
            "",
            "| program | at once | rounds | runs | late median ms | late p95 ms | late max ms | early | failed "
            "| peak RSS KiB (median/max) | CPU µs/run | vol./invol. cs | instructions |",
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
            "| baseline | 1 | 8 | 16 | 3.000 | 3.000 | 3.000 | 0 | 0 | 1348/1348 | 1250 | 2.0/1.0 | 135185 |",
            "| probe | 1 | 8 | 16 | 3.250 | 3.250 | 3.250 | 0 | 0 | 1752/1752 | 1600 | 2.0/1.0 | 396878 |",
            "",
            "Probe - baseline: per round the difference of the two programs' median (and",
            "p95) lateness; below, the median of those differences over the rounds and its",
            "bootstrap 95% interval. A target is met when the interval ends below it, missed",
            "when it starts above it, and otherwise inconclusive, as is a difference within",
            "20% of its target; rounds are added while an interval reaches that close.",
            "Under each, what else ran on the cores the benchmark may use: busy when it took",
            "more of their time than the benchmark did, and more than 10% of it.",
            "at 1, 8 rounds: +0.250 ms median, 95% +0.250 to +0.250 (target 0.5: met); "
            "+0.250 ms p95, 95% +0.250 to +0.250 (target 1: met)",
            "  quiet: others used 1.0% of cores 12-14, the benchmark 2.0%, steal 0.0%; load average 0.50 then 1.50, "
            "runnable 1/200 then 3/260",
            "",
            "numbers: bench/results/20260101T000000Z.csv",
            "no picture: gnuplot is not installed; once gnuplot-nox is (as root: apt-get install gnuplot-nox), "
            "draw it with: gnuplot bench/results/20260101T000000Z.gp"])
        self.assertEqual(self.files(), [STAMP + ".csv", STAMP + ".gp"])

    def test_a_busy_machine_missed_targets_and_runs_gone_wrong(self):
        launcher = Launcher(offsets=(2.0,))
        wrong = [run_line(-0.5, status=256)]
        plain = launcher.__call__

        def launch(count, name):
            # One baseline run early and failed, at 64 alone.
            lines = plain(count, name)
            return wrong + lines[1:] if (count, name, len(launcher.calls)) == (64, "baseline", 33) else lines
        b = self.bench([1, 64], launch, snapshots(others_s=6, own_s=3, steal_ticks=0))
        _, out, _ = self.run_bench(b, valgrind=None)
        lines = out.splitlines()
        verdicts = lines[lines.index("more of their time than the benchmark did, and more than 10% of it.") + 1:]
        self.assertEqual(verdicts, [
            "at 1, 8 rounds: +2.000 ms median, 95% +2.000 to +2.000 (target 0.5: missed); "
            "+2.000 ms p95, 95% +2.000 to +2.000 (target 1: missed)",
            "  the machine was busy: others used 20.0% of cores 12-14, the benchmark 10.0%, steal 0.0%; "
            "load average 0.50 then 1.50, runnable 1/200 then 3/260",
            "at 64, 8 rounds: +2.000 ms median, 95% +2.000 to +2.000 (target 0.5: missed); "
            "+2.000 ms p95, 95% +2.000 to +2.000 (target 1: missed), EARLY END, FAILED RUNS",
            "  the machine was busy: others used 20.0% of cores 12-14, the benchmark 10.0%, steal 0.0%; "
            "load average 0.50 then 1.50, runnable 1/200 then 3/260",
            "",
            "instructions not counted: valgrind is not installed (apt-get install valgrind)",
            "numbers: bench/results/20260101T000000Z.csv",
            "no picture: gnuplot is not installed; once gnuplot-nox is (as root: apt-get install gnuplot-nox), "
            "draw it with: gnuplot bench/results/20260101T000000Z.gp"])
        self.assertIn("| baseline | 64 | 8 | 1024 | 3.000 | 3.000 | 3.000 | 1 | 1 | 1348/1348 |", out)

    def test_what_went_wrong_names_either_program(self):
        def row(early, failed):
            return {"concurrency": "8", "early": str(early), "failed": str(failed)}
        for baseline, probe, said in [((0, 0), (0, 0), ""), ((1, 0), (0, 0), ", EARLY END"),
                                      ((0, 0), (0, 2), ", FAILED RUNS"), ((0, 1), (3, 0), ", EARLY END, FAILED RUNS")]:
            with self.subTest(baseline=baseline, probe=probe):
                self.assertEqual(bench.flags([row(*baseline), row(*probe), dict(row(5, 5), concurrency="9")], 8),
                                 said)

    def test_no_count_from_callgrind(self):
        b = self.bench([1])
        b.counts = {"baseline": "135185", "probe": ""}
        _, out, _ = self.run_bench(b)
        self.assertIn("| probe | 1 | 8 | 16 | 3.250 | 3.250 | 3.250 | 0 | 0 | 1752/1752 | 1600 | 2.0/1.0 | n/a |", out)
        self.assertEqual(out.splitlines()[-3], "instructions not counted: callgrind gave no count")

    def test_numbers_that_cannot_be_written(self):
        b = self.bench([1])
        with mock.patch.object(self.results, "put", side_effect=OSError(28, "No space left on device")):
            status, out, err = self.run_bench(b)
        self.assertEqual(status, 1)
        self.assertEqual(err, "./bootstrap bench: could not write bench/results/20260101T000000Z.csv: "
                              "No space left on device\n")
        self.assertIn("| probe | 1 | 8 | 16 |", out)
        self.assertEqual(out.splitlines()[-2:], ["no numbers written: they are in the table above",
                                                 "no picture: the numbers could not be written"])
        self.assertEqual(self.files(), [])


class Picture(BenchCase):
    def script(self, levels, snapshot=None):
        b = self.bench(levels, Launcher(offsets=(1.5, 2.0, 2.5, 3.0)), snapshot)
        self.captured(b.measure_all)
        return bench.picture_script(STAMP, START, MACHINE, b.rows(levels), b.measured, levels,
                                    "/r/a \"b\".png", "LAYOUT\n")

    def test_the_script_holds_the_runs_and_the_targets(self):
        lines = self.script([1, 64], snapshots(others_s=6, own_s=3)).split("\n")
        self.assertEqual(lines[:8], [
            "# The picture of the benchmark run of 20260101T000000Z: gnuplot FILE draws it again.",
            'if (!exists("out")) out = "/r/a \\"b\\".png"',
            'heading = "clockwait benchmark of 2026-01-01 00:00 UTC: 1 and 64 at once\\n3 of 15 cores (12-14), '
            'Linux 6.1.0-9-amd64, Debian GNU/Linux 12 (bookworm)"',
            "panels = 2",
            'label1 = "1 at once, 8 rounds (the machine was busy)\\nmedian +2.250 ms (95% +1.500 to +3.000): '
            'missed\\np95 +2.250 ms (95% +1.500 to +3.000): missed"',
            "busy1 = 1",
            'label2 = "64 at once, 8 rounds (the machine was busy)\\nmedian +2.250 ms (95% +1.500 to +3.000): '
            'missed\\np95 +2.250 ms (95% +1.500 to +3.000): missed"',
            "busy2 = 1"])
        late = lines[lines.index("$late << EOD") + 1:lines.index("EOD")]
        # Per concurrency, the baseline's runs then the probe's, each from
        # its least lateness at nought to all runs ended.
        self.assertEqual(late[-2:], ["", ""])
        blocks = "\n".join(late[:-2]).split("\n\n\n")
        self.assertEqual(len(blocks), 4)
        self.assertEqual(blocks[0].split("\n"), ["3.000 0"] + ["3.000 %.6g" % (i / 16) for i in range(1, 17)])
        self.assertEqual(blocks[1].split("\n")[:2] + blocks[1].split("\n")[-1:],
                         ["4.500 0", "4.500 0.0625", "6.000 1"])
        self.assertEqual(len(blocks[3].split("\n")), 1 + 64 * 16)
        self.assertEqual(lines[lines.index("$targets << EOD"):], [
            "$targets << EOD", "3.500 0.5", "4.000 0.95", "", "", "3.500 0.5", "4.000 0.95", "", "",
            "EOD", "LAYOUT", ""])

    def test_each_curve_starts_at_nought_from_its_least_lateness(self):
        before, after = snapshots()(), snapshots()()
        before, after = ["1000.0"] + before[1:], ["1010.0"] + after[1:]
        differences = [(0.1, 0.1)]
        measured = {8: bench.Measured({"baseline": [run_line(x) for x in (5.0, 3.0, 4.0)],
                                       "probe": [run_line(x) for x in (6.5, 4.25)]},
                                      differences, stats.compare(differences), stats.condition(before, after, 100, 3))}
        table_rows = bench.rows(STAMP, MACHINE, {"baseline": "", "probe": ""}, measured, [8])
        lines = bench.picture_script(STAMP, START, MACHINE, table_rows, measured, [8], "/x.png", "").split("\n")
        self.assertEqual(lines[lines.index("$late << EOD"):lines.index("EOD") + 1], [
            "$late << EOD", "3.000 0", "3.000 0.333333", "4.000 0.666667", "5.000 1", "", "",
            "4.250 0", "4.250 0.5", "6.500 1", "", "", "EOD"])
        self.assertEqual(lines[lines.index("$targets << EOD") + 1:lines.index("$targets << EOD") + 3],
                         ["4.500 0.5", "6.000 0.95"])

    def test_a_picture_it_cannot_write(self):
        gnuplot = self.stand_in('printf PNG >"$out"')
        for failing in ("part", "rename"):
            real = getattr(self.results, failing)

            def refused(*args, real=real):
                if args[-1].endswith(".png"):
                    raise OSError(13, "Permission denied")
                return real(*args)
            with self.subTest(failing=failing):
                with mock.patch.object(self.results, failing, side_effect=refused):
                    status, out, _ = self.run_bench(self.bench([1]), gnuplot=gnuplot)
                self.assertEqual(status, 1)
                self.assertEqual(out.splitlines()[-1], "no picture: it could not be written in bench/results/")
                self.assertNotIn(STAMP + ".png", self.files())

    def test_a_quiet_panel_and_one_concurrency(self):
        lines = self.script([256]).split("\n")
        self.assertIn('heading = "clockwait benchmark of 2026-01-01 00:00 UTC: 256 at once\\n', lines[2])
        self.assertEqual(lines[3:6], ["panels = 1", 'label1 = "256 at once, 8 rounds (quiet)\\nmedian +2.250 ms '
                                      '(95% +1.500 to +3.000): missed\\np95 +2.250 ms (95% +1.500 to +3.000): '
                                      'missed"', "busy1 = 0"])

    def stand_in(self, body):
        """A gnuplot of the test's own: a shell script with BODY, where $2 is
        the `out = "FILE"` it is given."""
        path = os.path.join(self.folder, "..", "gnuplot")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nout=$(printf '%%s' \"$2\" | sed 's/^out = \"\\(.*\\)\"$/\\1/')\n%s\n" % body)
        os.chmod(path, 0o755)
        return path

    def test_drawn_under_its_name(self):
        gnuplot = self.stand_in('test -f "$3" && printf PNG >"$out"')
        status, out, err = self.run_bench(self.bench([1]), gnuplot=gnuplot)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[-2:], ["numbers: bench/results/20260101T000000Z.csv",
                                                 "picture: bench/results/20260101T000000Z.png"])
        self.assertEqual(self.files(), [STAMP + ".csv", STAMP + ".png"])
        self.assertEqual(self.read(STAMP + ".png"), "PNG")

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_gnuplot_draws_the_script_with_its_layout(self):
        with open(bench.PLOT, encoding="utf-8") as f:
            layout = f.read()
        b = self.bench([1, 64], snapshot=snapshots(others_s=6, own_s=3))
        status, out, err = self.run_bench(b, gnuplot=shutil.which("gnuplot"), layout=layout)
        self.assertEqual((status, err, out.splitlines()[-1]), (0, "", "picture: bench/results/%s.png" % STAMP))
        with open(os.path.join(self.folder, STAMP + ".png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_gnuplot_fails(self):
        cases = [
            ('printf "\\n         plot \\$late\\n              ^\\n\\"x.gp\\" line 31: undefined variable: x\\n"; '
             'printf PART >"$out"; exit 1', "\"x.gp\" line 31: undefined variable: x"),
            ("exit 0", "it wrote nothing"),
            ('echo "cannot open pngcairo"; exit 1', "cannot open pngcairo"),
        ]
        for body, complaint in cases:
            with self.subTest(complaint=complaint):
                for name in self.files():
                    os.unlink(os.path.join(self.folder, name))
                status, out, err = self.run_bench(self.bench([1]), gnuplot=self.stand_in(body))
                self.assertEqual(status, 1)
                self.assertEqual(err, "./bootstrap bench: gnuplot could not draw the picture: %s\n" % complaint)
                self.assertEqual(out.splitlines()[-1], "no picture: gnuplot failed (above)")
                self.assertEqual(self.files(), [STAMP + ".csv"])

    def test_without_gnuplot_a_script_that_cannot_be_written(self):
        b = self.bench([1])
        real = self.results.put

        def put(name, text):
            if name.endswith(".gp"):
                raise OSError(28, "No space left on device")
            real(name, text)
        with mock.patch.object(self.results, "put", side_effect=put):
            status, out, _ = self.run_bench(b)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[-1], "no picture: gnuplot is not installed (as root: apt-get install "
                                               "gnuplot-nox), and its script could not be written: "
                                               "No space left on device")


class Interrupt(BenchCase):
    def test_ctrl_c_during_a_round(self):
        # At 64, the second concurrency, in round 5 (the 32 calls of 1's
        # eight rounds, then four rounds of four calls, then one).
        launcher = Launcher(at=32 + 16 + 1, stop=ctrl_c)
        status, out, err = self.run_bench(self.bench([1, 64, 256], launcher))
        self.assertEqual(status, 130)
        self.assertEqual(err, "./bootstrap bench: interrupted at 64 at once, round 5 of 8: no CSV or picture written\n")
        self.assertIn("| probe | 1 | 8 | 16 | 3.250 |", out)
        self.assertNotIn("| 64 |", out)
        self.assertIn("\nat 1, 8 rounds: ", out)
        self.assertNotIn("\nat 64,", out)
        self.assertEqual(self.files(), [])

    def test_a_kill_before_measuring(self):
        def prepare():
            os.kill(os.getpid(), signal.SIGTERM)
            return None, None
        status, out, err = self.captured(bench.run, self.bench([1]), prepare, "LAYOUT\n")
        self.assertEqual((status, out), (143, ""))
        self.assertEqual(err, "./bootstrap bench: interrupted before measuring: no CSV or picture written\n")

    def test_while_writing_the_results(self):
        with mock.patch("host.lanes.bench.draw", side_effect=KeyboardInterrupt):
            status, out, err = self.run_bench(self.bench([1]))
        self.assertEqual(status, 130)
        self.assertEqual(err, "./bootstrap bench: interrupted while writing the results: "
                              "bench/results/20260101T000000Z.csv written, no picture\n")
        # The table once, before the interrupt.
        self.assertEqual(out.count("| probe | 1 |"), 1)
        self.assertEqual(self.files(), [STAMP + ".csv"])

    def test_the_picture_half_drawn_is_not_left(self):
        def draw_then_stop(script, results, stamp, gnuplot):
            with open(results.part(stamp + ".png"), "w", encoding="utf-8") as f:
                f.write("PA")
            raise KeyboardInterrupt()
        with mock.patch("host.lanes.bench.draw", side_effect=draw_then_stop):
            status, _, _ = self.run_bench(self.bench([1]))
        self.assertEqual(status, 130)
        self.assertEqual(self.files(), [STAMP + ".csv"])

    def test_on_a_terminal_the_progress_line_is_ended_first(self):
        launcher = Launcher(at=6, stop=ctrl_c)
        status, out, err = self.run_bench(self.bench([1], launcher, tty=True))
        self.assertEqual(status, 130)
        self.assertTrue(out.endswith("past the baseline\033[K\n"), out)
        self.assertEqual(err, "./bootstrap bench: interrupted at 1 at once, round 2 of 8: no CSV or picture written\n")


if __name__ == "__main__":
    unittest.main()
