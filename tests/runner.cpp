// clockwait-tests: runs the suite's cases against a built clockwait, from
// wherever the suite's files stand (a build tree, a copy, a bundle, an
// installed system), side by side, each in a process of its own with a time
// limit. It prints one line per case, then the NSPR line and a closing
// count, and exits 1 when any case failed:
//   kernel: SYSNAME RELEASE MACHINE
//   CASE pass|fail|skip MS ms    one a case, as each ends;
//   LABEL: WHAT                  that case's report (plain wait: ...);
//     ...                        a failed case's own words, indented
//   NSPR LIBRARY: WHAT           the libnspr4.so the probe loaded, and what
//                                its clock did to the wait
//   N passed, N failed[, N skipped]
// A case ended by a signal, or stopped at its time limit, failed. With a
// --gtest_ option it is instead one plain GoogleTest run in this process, as
// CTest starts it.

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "suite.h"

namespace {

Setup the_setup;

} // namespace

const Setup &
setup()
{
	return the_setup;
}

std::vector<std::string>
probe_command(
    const std::vector<std::string> &env, const std::vector<std::string> &args)
{
	const Setup &s = the_setup;
	std::vector<std::string> argv = s.emulator;
	if (!argv.empty())
		for (const std::string &kv : env) {
			argv.emplace_back("-E");
			argv.push_back(kv);
		}
	if (!s.loader.empty()) {
		argv.push_back(s.loader);
		argv.emplace_back("--library-path");
		argv.push_back(s.modules + ":" + s.library_path);
	}
	argv.push_back(s.probe);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

std::vector<std::string>
preloading(const std::string &modules)
{
	std::string path = the_setup.modules;
	const char *given = std::getenv("LD_LIBRARY_PATH");
	if (the_setup.emulator.empty() && given != nullptr && *given != '\0')
		path += std::string(":") + given;
	return {"LD_PRELOAD=" + modules, "LD_LIBRARY_PATH=" + path};
}

std::string
read_all(int fd)
{
	std::string data;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			data.append(buf, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	return data;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kModuleNames[] = {
    "clockwait_standin.so", "clockwait_interposer.so"};
// What a case prints for the runner to pass on: see report() in the cases.
const std::string kReport = "clockwait-report: ";
// A report said with the closing lines rather than after its case.
const std::string kClosingReport = kReport + "NSPR ";
// A case's exit status when it was skipped.
constexpr int kSkipped = 77;

void
usage(FILE *to)
{
	(void)std::fputs(
	    "usage: clockwait-tests [--probe PATH] [--jobs N] [--timeout S] "
	    "[--xml FILE]\n"
	    "                       [--emulator WORD]... [--loader PATH "
	    "--library-path DIRS]\n"
	    "       clockwait-tests [OPTION...] --gtest_...\n"
	    "  --probe PATH      the clockwait to test (default: "
	    "$CLOCKWAIT_PROBE, else the\n"
	    "                    clockwait beside this program)\n"
	    "  --jobs N          cases at once (default: four for each CPU "
	    "this may use)\n"
	    "  --timeout S       a case's time limit in seconds (default: "
	    "60); a case that\n"
	    "                    takes longer is stopped and counted failed\n"
	    "  --xml FILE        also write GoogleTest's XML report to FILE\n"
	    "  --emulator WORD   start the probe through a command such as "
	    "qemu-user,\n"
	    "                    given a word at a time: --emulator qemu-arm "
	    "--emulator -L\n"
	    "                    --emulator SYSROOT\n"
	    "  --loader PATH, --library-path DIRS\n"
	    "                    start the probe with this dynamic loader and "
	    "these library\n"
	    "                    directories (a bundle's own)\n"
	    "The modules the cases preload are taken from beside this "
	    "program. A --gtest_\n"
	    "option makes it one GoogleTest run in this process instead.\n",
	    to);
}

// A usage mistake: one line saying what is wrong, not the whole usage.
[[noreturn]] void
misuse(const std::string &what)
{
	(void)std::fprintf(stderr,
	    "clockwait-tests: %s (clockwait-tests --help lists the options)\n",
	    what.c_str());
	std::exit(2);
}

// The run's scratch directory (see Scratch), and the process that made it.
std::string scratch_dir;
pid_t scratch_owner = 0;

void remove_scratch();

[[noreturn]] void
die(const std::string &what)
{
	(void)std::fprintf(stderr, "clockwait-tests: %s\n", what.c_str());
	remove_scratch();
	std::exit(1);
}

// The directory this program stands in. Started through a dynamic loader
// or an emulator, /proc/self/exe names those; the path it was started by
// names the program.
std::string
own_directory(const char *argv0)
{
	const char *path =
	    std::strchr(argv0, '/') != nullptr ? argv0 : "/proc/self/exe";
	char real[PATH_MAX];
	if (realpath(path, real) == nullptr)
		die(std::string("cannot tell where it stands (") + path +
		    "): " + std::strerror(errno));
	std::string dir = real;
	return dir.substr(0, dir.rfind('/'));
}

long
whole_number(const std::string &option, const std::string &value)
{
	char *end = nullptr;
	errno = 0;
	long n = std::strtol(value.c_str(), &end, 10);
	if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 100000)
		misuse(option + " takes a whole number from 1, not '" + value +
		    "'");
	return n;
}

struct Options {
	long jobs = 0;
	long timeout = 60;
	std::string xml;
	// What GoogleTest is given: the program's name and its --gtest_ flags.
	std::vector<char *> gtest_argv;
};

Options
parse(int argc, char *argv[])
{
	Options o;
	o.gtest_argv.push_back(argv[0]);
	const char *probe = std::getenv("CLOCKWAIT_PROBE");
	if (probe != nullptr && *probe != '\0')
		the_setup.probe = probe;
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (arg.rfind("--gtest_", 0) == 0) {
			o.gtest_argv.push_back(argv[i]);
			continue;
		}
		if (arg == "-h" || arg == "--help") {
			usage(stdout);
			std::exit(0);
		}
		std::string name = arg;
		std::string value;
		bool inline_value = false;
		size_t eq = arg.find('=');
		if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
			name = arg.substr(0, eq);
			value = arg.substr(eq + 1);
			inline_value = true;
		}
		static const char *const kTakeValue[] = {"--probe", "--jobs",
		    "--timeout", "--xml", "--emulator", "--loader",
		    "--library-path"};
		bool known = false;
		for (const char *option : kTakeValue)
			known = known || name == option;
		if (!known)
			misuse("unknown option '" + arg + "'");
		if (!inline_value) {
			if (i + 1 >= argc)
				misuse(name + " needs a value");
			value = argv[++i];
		}
		if (name == "--probe")
			the_setup.probe = value;
		else if (name == "--jobs")
			o.jobs = whole_number(name, value);
		else if (name == "--timeout")
			o.timeout = whole_number(name, value);
		else if (name == "--xml")
			o.xml = value;
		else if (name == "--emulator")
			the_setup.emulator.push_back(value);
		else if (name == "--loader")
			the_setup.loader = value;
		else
			the_setup.library_path = value;
	}
	if (the_setup.loader.empty() != the_setup.library_path.empty())
		misuse("--loader and --library-path go together");
	o.gtest_argv.push_back(nullptr);
	return o;
}

