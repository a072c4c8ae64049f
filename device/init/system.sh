#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # probe, timeout: the settings before this part
# The system lane's guest (/init after start.sh and its settings: probe, 1
# for a probe bundle's run, 0 for the suite's; timeout, the suite's limit in
# seconds): runs the bundle in /clockwait, every line it prints marked on
# the console, where the host reads it (qemu exits 0 after a panic too, so
# only these lines count), then says end and powers the machine off.
export HOME=/tmp TMPDIR=/tmp
say() { echo "clockwait-system: $*"; }
echo
if [ "$probe" = 1 ]; then
	say "kernel: $(uname -srm)"
	/clockwait/run </dev/null 2>&1 | while IFS= read -r line; do say "$line"; done
else
	/clockwait/run --timeout "$timeout" </dev/null 2>&1 | while IFS= read -r line; do say "$line"; done
fi
say end
poweroff -f
