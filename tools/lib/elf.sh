# shellcheck shell=bash
# What readelf says of an ELF file, read the same way by the lanes and by
# the checks in tests/, in the C locale whatever the caller's.

# elf_needed FILE: the libraries FILE names (NEEDED), one a line.
elf_needed() {
	LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# elf_interpreter FILE: the loader FILE asks for, if any.
elf_interpreter() {
	LC_ALL=C readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p'
}

# elf_runpath FILE: FILE's run path as TYPE PATH (RUNPATH or RPATH), or
# nothing.
elf_runpath() {
	LC_ALL=C readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)) *Library r[a-z]*path: \[\(.*\)\]/\1 \2/p'
}

# elf_undefined FILE: the binding and name of each symbol FILE takes from
# elsewhere, one a line.
elf_undefined() {
	LC_ALL=C readelf -W --dyn-syms "$1" |
		awk '{ for (i = 7; i < NF; i++) if ($i == "UND") { print $5, $(i + 1); break } }'
}

# elf_select_entry FILE: the C library's select entry FILE calls (select, or
# __select64 where a 32-bit target has a 64-bit time_t), if any.
elf_select_entry() {
	elf_undefined "$1" | grep -oE ' (__)?select(64)?@' | tr -d ' @' || true
}

# elf_header FILE FIELD: a field of FILE's ELF header as readelf -h names it
# (Class, Data, Type, Machine), its value alone.
elf_header() {
	LC_ALL=C readelf -h "$1" | sed -n "s/^ *$2: *//p"
}

# elf_closure ROOT MULTIARCH FILE...: the loader and every library the ELF
# files need, as the target's loader finds them: each file's run path (in
# ROOT, or on this machine for a build's own directories outside it), then
# MULTIARCH's library directories in ROOT (/ for this machine's own
# architecture). Prints one line each, the path the loader looks at and the
# file that is there, once each; fails naming a library found nowhere.
elf_closure() {
	local root=${1%/} multiarch=$2 file name dir dirs found loader
	shift 2
	local -A seen=()
	local queue=("$@")
	while ((${#queue[@]})); do
		file=${queue[0]}
		queue=("${queue[@]:1}")
		loader=$(elf_interpreter "$file")
		if [[ -n $loader && -z ${seen[$loader]:-} ]]; then
			seen[$loader]=1 seen[${loader##*/}]=1
			[[ -e $root$loader ]] || {
				echo "the loader $loader that $file asks for is not in ${root:-/}" >&2
				return 1
			}
			echo "$loader $(realpath "$root$loader")"
		fi
		mapfile -t dirs < <(elf_runpath "$file" | cut -d' ' -f2- | tr ':' '\n')
		dirs=("${dirs[@]//\$ORIGIN/$(dirname "$file")}")
		for name in $(elf_needed "$file"); do
			[[ -z ${seen[$name]:-} ]] || continue
			seen[$name]=1
			found=""
			for dir in "${dirs[@]}" "/usr/lib/$multiarch" /usr/lib "/lib/$multiarch" /lib; do
				if [[ -e $root$dir/$name ]]; then
					found=$root$dir/$name
				elif [[ -n $root && -e $dir/$name && $dir != /usr/* && $dir != /lib* ]]; then
					found=$dir/$name
				fi
				[[ -z $found ]] || break
			done
			[[ -n $found ]] || {
				echo "$name, needed by $file, is in none of ${dirs[*]} /usr/lib/$multiarch /usr/lib of ${root:-/}" >&2
				return 1
			}
			echo "$dir/$name $(realpath "$found")"
			queue+=("$found")
		done
	done
}