// Refuses to run where the suite's files are not all there: a pass from
// missing files would be a lie.
void
check_files()
{
	struct stat st = {};
	if (stat(the_setup.probe.c_str(), &st) != 0)
		die("no probe at " + the_setup.probe + " (" +
		    std::strerror(errno) +
		    "): give one with --probe PATH or CLOCKWAIT_PROBE");
	if (!S_ISREG(st.st_mode) || access(the_setup.probe.c_str(), X_OK) != 0)
		die("the probe " + the_setup.probe +
		    " is not an executable file");
	for (const char *module : kModuleNames) {
		std::string path = the_setup.modules + "/" + module;
		if (access(path.c_str(), R_OK) != 0)
			die(std::string(module) + " is missing from " +
			    the_setup.modules +
			    ": the suite's files must stay together");
	}
	if (!the_setup.loader.empty() &&
	    access(the_setup.loader.c_str(), X_OK) != 0)
		die("no dynamic loader at " + the_setup.loader);
}

long
cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		return CPU_COUNT(&set);
	return 1;
}

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void
on_stop(int signo)
{
	stop_signal = signo;
}

struct Result {
	std::string suite;
	std::string name;
	// pass, fail or skip.
	std::string verdict = "fail";
	long long ms = 0;
	std::string output;
	// Why a case failed where it could not say so itself.
	std::string why;
};

struct Running {
	pid_t pid;
	size_t index;
	int output;
	Clock::time_point start;
	bool timed_out;
};

