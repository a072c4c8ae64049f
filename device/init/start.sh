#!/bin/busybox sh
# shellcheck shell=dash # busybox's ash, which shellcheck reads as dash
# The start of every guest's first process (/init), before its own part
# (device/init/*.sh) follows it: busybox's commands, the kernel's file
# systems (devpts as a login's terminals want it), and a writable /tmp.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmp /tmp
