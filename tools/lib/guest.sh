# shellcheck shell=bash
# Sourced after common.sh by the lanes that boot Debian's own kernels in
# emulated machines (tools/system, tools/board): a kernel row's fields, the
# packages a guest is made of (downloaded for its architecture, checked,
# kept in $cache/system and unpacked, never installed), its initramfs, and
# qemu.
# shellcheck disable=SC2154 # common.sh's: release, cache, lib, me, unavailable
# shellcheck source=apt.sh
source "$lib/apt.sh"
# shellcheck source=tables.sh
source "$lib/tables.sh"

# kernel_row ROW: sets arch, kernel_arch, meta, qemu_package, emulator,
# machine, cpu, console, uname, image and append from the kernel table's
# row ROW for the running release (exits 2 for a row it lacks).
# shellcheck disable=SC2034 # for the callers
kernel_row() {
	local fields
	fields=$(table kernel "$1" "$release")
	read -r arch kernel_arch meta qemu_package emulator machine cpu console uname image append <<<"$fields"
}

# verified DEB SHA256: whether DEB is whole, and the archive's when a hash
# is given.
verified() {
	[[ -f $1 ]] && dpkg-deb --info "$1" >/dev/null 2>&1 &&
		[[ -z $2 || $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]
}

# deb_uri ARCH PKG [RELEASE]: the file name and SHA256 of the archive's
# current .deb of PKG for ARCH (of RELEASE, by default the running one), as
# NAME HASH (HASH empty where apt gives none). apt's answer ('URI' NAME SIZE
# HASH) is read from its standard output alone: target-apt's own update
# says its progress before it, on standard error. Fails naming apt's error
# where it gives no answer.
deb_uri() {
	local arch=$1 pkg=$2 suite=${3:-$release} dir out line status=0 name hash
	dir=$(mktemp -d)
	# In an empty directory: apt names nothing that is already there.
	out=$(cd "$dir" && "$lib/target-apt" ${3:+--release "$3"} "$arch" apt-get download --print-uris -q "$pkg" 2>"$dir/errors") ||
		status=$?
	line=$(head -n 1 <<<"$out")
	read -r _ name _ hash <<<"$line"
	if ((status != 0)) || [[ $name != "${pkg}_"*.deb ]]; then
		out=$(grep -E '^(E|W): ' "$dir/errors" | tail -n 1) || true
		rm -rf "$dir"
		fail "Debian $suite has no $pkg for $arch to download (apt said: ${out:-${line:-nothing}})"
	fi
	rm -rf "$dir"
	[[ $hash == SHA256:* ]] && hash=${hash#SHA256:} || hash=""
	echo "$name $hash"
}

# fetch ARCH PKG: prints the path of the archive's current .deb of PKG for
# ARCH, downloading it when it is missing or damaged. Call it holding the
# lock of ARCH's download directory.
fetch() {
	local arch=$1 pkg=$2 debs=$cache/system/$release-$1 tmp line name hash deb
	line=$(deb_uri "$arch" "$pkg")
	read -r name hash <<<"$line"
	tmp=$(mktemp -d "$debs/.get.XXXXXX")
	deb=$debs/$name
	if ! verified "$deb" "$hash"; then
		echo "downloading $name" >&2
		local out
		out=$(cd "$tmp" && "$lib/target-apt" "$arch" apt-get download -q "$pkg" 2>&1) || {
			printf '%s\n' "$out" >&2
			download_refused "$out" "$pkg for $arch (Debian $release)"
		}
		verified "$tmp/$name" "$hash" ||
			fail "the download of $name does not match the archive's hash; run it again"
		mv "$tmp/$name" "$deb"
	fi
	rm -rf "$tmp"
	# Other versions of the package are of no more use, nor are kernels that
	# no meta-package has named for a month (an older ABI's).
	touch "$deb"
	find "$debs" -maxdepth 1 -name "${pkg}_*.deb" ! -name "$name" -delete
	find "$debs" -maxdepth 1 -name '*.deb' -mtime +30 -delete
	echo "$deb"
}

# unpacked DEB: prints the directory holding DEB's files, unpacked once,
# under a temporary name until whole.
unpacked() {
	local deb=$1 dir tmp
	dir=$(dirname "$deb")/unpacked/$(basename "$deb" .deb)
	if [[ ! -d $dir ]]; then
		mkdir -p "$(dirname "$dir")"
		tmp=$(mktemp -d "$dir.new.XXXXXX")
		dpkg-deb -x "$deb" "$tmp"
		mv "$tmp" "$dir"
	fi
	echo "$dir"
}

# downloads ARCH PKG...: prints the unpacked directory of each package for
# ARCH, downloaded and unpacked under ARCH's lock: guests of one
# architecture share them.
downloads() {
	local arch=$1 dir=$cache/system/$release-$1 pkg deb
	shift
	mkdir -p "$dir/unpacked"
	(
		flock 9
		rm -rf "$dir"/.get.* "$dir"/unpacked/*.new.*
		for pkg in "$@"; do
			deb=$(fetch "$arch" "$pkg")
			unpacked "$deb"
		done
		# Unpacked packages no longer downloaded go.
		for deb in "$dir"/unpacked/*; do
			[[ -f $dir/$(basename "$deb").deb ]] || rm -rf "$deb"
		done
	) 9>"$dir/lock"
}

# kernel_package ROW: the versioned kernel package the row's meta-package
# depends on now (kernel_row set).
kernel_package() {
	local out image
	out=$("$lib/target-apt" "$kernel_arch" apt-cache depends "$meta" 2>&1) ||
		fail "could not ask Debian $release for $meta ($kernel_arch): $(tail -n 1 <<<"$out")"
	image=$(awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }' <<<"$out")
	[[ -n $image ]] ||
		fail "Debian $release's $meta for $kernel_arch names no kernel: correct the row $1 in tools/kernels.txt"
	echo "$image"
}

# kernel_image DIR ROW: the kernel image of the unpacked kernel package DIR.
kernel_image() {
	local dir=$1 found
	[[ -d $dir/boot ]] ||
		fail "$(basename "$dir") has no boot/: correct the kernel column of the row $2 in tools/kernels.txt"
	found=$(find "$dir/boot" -maxdepth 1 -name "$image-*")
	[[ -n $found ]] ||
		fail "$(basename "$dir") holds no boot/$image-*; its boot/ has: $(find "$dir/boot" -mindepth 1 -maxdepth 1 -printf '%f ')- correct the image column of the row $2 in tools/kernels.txt"
	echo "${found%%$'\n'*}"
}

# busybox_of DIR: the busybox of the unpacked busybox-static package DIR
# (Debian 12 ships bin/busybox, Debian 13 usr/bin/busybox).
busybox_of() {
	local file
	for file in usr/bin/busybox bin/busybox; do
		[[ -f $1/$file ]] && echo "$1/$file" && return
	done
	fail "$(basename "$1") holds no usr/bin/busybox or bin/busybox (it has: $(cd "$1" && find . -name 'busybox*' -printf '%p ')); add its path to busybox_of in tools/lib/guest.sh"
}

# init_mounts: the start of every guest's first process, the emulated
# board's too: busybox's commands and the kernel's file systems (devpts as
# a login's terminals want it), and a writable /tmp.
init_mounts() {
	cat <<-'EOF'
		#!/bin/busybox sh
		/bin/busybox mount -t proc proc /proc
		/bin/busybox --install -s /bin
		export PATH=/usr/sbin:/usr/bin:/sbin:/bin
		mount -t sysfs sys /sys
		mount -t devtmpfs dev /dev
		mkdir -p /dev/pts
		mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
		mount -t tmpfs tmp /tmp
	EOF
}

# init_common: the start of the first process of the guests that run a
# bundle or LAVA's tests: init_mounts, a home and temporary directory in
# /tmp, and say WORDS, which prints a marked line.
init_common() {
	init_mounts
	cat <<-'EOF'
		export HOME=/tmp TMPDIR=/tmp
		say() { echo "clockwait-system: $*"; }
		echo
	EOF
}

# initramfs ROOT OUT: the newc archive of ROOT's files, owned by root.
initramfs() {
	(cd "$1" && find . -print0 | sort -z | cpio -o -0 -H newc --owner=0:0 --quiet) >"$2.new"
	mv "$2.new" "$2"
}

# qemu_command KERNEL INITRAMFS CPUS MEMORY: the emulator's command line for
# the row (kernel_row set), one word a line; more options may follow it.
qemu_command() {
	local extra=""
	[[ $append == - ]] || extra=" $append"
	printf '%s\n' "$emulator" -M "$machine" -cpu "$cpu" -smp "$3" -m "$4" \
		-nographic -no-reboot -kernel "$1" -initrd "$2" \
		-append "console=$console panic=-1 quiet$extra"
}
