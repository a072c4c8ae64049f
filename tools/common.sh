# Sourced by ./bootstrap and the lanes in tools/: what they share.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Debian release this machine runs (bookworm, trixie).
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
# Downloads kept between runs and checkouts: the target architectures' apt
# state and packages, the Debian roots CI makes.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/clockwait

# arch_row ARCH: sets triplet, multiarch and qemu from the table of
# architectures; fails for an architecture the running release lacks.
arch_row() {
	local name releases
	while read -r name triplet multiarch qemu releases; do
		[[ $name == "$1" && " $releases " == *" $release "* ]] && return 0
	done < <(grep -v '^#' "$top/cmake/architectures.txt")
	return 1
}

# The architectures of the running release, one a line.
arches() {
	awk -v r="$release" '!/^#/ && NF { for (i = 5; i <= NF; i++) if ($i == r) print $1 }' \
		"$top/cmake/architectures.txt"
}

# The architectures of the running release but this machine's.
cross_arches() {
	arches | grep -vx "$(dpkg --print-architecture)"
}

# debian_mirrors: sets archive and security to the host's mirrors of Debian's
# archive and of its security archive, those whose Release files say Debian or
# Debian-Security (third-party repositories are left out); Debian's own
# hosts where the host names none.
debian_mirrors() {
	local label uri
	archive=http://deb.debian.org/debian security=http://deb.debian.org/debian-security
	while read -r label uri; do
		case $label in
		Debian) archive=$uri ;;
		Debian-Security) security=$uri ;;
		esac
	done < <(apt-get indextargets --format '$(LABEL) $(CODENAME) $(COMPONENT) $(REPO_URI)' \
		'Created-By: Packages' 2>/dev/null |
		awk -v r="$release" '$2 ~ "^" r && $3 == "main" { print $1, $4 }')
}

# need PACKAGE...: installs the packages that are not installed yet, with
# apt-get as root, through sudo where it is allowed without a password;
# otherwise prints the command to run as root and exits.
need() {
	local missing=() pkg
	for pkg in "$@"; do
		[[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null) == "ii "* ]] ||
			missing+=("$pkg")
	done
	((${#missing[@]})) || return 0
	local sudo=()
	if ((EUID != 0)); then
		if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
			echo "clockwait needs these packages; as root, run:" >&2
			echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
			exit 1
		fi
		sudo=(sudo -n)
	fi
	echo "installing: ${missing[*]}"
	"${sudo[@]}" apt-get update -qq
	"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -qq --no-install-recommends \
		-o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}
