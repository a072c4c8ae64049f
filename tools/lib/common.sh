# shellcheck shell=bash
# Sourced first by ./bootstrap, the lanes in tools/ and the helpers in
# tools/lib/: what every one of them needs (the locale, where things are,
# the tool's name, how it fails and exits, what runs at exit). The rest is
# in tools/lib/, sourced by what uses it: apt.sh (installing and
# downloading packages), jobs.sh (long and parallel steps, a tree's lock),
# tables.sh (the tables), tree.sh (build trees, copies of the checkout).
#
# Exit status, for every tool: 0 done, 1 a failure, 2 a usage mistake (an
# unknown mode, architecture or row, a wrong argument), 69 what is asked for
# is not available here (the archive does not serve an architecture's
# packages): a tool that asks another acts on that status, never on its
# wording.

# A failure inside $(...) ends the tool too: nothing half-made is used.
shopt -s inherit_errexit

# What tools print is read by tools: in the C locale, whatever the user's
# (on Debian 12, LANGUAGE would still translate under C.UTF-8).
export LC_ALL=C
unset LANGUAGE

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck disable=SC2034 # for the scripts that source this
lib=$top/tools/lib
# The Debian release this machine runs (bookworm, trixie).
# shellcheck disable=SC2034 # for the scripts that source this
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
# Downloads kept between runs and checkouts: the target architectures' apt
# state and packages, the Debian roots CI makes. Always the user's: a run
# through sudo keeps them in the XDG cache of the user who ran sudo, not in
# root's, and hands what it made there back to that user at exit.
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && ${SUDO_UID:-0} != 0 && -z ${XDG_CACHE_HOME:-} ]]; then
	sudo_home=$(getent passwd "$SUDO_USER" | cut -d: -f6) || sudo_home=""
	[[ -z $sudo_home || ! -d $sudo_home ]] || cache_home=$sudo_home/.cache
fi
# shellcheck disable=SC2034 # for the scripts that source this
cache=$cache_home/clockwait
# shellcheck disable=SC2034 # for the scripts that source this
unavailable=69

# The name a tool speaks in: its path in the checkout, or the command that
# was typed where ./bootstrap started it (./bootstrap board), which it says
# in CLOCKWAIT_AS for that tool alone, not for those the tool starts.
me=${0#"$top"/}
me=${me#./}
me=${CLOCKWAIT_AS:-$me}
unset CLOCKWAIT_AS

# fail MESSAGE: says what is wrong, in the tool's name, and exits 1.
fail() {
	echo "$me: $*" >&2
	exit 1
}

# misuse MESSAGE: says what is wrong with the command line, and exits 2.
misuse() {
	echo "$me: $*" >&2
	exit 2
}

# What nothing else reported: the command that failed and ended the tool,
# said where it failed. A command substitution or a subshell that failed
# has said why inside (this trap there, or fail, misuse, a refusal with
# exit 69), at whatever depth, so the shell around it does not say it
# again; nor does a `return` that passes on the status of such a subshell
# or of a function.
set -E
# shellcheck disable=SC2154 # set by the trap itself
trap 'status_=$?; [[ $BASH_COMMAND == *"\$("* || $BASH_COMMAND == "("* || $BASH_COMMAND == return* ]] || echo "$me: line $LINENO: $BASH_COMMAND exited $status_" >&2' ERR

# at_exit COMMAND: runs the bash command line COMMAND when the tool exits,
# however it exits; the last one registered runs first.
exit_handlers=()
at_exit() {
	exit_handlers=("$1" "${exit_handlers[@]}")
	trap 'run_exit_handlers' EXIT
}
run_exit_handlers() {
	local handler
	for handler in "${exit_handlers[@]}"; do
		eval "$handler" || true
	done
}

# What a run through sudo makes in the checkout and in the cache belongs to
# the user who ran sudo, as if they had made it: at exit, each tool hands
# over what was made (its inode changed) since the first of them started,
# so that the user's own runs later use and replace it. (The roots the
# tools unpack as root are elsewhere, under $TMPDIR.)
if ((EUID == 0)) && [[ -n ${SUDO_UID:-} && -n ${SUDO_GID:-} && $SUDO_UID != 0 ]]; then
	export CLOCKWAIT_SINCE=${CLOCKWAIT_SINCE:-$(($(date +%s) - 1))}
	# hand_back [FIND-OPTION...] DIR...: what root made in each DIR, DIR itself
	# included, becomes the user's.
	hand_back() {
		find "$@" -xdev -uid 0 -newerct "@$CLOCKWAIT_SINCE" -exec chown -h "$SUDO_UID:$SUDO_GID" {} + 2>/dev/null || true
	}
	# shellcheck disable=SC2016 # expanded when it runs
	at_exit 'hand_back "$top"; hand_back "$cache"; hand_back "$cache_home" -maxdepth 0'
fi
