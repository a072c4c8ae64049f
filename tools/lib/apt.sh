# shellcheck shell=bash
# Sourced after common.sh by what installs packages on this machine or
# downloads them from Debian's archive: the host's mirrors, apt-get without
# questions, the packages a tool needs installed (as root, through sudo or
# by naming the command), and a download the archive refused.
# shellcheck disable=SC2154 # common.sh's: me, release, unavailable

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

# download_refused OUTPUT WHAT: ends the tool after a download of WHAT
# failed, apt having said OUTPUT: 69 where the archive answered 404 (it
# does not serve WHAT), a failure naming apt's error otherwise (the
# network, a proxy).
download_refused() {
	local why
	answered_404 "$1" >/dev/null || {
		why=$(grep -E '^(E|W): ' <<<"$1" | tail -n 1) || true
		fail "could not download $2: ${why:-$(tail -n 1 <<<"$1")}"
	}
	echo "$me: the archive would not serve $2" >&2
	exit "$unavailable"
}

# answered_404 OUTPUT: succeeds where apt's or mmdebstrap's OUTPUT says the
# archive answered 404 Not Found (it does not serve a package asked for);
# prints the packages' files it names there, three at the most.
answered_404() {
	grep -E ' 404 ' <<<"$1" | grep -oE '[^/ ]+_[a-z0-9]+\.deb' | sort -u | head -n 3 | paste -sd' ' || true
	grep -q ' 404 ' <<<"$1"
}
