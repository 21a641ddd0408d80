// Statistics, the benchmark's own processes, where they run, and the
// output files.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench.h"

// ---- statistics ------------------------------------------------------------

double median(std::vector<double> v)
{
	const size_t n = v.size();

	// v is the function's own copy, so sorting leaves the caller's rounds in order, which
	// spread_of needs for its indexes.
	std::sort(v.begin(), v.end());
	if (n == 0)
		return (0);
	// An even count takes the mean of the middle two: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
	return (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

t_spread spread_of(const std::vector<double> &v)
{
	t_spread s = {median(v), 0, 0, 0, 0};

	if (v.empty())
		return (s);
	const auto low = std::min_element(v.begin(), v.end());
	const auto high = std::max_element(v.begin(), v.end());
	s.low = *low;
	s.high = *high;
	// Indexes into v as passed, so they are round numbers when the caller pushed one value a
	// round; of equal values the first wins.
	s.low_at = static_cast<size_t>(low - v.begin());
	s.high_at = static_cast<size_t>(high - v.begin());
	return (s);
}

std::string range(const t_spread &s, const char *format)
{
	char low[32];
	char high[32];

	std::string said = "(";

	snprintf(low, sizeof(low), format, s.low);
	snprintf(high, sizeof(high), format, s.high);
	said.append(low).append(" - ").append(high).append(")");
	return (said);
}

std::string with_range(const t_spread &s, const char *format)
{
	char        mid[32];
	std::string said;

	snprintf(mid, sizeof(mid), format, s.median);
	said.append(mid).append(" ").append(range(s, format));
	return (said);
}

// ---- processes -------------------------------------------------------------

double seconds_now()
{
	// A steady clock does not jump when the system time is set; only differences between two
	// readings mean anything.
	return (std::chrono::duration<double>(
	    std::chrono::steady_clock::now().time_since_epoch())
	            .count());
}

[[noreturn]] void fail(const char *why)
{
	fprintf(stderr, "bench: %s\n", why);
	exit(1);
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

// Should the benchmark fail or be stopped midway, no receiver, server or
// busy loop of its is left behind.
pid_t child()
{
	const pid_t parent = getpid();
	const pid_t pid = fork();

	if (pid < 0)
		fail("cannot fork");
	if (pid == 0)
	{
		// The death signal is set only from here on. A parent that ended between the fork and this
		// call would go unnoticed, so the parent's number, taken before the fork, is compared
		// afterwards.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
	}
	return (pid);
}

void stop(pid_t pid)
{
	kill(pid, SIGKILL);
	// Reaps the child, so that it does not stay a zombie.
	waitpid(pid, nullptr, 0);
}

void stop_all(const std::vector<pid_t> &pids)
{
	for (pid_t pid : pids)
		stop(pid);
}

bool exited_well(pid_t pid)
{
	int status = 0;

	return (waitpid(pid, &status, 0) == pid && WIFEXITED(status)
	    && WEXITSTATUS(status) == 0);
}

bool read_whole(int fd, void *to, size_t size)
{
	char *at = static_cast<char *>(to);

	while (size > 0)
	{
		const ssize_t n = read(fd, at, size);

		if (n < 0 && errno == EINTR)
			continue;
		// An end of file before size bytes counts as failure too, as when a child dies without
		// reporting.
		if (n <= 0)
			return (false);
		at += n;
		size -= static_cast<size_t>(n);
	}
	return (true);
}

bool write_whole(int fd, const void *from, size_t size)
{
	return (write(fd, from, size) == static_cast<ssize_t>(size));
}

void await_byte(int fd, const char *who)
{
	char byte;

	if (!read_whole(fd, &byte, 1))
		fail(who);
}

// Processor time a process has used so far, from the scheduler's own
// count in nanoseconds.
double cpu_seconds(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
	double        ns = 0;

	// The first number is the time spent running; if the file cannot be read, ns stays 0.
	stat >> ns;
	return (ns / 1e9);
}

// Page faults a process has taken so far, minor and major: fields 10
// and 12 of its stat line, counted after the name, which ends the last
// ")".
double page_faults(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string   line;
	double        minor = 0;
	double        major = 0;

	std::getline(stat, line);
	// The name may itself hold spaces and brackets, so the last bracket is the one that ends it.
	const size_t name_end = line.rfind(')');
	if (name_end == std::string::npos)
		return (0);
	std::istringstream fields(line.substr(name_end + 1));
	std::string        skip;
	// The state, then fields 4 to 9.
	for (int field = 3; field <= 9; field++)
		fields >> skip;
	fields >> minor >> skip >> major;
	return (minor + major);
}

long peak_kib(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string   word;
	// Stays -1 when there is no such line to read.
	long          kib = -1;

	while (status >> word)
		if (word == "VmHWM:")
			status >> kib;
	return (kib);
}

double measured_in_child(
    const cpu_set_t *cpus, double (*measure)(size_t), size_t n)
{
	int    result[2];
	double seconds = -1;

	if (pipe2(result, O_CLOEXEC) != 0)
		fail("no pipe");
	const pid_t pid = child();
	if (pid == 0)
	{
		place(cpus);
		seconds = measure(n);
		write_whole(result[1], &seconds, sizeof(seconds));
		// Leaves without flushing the stdio buffers copied from the parent, whose text would
		// otherwise be written twice.
		_exit(0);
	}
	// While the parent held this end open, a child that died before writing would leave the read
	// below waiting forever.
	close(result[1]);
	const bool got = read_whole(result[0], &seconds, sizeof(seconds));
	close(result[0]);
	if (!exited_well(pid) || !got || seconds < 0)
		fail("a measurement in a child failed");
	return (seconds);
}

// ---- placement -------------------------------------------------------------

cpu_set_t g_all;

const char *const g_placement_names[PLACEMENTS] = {
    "two fixed CPUs", "one CPU", "unpinned"};

int cpu_count()
{
	return (CPU_COUNT(&g_all));
}

int nth_cpu(int n)
{
	int seen = -1;

	// g_all must be filled before this, as an empty set would divide by zero. With CPUs 2, 5 and 7
	// allowed, n = 4 becomes 1 and gives CPU 5.
	n %= cpu_count();
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &g_all) && ++seen == n)
			return (cpu);
	return (0);
}

cpu_set_t cpus_of(const std::vector<int> &cpus)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	for (int cpu : cpus)
		CPU_SET(cpu, &set);
	return (set);
}

