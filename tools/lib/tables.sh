# shellcheck shell=bash
# Sourced after common.sh by the tools that read the project's tables: the
# calls of their one reader, tools/lib/table, for the running release.
# shellcheck disable=SC2154 # common.sh's: lib, release

# table ARG...: the tables' one reader (tools/lib/table); where it refuses,
# it has said why, and the tool exits as it did.
table() {
	"$lib/table" "$@" || exit
}

# supported_release: exits 2 unless the running release is one clockwait
# supports; a release it does not know would otherwise pass with nothing
# to do.
supported_release() {
	table arches "$release" >/dev/null
}

# The architectures of the running release, one a line.
arches() {
	table arches "$release"
}

# The architectures of the running release but this machine's.
cross_arches() {
	arches | grep -vx "$(dpkg --print-architecture)"
}

# arch_row ARCH: ARCH's GNU triplet, multiarch directory and qemu name;
# exits 2 for an architecture the running release lacks.
arch_row() {
	table arch "$1" "$release"
}
