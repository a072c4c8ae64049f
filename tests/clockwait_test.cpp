// Runs clockwait as a child, as a user or a harness does, and checks what
// they see: the bytes on standard output and standard error, the exit status
// and how long the wait took. Which clockwait, and how it is started, comes
// from setup() (runner.cpp).

#include <sys/types.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "suite.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The probe's time-out.
constexpr milliseconds kWait = seconds(2);
// select(2) lets the kernel end a normal task's wait up to 0.1% of the
// time-out late.
constexpr milliseconds kSlack = kWait / 1000;
// The upper bounds run from the moment the probe is seen waiting, so that
// how long it took to start (an emulator, a busy machine) never counts.
// What is left after the wait and its slack is waking, printing, exiting and
// being reaped on a busy machine. The margin stays well under a second wait,
// so a wait that is restarted with its whole time-out is still caught.
constexpr milliseconds kMargin = seconds(1);
constexpr milliseconds kLatest = kWait + kSlack + kMargin;
// Measured inside the probe around select alone, less the time the probe
// spent waiting for a processor (the kernel's run delay, which a busy
// machine or an emulated one adds), a wait that ran to its time-out ends
// late by at most the slack and the wake-up itself: well under what a wrong
// time-out adds.
constexpr milliseconds kScheduling = milliseconds(100);
// How long a probe may take to reach its wait: only a hung start-up takes
// this long.
constexpr seconds kStartLimit = seconds(45);

const std::string kZeroLine = "select returned 0\n";

// The modules the cases preload, by name from setup().modules.
constexpr const char *kStandin = "clockwait_standin.so";
constexpr const char *kInterposer = "clockwait_interposer.so";
// The C library's select entry the probe calls: __select64 where a 32-bit
// target has a 64-bit time_t.
constexpr const char *kSelectEntry = CLOCKWAIT_SELECT_ENTRY;

struct Outcome {
	std::string out;
	std::string err;
	int status = -1;
	pid_t pid = -1;
	// From the spawn to the reaping.
	milliseconds elapsed{};
	// From the moment the probe was seen waiting (see Launch::sync) to the
	// reaping; the whole run where it was not watched.
	milliseconds waited{};
	// Of waited, what the probe and this process spent runnable but
	// waiting for a processor after it was seen waiting: a busy machine's
	// doing, not theirs; 0 where the kernel does not say.
	milliseconds queued{};

	// waited, less what a busy machine added.
	milliseconds
	held() const
	{
		return waited - queued;
	}
};

// A pipe whose ends are closed with the object.
struct Pipe {
	int fd[2] = {-1, -1};
	Pipe()
	{
		if (pipe2(fd, O_CLOEXEC) != 0)
			ADD_FAILURE() << "pipe2: " << std::strerror(errno);
	}
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
	Pipe(Pipe &&) = delete;
	Pipe &operator=(Pipe &&) = delete;
	~Pipe()
	{
		for (int end : fd)
			if (end >= 0)
				close(end);
	}
	void
	close_end(int i)
	{
		close(fd[i]);
		fd[i] = -1;
	}
};

// Reads what is waiting on fd without blocking.
std::string
read_waiting(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	std::string data = read_all(fd);
	fcntl(fd, F_SETFL, flags);
	return data;
}

std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write_all(int fd, const std::string &data)
{
	ASSERT_EQ(write(fd, data.data(), data.size()),
	    static_cast<ssize_t>(data.size()));
}

// Whether this kernel names a sleeping task's wait channel in
// /proc/PID/wchan, decided once from a child known to sleep: where it does,
// only a sleep in select counts as the probe's wait; where it hides them, a
// sleeping probe is taken to be in select, a weaker condition, said once.
bool
wait_channels_shown()
{
	static const bool shown = [] {
		pid_t child = fork();
		if (child == 0) {
			(void)pause();
			_exit(0);
		}
		if (child < 0)
			return false;
		const std::string proc = "/proc/" + std::to_string(child);
		std::string wchan;
		const auto deadline = Clock::now() + seconds(5);
		while (Clock::now() < deadline) {
			std::string stat = slurp(proc + "/stat");
			size_t paren = stat.rfind(')');
			if (paren != std::string::npos &&
			    paren + 2 < stat.size() && stat[paren + 2] == 'S') {
				wchan = slurp(proc + "/wchan");
				if (!wchan.empty() && wchan != "0")
					break;
			}
			std::this_thread::sleep_for(milliseconds(1));
		}
		(void)kill(child, SIGKILL);
		(void)waitpid(child, nullptr, 0);
		bool named = !wchan.empty() && wchan != "0";
		if (!named)
			std::cerr << "note: /proc/PID/wchan names no wait "
				     "channel here; a sleeping probe is "
				     "taken to be in select\n";
		return named;
	}();
	return shown;
}

