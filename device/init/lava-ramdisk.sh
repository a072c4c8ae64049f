#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # prompt: the setting before this part
# The LAVA ramdisk's own part of /init (the qemu and u-boot jobs' guest),
# after device/init/start.sh and the setting host/targets/lava.py gives it:
#   prompt   the root shell's prompt, which the jobs wait for
# LAVA puts its overlay (/lava-N) into the ramdisk, and types its test
# shell's commands at this prompt.
export HOME=/root TMPDIR=/tmp
# The kernel's late messages would split LAVA's signal lines.
echo 1 >/proc/sys/kernel/printk
export PS1="$prompt"
# A controlling terminal lets a job's interrupt reach the test.
exec setsid cttyhack sh
