// What the suite's cases need to know of where they run: the probe they
// start, the directory of the modules they preload, and how a program is
// started here. Set once from the command line (runner.cpp) before any
// case runs.

#pragma once

#include <string>
#include <vector>

struct Setup {
	// The probe under test.
	std::string probe;
	// The directory holding clockwait_standin.so and
	// clockwait_interposer.so.
	std::string modules;
	// A command the probe is started through (qemu-user and its sysroot),
	// which passes the probe's environment on with -E; empty: none.
	std::vector<std::string> emulator;
	// A dynamic loader the probe is started with, and the library path it
	// is given (a bundle's own); empty: the probe's own.
	std::string loader;
	std::string library_path;
};

const Setup &setup();

// The command line that starts the probe with ARGS and, for the probe
// itself, the environment ENV: through the emulator where there is one,
// which is passed ENV with -E, and with the dynamic loader and library path
// given, where they are (the modules' directory first, as they are
// preloaded by name).
std::vector<std::string> probe_command(
    const std::vector<std::string> &env, const std::vector<std::string> &args);

// The environment that preloads modules of the suite into the probe (names
// separated by spaces): by name, from their directory in LD_LIBRARY_PATH,
// as LD_PRELOAD splits a path at spaces. A library path the suite was given
// for the probe stays after it, so that the probe loads the NSPR it would
// load without.
std::vector<std::string> preloading(const std::string &modules);

// All that can be read from fd until its end.
std::string read_all(int fd);
