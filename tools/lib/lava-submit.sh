# shellcheck shell=bash
# Sourced by tools/lava: the job through a LAVA server (--submit, --results),
# with the user's lavacli identity; lava/server speaks to the server, and
# tools/lava's read_results judges the job from what the server holds of it,
# as it does lava-run's log.
# shellcheck disable=SC2154 # tools/lava's and common.sh's: top, work, name, expected_kernel, took

# How long a job may wait for a device, and how long it may take all told.
queued_limit=${CLOCKWAIT_LAVA_QUEUED_LIMIT:-1800}
job_limit=${CLOCKWAIT_LAVA_JOB_LIMIT:-7200}

# server_judge IDENTITY JOB DIR NAME [KERNEL]: waits for the job, writes
# the server's log of it with the server's results (DIR/server-log.yaml),
# prints the suite's lines, what the server called the job, and the table
# row; true only for a pass.
server_judge() {
	local identity=$1 job=$2 dir=$3 row=$4 kernel=${5:-} health why said
	"$top/lava/server" wait "$identity" "$job" --queued-limit "$queued_limit" --limit "$job_limit" || exit 1
	said=$("$top/lava/server" log "$identity" "$job" "$dir/server-log.yaml") || exit 1
	# The time in the row is the job's on its device, as the server says.
	# shellcheck disable=SC2034 # read_results puts it in the row
	read -r health took <<<"$said"
	echo "lava: the server calls job $job $health, the verdict is the cases'"
	echo
	read_results "$dir/server-log.yaml" "$dir/suite.txt" "$row" "$kernel" >"$dir/result" || true
	sed '$d' "$dir/result"
	echo
	suite_table_head
	tail -n 1 "$dir/result"
	why=$(<"$dir/suite.txt.why")
	[[ $why == pass ]] || [[ $row == "job $job" ]] || why="$row: $why"
	[[ $why == pass ]] || fail "the suite did not pass in LAVA job $job: $why"
}

# server_submit IDENTITY: submits the job in $work, says where its files
# must be for the worker, and judges it.
server_submit() {
	local identity=$1 job
	if [[ -z $url_base ]]; then
		echo "lava: the job names its files by file:// paths of this machine: only a worker on this machine can run it (--url BASE names them for any)"
	elif [[ -z $publish ]]; then
		echo "lava: the job's files are in $work/publish/, which must be served at $url_base/ before the job starts"
	fi
	job=$("$top/lava/server" submit "$identity" "$work/job.yaml") || exit 1
	echo "lava: submitted $name as job $job (lavacli identity $identity; cancel it with lavacli --identity $identity jobs cancel $job)"
	server_judge "$identity" "$job" "$work" "$name" "$expected_kernel"
}

# server_results IDENTITY JOB: judges a job the server has already run.
server_results() {
	local dir
	dir=$(mktemp -d)
	at_exit "rm -rf $(printf '%q' "$dir")"
	server_judge "$1" "$2" "$dir" "job $2"
}

# publish_files DIR: copies the job's files, named by their content, into
# DIR (which a web server serves at --url's BASE); a name already there
# holds the same bytes.
publish_files() {
	mkdir -p "$1"
	cp -Rn "$work/publish/." "$1/"
	echo "lava: published the job's files in $1"
}
