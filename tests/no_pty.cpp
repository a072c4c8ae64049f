// Preloaded into the suite's runner by check_runner.py, makes this machine
// one without pseudo-terminals: posix_openpt fails as it does where there is
// no /dev/ptmx (ENOENT), and the cases that need a terminal skip. It says so
// on standard error as some tools do, in colour and with a byte that is not
// UTF-8, so that the XML report is seen to hold whatever a case printed.
//
// It takes itself out of LD_PRELOAD as it loads: the runner's cases are its
// own forks and keep it, while nothing they start (the probe, an emulator of
// this machine's architecture) loads it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int
posix_openpt(int /*flags*/)
{
	static const char said[] =
	    "no_pty: \033[31mno pseudo-terminal\033[0m\001 here \377\n";
	if (write(STDERR_FILENO, said, sizeof said - 1) < 0) {
		// Nobody to tell.
	}
	errno = ENOENT;
	return -1;
}

namespace {

__attribute__((constructor)) void
leave_preload()
{
	(void)unsetenv("LD_PRELOAD");
}

} // namespace