// Waits until pid sleeps in its wait: /proc shows it sleeping, in select
// where the kernel names the wait channel. Fails if it ends first.
void
wait_until_sleeping_in_select(pid_t pid)
{
	const bool by_channel = wait_channels_shown();
	const std::string proc = "/proc/" + std::to_string(pid);
	const auto deadline = Clock::now() + kStartLimit;
	while (Clock::now() < deadline) {
		std::string stat = slurp(proc + "/stat");
		size_t paren = stat.rfind(')');
		char state =
		    paren != std::string::npos && paren + 2 < stat.size()
		    ? stat[paren + 2]
		    : '?';
		// Not yet reaped, an ended probe stays a zombie.
		if (state == 'Z' || state == 'X') {
			FAIL()
			    << "clockwait (pid " << pid
			    << ") ended before it was seen waiting in select";
		}
		if (state == 'S' &&
		    (!by_channel ||
			slurp(proc + "/wchan").find("select") !=
			    std::string::npos))
			return;
		std::this_thread::sleep_for(milliseconds(1));
	}
	FAIL() << "clockwait (pid " << pid << ") never slept in select";
}

constexpr int kNullInput = -2;

// What a run's upper bounds are measured from.
enum class Sync : std::uint8_t {
	// The probe seen sleeping in select.
	InSelect,
	// The stand-in's word that it armed its timer, just before the wait.
	ClockArmed,
	// Nothing: the run is not timed.
	None,
};

struct Launch {
	std::vector<std::string> args;
	// Environment for the probe itself, not for an emulator around it.
	std::vector<std::string> env;
	// Descriptor for the probe's standard input: kNullInput for /dev/null,
	// -1 to start it with standard input closed.
	int in = kNullInput;
	// Descriptor for its standard output; -1 captures it in a pipe.
	int out = -1;
	Sync sync = Sync::InSelect;
	// Called once the run is synchronised as above, with the pid started.
	std::function<void(pid_t)> during;
	// Signals the probe starts with ignored, as a parent left them.
	std::vector<int> ignored;
};

// The command line that starts the probe for this run (see probe_command).
std::vector<std::string>
command_line(const Launch &run)
{
	return probe_command(run.env, run.args);
}

// In the child: standard input from /dev/null.
void
run_in_null()
{
	int null = open("/dev/null", O_RDONLY);
	if (null >= 0 && null != STDIN_FILENO) {
		dup2(null, STDIN_FILENO);
		close(null);
	}
}

// The null-terminated array that execve takes.
std::vector<char *>
pointers(std::vector<std::string> &strings)
{
	std::vector<char *> p(strings.size() + 1, nullptr);
	// A const string's data() would not give execve's char *.
	std::transform(strings.begin(), strings.end(), p.begin(),
	    // cppcheck-suppress constParameterReference
	    [](std::string &s) { return s.data(); });
	return p;
}

// Reads the stand-in's one byte, or gives up after kStartLimit.
void
wait_for_armed_clock(int fd)
{
	struct pollfd ready = {fd, POLLIN, 0};
	int n = poll(
	    &ready, 1, static_cast<int>(milliseconds(kStartLimit).count()));
	char byte = 0;
	if (n != 1 || read(fd, &byte, 1) != 1)
		FAIL() << "the stand-in never said that it armed its timer";
}

