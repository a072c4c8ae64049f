# shellcheck shell=bash
# Sourced by tools/lib/qa after common.sh: what the QA makes of its tools'
# output and the builds' versions, each a verdict line
#
#   qa: RELEASE TOOL: VERDICT
#
# counted in failed where it is no pass; tests/check-qa holds these to
# small fixtures (trimmed tools' logs).

# The verdicts, printed as they come; failed counts those that did not pass.
failed=0
verdict() {
	local release=$1 tool=$2 status=$3
	shift 3
	echo "qa: $release $tool: $*"
	((status == 0)) || failed=$((failed + 1))
}

# The last line of LOG matching the extended regular expression RE.
line_of() {
	grep -a -E "$2" "$1" | tail -n 1 || true
}

# piuparts_line LOG RE STATUS: piuparts' verdict in LOG (the last line
# matching RE) without its time and level; where it stopped before one, its
# first error, the cause.
piuparts_line() {
	local line prefix=""
	line=$(line_of "$1" "$2")
	if [[ -z $line ]]; then
		prefix="exit $3: "
		line=$(grep -a -m 1 'ERROR: ' "$1" | cut -c1-160 || true)
	fi
	[[ ! $line =~ ^[0-9ms.]+\ [A-Z]+:\ (.*) ]] || line=${BASH_REMATCH[1]}
	echo "$prefix$line"
}

# versions_verdict OLD NEW V-OLD V-NEW: the older release's build must have
# the lower version, or the upgrade would not replace it.
versions_verdict() {
	if dpkg --compare-versions "$3" lt "$4"; then
		verdict "$1-to-$2" versions 0 "$3 < $4"
	else
		verdict "$1-to-$2" versions 1 "$3 is not lower than $4"
	fi
}

# upgrade_verdict OLD NEW LOG STATUS V-OLD V-NEW PACKAGE...: piuparts'
# upgrade from OLD to NEW, which exited STATUS with its log in LOG, passes
# only where the dist-upgrade itself replaced each PACKAGE's V-OLD with
# V-NEW.
upgrade_verdict() {
	local old=$1 new=$2 log=$3 status=$4 v_old=$5 v_new=$6 name kept=()
	shift 6
	for name; do
		grep -qF "Unpacking $name ($v_new) over ($v_old)" "$log" || kept+=("$name")
	done
	if ((status != 0)); then
		verdict "$old-to-$new" piuparts "$status" "$(piuparts_line "$log" '(PASS|FAIL): Upgrading between|ERROR: FAIL:' "$status")"
	elif ((${#kept[@]})); then
		verdict "$old-to-$new" piuparts 1 "the dist-upgrade kept ${kept[*]} $v_old"
	else
		verdict "$old-to-$new" piuparts 0 "$(piuparts_line "$log" 'PASS: Upgrading between' 0) (${*}: $v_old -> $v_new)"
	fi
}

# qa_done: the QA's end: exit 1 where a verdict failed or could not run.
qa_done() {
	# shellcheck disable=SC2154 # qa's: logs
	((failed == 0)) || fail "$failed verdicts failed or could not run; the tools' logs are in ${logs#"$top"/}/"
	echo "qa: every verdict passed (${logs#"$top"/}/)"
}
