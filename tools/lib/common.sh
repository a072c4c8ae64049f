# shellcheck shell=bash
# Sourced by ./bootstrap, the lanes in tools/ and the helpers in tools/lib/:
# what they share.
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
lib=$top/tools/lib
# The Debian release this machine runs (bookworm, trixie).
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

# quietly LOG WHAT COMMAND...: runs COMMAND with its output in LOG, saying
# every 15 seconds that WHAT goes on, with LOG's last line, so that no step
# is silent for long. An interrupt stops COMMAND with all it started.
# Returns COMMAND's status.
quietly() {
	local log=$1 what=$2 pid status=0 start=$SECONDS i traps
	shift 2
	traps=$(trap -p INT TERM HUP)
	set -m
	"$@" >"$log" 2>&1 &
	pid=$!
	set +m
	# What the stopped command exits with is no news here: the trap ends
	# the tool with 130 whatever it was.
	trap 'kill -TERM -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; exit 130' INT TERM HUP
	while kill -0 "$pid" 2>/dev/null; do
		for ((i = 0; i < 15; i++)); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 1
		done
		kill -0 "$pid" 2>/dev/null || break
		echo "$me: $what, $((SECONDS - start)) s so far: $(tail -n 1 "$log" | cut -c1-100)"
	done
	wait "$pid" || status=$?
	trap - INT TERM HUP
	eval "$traps"
	return "$status"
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

# download_refused OUTPUT WHAT: ends the tool after a download of WHAT
# failed, apt having said OUTPUT: 69 where the archive answered 404 (it
# does not serve WHAT), a failure naming apt's error otherwise (the
# network, a proxy).
download_refused() {
	local why
	grep -q ' 404 ' <<<"$1" || {
		why=$(grep -E '^(E|W): ' <<<"$1" | tail -n 1) || true
		fail "could not download $2: ${why:-$(tail -n 1 <<<"$1")}"
	}
	echo "$me: the archive would not serve $2" >&2
	exit "$unavailable"
}

# table ARG...: the tables' one reader (tools/lib/table); where it refuses,
# it has said why, and the tool exits as it did.
table() {
	"$lib/table" "$@" || exit
}

# supported_release: exits 2 unless the running release is one clockwait
# supports; a release it does not know would otherwise pass with nothing
# to do.
supported_release() {
	table arches "$release" >/dev/null
}

# The architectures of the running release, one a line.
arches() {
	table arches "$release"
}

# The architectures of the running release but this machine's.
cross_arches() {
	arches | grep -vx "$(dpkg --print-architecture)"
}

# arch_row ARCH: ARCH's GNU triplet, multiarch directory and qemu name;
# exits 2 for an architecture the running release lacks.
arch_row() {
	table arch "$1" "$release"
}

# cache_value TREE NAME: the value of NAME in the build tree's CMake cache,
# nothing where the tree has none or it is NOTFOUND.
cache_value() {
	[[ -f $1/CMakeCache.txt ]] || return 0
	sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | grep -v -- '-NOTFOUND$' || true
}

# copy_checkout DEST: makes DEST a copy of the checkout's files, those git
# tracks as they are in the work tree (less those deleted); outside git,
# all but the build trees.
copy_checkout() {
	local dest=$1
	rm -rf "$dest"
	mkdir -p "$dest"
	if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
		git -C "$top" ls-files -z | while IFS= read -r -d '' file; do
			[[ -e $top/$file || -L $top/$file ]] && printf '%s\0' "$file"
		done | tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
	else
		tar -C "$top" --exclude='./build*' -cf - . | tar -C "$dest" -xf -
	fi
}

# The test processes the machine runs at once without starving them. The
# cases mostly sleep in their two-second wait, so a few a core; this is the
# budget of one ./bootstrap run, shared among its lanes.
test_budget() {
	echo $(($(nproc) * 4))
}

# lane_jobs LANES: each lane's share of the budget, at least one.
lane_jobs() {
	local jobs=$(($(test_budget) / $1))
	echo $((jobs > 0 ? jobs : 1))
}

# hold_tree DIR...: takes each DIR's lock for as long as this process (and
# what it starts) runs, so that two runs never build or test in one tree at
# once; waits, saying for whom, while another run holds one.
hold_tree() {
	local dir fd holder
	for dir in "$@"; do
		mkdir -p "$dir"
		exec {fd}<>"$dir/.lock"
		if ! flock -n "$fd"; then
			holder=$(<"$dir/.lock")
			echo "waiting for another run that uses $dir${holder:+ (pid $holder)}" >&2
			flock "$fd"
		fi
		echo "$BASHPID" >"$dir/.lock"
	done
}

# side_by_side MAX START DONE ITEM...: runs "START ITEM" in the background
# for each ITEM, at most MAX at once, each in a process group of its own, and
# "DONE ITEM STATUS" as each ends, in the order they end. An interrupt or a
# termination of the tool stops them all, with all they started, and exits
# 130.
side_by_side() {
	# Names of their own: the callbacks see this function's locals.
	local sbs_max=$1 sbs_start=$2 sbs_done=$3 sbs_item sbs_pid sbs_status
	shift 3
	local -A sbs_item_of=()
	local sbs_running sbs_ticker sbs_began=$SECONDS
	# Every half minute, what still runs: none of it may look hung.
	sbs_running=$(mktemp)
	(
		trap 'kill "$nap" 2>/dev/null; exit 0' TERM
		while :; do
			sleep 30 &
			nap=$!
			wait "$nap"
			echo "$me: still running after $((SECONDS - sbs_began)) s: $(paste -sd' ' "$sbs_running")"
		done
	) &
	sbs_ticker=$!
	set -m
	trap 'stop_side_by_side' INT TERM HUP
	for sbs_item in "$@"; do
		while ((${#sbs_item_of[@]} >= sbs_max)); do
			sbs_status=0
			wait -n -p sbs_pid "${!sbs_item_of[@]}" || sbs_status=$?
			"$sbs_done" "${sbs_item_of[$sbs_pid]}" "$sbs_status"
			unset "sbs_item_of[$sbs_pid]"
		done
		"$sbs_start" "$sbs_item" &
		sbs_item_of[$!]=$sbs_item
		printf '%s\n' "${sbs_item_of[@]}" >"$sbs_running"
	done
	while ((${#sbs_item_of[@]})); do
		sbs_status=0
		wait -n -p sbs_pid "${!sbs_item_of[@]}" || sbs_status=$?
		"$sbs_done" "${sbs_item_of[$sbs_pid]}" "$sbs_status"
		unset "sbs_item_of[$sbs_pid]"
		printf '%s\n' "${sbs_item_of[@]}" >"$sbs_running"
	done
	set +m
	trap - INT TERM HUP
	kill "$sbs_ticker" 2>/dev/null || true
	wait "$sbs_ticker" 2>/dev/null || true
	rm -f "$sbs_running"
}
stop_side_by_side() {
	trap - INT TERM HUP
	echo "$me: stopping what runs side by side" >&2
	local pid
	for pid in $(jobs -p); do
		kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
	done
	wait 2>/dev/null
	exit 130
}

# debian_mirrors: prints the host's mirror of Debian's archive and that of
# its security archive, those whose Release files say Debian or
# Debian-Security (third-party repositories are left out); Debian's own
# hosts where the host names none.
debian_mirrors() {
	local label uri archive=http://deb.debian.org/debian security=http://deb.debian.org/debian-security
	while read -r label uri; do
		case $label in
		Debian) archive=$uri ;;
		Debian-Security) security=$uri ;;
		esac
	done < <(apt-get indextargets --format "\$(LABEL) \$(CODENAME) \$(COMPONENT) \$(REPO_URI)" \
		'Created-By: Packages' 2>/dev/null |
		awk -v r="$release" '$2 ~ "^" r && $3 == "main" { print $1, $4 }')
	echo "$archive $security"
}

# apt_quiet ARG...: apt-get ARGs (install or build-dep) as root, without
# questions or recommends, saying only what goes wrong: where it fails,
# also the last of what it printed on standard output, where dpkg and the
# packages' maintainer scripts say what broke. Self-contained: as_root and
# the roots run it in a bash of their own (declare -f).
apt_quiet() {
	local said status=0
	said=$(DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends \
		-o DPkg::Lock::Timeout=600 "$@" \
		2> >(grep -v 'since apt-utils is not installed' >&2 || true)) || status=$?
	if ((status != 0)) && [[ -n $said ]]; then
		echo "apt-get $1 exited $status; the last of what it and dpkg said:" >&2
		tail -n 25 <<<"$said" >&2
	fi
	return "$status"
}

# missing PACKAGE...: prints those of the packages that are not installed.
missing() {
	local pkg
	for pkg in "$@"; do
		[[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null) == "ii "* ]] ||
			echo "$pkg"
	done
}

# as_root WHAT TYPED RUN: runs the bash command line RUN as root, to install
# WHAT: directly as root; otherwise through sudo, without a password where
# that is allowed, or asking for it on the terminal. Where sudo is not to be
# had, it prints TYPED, the same for a person to run as root, and exits 1;
# where RUN itself fails, it says so and exits 1. RUN may use apt_quiet.
as_root() {
	local what=$1 typed=$2 run status=0
	# One at a time: apt-get update does not wait for another's lock.
	run="$(declare -f apt_quiet); mkdir -p /run/lock && exec 9>/run/lock/clockwait-apt.lock && flock 9 && $3"
	if ((EUID == 0)); then
		echo "installing $what with apt-get (a minute or more)"
		bash -c "$run" "$me" || status=$?
		((status == 0)) || fail "installing $what failed (apt-get exited $status, its own words above)"
		return
	fi
	# sudo asks for a password on the controlling terminal, if there is one.
	if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { : </dev/tty; } 2>/dev/null; }; then
		if sudo -n true 2>/dev/null; then
			echo "installing $what with sudo apt-get (a minute or more)"
		else
			echo "clockwait needs $what; installing them with sudo, which may ask for your password"
		fi
		sudo bash -c "$run" "$me" || status=$?
		((status == 0)) || fail "installing $what with sudo failed (sudo exited $status, the words above are its own or apt-get's)"
		return
	fi
	{
		echo "clockwait needs $what; as root, run:"
		echo "  $typed"
		if command -v sudo >/dev/null && [[ $typed != *"'"* ]]; then
			echo "or, where you may use sudo:"
			echo "  sudo sh -c '$typed'"
		fi
	} >&2
	exit 1
}

# need PACKAGE...: installs those of the packages that are not installed yet
# (as_root), and refuses a name apt-get would read as an order to remove.
need() {
	local missing pkg
	# apt-get takes NAME- for "remove NAME": a name made from a row gone
	# wrong must never reach it so.
	for pkg in "$@"; do
		[[ $pkg =~ ^[a-z0-9][a-z0-9.+-]*[a-z0-9.+]$ ]] || fail "'$pkg' is no package name to install"
	done
	mapfile -t missing < <(missing "$@")
	((${#missing[@]})) || return 0
	as_root "the packages ${missing[*]}" \
		"apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" \
		"apt-get update -qq && apt_quiet install ${missing[*]}"
}
