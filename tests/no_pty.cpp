// Preloaded into the suite's runner by check_runner.py, makes this machine
// one without pseudo-terminals: posix_openpt fails as it does where there is
// no /dev/ptmx (ENOENT), and the cases that need a terminal skip. It says so
// on standard error as some tools do, in colour, with markup and a byte that
// is not UTF-8, so that the XML report is seen to hold whatever a case
// printed.
//
// CLOCKWAIT_NO_PTY_ONCE=FILE makes only one call fail, of all the processes
// it is loaded in: the one that creates FILE; the others open their
// terminal as usual.
//
// It takes itself out of LD_PRELOAD as it loads: the runner's cases are its
// own forks and keep it, while nothing they start (the probe, an emulator of
// this machine's architecture) loads it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Whether this call is the one to fail.
bool
refused()
{
	const char *once = std::getenv("CLOCKWAIT_NO_PTY_ONCE");
	if (once == nullptr)
		return true;
	int fd = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	(void)close(fd);
	return true;
}

} // namespace

// Named by its symbol, as the interposer names select.
extern "C" int no_posix_openpt(int flags) __asm__("posix_openpt");

extern "C" int
no_posix_openpt(int flags)
{
	if (!refused()) {
		// NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
		auto *real = reinterpret_cast<int (*)(int)>(
		    dlsym(RTLD_NEXT, "posix_openpt"));
		return real(flags);
	}
	static const char said[] =
	    "no_pty: \033[31mno pseudo-terminal\033[0m\001 here: "
	    "\"<none>\" & 'none' ]]> \377\n";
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