std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return lines;
}

// In the child: one case, its words into output.
[[noreturn]] void
run_case(const Result &c, int output)
{
	for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		(void)std::signal(signo, SIG_DFL);
	(void)setpgid(0, 0);
	(void)dup2(output, STDOUT_FILENO);
	(void)dup2(output, STDERR_FILENO);
	GTEST_FLAG_SET(filter, c.suite + "." + c.name);
	GTEST_FLAG_SET(color, "no");
	int status = RUN_ALL_TESTS();
	if (status == 0 &&
	    testing::UnitTest::GetInstance()->skipped_test_count() > 0)
		status = kSkipped;
	(void)std::fflush(nullptr);
	_exit(status);
}

void
print_result(const Result &r)
{
	std::printf("%s.%s %s %lld ms\n", r.suite.c_str(), r.name.c_str(),
	    r.verdict.c_str(), r.ms);
	for (const std::string &line : lines_of(r.output))
		if (line.rfind(kReport, 0) == 0 &&
		    line.rfind(kClosingReport, 0) != 0)
			std::printf(
			    "%s\n", line.substr(kReport.size()).c_str());
	if (r.verdict == "fail") {
		for (const std::string &line : lines_of(r.output))
			if (line.rfind(kReport, 0) != 0)
				std::printf("  %s\n", line.c_str());
		if (!r.why.empty())
			std::printf("  %s\n", r.why.c_str());
	}
	(void)std::fflush(stdout);
}

// The length of the UTF-8 sequence at text[at] of a character XML 1.0 can
// hold, or 0 where the bytes there are no such sequence: a stray or
// overlong byte, a surrogate, U+FFFE or U+FFFF, or a cut-off sequence.
size_t
utf8_character(const std::string &text, size_t at)
{
	const auto byte = [&](size_t i) {
		return at + i < text.size()
		    ? static_cast<unsigned char>(text[at + i])
		    : 0U;
	};
	const unsigned lead = byte(0);
	size_t length = 0;
	unsigned low = 0x80;
	unsigned high = 0xbf;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3;
		if (lead == 0xe0)
			low = 0xa0;
		else if (lead == 0xed)
			high = 0x9f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4;
		if (lead == 0xf0)
			low = 0x90;
		else if (lead == 0xf4)
			high = 0x8f;
	} else {
		return 0;
	}
	if (byte(1) < low || byte(1) > high)
		return 0;
	for (size_t i = 2; i < length; ++i)
		if (byte(i) < 0x80 || byte(i) > 0xbf)
			return 0;
	if (lead == 0xef && byte(1) == 0xbf && byte(2) >= 0xbe)
		return 0;
	return length;
}

// Text as an XML report can hold it whatever a case printed, as GoogleTest's
// own writer makes it: the control characters XML 1.0 cannot hold (all but
// tab, line feed and carriage return) are dropped, and so, here, is every
// byte that is not part of a UTF-8 character, each becoming U+FFFD. In an
// attribute, markup and the whitespace a parser would fold become
// references.
std::string
xml_text(const std::string &text, bool attribute)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		const char c = text[at];
		const auto u = static_cast<unsigned char>(c);
		if (u >= 0x80) {
			const size_t length = utf8_character(text, at);
			if (length == 0) {
				out += "\xef\xbf\xbd";
				++at;
			} else {
				out.append(text, at, length);
				at += length;
			}
			continue;
		}
		++at;
		if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
			continue;
		if (!attribute) {
			out += c;
			continue;
		}
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&apos;";
			break;
		case '\t':
			out += "&#x09;";
			break;
		case '\n':
			out += "&#x0A;";
			break;
		case '\r':
			out += "&#x0D;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

std::string
attribute(const std::string &text)
{
	return "\"" + xml_text(text, true) + "\"";
}

// Text in a CDATA section, split where it holds the section's end.
std::string
cdata(const std::string &text)
{
	const std::string clean = xml_text(text, false);
	std::string out = "<![CDATA[";
	size_t at = 0;
	size_t end = 0;
	while ((end = clean.find("]]>", at)) != std::string::npos) {
		out += clean.substr(at, end - at) + "]]]]><![CDATA[>";
		at = end + 3;
	}
	return out + clean.substr(at) + "]]>";
}

std::string
seconds_of(double seconds)
{
	char text[32];
	(void)std::snprintf(text, sizeof text, "%.3f", seconds);
	return text;
}

