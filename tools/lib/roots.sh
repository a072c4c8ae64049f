# shellcheck shell=bash
# Sourced after common.sh by the tools that work in Debian roots of their
# own (tools/package, tools/lib/debian-root): roots made once with
# mmdebstrap and kept as tarballs in $cache/roots, unpacked afresh for each
# use, and commands run inside one.
# shellcheck disable=SC2154 # common.sh's: cache, me, unavailable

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
	local base=$dir/$name.tar log=$dir/$name.log
	mkdir -p "$dir"
	if ! root_is_fresh "$base" "$key"; then
		(
			flock 9
			root_is_fresh "$base" "$key" && exit 0
			command -v mmdebstrap >/dev/null || need mmdebstrap >&2
			rm -f "$base".new.*
			new=$(mktemp "$base.new.XXXXXX")
			echo "making the root $name with mmdebstrap (a minute or two; log: $log)" >&2
			if ! quietly "$log" "making the root $name" mmdebstrap --format=tar "$@" "$suite" "$new" "$mirror" >&2; then
				rm -f "$new"
				# The archive may lack a package for this architecture (here:
				# Debian 13's libc6 for armel, ppc64el and s390x answer 404).
				missing=$(grep -E ' 404 ' "$log" | grep -oE '[^/ ]+_[a-z0-9]+\.deb' | sort -u | head -n 3 | paste -sd' ') || true
				if [[ -n $missing ]]; then
					echo "$me: the archive answered 404 Not Found for ${missing//%2b/+}: the root $name cannot be made here" >&2
					exit "$unavailable"
				fi
				tail -n 15 "$log" >&2
				fail "mmdebstrap could not make the root $name; all of it is in $log"
			fi
			mv "$new" "$base"
			echo "$key" >"$base.key"
		) 9>"$base.lock" || return
	fi
	echo "$base"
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

# in_root ROOT COMMAND...: runs COMMAND chrooted in the unpacked ROOT, in
# mount and PID namespaces of their own, with the kernel's file systems and
# a /tmp of its own: the mounts, and whatever COMMAND leaves running, go
# when it ends; an interrupt or a termination ends it all. Returns
# COMMAND's status.
in_root() {
	local dir=$1 propagation=private child status=0
	shift
	# In a chroot (a fresh root of tools/lib/debian-root) / is no mount point
	# and cannot be made private, but that root's namespace is private
	# already.
	mountpoint -q / || propagation=unchanged
	# PID 1 in there is this shell; when it ends, the kernel kills whatever
	# is left.
	# shellcheck disable=SC2016 # the inner script's own
	unshare --mount --propagation "$propagation" --pid --fork --kill-child bash -c '
		set -e
		root=$1
		shift
		mount -t proc proc "$root/proc"
		mount --rbind /dev "$root/dev"
		mount --bind /sys "$root/sys"
		mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
		chroot "$root" "$@"
	' _ "$dir" "$@" <&0 &
	# unshare blocks SIGINT and SIGTERM while it waits; killing it kills
	# the namespace's PID 1 (--kill-child), and with it all of COMMAND.
	child=$!
	trap 'kill -KILL "$child" 2>/dev/null || true' INT TERM HUP
	wait "$child" || status=$?
	while kill -0 "$child" 2>/dev/null; do
		status=0
		wait "$child" || status=$?
	done
	trap - INT TERM HUP
	return "$status"
}
