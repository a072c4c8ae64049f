// Preloaded ahead of libnspr4 and libc, records each call of PR_SetError,
// PR_EnableClockInterrupts and select, one line each, to the file named by
// CLOCKWAIT_TRACE, then forwards it to the real function.
//
// A 32-bit target built with a 64-bit time_t calls the C library's
// __select64 instead of select, with a time-out of two 64-bit fields. Both
// entries are caught here, each read in its own layout and forwarded to its
// own namesake, whatever time_t this module was built with.
//
// CLOCKWAIT_SELECT_RESULT=N makes select return N at once instead of waiting.
// CLOCKWAIT_WAIT_FILE names a file that gets one line once the real select
// has returned:
//   RESULT MICROSECONDS ERRNO SIGNAL LIBRARY
// what it returned, how long it took (the monotonic clock, measured here
// around the call alone), errno after it (0 where it returned 0 or more),
// the first signal whose handler ran during the wait (0: none), and the
// file the probe's PR_EnableClockInterrupts was bound to (-: it was not
// called), by the loader's file name in its directory's canonical path
// (/usr/lib/x86_64-linux-gnu/libnspr4.so, as configuring names it, where
// the loader says /lib/x86_64-linux-gnu/libnspr4.so). The handlers are told
// apart by standing in for each of them, the length of the call only, with one
// that notes the signal and calls it.

#include <sys/select.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <prerror.h>
#include <prinit.h>

namespace {

void
record_to(const char *variable, const char *line)
{
	const char *path = std::getenv(variable);
	if (path == nullptr)
		return;
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	// A single append keeps each line whole; a line written in part is cut
	// short, and the case reading the trace fails on it rather than on a
	// guess. Only an interrupted write is tried again.
	size_t length = std::strlen(line);
	ssize_t written;
	do
		written = write(fd, line, length);
	while (written < 0 && errno == EINTR);
	close(fd);
}

void
record(const char *line)
{
	record_to("CLOCKWAIT_TRACE", line);
}

// The nanoseconds this process has spent runnable on a run queue, waiting
// for a processor (the second field of /proc/self/schedstat); -1 where the
// kernel does not keep it.
long long
queued_ns()
{
	int fd = open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char text[128];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	char *end = nullptr;
	(void)std::strtoull(text, &end, 10);
	if (end == text)
		return -1;
	char *field = end;
	const unsigned long long delay = std::strtoull(field, &end, 10);
	return end == field ? -1 : static_cast<long long>(delay);
}

long long
monotonic_us()
{
	struct timespec ts = {};
	(void)clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<long long>(ts.tv_sec) * 1000000) +
	    (ts.tv_nsec / 1000);
}

template <typename F>
F *
next(const char *name)
{
	// NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
	return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

const char *
nullness(const void *p)
{
	return p == nullptr ? "null" : "set";
}

// Where the probe's PR_EnableClockInterrupts went: the file holding it.
char clock_library[PATH_MAX + NAME_MAX + 2] = "-";

// The file the loader names, in its directory's canonical path.
void
note_library(const char *file)
{
	const char *slash = std::strrchr(file, '/');
	char dir[PATH_MAX];
	char real[PATH_MAX];
	const size_t length =
	    slash == nullptr ? 0 : static_cast<size_t>(slash - file);
	if (slash == nullptr || length >= sizeof dir) {
		(void)std::snprintf(
		    clock_library, sizeof clock_library, "%s", file);
		return;
	}
	std::memcpy(dir, file, length);
	dir[length] = '\0';
	if (realpath(length == 0 ? "/" : dir, real) == nullptr)
		(void)std::snprintf(
		    clock_library, sizeof clock_library, "%s", file);
	else
		(void)std::snprintf(clock_library, sizeof clock_library, "%s%s",
		    std::strcmp(real, "/") == 0 ? "" : real, slash);
}

// The probe's own handlers, while their stand-in is installed.
struct sigaction handlers[NSIG];
bool standing_in[NSIG];
volatile std::sig_atomic_t first_signal = 0;

extern "C" void
noting(int signo, siginfo_t *info, void *context)
{
	if (first_signal == 0)
		first_signal = signo;
	const struct sigaction &own = handlers[signo];
	if ((own.sa_flags & SA_SIGINFO) != 0)
		own.sa_sigaction(signo, info, context);
	else
		own.sa_handler(signo);
}

// Puts the noting handler in front of each handler the probe has.
void
note_signals()
{
	first_signal = 0;
	for (int signo = 1; signo < NSIG; ++signo) {
		standing_in[signo] = false;
		struct sigaction own = {};
		if (sigaction(signo, nullptr, &own) != 0)
			continue;
		const bool handled = (own.sa_flags & SA_SIGINFO) != 0 ||
		    (own.sa_handler != SIG_DFL && own.sa_handler != SIG_IGN);
		if (!handled)
			continue;
		handlers[signo] = own;
		struct sigaction stand = own;
		stand.sa_sigaction = noting;
		stand.sa_flags |= SA_SIGINFO;
		standing_in[signo] = sigaction(signo, &stand, nullptr) == 0;
	}
}

// Gives the probe its handlers back, as they would be now without the
// stand-in: one reset by its first signal stays reset.
void
restore_signals()
{
	for (int signo = 1; signo < NSIG; ++signo) {
		if (!standing_in[signo])
			continue;
		struct sigaction own = handlers[signo];
		if ((static_cast<unsigned>(own.sa_flags) & SA_RESETHAND) != 0 &&
		    first_signal == signo) {
			own = {};
			own.sa_handler = SIG_DFL;
		}
		(void)sigaction(signo, &own, nullptr);
	}
}

} // namespace

