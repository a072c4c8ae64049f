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
