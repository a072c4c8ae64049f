# shellcheck shell=bash
# Sourced after common.sh by the tools that run long or many commands: a
# step run quietly with its progress, the machine's budget of test
# processes, a tree's lock, and commands side by side.
# shellcheck disable=SC2154 # common.sh's: me

# quietly LOG WHAT COMMAND...: runs COMMAND with its output in LOG, saying
# every 15 seconds that WHAT goes on, with LOG's last line, so that no step
# is silent for long. An interrupt stops COMMAND with all it started.
# Returns COMMAND's status.
quietly() {
	local log=$1 what=$2 pid status=0 start=$SECONDS i traps
	shift 2
	traps=$(trap -p INT TERM HUP)
	set -m
	"$@" >"$log" 2>&1 &
	pid=$!
	set +m
	# What the stopped command exits with is no news here: the trap ends
	# the tool with 130 whatever it was.
	trap 'kill -TERM -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; exit 130' INT TERM HUP
	while kill -0 "$pid" 2>/dev/null; do
		for ((i = 0; i < 15; i++)); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 1
		done
		kill -0 "$pid" 2>/dev/null || break
		echo "$me: $what, $((SECONDS - start)) s so far: $(tail -n 1 "$log" | cut -c1-100)"
	done
	wait "$pid" || status=$?
	trap - INT TERM HUP
	eval "$traps"
	return "$status"
}

# The test processes the machine runs at once without starving them. The
# cases mostly sleep in their two-second wait, so a few a core; this is the
# budget of one ./bootstrap run, shared among its lanes.
test_budget() {
	echo $(($(nproc) * 4))
}

# lane_jobs LANES: each lane's share of the budget, at least one.
lane_jobs() {
	local jobs=$(($(test_budget) / $1))
	echo $((jobs > 0 ? jobs : 1))
}

# hold_tree DIR...: takes each DIR's lock for as long as this process (and
# what it starts) runs, so that two runs never build or test in one tree at
# once; waits, saying for whom, while another run holds one.
hold_tree() {
	local dir fd holder
	for dir in "$@"; do
		mkdir -p "$dir"
		exec {fd}<>"$dir/.lock"
		if ! flock -n "$fd"; then
			holder=$(<"$dir/.lock")
			echo "waiting for another run that uses $dir${holder:+ (pid $holder)}" >&2
			flock "$fd"
		fi
		echo "$BASHPID" >"$dir/.lock"
	done
}

# side_by_side MAX START DONE ITEM...: runs "START ITEM" in the background
# for each ITEM, at most MAX at once, each in a process group of its own, and
# "DONE ITEM STATUS" as each ends, in the order they end. An interrupt or a
# termination of the tool stops them all, with all they started, and exits
# 130.
side_by_side() {
	# Names of their own: the callbacks see this function's locals.
	local sbs_max=$1 sbs_start=$2 sbs_done=$3 sbs_item sbs_pid sbs_status
	shift 3
	local -A sbs_item_of=()
	local sbs_running sbs_ticker sbs_began=$SECONDS
	# Every half minute, what still runs: none of it may look hung.
	sbs_running=$(mktemp)
	(
		trap 'kill "$nap" 2>/dev/null; exit 0' TERM
		while :; do
			sleep 30 &
			nap=$!
			wait "$nap"
			echo "$me: still running after $((SECONDS - sbs_began)) s: $(paste -sd' ' "$sbs_running")"
		done
	) &
	sbs_ticker=$!
	set -m
	trap 'stop_side_by_side' INT TERM HUP
	for sbs_item in "$@"; do
		while ((${#sbs_item_of[@]} >= sbs_max)); do
			sbs_status=0
			wait -n -p sbs_pid "${!sbs_item_of[@]}" || sbs_status=$?
			"$sbs_done" "${sbs_item_of[$sbs_pid]}" "$sbs_status"
			unset "sbs_item_of[$sbs_pid]"
		done
		"$sbs_start" "$sbs_item" &
		sbs_item_of[$!]=$sbs_item
		printf '%s\n' "${sbs_item_of[@]}" >"$sbs_running"
	done
	while ((${#sbs_item_of[@]})); do
		sbs_status=0
		wait -n -p sbs_pid "${!sbs_item_of[@]}" || sbs_status=$?
		"$sbs_done" "${sbs_item_of[$sbs_pid]}" "$sbs_status"
		unset "sbs_item_of[$sbs_pid]"
		printf '%s\n' "${sbs_item_of[@]}" >"$sbs_running"
	done
	set +m
	trap - INT TERM HUP
	kill "$sbs_ticker" 2>/dev/null || true
	wait "$sbs_ticker" 2>/dev/null || true
	rm -f "$sbs_running"
}
stop_side_by_side() {
	trap - INT TERM HUP
	echo "$me: stopping what runs side by side" >&2
	local pid
	for pid in $(jobs -p); do
		kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
	done
	wait 2>/dev/null
	exit 130
}
