// Stand-in for a runtime that drives its clock with a periodic timer signal,
// as NSPR's builds without native threads do. Preloaded ahead of libnspr4, it
// replaces PR_EnableClockInterrupts only; built with
// CLOCKWAIT_STANDIN_LIBRARY it is a whole libnspr4.so of the probe's needs,
// an NSPR of one's own; built with CLOCKWAIT_STANDIN_WITHOUT_CLOCK as well,
// it is a libnspr4.so that lacks PR_EnableClockInterrupts, and with
// CLOCKWAIT_STANDIN_WITHOUT_SETERROR one that lacks PR_SetError: NSPRs a
// probe cannot be built against.
//
// CLOCKWAIT_STANDIN_QUIET=1 makes PR_EnableClockInterrupts start nothing, as
// in a runtime built with native threads: the wait then runs to its
// time-out, whatever NSPR the probe was built against.
// CLOCKWAIT_STANDIN_RESTART=1 installs the handler with SA_RESTART.
// CLOCKWAIT_STANDIN_ARMED_FD=N writes one byte to descriptor N once the
// timer is armed, and closes it: the suite times the wait from there.

#include <sys/time.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <prerror.h>
#include <prinit.h>

#ifndef CLOCKWAIT_STANDIN_WITHOUT_CLOCK
namespace {

constexpr suseconds_t kTickMicroseconds = 10000;

extern "C" void
tick(int /*signo*/)
{
}

} // namespace
#endif

#if defined(CLOCKWAIT_STANDIN_LIBRARY) &&                                      \
    !defined(CLOCKWAIT_STANDIN_WITHOUT_SETERROR)
extern "C" void
PR_SetError(PRErrorCode /*code*/, PRInt32 /*oserr*/)
{
}
#endif

#ifndef CLOCKWAIT_STANDIN_WITHOUT_CLOCK
extern "C" void
PR_EnableClockInterrupts(void)
{
	const char *quiet = std::getenv("CLOCKWAIT_STANDIN_QUIET");
	if (quiet != nullptr && std::strcmp(quiet, "1") == 0)
		return;
	struct sigaction action = {};
	action.sa_handler = tick;
	sigemptyset(&action.sa_mask);
	const char *restart = std::getenv("CLOCKWAIT_STANDIN_RESTART");
	if (restart != nullptr && std::strcmp(restart, "1") == 0)
		action.sa_flags = SA_RESTART;
	sigaction(SIGALRM, &action, nullptr);

	struct itimerval period = {};
	period.it_interval.tv_usec = kTickMicroseconds;
	period.it_value.tv_usec = kTickMicroseconds;
	setitimer(ITIMER_REAL, &period, nullptr);

	if (const char *armed = std::getenv("CLOCKWAIT_STANDIN_ARMED_FD")) {
		int fd = static_cast<int>(std::strtol(armed, nullptr, 10));
		if (write(fd, "", 1) != 1) {
			// Nobody is listening: the suite then says so itself.
		}
		close(fd);
	}
}
#endif