// The nanoseconds the process PID ("self": this one) has spent runnable on
// a run queue, waiting for a processor (the second field of its schedstat);
// -1 where the kernel does not keep it. A process ended but not reaped still
// has it.
long long
run_delay_ns(const std::string &pid)
{
	std::istringstream stat(slurp("/proc/" + pid + "/schedstat"));
	long long on_cpu = -1;
	long long delay = -1;
	if (stat >> on_cpu >> delay)
		return delay;
	return -1;
}

Outcome
start(const Launch &run = {})
{
	Outcome outcome;
	Pipe out;
	Pipe err;
	Pipe armed;
	std::vector<std::string> probe_env = run.env;
	if (run.sync == Sync::ClockArmed)
		probe_env.push_back("CLOCKWAIT_STANDIN_ARMED_FD=" +
		    std::to_string(armed.fd[1]));
	Launch launch = run;
	launch.env = probe_env;
	std::vector<std::string> args = command_line(launch);
	std::vector<char *> argv = pointers(args);
	std::vector<std::string> env_strings;
	for (char **e = environ; *e != nullptr; ++e)
		env_strings.emplace_back(*e);
	if (setup().emulator.empty())
		env_strings.insert(
		    env_strings.end(), probe_env.begin(), probe_env.end());
	std::vector<char *> envp = pointers(env_strings);

	const auto begin = Clock::now();
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << std::strerror(errno);
		return outcome;
	}
	if (pid == 0) {
		if (run.in == kNullInput)
			run_in_null();
		else if (run.in >= 0)
			dup2(run.in, STDIN_FILENO);
		else
			close(STDIN_FILENO);
		dup2(run.out >= 0 ? run.out : out.fd[1], STDOUT_FILENO);
		dup2(err.fd[1], STDERR_FILENO);
		if (run.sync == Sync::ClockArmed)
			fcntl(armed.fd[1], F_SETFD, 0);
		for (int signo : run.ignored)
			(void)std::signal(signo, SIG_IGN);
		// An emulator may be named without its directory.
		execvpe(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	out.close_end(1);
	err.close_end(1);
	armed.close_end(1);
	auto from = begin;
	if (run.sync == Sync::InSelect)
		wait_until_sleeping_in_select(pid);
	else if (run.sync == Sync::ClockArmed)
		wait_for_armed_clock(armed.fd[0]);
	long long probe_from = -1;
	long long self_from = -1;
	if (run.sync != Sync::None) {
		from = Clock::now();
		probe_from = run_delay_ns(std::to_string(pid));
		self_from = run_delay_ns("self");
	}
	if (run.during)
		run.during(pid);
	// Ended, the probe is read once more before it is reaped.
	siginfo_t ended = {};
	while (waitid(P_PID, static_cast<id_t>(pid), &ended,
		   WEXITED | WNOWAIT) < 0 &&
	    errno == EINTR) {
	}
	const long long probe_to = run_delay_ns(std::to_string(pid));
	const long long self_to = run_delay_ns("self");
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	const auto end = Clock::now();
	outcome.elapsed = std::chrono::duration_cast<milliseconds>(end - begin);
	outcome.waited = std::chrono::duration_cast<milliseconds>(end - from);
	if (probe_from >= 0 && probe_to >= probe_from && self_from >= 0 &&
	    self_to >= self_from) {
		outcome.queued = std::min(outcome.waited,
		    std::chrono::duration_cast<milliseconds>(
			std::chrono::nanoseconds(
			    (probe_to - probe_from) + (self_to - self_from))));
	}
	outcome.status = status;
	outcome.pid = pid;
	outcome.out = read_all(out.fd[0]);
	outcome.err = read_all(err.fd[0]);
	return outcome;
}

// A normal exit with status 0 and a silent standard error, on every path.
void
expect_clean_exit(const Outcome &o)
{
	EXPECT_TRUE(WIFEXITED(o.status)) << "wait status " << o.status;
	EXPECT_EQ(WEXITSTATUS(o.status), 0);
	EXPECT_EQ(o.err, "");
}

std::string
temp_path(const std::string &name)
{
	const char *dir = std::getenv("TMPDIR");
	std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" +
	    name + "." + std::to_string(getpid()) + ".XXXXXX";
	int fd = mkstemp(path.data());
	if (fd < 0)
		ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
	else
		close(fd);
	return path;
}

// What the interposer measured of the real select, from the file
// CLOCKWAIT_WAIT_FILE named (see interposer.cpp). The file goes.
struct Measured {
	bool recorded = false;
	int ret = 0;
	std::chrono::microseconds took{};
	// errno after a failed select; the first signal whose handler ran
	// during the wait, 0 for none.
	int error = 0;
	int signal = 0;
	// Of took, how long the probe was runnable but waited for a processor;
	// 0 where the kernel does not say.
	std::chrono::microseconds queued{};
	// The file the probe's PR_EnableClockInterrupts came from; "-" where
	// it was not called.
	std::string library;

	// How long select kept the probe from running: took, less the time a
	// busy machine kept a processor from it.
	std::chrono::microseconds
	held() const
	{
		return took - queued;
	}
};

Measured
measured_wait(const std::string &path)
{
	Measured m;
	std::istringstream line(slurp(path));
	unlink(path.c_str());
	long long us = -1;
	long long queued = -1;
	if (line >> m.ret >> us >> m.error >> m.signal >> queued && us >= 0) {
		line.get();
		if (std::getline(line, m.library) && !m.library.empty()) {
			m.recorded = true;
			m.took = std::chrono::microseconds(us);
			if (queued > 0 && queued <= us)
				m.queued = std::chrono::microseconds(queued);
		}
	}
	return m;
}

// The probe's line for a result of select.
std::string
line_for(int ret)
{
	return "select returned " + std::to_string(ret) + "\n";
}

// A run whose wait runs to its time-out whatever NSPR the probe loads: the
// quiet stand-in takes PR_EnableClockInterrupts' place, and the interposer
// records the wait in file.
Launch
full_wait(const std::string &file)
{
	Launch run;
	run.env = preloading(std::string(kInterposer) + " " + kStandin);
	run.env.emplace_back("CLOCKWAIT_STANDIN_QUIET=1");
	run.env.push_back("CLOCKWAIT_WAIT_FILE=" + file);
	return run;
}

// A wait that ran to its time-out, held to what select did: its line names
// the result select returned, and that is 0; select took at least the
// time-out; and the run, never early (counted from the spawn, as the probe
// cannot have been waiting before it started), never far beyond it
// (counted from the moment it was seen waiting).
void
expect_full_wait(const Outcome &o, const Measured &m)
{
	ASSERT_TRUE(m.recorded) << "the interposer recorded no wait";
	EXPECT_EQ(o.out, line_for(m.ret))
	    << "the line is not what select returned";
	EXPECT_EQ(m.ret, 0);
	EXPECT_GE(m.took, kWait);
	EXPECT_GE(o.elapsed, kWait);
	EXPECT_LE(o.held(), kLatest);
}

// A line for whoever reads the suite's output (the runner passes it on):
// what a case saw, where a table shows it.
void
report(const std::string &what)
{
	std::cout << "clockwait-report: " << what << '\n';
}

// A length in milliseconds, to a tenth.
std::string
in_ms(std::chrono::microseconds took)
{
	std::ostringstream s;
	s << took.count() / 1000 << "." << (took.count() % 1000) / 100 << " ms";
	return s.str();
}

// The probe's line without its newline, and the wait in milliseconds.
std::string
seen(const std::string &out, std::chrono::microseconds took)
{
	return out.substr(0, out.find('\n')) + " after " + in_ms(took);
}

// A signal by its name, SIGALRM.
std::string
signal_name(int signo)
{
	const char *abbrev = sigabbrev_np(signo);
	return abbrev != nullptr ? std::string("SIG") + abbrev
				 : "signal " + std::to_string(signo);
}

TEST(Probe, PlainRunWaitsTwoSecondsAndPrintsZero)
{
	const std::string file = temp_path("clockwait-wait");
	Outcome o = start(full_wait(file));
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
}

TEST(Probe, WaitLastsItsTimeOut)
{
	const std::string file = temp_path("clockwait-wait");
	Outcome o = start(full_wait(file));
	Measured m = measured_wait(file);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, m);
	// Never later than the slack and the wake-up, however long a busy
	// machine kept a processor from it.
	EXPECT_LE(m.held(), kWait + kSlack + kScheduling);
	report("plain wait: " + seen(o.out, m.took));
}