// GoogleTest's XML report of the results, in its own layout.
std::string
xml_report(const std::vector<Result> &results, double seconds)
{
	auto count = [&](const std::string &suite, const std::string &verdict) {
		return std::to_string(std::count_if(
		    results.begin(), results.end(), [&](const Result &r) {
			    return (suite.empty() || r.suite == suite) &&
				(verdict.empty() || r.verdict == verdict);
		    }));
	};
	std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
			  "<testsuites tests=\"" +
	    std::to_string(results.size()) + "\" failures=\"" +
	    count("", "fail") + "\" disabled=\"0\" errors=\"0\" time=\"" +
	    seconds_of(seconds) + "\" name=\"AllTests\">\n";
	for (size_t i = 0; i < results.size(); ++i) {
		const std::string &suite = results[i].suite;
		if (i > 0 && results[i - 1].suite == suite)
			continue;
		const double time = std::accumulate(results.begin(),
		    results.end(), 0.0, [&](double sum, const Result &r) {
			    return r.suite == suite
				? sum + (static_cast<double>(r.ms) / 1000)
				: sum;
		    });
		out += "  <testsuite name=" + attribute(suite) + " tests=\"" +
		    count(suite, "") + "\" failures=\"" + count(suite, "fail") +
		    "\" disabled=\"0\" skipped=\"" + count(suite, "skip") +
		    "\" errors=\"0\" time=\"" + seconds_of(time) + "\">\n";
		for (const Result &r : results) {
			if (r.suite != suite)
				continue;
			out += "    <testcase name=" + attribute(r.name) +
			    " status=\"run\" result=\"" +
			    (r.verdict == "skip" ? "skipped" : "completed") +
			    "\" time=\"" +
			    seconds_of(static_cast<double>(r.ms) / 1000) +
			    "\" classname=" + attribute(suite);
			if (r.verdict == "pass") {
				out += " />\n";
				continue;
			}
			out += ">\n";
			std::string text = r.output;
			if (!r.why.empty())
				text += r.why + "\n";
			if (r.verdict == "skip") {
				out += "      <skipped message=" +
				    attribute(text) + " />\n";
			} else {
				std::string first = r.why;
				for (const std::string &line :
				    lines_of(r.output))
					if (first.empty() &&
					    line.find("Failure") !=
						std::string::npos)
						first = line;
				out += "      <failure message=" +
				    attribute(
					first.empty() ? "failed" : first) +
				    " type=\"\">" + cdata(text) +
				    "</failure>\n";
			}
			out += "    </testcase>\n";
		}
		out += "  </testsuite>\n";
	}
	return out + "</testsuites>\n";
}

// Writes the report to path, through a file beside it that takes its place
// once whole: a report cut short (a full disk) is never left as the report.
void
write_xml(
    const std::string &path, const std::vector<Result> &results, double seconds)
{
	const std::string text = xml_report(results, seconds);
	const std::string tmp = path + ".part";
	int fd =
	    open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	int error = fd < 0 ? errno : 0;
	for (size_t at = 0; error == 0 && at < text.size();) {
		const ssize_t n = write(fd, text.data() + at, text.size() - at);
		if (n > 0)
			at += static_cast<size_t>(n);
		else if (n == 0)
			error = EIO;
		else if (errno != EINTR)
			error = errno;
	}
	if (fd >= 0 && close(fd) != 0 && error == 0)
		error = errno;
	if (error == 0 && std::rename(tmp.c_str(), path.c_str()) != 0)
		error = errno;
	if (error != 0) {
		(void)std::remove(tmp.c_str());
		die("could not write the XML report " + path + ": " +
		    std::strerror(error));
	}
}

// Refuses, before any case runs, an XML report that could not be written.
void
check_xml(const std::string &path)
{
	struct stat st = {};
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		die("cannot write the XML report " + path + " (a directory)");
	const std::string tmp = path + ".part";
	const bool there = access(tmp.c_str(), F_OK) == 0;
	std::ofstream out(tmp, std::ios::app);
	if (!out)
		die("cannot write the XML report " + path + " (" +
		    std::strerror(errno) + ")");
	out.close();
	if (!there)
		(void)std::remove(tmp.c_str());
}

