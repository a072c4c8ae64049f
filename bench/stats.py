#!/usr/bin/env python3
"""bench/run's decisions on its numbers: the statistics of the runs, the
bootstrap interval of the probe's difference from the baseline, the verdict
on a target, and whether the machine was busy while it measured.

bench/run calls it as

  stats.py quantiles             median, p95, max (nearest rank) of the
                                 numbers on standard input, as CSV
  stats.py round FILE WAIT_MS    a round's lateness past WAIT_MS of the
                                 launcher lines in FILE: its median
                                 (interpolated) and p95, as CSV
  stats.py bootstrap FILE        the median of each column of FILE's
                                 "median p95" lines and its bootstrap 95%
                                 interval, as CSV
  stats.py verdict E LO HI TARGET MARGIN_PCT
                                 met, missed or inconclusive, then after a
                                 slash "more" where more rounds could decide
  stats.py condition BEFORE AFTER HZ CORES BUSY_PCT
                                 what ran on the cores between two of
                                 bench/run's snapshots, as CSV

Standard library only; tests: bench/test_stats.py.
"""

import math
import random
import sys

RESAMPLES = 2000


def rank(values, q):
    """The nearest-rank q-quantile of values, sorted."""
    i = math.ceil(q * len(values) - 1e-6)
    return values[max(i, 1) - 1]


def quantiles(words):
    """Median, p95 and max (nearest rank) of numbers given as words; each
    is returned as it was written."""
    ordered = sorted(words, key=float)
    return rank(ordered, 0.5), rank(ordered, 0.95), ordered[-1]


def median(values):
    """The median, interpolated between the two middle ranks."""
    ordered = sorted(values)
    n = len(ordered)
    h = (n + 1) / 2
    i = int(h)
    if i >= n:
        return ordered[-1]
    return ordered[i - 1] + (h - i) * (ordered[i] - ordered[i - 1])


def lateness(lines, wait_ms):
    """The lateness past wait_ms (ms, to the µs) of each launcher line,
    whose first field is the run's length in ns."""
    return [round_ms(int(line.split()[0]) / 1e6 - wait_ms) for line in lines if line.strip()]


def round_ms(value):
    return float("%.3f" % value)


def round_quantiles(late):
    """A round's median, interpolated (with two runs, their mean, where the
    nearest rank would take whichever ended earlier), and its p95."""
    return median(late), rank(sorted(late), 0.95)


def bootstrap(rows, resamples=RESAMPLES, seed=1):
    """For each column of rows (median difference, p95 difference): the
    median over the rounds and the bootstrap 95% interval of that median,
    from resamples of the rounds with replacement, with a fixed seed so that
    the same rounds give the same interval."""
    draw = random.Random(seed)
    n = len(rows)
    out = []
    columns = list(zip(*rows))
    samples = [[] for _ in columns]
    for _ in range(resamples):
        picks = [draw.randrange(n) for _ in range(n)]
        for column, sample in zip(columns, samples):
            sample.append(median([column[j] for j in picks]))
    low = int(resamples * 0.025)
    high = int(resamples * 0.975) - 1
    for column, sample in zip(columns, samples):
        sample.sort()
        out += [median(column), sample[low], sample[high]]
    return out


def verdict(estimate, low, high, target, margin_pct):
    """The verdict on estimate, with its interval low..high, against target:
    met where the interval ends below the target, missed where it starts
    above, inconclusive otherwise and wherever the estimate is within the
    margin of the target; after a slash, "more" where the interval reaches
    within the margin and the estimate does not."""
    margin = margin_pct / 100 * target
    if target - margin < estimate < target + margin:
        return "inconclusive/"
    if high < target:
        word = "met"
    elif low > target:
        word = "missed"
    else:
        word = "inconclusive"
    more = high > target - margin and low < target + margin
    return word + ("/more" if more else "/")


def condition(before, after, hz, cores, busy_pct):
    """The condition between two snapshots (time s, load1, runnable, tasks,
    the cores' busy, idle and stolen ticks or "-", the benchmark's own CPU
    s): elapsed s; the CPU time of others (what else ran, and steal), of
    the benchmark, and stolen, in % of the cores' time (steal None where
    not reported); busy, when others took more than the benchmark and more
    than busy_pct; the load, runnable and all tasks before and after."""
    elapsed = float(after[0]) - float(before[0])
    cap = elapsed * cores
    own = (float(after[7]) - float(before[7])) / cap * 100
    steal = None
    if before[6] != "-" and after[6] != "-":
        steal = (float(after[6]) - float(before[6])) / hz / cap * 100
    others = ((float(after[4]) - float(before[4])) / hz - (float(after[7]) - float(before[7]))) / cap * 100
    others = max(others, 0) + (steal or 0)
    busy = others > own and others > busy_pct
    return {
        "elapsed": elapsed, "others": others, "own": own, "steal": steal, "busy": busy,
        "load": (before[1], after[1]), "runnable": (before[2], after[2]), "tasks": (before[3], after[3]),
    }


def condition_csv(c):
    steal = "" if c["steal"] is None else "%.1f" % c["steal"]
    return "%.1f,%.1f,%.1f,%s,%s,%s,%s,%s,%s,%s,%s" % (
        c["elapsed"], c["others"], c["own"], steal, "yes" if c["busy"] else "no",
        *c["load"], *c["runnable"], *c["tasks"])


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "quantiles":
        print(",".join(quantiles(sys.stdin.read().split())))
    elif command == "round":
        with open(args[0], encoding="ascii") as f:
            late = lateness(f, float(args[1]))
        print("%.3f,%.3f" % round_quantiles(late))
    elif command == "bootstrap":
        with open(args[0], encoding="ascii") as f:
            rows = [tuple(float(x) for x in line.split()) for line in f if line.strip()]
        print(",".join("%.3f" % x for x in bootstrap(rows)))
    elif command == "verdict":
        print(verdict(*(float(x) for x in args)))
    elif command == "condition":
        with open(args[0], encoding="ascii") as f:
            before = f.read().split()
        with open(args[1], encoding="ascii") as f:
            after = f.read().split()
        print(condition_csv(condition(before, after, float(args[2]), int(args[3]), float(args[4]))))
    else:
        print("usage: stats.py quantiles|round|bootstrap|verdict|condition ARG...", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
