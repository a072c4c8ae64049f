// launcher N PROGRAM [ARG...]: starts N instances of PROGRAM at once and
// prints one line per instance when all have ended:
//
//   elapsed_ns maxrss_kb user_us sys_us voluntary_cs involuntary_cs status
//
// elapsed runs from the moment all instances are let go to the moment the
// instance is reaped. The launcher stays small so that the pages a child
// shares with it before exec do not inflate the child's peak resident size.

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// host/lanes/bench.py states the same limit.
constexpr long kMaxInstances = 1024;

long long
now_ns()
{
	struct timespec ts = {};
	(void)clock_gettime(CLOCK_MONOTONIC, &ts);
	constexpr long long kNs = 1000000000LL;
	return (ts.tv_sec * kNs) + ts.tv_nsec;
}

long long
microseconds(const struct timeval &tv)
{
	constexpr long long kUs = 1000000LL;
	return (tv.tv_sec * kUs) + tv.tv_usec;
}

[[noreturn]] void
die(const char *what)
{
	std::perror(what);
	std::exit(1);
}

// N in plain decimal, 1 to kMaxInstances; 0 for anything else.
long
parse_count(const char *arg)
{
	long n = 0;
	for (const char *p = arg; *p != '\0'; ++p) {
		if (*p < '0' || *p > '9' || (p == arg && *p == '0'))
			return 0;
		n = n * 10 + (*p - '0');
		if (n > kMaxInstances)
			return 0;
	}
	return n;
}

struct Child {
	pid_t pid;
	long long end_ns;
	int status;
	struct rusage usage;
};

// Ends the children forked so far before they are let go, so that none
// runs the program unwatched after the launcher has given up.
[[noreturn]] void
abandon(const char *what, Child *children, const Child *forked)
{
	int saved = errno;
	for (Child *c = children; c != forked; ++c) {
		kill(c->pid, SIGKILL);
		waitpid(c->pid, nullptr, 0);
	}
	errno = saved;
	die(what);
}

} // namespace

int
main(int argc, char *argv[])
{
	if (argc < 3) {
		(void)std::fprintf(
		    stderr, "usage: launcher N PROGRAM [ARG...]\n");
		return 2;
	}
	long n = parse_count(argv[1]);
	if (n == 0) {
		(void)std::fprintf(stderr,
		    "launcher: N must be a whole number from 1 to %ld\n",
		    kMaxInstances);
		return 2;
	}
	int go[2];
	if (pipe2(go, O_CLOEXEC) != 0)
		die("launcher: pipe");
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0)
		die("launcher: /dev/null");
	// calloc rather than std::vector: the launcher needs no C++ runtime.
	auto *children = static_cast<Child *>(
	    std::calloc(static_cast<size_t>(n), sizeof(Child)));
	if (children == nullptr)
		die("launcher: calloc");
	const Child *const end = children + n;
	for (Child *c = children; c != end; ++c) {
		c->pid = fork();
		if (c->pid < 0)
			abandon("launcher: fork", children, c);
		if (c->pid == 0) {
			// Wait for the start signal: the pipe closing.
			close(go[1]);
			char byte = 0;
			while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
			}
			if (dup2(null, STDIN_FILENO) < 0 ||
			    dup2(null, STDOUT_FILENO) < 0)
				_exit(126);
			execv(argv[2], argv + 2);
			_exit(127);
		}
	}
	close(go[0]);
	long long start = now_ns();
	close(go[1]);
	for (long left = n; left > 0; --left) {
		int status = 0;
		struct rusage usage = {};
		pid_t pid = wait4(-1, &status, 0, &usage);
		long long reaped = now_ns();
		if (pid < 0)
			die("launcher: wait4");
		for (Child *c = children; c != end; ++c) {
			if (c->pid == pid) {
				c->end_ns = reaped;
				c->status = status;
				c->usage = usage;
				break;
			}
		}
	}
	for (const Child *c = children; c != end; ++c)
		std::printf("%lld %ld %lld %lld %ld %ld %d\n",
		    c->end_ns - start, c->usage.ru_maxrss,
		    microseconds(c->usage.ru_utime),
		    microseconds(c->usage.ru_stime), c->usage.ru_nvcsw,
		    c->usage.ru_nivcsw, c->status);
	std::free(children);
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		die("launcher: standard output");
	return 0;
}