// The cases' files go in a directory of the run's own, removed with
// whatever a stopped case left there.
struct Scratch {
	std::string dir;
	Scratch()
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string name =
		    std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		    "/clockwait-tests.XXXXXX";
		if (mkdtemp(name.data()) == nullptr)
			die("cannot make a directory in " + name + ": " +
			    std::strerror(errno));
		dir = name;
		scratch_dir = name;
		scratch_owner = getpid();
		(void)setenv("TMPDIR", dir.c_str(), 1);
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	Scratch(Scratch &&) = delete;
	Scratch &operator=(Scratch &&) = delete;
	~Scratch()
	{
		remove_scratch();
	}
};

void
remove_scratch()
{
	// Only by the run that made it, never by a case.
	if (scratch_dir.empty() || scratch_owner != getpid())
		return;
	const std::string dir = scratch_dir;
	scratch_dir.clear();
	// Read with getdents64 itself: a 32-bit readdir without large file
	// offsets fails with EOVERFLOW on file systems whose directory offsets
	// are 64-bit hashes (ext4), and would leave everything behind.
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		alignas(8) char buf[4096];
		long n = 0;
		while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
			for (long at = 0; at < n;) {
				// struct linux_dirent64: d_ino, d_off,
				// d_reclen, d_type, d_name.
				unsigned short reclen = 0;
				std::memcpy(
				    &reclen, buf + at + 16, sizeof reclen);
				if (reclen == 0)
					break;
				const std::string name = buf + at + 19;
				at += reclen;
				if (name != "." && name != "..")
					(void)unlinkat(fd, name.c_str(), 0);
			}
		}
		(void)close(fd);
	}
	(void)rmdir(dir.c_str());
}

// A null-terminated array of the strings' own characters, as execve takes.
std::vector<char *>
c_strings(std::vector<std::string> &strings)
{
	std::vector<char *> p(strings.size() + 1, nullptr);
	// A const string's data() would not give execve's char *.
	std::transform(strings.begin(), strings.end(), p.begin(),
	    // cppcheck-suppress constParameterReference
	    [](std::string &s) { return s.data(); });
	return p;
}