// With the NSPR the probe loads, left to do what it does: the line names
// what select returned; a 0 took the whole time-out, a -1 was cut short by
// a signal; either way the exit is clean. Its report says which NSPR that
// was and what it did.
TEST(Probe, PrintsWhatSelectDidWithItsNSPR)
{
	const std::string file = temp_path("clockwait-wait");
	Launch run;
	run.env = preloading(kInterposer);
	run.env.push_back("CLOCKWAIT_WAIT_FILE=" + file);
	// Cut short, the wait may end before it is seen.
	run.sync = Sync::None;
	Outcome o = start(run);
	Measured m = measured_wait(file);
	ASSERT_TRUE(m.recorded) << "the interposer recorded no wait";
	std::string nspr = "NSPR " +
	    (m.library == "-" ? std::string("(PR_EnableClockInterrupts never "
					    "called)")
			      : m.library) +
	    ": ";
	if (m.ret == 0)
		report(nspr + "the wait ran to its time-out (" + in_ms(m.took) +
		    ")");
	else if (m.ret == -1 && m.error == EINTR)
		report(nspr + "select returned -1 after " + in_ms(m.took) +
		    ", cut short by " +
		    (m.signal != 0 ? signal_name(m.signal) : "a signal"));
	else
		report(nspr + "select returned " + std::to_string(m.ret) +
		    " after " + in_ms(m.took) + " (" + std::strerror(m.error) +
		    ")");
	EXPECT_EQ(o.out, line_for(m.ret))
	    << "the line is not what select returned";
	expect_clean_exit(o);
	if (m.ret == 0) {
		EXPECT_GE(m.took, kWait);
		EXPECT_LE(m.held(), kWait + kSlack + kScheduling);
	} else if (m.ret == -1) {
		EXPECT_EQ(m.error, EINTR) << std::strerror(m.error);
		EXPECT_LT(m.took, kWait);
	} else {
		ADD_FAILURE() << "select returned " << m.ret
			      << ", which watching no descriptor it cannot";
	}
}

