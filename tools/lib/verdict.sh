# shellcheck shell=bash
# Sourced by the lanes that run the suite or the probe away from this
# machine (tools/system, tools/board, tools/lava): what their output says,
# and whether it passed. Each function is a call of tools/lib/verdicts.py,
# which reads the runner's lines (its comment says how) and holds the
# decisions its tests (tests/test_verdicts.py) hold to small fixtures.
# shellcheck disable=SC2154 # common.sh's lib

verdicts() {
	/usr/bin/python3 -B "$top/host/verdicts.py" "$@"
}

# suite_summary: reads the runner's output on standard input and prints one
# line of tab-separated fields:
#   kernel  cases  passed  failed  skipped  closed  plain  signal  failed-cases  nspr
# cases, passed, failed and skipped are counted from the case lines; closed
# is the closing line's "passed failed skipped", or - where there is none;
# plain and signal are the reports of the plain wait and the signal-driven
# run, or -; failed-cases names the failed cases, separated by spaces; nspr
# is the NSPR line without its first word (LIBRARY: WHAT), or - where there
# is none (a runner older than the line).
suite_summary() {
	verdicts summary
}

# suite_verdict SUMMARY [KERNEL]: "pass", or why the summary's run did not
# pass: no closing line (the output was cut off), a failed case, counts that
# disagree with the case lines, no case at all, a report missing, or a
# kernel other than KERNEL (as the runner prints it: Linux RELEASE MACHINE).
suite_verdict() {
	verdicts verdict "$@"
}

# suite_row NAME SUMMARY TIME VERDICT: the row of the lanes' table,
#   | row | kernel | tests passed | plain wait | signal-driven run | NSPR under test | time | result |
suite_row() {
	verdicts row "$@"
}

# The header of the table suite_row makes rows of.
suite_table_head() {
	verdicts head
}

# probe_summary ORIGINS: reads a probe bundle's output (its run: the
# loader's LD_DEBUG=files report and the probe's line) on standard input and
# prints three tab-separated fields: the libnspr4.so the loader brought in
# (with, after " = ", the file of this machine it is, from the bundle's
# ORIGINS file), the probe's line, and its other words on standard error
# (separated by " / "); - where there is none.
probe_summary() {
	verdicts probe-summary "$1"
}

# probe_verdict LINE: "ran", or why not (the probe printed no LINE, -).
probe_verdict() {
	verdicts probe-verdict "$1"
}

# probe_row NAME KERNEL NSPR LINE TIME VERDICT: a row of the table of
# --probe runs (probe_table_head), the NSPR as the file of this machine it is.
probe_row() {
	verdicts probe-row "$@"
}

# The header of the table of --probe runs:
#   | row | kernel | libnspr4.so loaded | the probe's line | time | result |
probe_table_head() {
	verdicts probe-head
}
