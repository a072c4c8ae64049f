"""The benchmark's decisions on its numbers: the statistics of the runs, the
probe's difference from the baseline round by round, the bootstrap interval
of that difference, the verdict on each target, whether more rounds could
settle it, and whether the machine was busy while it measured.

Standard library only; host/lanes/bench.py measures and reports, its tests
are host/tests/test_bench.py."""

import math
import random
import re
from collections import namedtuple

# The wait both programs make (ms): lateness is measured past it.
WAIT_MS = 2000
# Rounds per concurrency. A round launches each program twice, in mirrored
# order (baseline probe probe baseline, then the other way round), so that
# drift and whatever the first launch leaves to the second weigh on both
# alike; rounds are added four at a time so that both orders stay even.
# Eight rounds, and up to twenty where a result sits near its target, keep
# the default run within about five minutes.
ROUNDS_FIRST = 8
ROUNDS_MORE = 4
ROUNDS_MAX = 20
# The probe's added lateness: targets at the median and at p95 (ms).
TARGET_MEDIAN_MS = 0.5
TARGET_P95_MS = 1.0
# Closer to its target than this share of it (%), a difference is not
# decided: reruns on one machine would fall on either side. Where its
# interval reaches that close, more rounds narrow the interval.
MARGIN_PCT = 20
# The machine counts as busy, for a concurrency, when what else ran on the
# cores the benchmark may use (their CPU time less the benchmark's own, plus
# the time the hypervisor stole from them) took more CPU time than the
# benchmark itself, and more than this share of those cores' time (%). Idle,
# the cores of a shared machine show a few percent of others' short tasks.
BUSY_PCT = 10
# Resamples of the rounds for the bootstrap interval.
RESAMPLES = 2000


def rank(values, q):
    """The nearest-rank q-quantile of values, sorted."""
    i = math.ceil(q * len(values) - 1e-6)
    return values[max(i, 1) - 1]


def quantiles(values):
    """Median, p95 and max (nearest rank) of values."""
    ordered = sorted(values)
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


def round_ms(value):
    """VALUE to the µs, as the table and the CSV write it."""
    return float("%.3f" % value)


def lateness(lines, wait_ms=WAIT_MS):
    """The lateness past wait_ms (ms, to the µs) of each launcher line,
    whose first field is the run's length in ns."""
    return [round_ms(int(line.split()[0]) / 1e6 - wait_ms) for line in lines if line.strip()]


def round_quantiles(late):
    """A round's median, interpolated (with two runs, their mean, where the
    nearest rank would take whichever ended earlier), and its p95, to the
    µs."""
    return round_ms(median(late)), round_ms(rank(sorted(late), 0.95))


def round_difference(baseline_lines, probe_lines):
    """A round's difference, probe less baseline, of the two programs'
    median and of their p95 lateness (ms, to the µs)."""
    baseline, probe = round_quantiles(lateness(baseline_lines)), round_quantiles(lateness(probe_lines))
    return round_ms(probe[0] - baseline[0]), round_ms(probe[1] - baseline[1])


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


def verdict(estimate, low, high, target, margin_pct=MARGIN_PCT):
    """The verdict on estimate, with its interval low..high, against target,
    and whether more rounds could settle it: met where the interval ends
    below the target, missed where it starts above, inconclusive otherwise
    and wherever the estimate is within the margin of the target (more
    rounds cannot move it out); more where the interval reaches within the
    margin and the estimate does not."""
    margin = margin_pct / 100 * target
    if target - margin < estimate < target + margin:
        return "inconclusive", False
    if high < target:
        word = "met"
    elif low > target:
        word = "missed"
    else:
        word = "inconclusive"
    return word, high > target - margin and low < target + margin


# The comparison of the probe with the baseline over a concurrency's
# rounds: for the median and for p95, the difference (ms), its interval and
# the verdict; more, where more rounds could settle one of them.
Comparison = namedtuple("Comparison", "median median_low median_high median_verdict "
                                      "p95 p95_low p95_high p95_verdict more")


def compare(differences):
    """The Comparison over DIFFERENCES, the rounds' (median, p95)
    differences; the verdicts judge the figures as they are written, to the
    µs."""
    m, m_low, m_high, p, p_low, p_high = (round_ms(x) for x in bootstrap(differences))
    m_verdict, m_more = verdict(m, m_low, m_high, TARGET_MEDIAN_MS)
    p_verdict, p_more = verdict(p, p_low, p_high, TARGET_P95_MS)
    return Comparison(m, m_low, m_high, m_verdict, p, p_low, p_high, p_verdict, m_more or p_more)


def rounds_planned(planned, comparison):
    """The rounds a concurrency runs once PLANNED rounds are done and their
    COMPARISON made: four more where more rounds could settle a verdict,
    up to the cap."""
    if comparison.more and planned < ROUNDS_MAX:
        return planned + ROUNDS_MORE
    return planned


def cpus(listing):
    """The cores of a kernel's CPU list ("0-3,8,10-11")."""
    cores = set()
    for part in listing.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def snapshot(loadavg, stat, cores, now, own):
    """What the CORES have done so far, and the machine's load, from the
    text of /proc/loadavg and /proc/stat, at time NOW (s), the benchmark's
    own CPU time then being OWN (s): the words time, load1, runnable and
    all tasks, the cores' busy, idle and stolen ticks (steal "-" where the
    kernel does not report it), own CPU."""
    words = loadavg.split()
    runnable, _, tasks = words[3].partition("/")
    busy = idle = steal = 0
    reported = True
    for line in stat.splitlines():
        core = re.match(r"cpu([0-9]+) ", line)
        if not core or int(core.group(1)) not in cores:
            continue
        ticks = [int(x) for x in line.split()[1:]]
        busy += ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6]
        idle += ticks[3] + ticks[4]
        if len(ticks) >= 8:
            steal += ticks[7]
        else:
            reported = False
    return ["%.6f" % now, words[0], runnable, tasks, str(busy), str(idle), str(steal) if reported else "-",
            "%.3f" % own]


def condition(before, after, hz, cores, busy_pct=BUSY_PCT):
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


def condition_fields(c):
    """A condition as the CSV's fields elapsed_s to tasks_after."""
    steal = "" if c["steal"] is None else "%.1f" % c["steal"]
    return ["%.1f" % c["elapsed"], "%.1f" % c["others"], "%.1f" % c["own"], steal, "yes" if c["busy"] else "no",
            *c["load"], *c["runnable"], *c["tasks"]]