// The probe binds nothing of its NSPR but its two calls, as the dynamic
// loader reports its bindings: so wherever the suite runs (a bundle, a
// board, installed), a probe that calls more of NSPR fails here.
TEST(Probe, BindsOnlyItsTwoNSPRCalls)
{
	const std::string log = temp_path("clockwait-bindings");
	Launch run;
	run.env = {"LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + log};
	run.sync = Sync::None;
	Outcome o = start(run);
	const std::string written = log + "." + std::to_string(o.pid);
	const std::string bindings = slurp(written);
	unlink(written.c_str());
	unlink(log.c_str());
	expect_clean_exit(o);
	ASSERT_NE(bindings, "") << "the dynamic loader wrote no bindings";
	// binding file FROM [0] to TO [0]: normal symbol `NAME' [VERSION]
	static const std::regex binding(
	    R"(binding file (.*) \[[0-9]+\] to (.*) \[[0-9]+\]: [a-z]+ symbol `([^']+)')");
	auto is_nspr = [](const std::string &file) {
		return file.substr(file.rfind('/') + 1)
			   .rfind("libnspr4.so", 0) == 0;
	};
	std::set<std::string> bound;
	std::istringstream lines(bindings);
	std::string line;
	std::smatch f;
	while (std::getline(lines, line))
		if (std::regex_search(line, f, binding) && is_nspr(f[2]) &&
		    !is_nspr(f[1]))
			bound.insert(f[3]);
	EXPECT_EQ(bound,
	    (std::set<std::string>{"PR_EnableClockInterrupts", "PR_SetError"}));
}

struct ArgsCase {
	const char *name;
	std::vector<std::string> args;
};

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, ChangeNothing)
{
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	run.args = GetParam().args;
	Outcome o = start(run);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
}

