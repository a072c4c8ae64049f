# shellcheck shell=bash
# Sourced after common.sh by ./bootstrap and the lanes that build or copy
# the checkout: build trees configured and built, brought up to date before
# their programs run and read back, and copies of the checkout.
# shellcheck disable=SC2154 # common.sh's: top, lib, me
# shellcheck source=jobs.sh
source "$lib/jobs.sh"
# shellcheck source=apt.sh
source "$lib/apt.sh"
# shellcheck source=tables.sh
source "$lib/tables.sh"

# A configure or build on a full disk leaves truncated files that later runs
# trip over without a word of why: refuse before, and name the disk.
enough_space() {
	local free
	free=$(df -Pk "$top" | awk 'NR == 2 { print $4 }')
	((free >= 50 * 1024)) && return
	fail "only $((free / 1024)) MiB free on the disk that holds $top;" \
		"building needs about 50 MiB: free some space, then run this again"
}

# configure DIR CMAKE-ARG...: configures the build tree DIR every time, so
# that a failed, interrupted or different configure is never taken for a
# good one. A tree's first configure shows CMake's report; later ones speak
# only on failure.
configure() {
	local dir=$1 log
	shift
	enough_space
	hold_tree "$dir"
	if [[ ! -f $dir/CMakeCache.txt ]]; then
		cmake -S "$top" -B "$dir" "$@" || {
			enough_space
			fail "configuring $dir failed"
		}
	else
		log=$(cmake -S "$top" -B "$dir" "$@" 2>&1) || {
			echo "$log" >&2
			enough_space
			fail "configuring $dir failed"
		}
	fi
}

# compile DIR [ARG...]: builds quietly; the compiler's words only when it
# fails (they are in DIR/build.log).
compile() {
	echo "building $1"
	quietly "$1/build.log" "building $1" cmake --build "$@" --parallel "$(nproc)" || {
		cat "$1/build.log" >&2
		enough_space
		fail "building $1 failed"
	}
}

# nspr_of TREE: the NSPR a tree's probe is built against, and where it was
# found, from the tree's cache; nothing for a tree not configured yet.
nspr_of() {
	local lib root
	lib=$(cache_value "$1" NSPR_LIBRARY)
	root=$(cache_value "$1" NSPR_SEARCHED_ROOT)
	[[ -n $lib ]] || return 0
	if [[ -n $root ]]; then
		echo "$lib (from NSPR_ROOT=$root)"
	else
		echo "$lib (the system's or pkg-config's: no NSPR_ROOT)"
	fi
}

# The build tree of the suite for ARCH.
tree_of() {
	if [[ $1 == "$(dpkg --print-architecture)" ]]; then echo "$top/build"; else echo "$top/build-$1"; fi
}

# fresh_suite ARCH: brings ARCH's suite tree, its bundle included, up to date
# (this machine's by the test lane's configure, another's by its cross lane)
# and prints the tree. Exits as that lane did when it fails (69 where the
# archive does not serve the architecture).
fresh_suite() {
	local arch=$1 dir status=0
	dir=$(tree_of "$arch")
	if [[ $arch == "$(dpkg --print-architecture)" ]]; then
		configure "$dir" -DBUILD_TESTING=ON -DCLOCKWAIT_REQUIRE_GTEST=ON >&2
		compile "$dir" >&2
		compile "$dir" --target bundle >&2
	else
		# What the cross lane installs, here in the foreground, where sudo
		# may ask for a password; then the lane's words only where it
		# fails, and while it builds, a line now and then.
		local triplet
		read -r triplet _ < <(table arch "$arch")
		need qemu-user "g++-$triplet" >&2
		mkdir -p "$dir"
		quietly "$dir/fresh.log" "building the $arch suite" /usr/bin/python3 -B "$top/host" cross --build-only "$arch" >&2 || status=$?
		if ((status != 0)); then
			cat "$dir/fresh.log" >&2
			exit "$status"
		fi
	fi
	echo "$dir"
}

# fresh_probe DIR: brings the probe of the build tree DIR (one's own, say)
# up to date.
fresh_probe() {
	[[ -f $1/CMakeCache.txt ]] ||
		misuse "$1 is no build tree: configure it first (cmake -S $top -B $1 ...)"
	compile "$1" --target clockwait >&2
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
