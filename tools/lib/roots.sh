# shellcheck shell=bash
# Sourced after common.sh by the tools that work in Debian roots of their
# own (tools/package, tools/lib/debian-root): roots made once with
# mmdebstrap and kept as tarballs in $cache/roots, unpacked afresh for each
# use, and commands run inside one.
# shellcheck disable=SC2154 # common.sh's: cache, me, unavailable
# shellcheck source=apt.sh
source "$lib/apt.sh"
# shellcheck source=jobs.sh
source "$lib/jobs.sh"

# cached_root NAME KEY SUITE MIRROR OPTION...: prints the tarball
# $cache/roots/NAME.tar, made with `mmdebstrap --format=tar OPTION... SUITE
# TARBALL MIRROR` when
# there is none, it is a week old or it was made for another KEY (what its
# making depends on). Under a lock, so that calls started together make it
# once; under a temporary name, so that an interrupted run leaves nothing a
# later one would trust. Exits 69 where the archive answered 404 for a
# package the root needs; mmdebstrap's output is in NAME.log.
cached_root() {
	local name=$1 key=$2 suite=$3 mirror=$4 dir=$cache/roots
	shift 4
	local base=$dir/$name log=$dir/${name%%.tar*}.log
	mkdir -p "$dir"
	if ! root_is_fresh "$base" "$key"; then
		(
			flock 9
			root_is_fresh "$base" "$key" && exit 0
			root_tools mmdebstrap >&2
			rm -f "$dir"/.new.*."$name"
			# mmdebstrap takes the format from the name's end.
			new=$dir/.new.$$.$name
			echo "making the root $name with mmdebstrap (a minute or two; log: $log)" >&2
			# in_root takes this machine's root away with the root's own
			# umount, which Debian 13's buildd variant leaves out.
			if ! quietly "$log" "making the root $name" mmdebstrap --include=mount "$@" "$suite" "$new" "$mirror" >&2; then
				rm -f "$new"
				# The archive may lack a package for this architecture (here:
				# Debian 13's libc6 for armel, ppc64el and s390x answer 404).
				refused=$(answered_404 "$(<"$log")") || true
				if [[ -n $refused ]]; then
					echo "$me: the archive answered 404 Not Found for ${refused//%2b/+}: the root $name cannot be made here" >&2
					exit "$unavailable"
				fi
				tail -n 15 "$log" >&2
				fail "mmdebstrap could not make the root $name; all of it is in $log"
			fi
			# (errexit is off in here, the subshell being tested)
			mv "$new" "$base" || exit
			echo "$key" >"$base.key" || exit
		) 9>"$base.lock" || return
	fi
	echo "$base"
}

