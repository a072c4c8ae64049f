"""The lanes, a module each: one mode's build and checks for its targets.
Each has main(ARGS) -> exit status, ARGS the words after the mode."""