extern "C" void
PR_SetError(PRErrorCode code, PRInt32 oserr)
{
	char line[64];
	(void)std::snprintf(line, sizeof line, "PR_SetError %d %d\n",
	    static_cast<int>(code), static_cast<int>(oserr));
	record(line);
	next<void(PRErrorCode, PRInt32)>("PR_SetError")(code, oserr);
}

extern "C" void
PR_EnableClockInterrupts(void)
{
	record("PR_EnableClockInterrupts\n");
	auto *real = next<void()>("PR_EnableClockInterrupts");
	Dl_info info = {};
	// NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
	if (dladdr(reinterpret_cast<void *>(real), &info) != 0 &&
	    info.dli_fname != nullptr)
		note_library(info.dli_fname);
	real();
}

namespace {

// The time-out as select's entry of the given name reads it.
template <typename Seconds, typename Microseconds> struct Timeout {
	Seconds tv_sec;
	Microseconds tv_usec;
};

template <typename T>
int
traced_select(const char *entry, int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds, T *timeout)
{
	char wait[64] = "null";
	if (timeout != nullptr)
		(void)std::snprintf(wait, sizeof wait, "%llds %lldus",
		    static_cast<long long>(timeout->tv_sec),
		    static_cast<long long>(timeout->tv_usec));
	char line[128];
	(void)std::snprintf(line, sizeof line, "%s %d %s %s %s %s\n", entry,
	    nfds, nullness(readfds), nullness(writefds), nullness(exceptfds),
	    wait);
	record(line);
	if (const char *fake = std::getenv("CLOCKWAIT_SELECT_RESULT"))
		return static_cast<int>(std::strtol(fake, nullptr, 10));
	auto *real = next<int(int, fd_set *, fd_set *, fd_set *, T *)>(entry);
	const bool noted = std::getenv("CLOCKWAIT_WAIT_FILE") != nullptr;
	if (noted)
		note_signals();
	const long long queued_before = queued_ns();
	const long long begin = monotonic_us();
	int ret = real(nfds, readfds, writefds, exceptfds, timeout);
	const long long took = monotonic_us() - begin;
	const long long queued_after = queued_ns();
	// What select leaves in errno is the probe's, not this module's.
	int saved = errno;
	if (noted) {
		restore_signals();
		char wait_line[sizeof clock_library + 64];
		const long long queued =
		    queued_before < 0 || queued_after < queued_before
		    ? -1
		    : (queued_after - queued_before) / 1000;
		(void)std::snprintf(wait_line, sizeof wait_line,
		    "%d %lld %d %d %lld %s\n", ret, took, ret < 0 ? saved : 0,
		    static_cast<int>(first_signal), queued, clock_library);
		record_to("CLOCKWAIT_WAIT_FILE", wait_line);
	}
	errno = saved;
	return ret;
}

} // namespace

// Named by their symbols, as the header may rename select.
extern "C" int select_entry(int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds, Timeout<long, long> *timeout) __asm__("select");

extern "C" int
select_entry(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
    Timeout<long, long> *timeout)
{
	return traced_select(
	    "select", nfds, readfds, writefds, exceptfds, timeout);
}

#if __SIZEOF_LONG__ == 4
extern "C" int select64_entry(int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds,
    Timeout<long long, long long> *timeout) __asm__("__select64");

extern "C" int
select64_entry(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
    Timeout<long long, long long> *timeout)
{
	return traced_select(
	    "__select64", nfds, readfds, writefds, exceptfds, timeout);
}
#endif