# root_tools [mmdebstrap]: stops where roots cannot be entered here, before
# anything is installed or made; installs what entering them runs where it
# is missing: mount and umount, which are not Essential on Debian 13 (the
# package mount; unshare and pivot_root come with util-linux, which is);
# and, to make one, mmdebstrap.
root_tools() {
	local missing=()
	# A root's mounts are kept from this machine's by making them private,
	# which the kernel refuses (EINVAL) where / is no mount point, as in a
	# plain chroot.
	root_is_mount_point ||
		fail "/ is not a mount point here (a chroot?), so the mounts of a root of its own cannot be kept private: run this in a container, or bind-mount the chroot's directory onto itself (mount --bind DIR DIR) before entering it"
	[[ ${1:-} != mmdebstrap ]] || command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
	command -v mount >/dev/null && command -v umount >/dev/null || missing+=(mount)
	((${#missing[@]} == 0)) || need "${missing[@]}"
}

# root_is_fresh TARBALL KEY: whether the root was made less than a week ago
# for KEY.
root_is_fresh() {
	[[ -f $1 && -z $(find "$1" -mtime +6) && $(cat "$1.key" 2>/dev/null) == "$2" ]]
}

# unpack_root TARBALL: sets root to a new directory holding the root, with
# this machine's name server and name (sudo looks the name up); it goes when
# the tool exits (--one-file-system: should a mount of it ever show here,
# its files are left alone).
unpack_root() {
	root=$(mktemp -d "${TMPDIR:-/var/tmp}/clockwait-root.XXXXXX")
	at_exit "rm -rf --one-file-system $(printf '%q' "$root")"
	tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xf "$1"
	chmod 755 "$root"
	cp /etc/resolv.conf /etc/hosts "$root/etc/"
}

# root_is_mount_point: whether this machine's / is a mount point (it is
# not in a chroot of a directory that is none).
root_is_mount_point() {
	[[ -r /proc/self/mountinfo ]] || return 0
	awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# in_root ROOT [--bind DIR]... COMMAND...: runs COMMAND as root in the
# unpacked ROOT, with each DIR of this machine at its own path there, in
# mount and PID namespaces of their own with the kernel's file systems and a
# /tmp of its own: the mounts, and whatever COMMAND leaves running, go when
# it ends; an interrupt or a termination ends it all. The root is entered
# with pivot_root, not chroot: in a chroot the kernel refuses the user
# namespaces that autopkgtest's unshare backend and mmdebstrap make, and
# roots nest. Returns COMMAND's status; an interrupt ends the tool (130).
in_root() {
	local dir=$1 binds=() child status=0
	shift
	root_tools
	while [[ ${1:-} == --bind ]]; do
		binds+=("$(realpath "$2")")
		shift 2
	done
	# PID 1 in there is this shell; when it ends, the kernel kills whatever
	# is left.
	# shellcheck disable=SC2016 # the inner script's own
	unshare --mount --propagation private --pid --fork --kill-child bash -c '
		set -e
		root=$1 n=$2
		shift 2
		mount --bind "$root" "$root"
		mount -t proc proc "$root/proc"
		mount --rbind /dev "$root/dev"
		mount --rbind /sys "$root/sys"
		mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
		for ((i = 0; i < n; i++)); do
			mkdir -p "$root$1"
			mount --bind "$1" "$root$1"
			shift
		done
		cd "$root"
		mkdir -p .old-root
		pivot_root . .old-root
		umount -l /.old-root
		rmdir /.old-root
		cd /
		"$@"
	' "$me (in its root)" "$dir" "${#binds[@]}" "${binds[@]}" "$@" <&0 &
	# unshare blocks SIGINT and SIGTERM while it waits; killing it kills
	# the namespace's PID 1 (--kill-child), and with it all of COMMAND.
	child=$!
	local stopped=0
	trap 'stopped=1; kill -KILL "$child" 2>/dev/null || true' INT TERM HUP
	# (bash's own "Killed" line for the killed unshare is no news)
	wait "$child" 2>/dev/null || status=$?
	while kill -0 "$child" 2>/dev/null; do
		status=0
		wait "$child" 2>/dev/null || status=$?
	done
	trap - INT TERM HUP
	# Interrupted, the tool ends as an interrupted tool does, not as if
	# COMMAND had failed.
	((!stopped)) || exit 130
	return "$status"
}

# build_dep_hooks [OPTION...]: sets deps_key, what a root with the source
# package's build-dependencies depends on (debian/control and the tool that
# makes it), and deps_hooks, the mmdebstrap options that install them in
# the root: apt-get build-dep OPTION... on a copy of debian/control and
# debian/changelog. The caller makes both its locals.
# shellcheck disable=SC2034 # the caller's
build_dep_hooks() {
	local deps
	deps=$(mktemp -d)
	at_exit "rm -rf $(printf '%q' "$deps")"
	mkdir "$deps/debian"
	cp debian/control debian/changelog "$deps/debian/"
	deps_key=$(cat debian/control "$0" | sha256sum | cut -d' ' -f1)
	# The hooks' $1 is the root, as mmdebstrap passes it.
	# shellcheck disable=SC2016
	deps_hooks=(
		--customize-hook='mkdir -p "$1/tmp/deps"'
		--customize-hook="copy-in $deps/debian /tmp/deps"
		--customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends ${*:+$* }/tmp/deps"
		--customize-hook='rm -rf "$1/tmp/deps"'
	)
}
