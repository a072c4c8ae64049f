# shellcheck shell=bash
# Sourced by the lanes that run the suite or the probe away from this
# machine (tools/system, tools/board, tools/lava): what their output says,
# and whether it passed. Each function reads text, so that the tests can
# hold it to small fixtures.
#
# The suite's runner prints (tests/runner.cpp):
#   kernel: SYSNAME RELEASE MACHINE
#   CASE RESULT MS ms             one a case, RESULT pass, fail or skip;
#     ...                         a failed case's own words, indented
#   LABEL: WHAT                   a case's report (plain wait, signal-driven run)
#   NSPR LIBRARY: WHAT            the probe's NSPR, and what it did to the wait
#   N passed, N failed[, N skipped]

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
	awk -F'\t' '
	function field(v) { return v == "" ? "-" : v }
	/^kernel: / { kernel = substr($0, 9) }
	/^[^ \t:]+ (pass|fail|skip) [0-9]+ ms$/ {
		split($0, f, " ")
		cases++; count[f[2]]++
		if (f[2] == "fail") failed_cases = failed_cases (failed_cases == "" ? "" : " ") f[1]
	}
	/^plain wait: / { plain = substr($0, 13) }
	/^signal-driven run: / { signal = substr($0, 20) }
	/^NSPR / { nspr = substr($0, 6) }
	/^[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$/ {
		split($0, f, /[ ,]+/)
		closed = f[1] " " f[3] " " (f[5] == "" ? 0 : f[5])
	}
	END {
		printf "%s\t%d\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s\n", field(kernel), cases,
			count["pass"], count["fail"], count["skip"], field(closed),
			field(plain), field(signal), field(failed_cases), field(nspr)
	}'
}

# suite_verdict SUMMARY [KERNEL]: "pass", or why the summary's run did not
# pass: no closing line (the output was cut off), a failed case, counts that
# disagree with the case lines, no case at all, a report missing, or a
# kernel other than KERNEL (as the runner prints it: Linux RELEASE MACHINE).
suite_verdict() {
	local kernel cases passed failed skipped closed plain signal failed_cases _
	IFS=$'\t' read -r kernel cases passed failed skipped closed plain signal failed_cases _ <<<"$1"
	if [[ $closed == - ]]; then
		echo "the suite never said how it went (its output was cut off)"
	elif ((failed > 0)); then
		echo "$failed failed: $failed_cases"
	elif [[ $closed != "$passed $failed $skipped" ]]; then
		echo "the closing line ($closed) does not count the case lines ($passed $failed $skipped)"
	elif ((cases == 0 || passed == 0)); then
		echo "no case passed"
	elif [[ -n ${2:-} && $kernel != "$2" ]]; then
		echo "not the row's kernel: $kernel, not $2"
	elif [[ $plain == - ]]; then
		echo "no case reported the plain wait"
	elif [[ $signal == - ]]; then
		echo "no case reported the signal-driven run"
	else
		echo pass
	fi
}

# suite_row NAME SUMMARY TIME VERDICT: the row of the lanes' table,
#   | row | kernel | tests passed | plain wait | signal-driven run | NSPR under test | time | result |
suite_row() {
	local kernel cases passed failed skipped closed plain signal failed_cases nspr tests
	IFS=$'\t' read -r kernel cases passed failed skipped closed plain signal failed_cases nspr <<<"$2"
	tests="$passed/$cases"
	((skipped == 0)) || tests+=" ($skipped skipped)"
	# The plain wait as its length; the signal-driven run as its line.
	[[ $plain == - ]] || plain=${plain##* after }
	echo "| $1 | $kernel | $tests | $plain | $signal | ${nspr:--} | $3 | $4 |"
}

# The header of the table suite_row makes rows of.
suite_table_head() {
	echo "| row | kernel | tests passed | plain wait | signal-driven run | NSPR under test | time | result |"
	echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
}

# probe_summary ORIGINS: reads a probe bundle's output (its run: the
# loader's LD_DEBUG=files report and the probe's line) on standard input and
# prints three tab-separated fields: the libnspr4.so the loader brought in
# (with, after " = ", the file of this machine it is, from the bundle's
# ORIGINS file), the probe's line, and its other words on standard error
# (separated by " / "); - where there is none.
probe_summary() {
	awk -F'\t' -v origins="$1" '
	BEGIN {
		while ((getline entry < origins) > 0) {
			split(entry, f, " "); from[f[1]] = substr(entry, length(f[1]) + 2)
		}
	}
	/^ *[0-9]+:/ {
		if (nspr == "" && match($0, /calling init: .*\/libnspr4\.so$/)) {
			nspr = substr($0, RSTART + 14)
			for (lib in from) if (substr(nspr, length(nspr) - length(lib) + 1) == lib) nspr = nspr " = " from[lib]
		}
		next
	}
	/^select returned -?[0-9]+$/ { line = $0; next }
	NF { other = other (other == "" ? "" : " / ") $0 }
	END {
		printf "%s\t%s\t%s\n", (nspr == "" ? "-" : nspr), (line == "" ? "-" : line), (other == "" ? "-" : other)
	}'
}

# The header and a row of the table of --probe runs:
#   | row | kernel | libnspr4.so loaded | the probe's line | time | result |
probe_table_head() {
	echo "| row | kernel | libnspr4.so loaded | the probe's line | time | result |"
	echo "| --- | --- | --- | --- | --- | --- |"
}
