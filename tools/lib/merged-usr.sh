# shellcheck shell=bash
# Sourced by the helpers that unpack Debian's packages into a directory of
# their own, outside dpkg (tools/lib/sysroot; the host program has its own,
# host/sysroot.py merged_usr):
# the directory made the root Debian's merged /usr would have made.

# merged_usr ROOT: joins /lib and the like of ROOT into ROOT/usr, as merged
# /usr has them, leaving links in their place; makes every absolute link
# relative, so that none leads out of ROOT; and gives ROOT an empty
# ld.so.cache, without which the emulated loader reads this machine's.
merged_usr() {
	local root=$1 dir link target
	for dir in bin sbin lib lib32 lib64 libo32 libx32; do
		if [[ -d $root/$dir && ! -L $root/$dir ]]; then
			mkdir -p "$root/usr/$dir"
			cp -a "$root/$dir/." "$root/usr/$dir/"
			rm -rf "${root:?}/$dir"
		fi
		[[ ! -e $root/usr/$dir ]] || ln -s "usr/$dir" "$root/$dir"
	done
	while IFS= read -r -d '' link; do
		target=$(readlink "$link")
		[[ $target == /* ]] || continue
		[[ $target =~ ^/(bin|sbin|lib|lib32|lib64|libo32|libx32)/ ]] && target=/usr$target
		ln -sfn "$(realpath -ms --relative-to="$(dirname "$link")" "$root$target")" "$link"
	done < <(find "$root" -type l -print0)
	mkdir -p "$root/etc"
	: >"$root/etc/ld.so.cache"
}
