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

// All that can be read from fd until its end.
std::string read_all(int fd);
