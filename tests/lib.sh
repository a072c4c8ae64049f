# shellcheck shell=bash
# Sourced by the tests/check-* scripts: what they share.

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
