#!/bin/busybox sh
# shellcheck shell=dash # busybox's ash, which shellcheck reads as dash
# The emulated board's own part of its /init (host/targets/emulated.py),
# after device/init/start.sh: the modules of its network card, loaded in
# the order of /lib/modules/load, the network of qemu's user networking,
# then busybox's init, which keeps the ssh server running. It says how its
# network went on the console, a "clockwait-board: " line each.
say() { echo "clockwait-board: $*"; }
mkdir -p /dev/shm
mount -t tmpfs run /run
mount -t tmpfs shm /dev/shm
while read -r module; do
	insmod "/lib/modules/$module" || say "insmod $module failed"
done </lib/modules/load
ip link set lo up
# The card is the first that is not the loopback, once its driver has it.
i=0 nic=
while [ -z "$nic" ] && [ $i -lt 100 ]; do
	for card in /sys/class/net/*; do
		card=${card##*/}
		if [ "$card" != lo ] && [ "$card" != "*" ]; then
			nic=$card
			break
		fi
	done
	[ -n "$nic" ] || sleep 0.1
	i=$((i + 1))
done
hostname board
say "uname $(uname -srm)"
if [ -n "$nic" ]; then
	ip link set "$nic" up
	ip addr add 10.0.2.15/24 dev "$nic"
	ip route add default via 10.0.2.2
	say "network up on $nic"
else
	say "network none: no network card"
fi
exec /bin/init