INSTANTIATE_TEST_SUITE_P(Probe, Arguments,
    testing::Values(ArgsCase{"None", {}}, ArgsCase{"One", {"1"}},
	ArgsCase{"Many",
	    {"--help", "-h", "--version", "-t", "0", "", "select returned -1",
		std::string(4096, 'x'), "-"}}),
    [](const auto &info) { return std::string(info.param.name); });

enum class Input : std::uint8_t { Closed, Pipe, Terminal };
enum class When : std::uint8_t { BeforeStart, DuringWait };

struct InputCase {
	const char *name;
	Input input;
	When when;
};

class StandardInput : public testing::TestWithParam<InputCase> {};

// A descriptor pair standing for the probe's standard input: the probe gets
// reader; the test writes to writer and reads back from reader.
struct Source {
	int reader = -1;
	int writer = -1;
};

Source
open_source(Input input)
{
	Source s;
	if (input == Input::Pipe) {
		int fd[2];
		if (pipe2(fd, O_CLOEXEC) == 0) {
			s.reader = fd[0];
			s.writer = fd[1];
		}
	} else if (input == Input::Terminal) {
		s.writer = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (s.writer >= 0 && grantpt(s.writer) == 0 &&
		    unlockpt(s.writer) == 0)
			s.reader = open(
			    ptsname(s.writer), O_RDWR | O_NOCTTY | O_CLOEXEC);
	}
	return s;
}

TEST_P(StandardInput, NeitherEndsTheWaitNorIsRead)
{
	const InputCase &c = GetParam();
	// A line as typed at a terminal, or bytes waiting in a pipe.
	const std::string typed = "typed line\n";
	Source src = open_source(c.input);
	if (c.input == Input::Terminal && src.reader < 0 &&
	    (errno == ENOENT || errno == ENODEV))
		GTEST_SKIP()
		    << "no pseudo-terminal here: " << std::strerror(errno);
	if (c.input != Input::Closed) {
		ASSERT_GE(src.reader, 0) << std::strerror(errno);
	}
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	run.in = src.reader;
	if (c.input != Input::Closed && c.when == When::BeforeStart)
		write_all(src.writer, typed);
	if (c.input != Input::Closed && c.when == When::DuringWait) {
		run.during = [&](pid_t) { write_all(src.writer, typed); };
	}
	Outcome o = start(run);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
	if (c.input != Input::Closed) {
		EXPECT_EQ(read_waiting(src.reader), typed)
		    << "the input was consumed";
	}
	for (int fd : {src.reader, src.writer}) {
		if (fd >= 0)
			close(fd);
	}
}

INSTANTIATE_TEST_SUITE_P(Probe, StandardInput,
    testing::Values(InputCase{"Closed", Input::Closed, When::BeforeStart},
	InputCase{"PipeWithBytesWaiting", Input::Pipe, When::BeforeStart},
	InputCase{"PipeFedDuringWait", Input::Pipe, When::DuringWait},
	InputCase{"TerminalWithTypedLine", Input::Terminal, When::BeforeStart},
	InputCase{
	    "TerminalTypedDuringWait", Input::Terminal, When::DuringWait}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Probe, OutputToAFileGetsTheLine)
{
	const std::string path = temp_path("clockwait-out");
	int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	run.out = fd;
	Outcome o = start(run);
	close(fd);
	o.out = slurp(path);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
	unlink(path.c_str());
}

TEST(Probe, OutputToAPipeReachesItByTheEnd)
{
	// The reader sees nothing while the probe waits: the line is buffered
	// and written by the exit path, once.
	Pipe out;
	std::string early;
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	run.out = out.fd[1];
	run.during = [&](pid_t) {
		out.close_end(1);
		early = read_waiting(out.fd[0]);
	};
	Outcome o = start(run);
	EXPECT_EQ(early, "");
	o.out = read_all(out.fd[0]);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
}

// The interposer stands in for the probe's own handlers alone: a signal the
// probe ignores, as its parent left it before the start, or leaves to its
// default action, comes during the wait and changes nothing: no handler
// runs, and the wait goes on to its time-out. Signals whose default action
// is to be ignored: qemu-user interrupts a guest's wait for any signal it
// catches itself, as it does those whose default ends a process, even where
// the guest ignores it, which Linux never does.
struct DispositionCase {
	const char *name;
	int signo;
	bool ignored_by_parent;
};

class Dispositions : public testing::TestWithParam<DispositionCase> {};

TEST_P(Dispositions, AreLeftAlone)
{
	const DispositionCase &c = GetParam();
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	if (c.ignored_by_parent)
		run.ignored = {c.signo};
	run.during = [&](pid_t pid) { ASSERT_EQ(kill(pid, c.signo), 0); };
	Outcome o = start(run);
	Measured m = measured_wait(file);
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, m);
	EXPECT_EQ(m.signal, 0) << "a handler ran for " << signal_name(m.signal);
}

