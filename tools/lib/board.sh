# shellcheck shell=bash
# Sourced after common.sh by the lanes that reach a board over ssh
# (tools/board, tools/lava): who it is, how ssh is asked, and what the
# board says it runs.
# shellcheck disable=SC2154 # common.sh's: me, cache
# shellcheck source=tables.sh
source "$lib/tables.sh"

# parse_target [USER@]HOST[:PORT]: sets target (USER@HOST) and port (empty
# for ssh's own).
parse_target() {
	local address=$1
	port=""
	# Neither part may start with '-', which ssh would take for an option.
	if [[ $address =~ ^([^-@:/[:space:]][^@:/[:space:]]*@)?([A-Za-z0-9._][A-Za-z0-9._-]*)(:([0-9]+))?$ ]]; then
		target=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
		port=${BASH_REMATCH[4]}
	else
		misuse "'$address' is no [USER@]HOST[:PORT]"
	fi
}

# The host keys of the boards tools/lib/emulated-board runs, a line each
# ([127.0.0.1]:PORT KEY) while it runs: the project's own file, so that the
# user's known_hosts is never edited.
emulated_known_hosts=$cache/board/known_hosts

# ssh_user: the user whose ssh the lanes use: the one who ran sudo, under
# sudo (their keys, configuration and known hosts; their agent only where
# sudo kept SSH_AUTH_SOCK), else the one running.
ssh_user() {
	if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
		echo "$SUDO_USER"
	else
		id -un
	fi
}

# board_ssh ARG...: the user's own ssh (ssh_user's), with ARGs.
board_ssh() {
	local user
	user=$(ssh_user)
	if [[ $user != "$(id -un)" ]]; then
		runuser -u "$user" -- ssh "$@"
	else
		ssh "$@"
	fi
}

# The options every ssh call takes: the user's own configuration, keys and
# agent, never a question where no one can answer it (BatchMode without a
# terminal), and a connection that gives up when it is cut. For a board
# that tools/lib/emulated-board runs, its key is read from the project's
# own known hosts after the user's (where ssh adds what it learns).
ssh_options() {
	local options=(-o ConnectTimeout=20 -o ServerAliveInterval=10 -o ServerAliveCountMax=3) theirs
	{ : </dev/tty; } 2>/dev/null || options+=(-o BatchMode=yes)
	[[ -z $port ]] || options+=(-p "$port")
	if [[ ${target#*@} == 127.0.0.1 && -n $port && -f $emulated_known_hosts ]] &&
		grep -q "^\[127\.0\.0\.1\]:$port " "$emulated_known_hosts"; then
		theirs=$(board_ssh -G -p "$port" 127.0.0.1 </dev/null 2>/dev/null |
			awk '$1 == "userknownhostsfile" { $1 = ""; sub(/^ /, ""); print; exit }') || true
		options+=(-o "UserKnownHostsFile=${theirs:+$theirs }$emulated_known_hosts")
	fi
	printf '%s\n' "${options[@]}"
}

# on_board COMMAND: runs the POSIX sh command line COMMAND on the board,
# with this one's standard streams; ssh exits 255 where it cannot connect.
on_board() {
	local options
	mapfile -t options < <(ssh_options)
	# shellcheck disable=SC2029 # made here, for the board's shell
	board_ssh "${options[@]}" "$target" "$1"
}

# why_not_reached ERRORS: ssh's own last words on why it did not connect,
# from the file ERRORS, with what to do about a refused key; where it said
# nothing but that it added a host key, that.
why_not_reached() {
	local why who hint
	why=$({ grep -v '^Warning: Permanently added' "$1" || true; } | tail -n 1)
	[[ -n $why ]] || why="ssh exited 255 and said nothing but its host-key warning (ssh -v${port:+ -p $port} $target says more)"
	if [[ $why == *"Permission denied"* ]]; then
		who=${target%%@*}
		[[ $target == *@* ]] || who="$(id -un) (ssh's default: no USER@ was given)"
		hint="the board refused $who: is that its user? Then give it your key: ssh-copy-id ${port:+-p $port }$target, or ssh-add"
		{ : </dev/tty; } 2>/dev/null || hint+="; without a terminal nothing can ask for a password"
		why+=" ($hint)"
	fi
	echo "$why"
}

# ask_board: what the board runs, as NAME VALUE lines: uname (uname -srm),
# dpkg (its Debian architecture, or none), and yes or no for sh (/bin/sh)
# and tar. Exits 1 with ssh's own words where it cannot be reached.
ask_board() {
	local out status=0 errors
	errors=$(mktemp)
	at_exit "rm -f $(printf '%q' "$errors")"
	# shellcheck disable=SC2016 # the board's own
	out=$(on_board 'echo "uname $(uname -srm)"
		if command -v dpkg >/dev/null 2>&1; then echo "dpkg $(dpkg --print-architecture)"; else echo "dpkg none"; fi
		if [ -x /bin/sh ]; then echo "sh yes"; else echo "sh no"; fi
		if command -v tar >/dev/null 2>&1; then echo "tar yes"; else echo "tar no"; fi' 2>"$errors" </dev/null) || status=$?
	if ((status == 255)); then
		fail "cannot reach $target${port:+ port $port}: $(why_not_reached "$errors")"
	fi
	((status == 0)) || fail "the board $target could not say what it runs (its shell exited $status): is its login shell a POSIX shell?"
	echo "$out"
}

# board_arch ANSWERS [ARCH]: the Debian architecture of the board that gave
# ANSWERS (ask_board): ARCH where given, else dpkg's where it has dpkg, else
# the one whose own kernel says its uname -m (an armv7l board is armhf).
board_arch() {
	local answers=$1 wanted=${2:-} dpkg machine found
	dpkg=$(awk '$1 == "dpkg" { print $2 }' <<<"$answers")
	machine=$(awk '$1 == "uname" { print $NF }' <<<"$answers")
	if [[ -n $wanted ]]; then
		found=$wanted
	elif [[ $dpkg != none && -n $dpkg ]]; then
		found=$dpkg
	else
		found=$(table machine "$machine" | head -n 1)
	fi
	if [[ -z $found ]] || ! "$lib/table" arch "$found" >/dev/null 2>&1; then
		fail "the board runs ${dpkg/none/no dpkg} on $machine: clockwait has no architecture for it on Debian $release ($(table arches | paste -sd' '))"
	fi
	echo "$found"
}

# meet_board SH TAR ARCH CHECK: asks the board what it runs (ask_board) and
# refuses one without /bin/sh or tar, saying what needs each ("the board
# has no tar, which TAR"), then runs the command CHECK (: for none), sets
# arch to the board's Debian architecture (board_arch, ARCH where it is not
# empty), said to what it says of itself (uname -srm), and prints the
# board's line, "board: TARGET runs UNAME, Debian ARCH".
meet_board() {
	local answers
	answers=$(ask_board)
	said=$(awk '$1 == "uname" { $1 = ""; sub(/^ /, ""); print }' <<<"$answers")
	grep -qx 'sh yes' <<<"$answers" || fail "the board $target has no /bin/sh, which $1"
	grep -qx 'tar yes' <<<"$answers" || fail "the board $target has no tar, which $2"
	$4
	arch=$(board_arch "$answers" "$3")
	echo "board: $target${port:+ port $port} runs $said, Debian $arch"
}
