#!/bin/sh
# run: starts a clockwait bundle's programs with the loader and libraries in
# lib/ beside this script, never the machine's own; POSIX sh and its
# built-ins alone. The host program (host/bundle.py) sets the five lines below.
#
#   ./run [OPTION...]      (suite) the suite, with the runner's options
#                          (./run --help); (probe) the probe once, with the
#                          loader's report of what it loads
#   ./run --emulator WORD [--emulator WORD...] ...
#                          the same through an emulator (qemu-arm, say), on
#                          a machine of another architecture
kind=suite
arch=amd64
loader=ld-linux-x86-64.so.2
files="clockwait clockwait-tests clockwait_standin.so clockwait_interposer.so"
libraries="ld-linux-x86-64.so.2 libc.so.6"

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
lib=$here/lib

# A file missing would be found on the machine instead, or not at all.
for file in $files; do
	[ -f "$here/$file" ] || missing="${missing:-} $file"
done
for file in $libraries; do
	[ -f "$lib/$file" ] || missing="${missing:-} lib/$file"
done
if [ -n "${missing:-}" ]; then
	echo "run: the bundle in $here lacks$missing: unpack it whole again" >&2
	exit 1
fi

emulator=
while [ "${1:-}" = --emulator ] && [ $# -ge 2 ]; do
	emulator="$emulator $2"
	shift 2
done

# A machine of another architecture cannot start the loader: say so rather
# than leave it to the shell's "cannot execute".
if [ -z "$emulator" ]; then
	"$lib/$loader" --help >/dev/null 2>&1
	status=$?
	if [ $status -ne 0 ]; then
		machine=unknown
		read -r machine </proc/sys/kernel/arch 2>/dev/null ||
			machine=$(uname -m 2>/dev/null) || machine=unknown
		if [ $status -eq 126 ]; then
			echo "run: this bundle holds Debian $arch programs, which this machine ($machine) cannot run: take the bundle of its own architecture" >&2
		else
			echo "run: the bundle's loader $lib/$loader does not start here (status $status, machine $machine)" >&2
		fi
		exit 1
	fi
fi

if [ "$kind" = suite ]; then
	passed=
	for word in $emulator; do
		passed="$passed --emulator $word"
	done
	# shellcheck disable=SC2086 # the emulator's words, split as given
	exec $emulator "$lib/$loader" --library-path "$lib" "$here/clockwait-tests" \
		$passed --loader "$lib/$loader" --library-path "$lib" "$@"
fi

[ $# -eq 0 ] || {
	echo "run: the probe takes no arguments here" >&2
	exit 2
}
# The loader reports on standard error what it loads, the probe writes its
# line at its exit: both come out here, in that order. A probe that has not
# ended after 60 s (its wait restarted for ever) is stopped, and says so.
LD_DEBUG=files
export LD_DEBUG
# shellcheck disable=SC2086 # the emulator's words, split as given
$emulator "$lib/$loader" --library-path "$lib" "$here/clockwait" 2>&1 &
probe=$!
(
	trap 'kill "$nap" 2>/dev/null; exit 0' TERM
	sleep 60 >/dev/null 2>&1 &
	nap=$!
	wait "$nap"
	kill -KILL "$probe" 2>/dev/null && echo "run: the probe had not ended after 60 s: stopped"
) &
watchdog=$!
wait "$probe"
status=$?
kill "$watchdog" 2>/dev/null
exit "$status"