INSTANTIATE_TEST_SUITE_P(Probe, Dispositions,
    testing::Values(DispositionCase{"IgnoredSIGURG", SIGURG, true},
	DispositionCase{"DefaultSIGWINCH", SIGWINCH, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A runtime that drives its clock with a periodic signal cuts the wait
// short; Linux never restarts select after a handler, with SA_RESTART or not.
class SignalDrivenClock : public testing::TestWithParam<bool> {};

TEST_P(SignalDrivenClock, CutsTheWaitShort)
{
	const std::string file = temp_path("clockwait-wait");
	Launch run;
	run.env = preloading(std::string(kInterposer) + " " + kStandin);
	run.env.push_back(std::string("CLOCKWAIT_STANDIN_RESTART=") +
	    (GetParam() ? "1" : "0"));
	run.env.push_back("CLOCKWAIT_WAIT_FILE=" + file);
	// From the arming of the clock, just before the wait: its first tick
	// comes 10 ms later.
	run.sync = Sync::ClockArmed;
	Outcome o = start(run);
	Measured m = measured_wait(file);
	EXPECT_EQ(o.out, "select returned -1\n");
	expect_clean_exit(o);
	EXPECT_LT(o.held(), kWait / 2);
	ASSERT_TRUE(m.recorded) << "the interposer recorded no wait";
	EXPECT_EQ(m.ret, -1);
	EXPECT_EQ(m.error, EINTR) << std::strerror(m.error);
	EXPECT_EQ(signal_name(m.signal), "SIGALRM");
	EXPECT_LT(m.took, kWait / 2);
	report(std::string(GetParam() ? "signal-driven run with SA_RESTART: "
				      : "signal-driven run: ") +
	    seen(o.out, m.took));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, SignalDrivenClock, testing::Bool(), [](const auto &info) {
	    return std::string(info.param ? "WithRestart" : "WithoutRestart");
    });

TEST(Probe, CallsTheRuntimeThenWaitsOnceInOrder)
{
	const std::string trace = temp_path("clockwait-trace");
	const std::string file = temp_path("clockwait-wait");
	Launch run = full_wait(file);
	run.env.push_back("CLOCKWAIT_TRACE=" + trace);
	Outcome o = start(run);
	// The time-out as the probe passed it, read in its own layout.
	EXPECT_EQ(slurp(trace),
	    std::string("PR_SetError 0 0\n"
			"PR_EnableClockInterrupts\n") +
		kSelectEntry + " 1 null null null 2s 0us\n");
	EXPECT_EQ(o.out, kZeroLine);
	expect_clean_exit(o);
	expect_full_wait(o, measured_wait(file));
	unlink(trace.c_str());
}

class SelectResult : public testing::TestWithParam<const char *> {};

TEST_P(SelectResult, IsPrintedAsReturned)
{
	const std::string value = GetParam();
	Launch run;
	run.env = preloading(kInterposer);
	run.env.push_back("CLOCKWAIT_SELECT_RESULT=" + value);
	// The interposer answers at once: there is no wait to watch.
	run.sync = Sync::None;
	Outcome o = start(run);
	EXPECT_EQ(o.out, "select returned " + value + "\n");
	expect_clean_exit(o);
}

INSTANTIATE_TEST_SUITE_P(Probe, SelectResult,
    testing::Values("1", "-1", "42", "2147483647", "-2147483648"),
    [](const auto &info) {
	    std::string name = info.param;
	    if (name[0] == '-')
		    name = "Minus" + name.substr(1);
	    return name;
    });

} // namespace