void place(const cpu_set_t *cpus)
{
	if (cpus)
		sched_setaffinity(0, sizeof(*cpus), cpus);
}

bool placement_runs(e_placement where)
{
	return (where != FIXED_PAIR || cpu_count() > 1);
}

t_place placement(e_placement where, int round)
{
	// With CPUs 0 to 3, round 1 gets 2 and 3, and round 2 wraps to 0 and 1.
	const int first = nth_cpu(2 * round);
	const int second = nth_cpu(2 * round + 1);
	t_place   p = {where, {}, {}, ""};

	if (where == FIXED_PAIR)
	{
		p.receiver = cpus_of({first});
		p.sender = cpus_of({second});
		p.cpus = "CPUs " + std::to_string(first) + "+" + std::to_string(second);
	}
	else if (where == ONE_CPU)
	{
		p.receiver = cpus_of({first});
		p.sender = p.receiver;
		p.cpus = "CPU " + std::to_string(first);
	}
	return (p);
}

const cpu_set_t *receiver_cpus(const t_place &p)
{
	// Null makes place leave the affinity alone. Otherwise the pointer is into p, which must
	// outlive its use.
	return (p.where == UNPINNED ? nullptr : &p.receiver);
}

const cpu_set_t *sender_cpus(const t_place &p)
{
	return (p.where == UNPINNED ? nullptr : &p.sender);
}

bool spins_pay(const t_place &p)
{
	// On one shared CPU a spinning side only keeps its peer from running.
	return (p.where != ONE_CPU);
}

// ---- output ----------------------------------------------------------------

std::string g_out;

FILE *open_csv(const char *name, const char *header)
{
	const std::string path = g_out + "/" + name;
	// "w" empties a file from an earlier run; "e" closes it on exec, so started programs do not
	// inherit it.
	FILE             *csv = fopen(path.c_str(), "we");

	if (!csv)
	{
		perror(path.c_str());
		exit(1);
	}
	fprintf(csv, "%s\n", header);
	return (csv);
}

void csv_spread(FILE *csv, const t_spread &s, const char *format)
{
	// The comma goes before each value, so the caller writes the first column and ends the line
	// itself.
	for (double v : {s.median, s.low, s.high})
	{
		fputc(',', csv);
		fprintf(csv, format, v);
	}
}
