"""clockwait's host program: the lanes that build, test and judge the probe
on this machine, under qemu, on boards and in LAVA, and what they share.

It runs on the host, under Debian's python3 and its packages alone. What runs
on a board, a guest or a LAVA device is in device/; the templates of LAVA's
jobs and device dictionaries are in templates/.
"""
