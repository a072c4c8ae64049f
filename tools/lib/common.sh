# shellcheck shell=bash
# Sourced by ./bootstrap and the lanes in tools/: what they share.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Debian release this machine runs (bookworm, trixie).
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
# Downloads kept between runs and checkouts: the target architectures' apt
# state and packages, the Debian roots CI makes.
# shellcheck disable=SC2034 # for the scripts that source this
cache=${XDG_CACHE_HOME:-$HOME/.cache}/clockwait

# fail MESSAGE: says what is wrong, in the name of the script that found it,
# and exits 1.
fail() {
	local name=${0#"$top"/}
	echo "${name#./}: $*" >&2
	exit 1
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

# arch_row ARCH: prints ARCH's GNU triplet, multiarch directory and qemu
# name from the table of architectures; fails for an architecture the
# running release lacks.
arch_row() {
	awk -v a="$1" -v r="$release" '!/^#/ && $1 == a {
		for (i = 5; i <= NF; i++) if ($i == r) { print $2, $3, $4; found = 1 }
	} END { exit !found }' "$top/cmake/architectures.txt"
}

# The releases the table of architectures knows, one a line.
releases() {
	awk '!/^#/ && NF { for (i = 5; i <= NF; i++) print $i }' "$top/cmake/architectures.txt" |
		sort -u
}

# supported_release: exits with a message unless the running release is one
# the table of architectures knows; a release it does not know would
# otherwise pass with nothing to do.
supported_release() {
	releases | grep -qx -- "$release" && return 0
	echo "clockwait supports Debian $(releases | paste -sd' ' | sed 's/ / and /g'); this machine runs '$release'" >&2
	exit 2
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

# The architectures of the running release, one a line.
arches() {
	awk -v r="$release" '!/^#/ && NF { for (i = 5; i <= NF; i++) if ($i == r) print $1 }' \
		"$top/cmake/architectures.txt"
}

# The architectures of the running release but this machine's.
cross_arches() {
	arches | grep -vx "$(dpkg --print-architecture)"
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
# questions or recommends, saying only what goes wrong.
apt_quiet() {
	DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends \
		-o DPkg::Lock::Timeout=600 "$@" >/dev/null \
		2> >(grep -v 'since apt-utils is not installed' >&2)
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
# that is allowed, or asking for it on the terminal. Failing that, it prints
# TYPED, the same for a person to run as root, and exits. RUN may use
# apt_quiet.
as_root() {
	local what=$1 typed=$2 run
	# One at a time: apt-get update does not wait for another's lock.
	run="$(declare -f apt_quiet); mkdir -p /run/lock && exec 9>/run/lock/clockwait-apt.lock && flock 9 && $3"
	if ((EUID == 0)); then
		echo "installing $what with apt-get (a minute or more)"
		bash -c "$run"
		return
	fi
	# sudo asks for a password on the controlling terminal, if there is one.
	if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { : </dev/tty; } 2>/dev/null; }; then
		if sudo -n true 2>/dev/null; then
			echo "installing $what with sudo apt-get (a minute or more)"
		else
			echo "clockwait needs $what; installing them with sudo, which may ask for your password"
		fi
		sudo bash -c "$run" && return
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
# (as_root).
need() {
	local missing
	mapfile -t missing < <(missing "$@")
	((${#missing[@]})) || return 0
	as_root "the packages ${missing[*]}" \
		"apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" \
		"apt-get update -qq && apt_quiet install ${missing[*]}"
}