// execve of args, or, for a name without a slash (an emulator), of each file
// of that name in PATH in turn; never, as execvp does, a shell in place of a
// file the kernel cannot run. Returns only where nothing could be started,
// with errno from the most telling attempt.
void
exec_plainly(std::vector<std::string> &args, std::vector<std::string> &env)
{
	std::vector<char *> argv = c_strings(args);
	std::vector<char *> envp = c_strings(env);
	if (args[0].find('/') != std::string::npos) {
		(void)execve(argv[0], argv.data(), envp.data());
		return;
	}
	const char *path = std::getenv("PATH");
	std::string dirs =
	    path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
	int error = ENOENT;
	size_t at = 0;
	for (;;) {
		const size_t end = dirs.find(':', at);
		std::string dir = dirs.substr(at, end - at);
		std::string file = (dir.empty() ? "." : dir) + "/" + args[0];
		(void)execve(file.c_str(), argv.data(), envp.data());
		if (errno != ENOENT && errno != ENOTDIR)
			error = errno;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	errno = error;
}

std::string
first_line(const std::string &text)
{
	for (const std::string &line : lines_of(text)) {
		const size_t begin = line.find_first_not_of(" \t\r");
		if (begin != std::string::npos)
			return line.substr(
			    begin, line.find_last_not_of(" \t\r") + 1 - begin);
	}
	return "";
}

// In the trial's own process, the probe's parent as a case is: starts the
// probe once as the cases do, with the interposer preloaded and select
// answered at once, and says why it cannot be run, or nothing. It cannot be
// run where nothing could be started (exec failed: a file that is not a
// program, or its emulator or loader missing), or where it ended with a
// status other than 0 before it reached NSPR (the interposer traced no
// PR_SetError): the loader or the emulator refused it, in its own words.
std::string
trial_verdict()
{
	const std::string trace = scratch_dir + "/trial-trace";
	std::vector<std::string> probe_env = preloading(kModuleNames[1]);
	probe_env.emplace_back("CLOCKWAIT_SELECT_RESULT=0");
	probe_env.push_back("CLOCKWAIT_TRACE=" + trace);
	std::vector<std::string> args = probe_command(probe_env, {});
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; ++e)
		env.emplace_back(*e);
	if (the_setup.emulator.empty())
		env.insert(env.end(), probe_env.begin(), probe_env.end());
	int said[2] = {-1, -1};
	int failed[2] = {-1, -1};
	if (pipe2(said, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0)
		return "";
	const pid_t pid = fork();
	if (pid < 0)
		return "";
	if (pid == 0) {
		const int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			(void)dup2(null, STDIN_FILENO);
			(void)dup2(null, STDOUT_FILENO);
		}
		(void)dup2(said[1], STDERR_FILENO);
		exec_plainly(args, env);
		const int error = errno;
		(void)!write(failed[1], &error, sizeof error);
		_exit(127);
	}
	(void)close(said[1]);
	(void)close(failed[1]);
	int exec_error = 0;
	const bool exec_failed =
	    read(failed[0], &exec_error, sizeof exec_error) ==
	    static_cast<ssize_t>(sizeof exec_error);
	const std::string words = first_line(read_all(said[0]));
	(void)close(failed[0]);
	(void)close(said[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	const std::string what =
	    "the probe " + the_setup.probe + " cannot be run";
	const std::string started =
	    args[0] == the_setup.probe ? "" : args[0] + ": ";
	if (exec_failed)
		return what + ": " + started + std::strerror(exec_error);
	std::ifstream in(trace);
	const std::string traced((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	if (!WIFEXITED(status) || WEXITSTATUS(status) == 0 ||
	    traced.find("PR_SetError") != std::string::npos)
		return "";
	const std::string exited =
	    (started.empty() ? std::string("it ") : args[0] + " ") + "exited " +
	    std::to_string(WEXITSTATUS(status)) + " before it reached NSPR";
	return what + " (" + exited +
	    "): " + (words.empty() ? std::string("it said nothing") : words);
}

// Refuses, before any case runs, a probe that cannot be run (see
// trial_verdict), from a trial in a process of its own. A trial that tells
// nothing either way (ended by a signal, or past the cases' time limit)
// leaves the verdict to the cases.
void
try_probe(long timeout)
{
	int verdict[2] = {-1, -1};
	if (pipe2(verdict, O_CLOEXEC) != 0)
		return;
	(void)std::fflush(nullptr);
	const pid_t trial = fork();
	if (trial < 0)
		die(std::string("fork: ") + std::strerror(errno));
	if (trial == 0) {
		for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
			(void)std::signal(signo, SIG_DFL);
		(void)setpgid(0, 0);
		const std::string why = trial_verdict();
		(void)!write(verdict[1], why.data(), why.size());
		_exit(0);
	}
	(void)setpgid(trial, trial);
	(void)close(verdict[1]);
	std::string why;
	bool ended = false;
	const auto deadline = Clock::now() + std::chrono::seconds(timeout);
	while (stop_signal == 0 && Clock::now() < deadline) {
		struct pollfd ready = {verdict[0], POLLIN, 0};
		if (poll(&ready, 1, 100) > 0) {
			why = read_all(verdict[0]);
			ended = true;
			break;
		}
	}
	(void)close(verdict[0]);
	// With whatever it left behind in its group.
	(void)kill(-trial, SIGKILL);
	while (waitpid(trial, nullptr, 0) < 0 && errno == EINTR) {
	}
	if (ended && !why.empty())
		die(why);
}

int
run_all(const Options &o)
{
	std::vector<Result> results;
	const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
	for (int i = 0; i < unit.total_test_suite_count(); ++i) {
		const testing::TestSuite &suite = *unit.GetTestSuite(i);
		for (int j = 0; j < suite.total_test_count(); ++j) {
			Result r;
			r.suite = suite.name();
			r.name = suite.GetTestInfo(j)->name();
			results.push_back(r);
		}
	}
	if (results.empty())
		die("holds no case to run");

	// From before the scratch directory is made and the first line is out:
	// a signal that comes as soon as the run shows it has begun (a harness
	// stopping it) still gets its line, its status and a clean TMPDIR.
	struct sigaction stop = {};
	stop.sa_handler = on_stop;
	(void)sigemptyset(&stop.sa_mask);
	(void)sigaction(SIGINT, &stop, nullptr);
	(void)sigaction(SIGTERM, &stop, nullptr);
	(void)sigaction(SIGHUP, &stop, nullptr);
	// A reader gone (a connection cut) stops the run as a signal would.
	(void)sigaction(SIGPIPE, &stop, nullptr);

	const Scratch scratch;
	try_probe(o.timeout);
	struct utsname u = {};
	(void)uname(&u);
	std::printf("kernel: %s %s %s\n", u.sysname, u.release, u.machine);
	(void)std::fflush(stdout);

	const long jobs = o.jobs > 0 ? o.jobs : 4 * cpus();
	const auto limit = std::chrono::seconds(o.timeout);
	const auto begin = Clock::now();
	std::vector<Running> running;
	size_t next = 0;
	int passed = 0;
	int failed = 0;
	int skipped = 0;
	while (next < results.size() || !running.empty()) {
		if (stop_signal != 0) {
			for (const Running &r : running)
				(void)kill(-r.pid, SIGKILL);
			for (const Running &r : running)
				(void)waitpid(r.pid, nullptr, 0);
			(void)std::fprintf(stderr,
			    "clockwait-tests: stopped by signal %d, %zu cases "
			    "unfinished\n",
			    static_cast<int>(stop_signal),
			    results.size() -
				static_cast<size_t>(passed + failed + skipped));
			return 128 + stop_signal;
		}
		while (next < results.size() &&
		    static_cast<long>(running.size()) < jobs) {
			int output =
			    memfd_create("clockwait-case", MFD_CLOEXEC);
			if (output < 0)
				die(std::string("memfd_create: ") +
				    std::strerror(errno));
			(void)std::fflush(nullptr);
			pid_t pid = fork();
			if (pid < 0)
				die(std::string("fork: ") +
				    std::strerror(errno));
			if (pid == 0)
				run_case(results[next], output);
			(void)setpgid(pid, pid);
			running.push_back(
			    {pid, next, output, Clock::now(), false});
			++next;
		}
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid <= 0) {
			const auto now = Clock::now();
			for (Running &r : running) {
				if (!r.timed_out && now - r.start > limit) {
					r.timed_out = true;
					(void)kill(-r.pid, SIGKILL);
				}
			}
			struct timespec tick = {0, 10000000};
			(void)nanosleep(&tick, nullptr);
			continue;
		}
		for (size_t k = 0; k < running.size(); ++k) {
			if (running[k].pid != pid)
				continue;
			const Running r = running[k];
			running.erase(running.begin() + static_cast<long>(k));
			// What the case left behind it in its group goes too.
			(void)kill(-pid, SIGKILL);
			Result &res = results[r.index];
			res.ms = std::chrono::duration_cast<
			    std::chrono::milliseconds>(Clock::now() - r.start)
				     .count();
			(void)lseek(r.output, 0, SEEK_SET);
			res.output = read_all(r.output);
			(void)close(r.output);
			if (r.timed_out) {
				res.why = "stopped at its time limit, " +
				    std::to_string(o.timeout) + " s";
			} else if (WIFEXITED(status) &&
			    WEXITSTATUS(status) == 0) {
				res.verdict = "pass";
			} else if (WIFEXITED(status) &&
			    WEXITSTATUS(status) == kSkipped) {
				res.verdict = "skip";
			} else if (WIFSIGNALED(status)) {
				res.why = "ended by signal " +
				    std::to_string(WTERMSIG(status));
			}
			if (res.verdict == "pass")
				++passed;
			else if (res.verdict == "skip")
				++skipped;
			else
				++failed;
			print_result(res);
			break;
		}
	}
	const double seconds =
	    std::chrono::duration<double>(Clock::now() - begin).count();
	if (!o.xml.empty())
		write_xml(o.xml, results, seconds);
	for (const Result &r : results)
		for (const std::string &line : lines_of(r.output))
			if (line.rfind(kClosingReport, 0) == 0)
				std::printf("%s\n",
				    line.substr(kReport.size()).c_str());
	std::printf("%d passed, %d failed", passed, failed);
	if (skipped > 0)
		std::printf(", %d skipped", skipped);
	std::printf("\n");
	return failed > 0 ? 1 : 0;
}

} // namespace

int
main(int argc, char *argv[])
{
	Options o = parse(argc, argv);
	const std::string here = own_directory(argv[0]);
	the_setup.modules = here;
	if (the_setup.probe.empty())
		the_setup.probe = here + "/clockwait";
	check_files();

	int gtest_argc = static_cast<int>(o.gtest_argv.size()) - 1;
	testing::InitGoogleTest(&gtest_argc, o.gtest_argv.data());
	if (gtest_argc > 1)
		misuse(std::string("unknown option '") + o.gtest_argv[1] + "'");
	if (o.gtest_argv.size() > 2)
		return RUN_ALL_TESTS();
	if (!o.xml.empty())
		check_xml(o.xml);
	(void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
	return run_all(o);
}
