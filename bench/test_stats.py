#!/usr/bin/env python3
"""bench/stats.py on small sets of numbers: what bench/run's table, verdict
lines and CSV would say of them."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stats  # noqa: E402

STATS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stats.py")


def cli(*args, stdin=""):
    return subprocess.run([sys.executable, STATS, *args], input=stdin, capture_output=True,
                          text=True, check=True).stdout


class Quantiles(unittest.TestCase):
    def test_nearest_rank_as_written(self):
        # Four runs: the median is the second, p95 and max the last.
        self.assertEqual(stats.quantiles(["3.000", "1.000", "2.500", "10.250"]),
                         ("2.500", "10.250", "10.250"))

    def test_p95_of_twenty_is_the_nineteenth(self):
        words = [str(i) for i in range(20, 0, -1)]
        self.assertEqual(stats.quantiles(words), ("10", "19", "20"))

    def test_one_run(self):
        self.assertEqual(stats.quantiles(["0.125"]), ("0.125", "0.125", "0.125"))

    def test_numbers_not_text_order(self):
        self.assertEqual(stats.quantiles(["9", "10", "-1"]), ("9", "10", "10"))

    def test_command_line(self):
        self.assertEqual(cli("quantiles", stdin="3\n1\n2\n"), "2,3,3\n")


class Rounds(unittest.TestCase):
    def round_of(self, lengths_ns):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            for ns in lengths_ns:
                f.write("%d 1500 100 200 1 0 0\n" % ns)
        self.addCleanup(os.unlink, f.name)
        return cli("round", f.name, "2000")

    def test_two_runs_their_mean_not_the_earlier(self):
        self.assertEqual(self.round_of([2_000_500_000, 2_001_500_000]), "1.000,1.500\n")

    def test_odd_runs_the_middle_one(self):
        self.assertEqual(self.round_of([2_003_000_000, 2_000_100_000, 2_000_200_000]), "0.200,3.000\n")

    def test_an_early_run_is_negative(self):
        self.assertEqual(self.round_of([1_999_000_000]), "-1.000,-1.000\n")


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

    def test_an_outlier_round_moves_the_median_little(self):
        rows = [(0.1, 0.1)] * 9 + [(50.0, 50.0)]
        m, _, m_high, _, _, _ = stats.bootstrap(rows)
        self.assertEqual(m, 0.1)
        self.assertLess(m_high, 50)

    def test_command_line(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("0.250 1.500\n" * 4)
        self.addCleanup(os.unlink, f.name)
        self.assertEqual(cli("bootstrap", f.name), "0.250,0.250,0.250,1.500,1.500,1.500\n")


class Verdict(unittest.TestCase):
    # estimate, low, high, target, margin % -> the verdict
    CASES = [
        ((0.1, 0.0, 0.2, 0.5, 20), "met/"),
        ((0.1, -0.1, 0.45, 0.5, 20), "met/more"),
        # The low end under the target, the high end over: not met.
        ((0.3, 0.1, 0.7, 0.5, 20), "inconclusive/more"),
        ((0.2, 0.1, 0.5, 0.5, 20), "inconclusive/more"),
        ((1.0, 0.8, 1.2, 0.5, 20), "missed/"),
        ((0.65, 0.55, 0.7, 0.5, 20), "missed/more"),
        # Within the margin of the target, whatever the interval.
        ((0.45, 0.0, 0.41, 0.5, 20), "inconclusive/"),
        ((0.55, 0.59, 0.9, 0.5, 20), "inconclusive/"),
        ((-2.0, -3.0, -1.0, 1, 20), "met/"),
    ]

    def test_cases(self):
        for args, want in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(stats.verdict(*args), want)

    def test_command_line(self):
        self.assertEqual(cli("verdict", "0.3", "0.1", "0.7", "0.5", "20"), "inconclusive/more\n")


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

    def test_steal_counts_as_others(self):
        c = self.condition(others_s=0, own_s=1, steal_ticks=800)  # 8 s stolen: 20%
        self.assertAlmostEqual(c["steal"], 20.0)
        self.assertAlmostEqual(c["others"], 20.0)
        self.assertTrue(c["busy"])

    def test_the_csv_row(self):
        before, after = self.snapshots(others_s=8, own_s=4, steal_ticks=40)
        self.assertEqual(stats.condition_csv(stats.condition(before, after, self.HZ, self.CORES, 10)),
                         "10.0,21.0,10.0,1.0,yes,0.50,1.50,1,3,200,260")

    def test_no_steal_reported(self):
        before, after = self.snapshots(others_s=1, own_s=4, steal=False)
        self.assertEqual(stats.condition_csv(stats.condition(before, after, self.HZ, self.CORES, 10)),
                         "10.0,2.5,10.0,,no,0.50,1.50,1,3,200,260")

    def test_the_benchmarks_own_time_is_not_counted_twice(self):
        # The cores' busy ticks hold the benchmark's time: others never
        # fall below nothing.
        before, after = self.snapshots(others_s=0, own_s=4)
        after[4] = "5100"  # less busy time than the benchmark's own
        self.assertEqual(stats.condition(before, after, self.HZ, self.CORES, 10)["others"], 0)

    def test_command_line(self):
        before, after = self.snapshots(others_s=8, own_s=4)
        with tempfile.TemporaryDirectory() as d:
            for name, words in (("before", before), ("after", after)):
                with open(os.path.join(d, name), "w") as f:
                    f.write(" ".join(words) + "\n")
            out = cli("condition", os.path.join(d, "before"), os.path.join(d, "after"), "100", "4", "10")
        self.assertEqual(out, "10.0,20.0,10.0,0.0,yes,0.50,1.50,1,3,200,260\n")


if __name__ == "__main__":
    unittest.main()
