# shellcheck shell=bash
# Sourced by the tools' checks in shell, tests/check-*: what they share (the
# build's checks, tests/check_*.py, share tests/checks.py instead).
# shellcheck disable=SC2154 # the checks' own: work (a scratch directory), cases (fixture, check_cases)

# The tools' output is read in the C locale, whatever the builder's (on
# Debian 12, LANGUAGE would still translate under C.UTF-8).
export LC_ALL=C
unset LANGUAGE

# shellcheck source=../tools/lib/elf.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib/elf.sh"

failures=0

# fail WHAT: counts a failed case and says why; the script ends with
# finish, which exits 1 if any failed.
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

finish() {
	((failures == 0)) || exit 1
}

# skip WHY: a check that cannot run here is skipped (exit 77), but not in
# CI, where a missing tool is a missing install step.
skip() {
	if [[ -n ${CI:-} ]]; then
		echo "FAIL: $1; in CI no check may be skipped"
		exit 1
	fi
	echo "$1"
	exit 77
}

# pr_version INCLUDE-DIR: the NSPR version its prinit.h declares, read here
# rather than taken from the Find module the checks hold to account.
pr_version() {
	sed -n 's/^#define[ \t]*PR_VERSION[ \t]*"\(.*\)".*/\1/p' "$1/prinit.h"
}

# fixture NAME FILE SED-SCRIPT: FILE changed by the script, in WORK/NAME
# (the script's own scratch directory), and its path; a script that changes
# nothing makes no fixture, and ends the check.
fixture() {
	sed "$3" "$2" >"$work/$1"
	cmp -s "$2" "$work/$1" && { echo "FAIL: the fixture $1 changed nothing"; exit 1; }
	echo "$work/$1"
}

# check_cases RUN: each case of the array cases, NAME|INPUT|ARG|STATUS|LINE:
# RUN INPUT ARG (a function) must exit STATUS and print LINE, one line.
check_cases() {
	local case name input arg status expected got out
	for case in "${cases[@]}"; do
		IFS='|' read -r name input arg status expected <<<"$case"
		got=0
		out=$("$1" "$input" "$arg") || got=$?
		if ((got != status)); then
			fail "$name: exited $got, not $status: $out"
		elif [[ $out != "$expected" ]]; then
			fail "$name: the row is"$'\n'"  $out"$'\n'"not"$'\n'"  $expected"
		else
			echo "ok: $name"
		fi
	done
}
