"""The kinds of target the lanes drive, a class each: a Debian architecture
under qemu-user, a kernel row in its emulated machine, a board over ssh, an
emulated board, a LAVA job of each kind."""
