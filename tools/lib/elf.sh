# shellcheck shell=bash
# What readelf says of an ELF file, read the same way by the lanes and by
# the checks in tests/.

# elf_needed FILE: the libraries FILE names (NEEDED), one a line.
elf_needed() {
	readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# elf_interpreter FILE: the loader FILE asks for, if any.
elf_interpreter() {
	readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p'
}

# elf_runpath FILE: FILE's run path as TYPE PATH (RUNPATH or RPATH), or
# nothing.
elf_runpath() {
	readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)) *Library r[a-z]*path: \[\(.*\)\]/\1 \2/p'
}
