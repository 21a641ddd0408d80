// Throughput, start-up and waiting costs of the transport, each against
// references measured in the same run, interleaved with it.
//
// references: pairs of processes that bounce signals with kill, one
//   acknowledged bit per round trip; started once per placement and kept,
//   asleep between their turns; each turn runs a few hundred untimed
//   trips first, so that a reference is as warm as the pair's server:
//   - spinning: the receiver answers in its handler; both sides spin on a
//     flag the handler sets.
//   - yielding: the same, but both sides give the processor away with
//     sched_yield while they wait.
//   - sleeping: the same, but both sides sleep in sigsuspend.
//   - take-spin: no handler; both sides keep SIGUSR1 and SIGUSR2 blocked
//     and take them with sigtimedwait and a zero timeout, in a loop, until
//     one comes.
//   - take-sleep: no handler; both sides keep the signals blocked and
//     sleep in sigwaitinfo until one comes.
// pair: a warm server and a new client, timed from the client's fork to
//   the server's line, 7 x (n + 1) bits per message; unpinned and with
//   every process on one CPU. Each round runs every reference, then the
//   pair, and each ratio is the pair's against the references of its own
//   round. A pair faster than the fastest reference means that reference
//   was measured wrong, and the benchmark says so instead of a ratio.
// short message: one character, from fork to exit and line, the client
//   against a minimal sender of the benchmark's own and /bin/true; and
//   what admitting a new sender costs the server (the minimal sender's
//   first round trip against its later ones).
// many clients: 1 to 500 clients started at once, against as many times
//   one client alone, measured in the same rounds.
// growing text, a busy machine, waiting: as their sections say.
// Every figure is the median of its rounds, with the lowest and highest
// round beside it; the tables go to standard output, the rows also to CSV
// files that bench/figures.sh draws.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libxel.h"

namespace
{

double seconds_now()
{
	return (std::chrono::duration<double>(
	    std::chrono::steady_clock::now().time_since_epoch())
	            .count());
}

[[noreturn]] void fail(const char *why)
{
	fprintf(stderr, "bench: %s\n", why);
	exit(1);
}

// ---- statistics ------------------------------------------------------------

struct t_spread
{
	double median;
	double low;
	double high;
};

double median(std::vector<double> v)
{
	const size_t n = v.size();

	std::sort(v.begin(), v.end());
	if (n == 0)
		return (0);
	return (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

t_spread spread_of(const std::vector<double> &v)
{
	t_spread s = {median(v), 0, 0};

	if (!v.empty())
	{
		s.low = *std::min_element(v.begin(), v.end());
		s.high = *std::max_element(v.begin(), v.end());
	}
	return (s);
}

// ---- processes -------------------------------------------------------------

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

// Processor time a process has used so far, from the scheduler's own
// count in nanoseconds.
double cpu_seconds(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
	double        ns = 0;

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
	long          kib = -1;

	while (status >> word)
		if (word == "VmHWM:")
			status >> kib;
	return (kib);
}

// A process of the benchmark's own, which ends with it: should the
// benchmark fail or be stopped midway, no receiver, server or busy loop
// of its is left behind.
pid_t child()
{
	const pid_t parent = getpid();
	const pid_t pid = fork();

	if (pid == 0)
	{
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
	}
	return (pid);
}

// Only ever a child of the benchmark's.
void stop(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

bool read_whole(int fd, void *to, size_t size)
{
	char *at = static_cast<char *>(to);

	while (size > 0)
	{
		const ssize_t n = read(fd, at, size);

		if (n < 0 && errno == EINTR)
			continue;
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

// ---- placement -------------------------------------------------------------

cpu_set_t g_all;

int cpu_count()
{
	return (CPU_COUNT(&g_all));
}

// The n-th allowed CPU.
cpu_set_t one_cpu(int n)
{
	cpu_set_t one;
	int       cpu = 0;

	for (int seen = -1; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &g_all) && ++seen == n)
			break;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	return (one);
}

void place(const cpu_set_t *cpus)
{
	if (cpus)
		sched_setaffinity(0, sizeof(*cpus), cpus);
}

// Busy loops, each pinned to one CPU, until stopped.
std::vector<pid_t> start_busy_loops(const std::vector<int> &cpus)
{
	std::vector<pid_t> loops;

	for (int n : cpus)
	{
		const pid_t pid = child();

		if (pid == 0)
		{
			const cpu_set_t one = one_cpu(n);

			place(&one);
			for (;;)
				cpu_relax();
		}
		loops.push_back(pid);
	}
	return (loops);
}

void stop_all(const std::vector<pid_t> &pids)
{
	for (pid_t pid : pids)
		stop(pid);
}

// ---- references ------------------------------------------------------------

enum e_discipline
{
	SPINNING,
	YIELDING,
	SLEEPING,
	TAKE_SPIN,
	TAKE_SLEEP,
	DISCIPLINES,
};

const char *const g_discipline_names[DISCIPLINES] = {
    "spinning", "yielding", "sleeping", "take-spin", "take-sleep"};
const char *const g_discipline_columns[DISCIPLINES] = {
    "spinning", "yielding", "sleeping", "take_spin", "take_sleep"};

// Untimed trips first, so that a reference is as warm as the pair's
// server; then the timed ones. Each part is cut short after so many
// seconds: the spinning references crawl on one CPU. The two taking
// references, against which the pair is held, run longer: a short run
// catches a good moment of the machine more easily than a message that
// lasts seconds does.
const long   g_warm_trips = 300;
const double g_warm_cap = 0.1;
const double g_timed_cap = 0.15;
const double g_taking_cap = 1.0;
const int    g_starts = 3;

struct t_outcome
{
	long   trips;
	double seconds;
};

volatile sig_atomic_t g_flag;

void on_answer(int)
{
	g_flag = 1;
}

// Only a sender the kernel filled in is answered: a queued signal names
// whom it likes, and a sender of 0 or -1 would make the answer go to the
// whole process group, or to every process there is.
void answer_sender(const siginfo_t *info)
{
	if ((info->si_code == SI_USER || info->si_code == SI_TKILL)
	    && info->si_pid > 0)
		kill(info->si_pid, SIGUSR1);
}

void on_bit(int, siginfo_t *info, void *)
{
	answer_sender(info);
}

bool takes(e_discipline how)
{
	return (how == TAKE_SPIN || how == TAKE_SLEEP);
}

sigset_t bit_signals()
{
	sigset_t bits;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	return (bits);
}

// The mask now, with these signals let through.
sigset_t opened(const sigset_t &these)
{
	sigset_t mask;

	sigprocmask(SIG_BLOCK, nullptr, &mask);
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&these, sig) == 1)
			sigdelset(&mask, sig);
	return (mask);
}

void wait_once(e_discipline how, const sigset_t &open)
{
	if (how == SPINNING)
		cpu_relax();
	else if (how == YIELDING)
		sched_yield();
	else
		sigsuspend(&open);
}

// Takes one of the blocked signals of set, without a handler: spinning on
// sigtimedwait with a zero timeout, or asleep in sigwaitinfo.
void take(e_discipline how, const sigset_t &set, siginfo_t *info)
{
	const struct timespec zero = {0, 0};
	int                   sig = -1;

	while (sig < 0)
		sig = (how == TAKE_SPIN) ? sigtimedwait(&set, info, &zero)
		                         : sigwaitinfo(&set, info);
}

// Answers every bit, in its handler or taking it, and waits in the
// reference's way, until stopped; says on ready once it may be sent to.
[[noreturn]] void receiver(e_discipline how, int ready)
{
	const sigset_t   bits = bit_signals();
	struct sigaction act = {};
	siginfo_t        info;

	sigprocmask(SIG_BLOCK, &bits, nullptr);
	const sigset_t open = opened(bits);
	if (takes(how))
	{
		write_whole(ready, "r", 1);
		for (;;)
		{
			take(how, bits, &info);
			answer_sender(&info);
		}
	}
	act.sa_sigaction = on_bit;
	act.sa_flags = SA_SIGINFO;
	act.sa_mask = bits;
	sigaction(SIGUSR1, &act, nullptr);
	sigaction(SIGUSR2, &act, nullptr);
	if (how != SLEEPING)
		sigprocmask(SIG_SETMASK, &open, nullptr);
	write_whole(ready, "r", 1);
	for (;;)
		wait_once(how, open);
}

void one_trip(e_discipline how, pid_t to, long n, const sigset_t &open,
    const sigset_t &answer)
{
	const int sig = (n & 1) ? SIGUSR1 : SIGUSR2;
	siginfo_t info;

	if (takes(how))
	{
		kill(to, sig);
		take(how, answer, &info);
		return;
	}
	g_flag = 0;
	kill(to, sig);
	while (g_flag != 1)
		wait_once(how, open);
}

// Up to most trips, or cap seconds; the clock is read every 16 trips.
t_outcome trips_for(e_discipline how, pid_t to, long most, double cap,
    const sigset_t &open, const sigset_t &answer)
{
	const double start = seconds_now();
	t_outcome    out = {0, 0};

	while (out.trips < most && out.seconds < cap)
	{
		for (int i = 0; i < 16 && out.trips < most; i++, out.trips++)
			one_trip(how, to, out.trips, open, answer);
		out.seconds = seconds_now() - start;
	}
	return (out);
}

// The warm trips, then the timed ones, which it reports on result.
[[noreturn]] void sender(e_discipline how, pid_t to, long trips, int result)
{
	sigset_t answer;

	sigemptyset(&answer);
	sigaddset(&answer, SIGUSR1);
	sigprocmask(SIG_BLOCK, &answer, nullptr);
	const sigset_t open = opened(answer);
	signal(SIGUSR1, takes(how) ? SIG_DFL : on_answer);
	if (how == SPINNING || how == YIELDING)
		sigprocmask(SIG_SETMASK, &open, nullptr);
	trips_for(how, to, g_warm_trips, g_warm_cap, open, answer);
	const t_outcome out = trips_for(
	    how, to, trips, takes(how) ? g_taking_cap : g_timed_cap, open, answer);
	write_whole(result, &out, sizeof(out));
	_exit(0);
}

// Round trips per second between a new sender and receiver, up to trips
// timed ones after the warm ones.
double reference_once(e_discipline how, long trips, const cpu_set_t *cpus)
{
	int       ready[2];
	int       result[2];
	char      byte;
	t_outcome out = {0, 0};

	if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
		fail("no pipe");
	const pid_t to = child();
	if (to == 0)
	{
		place(cpus);
		receiver(how, ready[1]);
	}
	close(ready[1]);
	// Its handlers first: an early bit would end it.
	if (!read_whole(ready[0], &byte, 1))
		fail("a reference's receiver did not start");
	const pid_t from = child();
	if (from == 0)
	{
		place(cpus);
		sender(how, to, trips, result[1]);
	}
	close(result[1]);
	const bool got = read_whole(result[0], &out, sizeof(out));
	close(result[0]);
	close(ready[0]);
	waitpid(from, nullptr, 0);
	stop(to);
	if (!got || out.seconds <= 0)
		fail("a reference stopped");
	return (static_cast<double>(out.trips) / out.seconds);
}

// Unpinned, the CPUs the scheduler gives a pair of processes change their
// round trip by up to twice on a machine of many cores; the fastest of a
// few starts is the best the machine gave in this round.
double reference_rate(e_discipline how, long trips, const cpu_set_t *cpus)
{
	double best = 0;

	for (int start = 0; start < (cpus ? 1 : g_starts); start++)
		best = std::max(best, reference_once(how, trips, cpus));
	return (best);
}

// ---- the real programs -----------------------------------------------------

std::string g_dir;
std::string g_minimal;
std::string g_minimal_dynamic;
int         g_null = -1;

// A child with standard output on out (or /dev/null), standard error on
// /dev/null, and no other descriptor: the server reads every descriptor a
// new sender holds, so a stray one would cost it time.
pid_t spawn(
    const std::vector<std::string> &argv, const cpu_set_t *cpus, int out = -1)
{
	const pid_t pid = child();

	if (pid == 0)
	{
		std::vector<char *> args;

		args.reserve(argv.size() + 1);
		place(cpus);
		dup2(out >= 0 ? out : g_null, 1);
		dup2(g_null, 2);
		close_range(3, UINT_MAX, 0);
		std::transform(argv.begin(), argv.end(), std::back_inserter(args),
		    [](const std::string &a)
		    {
			    return (const_cast<char *>(a.c_str()));
		    });
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	if (pid < 0)
		fail("cannot fork");
	return (pid);
}

bool exited_well(pid_t pid)
{
	int status = 0;

	return (waitpid(pid, &status, 0) == pid && WIFEXITED(status)
	    && WEXITSTATUS(status) == 0);
}

struct t_server
{
	pid_t       pid;
	int         out;
	std::string buf;
};

// Reads until the buffer holds a whole line; returns it without newline.
std::string next_line(int fd, std::string &buf)
{
	char   chunk[65536];
	size_t nl;

	while ((nl = buf.find('\n')) == std::string::npos)
	{
		const ssize_t n = read(fd, chunk, sizeof(chunk));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("a server or sender stopped");
		buf.append(chunk, static_cast<size_t>(n));
	}
	std::string line = buf.substr(0, nl);
	buf.erase(0, nl + 1);
	return (line);
}

std::string next_line(t_server &s)
{
	return (next_line(s.out, s.buf));
}

// Seconds from the fork of a sender (the client, or the minimal sender)
// to the server's line, or to both the line and the sender's exit.
double time_sender(t_server &s, const std::string &program,
    const std::string &message, const cpu_set_t *cpus, bool to_exit)
{
	const double start = seconds_now();
	const pid_t  pid = spawn({program, std::to_string(s.pid), message}, cpus);
	const std::string got = next_line(s);
	double            elapsed = seconds_now() - start;
	const bool        well = exited_well(pid);

	if (to_exit)
		elapsed = seconds_now() - start;
	if (got != message || !well)
		fail("a message arrived damaged, or its sender failed");
	return (elapsed);
}

double time_client(t_server &s, const std::string &message,
    const cpu_set_t *cpus = nullptr, bool to_exit = false)
{
	return (time_sender(s, g_dir + "/client", message, cpus, to_exit));
}

// A server that has carried a few messages already, as one that has run
// for a while has.
t_server start_server(const cpu_set_t *cpus, const cpu_set_t *client_cpus)
{
	int      fds[2];
	t_server s;

	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("no pipe");
	s.pid = spawn({g_dir + "/server"}, cpus, fds[1]);
	close(fds[1]);
	s.out = fds[0];
	next_line(s);
	for (int i = 0; i < 10; i++)
		time_client(s, std::string(100, 'w'), client_cpus);
	return (s);
}

void stop_server(t_server &s)
{
	stop(s.pid);
	close(s.out);
}

// ---- output ----------------------------------------------------------------

std::string g_out;

FILE *open_csv(const char *name, const char *header)
{
	const std::string path = g_out + "/" + name;
	FILE             *csv = fopen(path.c_str(), "we");

	if (!csv)
	{
		perror(path.c_str());
		exit(1);
	}
	fprintf(csv, "%s\n", header);
	return (csv);
}

std::string range(const t_spread &s, const char *format)
{
	char low[32];
	char high[32];

	snprintf(low, sizeof(low), format, s.low);
	snprintf(high, sizeof(high), format, s.high);
	return ("(" + std::string(low) + " - " + high + ")");
}

// ---- throughput ------------------------------------------------------------

const size_t g_sizes[] = {1024, 16384, 131071};

// Above this, a pair against the fastest reference means that reference
// was measured wrong: nothing carries bits faster than the round trip.
const double g_ceiling = 1.05;

struct t_row
{
	const char *where;
	size_t      bytes;
	int         rounds;
	t_spread    refs[DISCIPLINES];
	t_spread    vs[DISCIPLINES];
	t_spread    bits;
	t_spread    seconds;
	double      server_cpu;
	double      server_faults;
	long        peak;
	int         fastest;
	bool        wrong;
};

std::vector<t_row> g_rows;
FILE              *g_throughput_csv;

void throughput_csv_header()
{
	std::string header = "placement,bytes,rounds";

	for (const char *name : g_discipline_columns)
		for (const char *part : {"", "_low", "_high"})
			header += std::string(",") + name + "_trips_per_second" + part;
	header += ",pair_bits_per_second,pair_bits_per_second_low,"
	          "pair_bits_per_second_high";
	for (const char *name : {"best", "take_spin", "take_sleep"})
		for (const char *part : {"", "_low", "_high"})
			header += std::string(",vs_") + name + part;
	header +=
	    ",fastest_reference,fastest_reference_wrong,seconds,"
	    "seconds_low,seconds_high,server_cpu_ms,server_faults,server_peak_kib";
	g_throughput_csv = open_csv("throughput.csv", header.c_str());
}

void csv_spread(FILE *csv, const t_spread &s, const char *format)
{
	for (double v : {s.median, s.low, s.high})
	{
		fputc(',', csv);
		fprintf(csv, format, v);
	}
}

void throughput_csv_row(const t_row &r)
{
	FILE *csv = g_throughput_csv;

	fprintf(csv, "%s,%zu,%d", r.where, r.bytes, r.rounds);
	for (const t_spread &s : r.refs)
		csv_spread(csv, s, "%.0f");
	csv_spread(csv, r.bits, "%.0f");
	csv_spread(csv, r.vs[r.fastest], "%.3f");
	csv_spread(csv, r.vs[TAKE_SPIN], "%.3f");
	csv_spread(csv, r.vs[TAKE_SLEEP], "%.3f");
	fprintf(csv, ",%s,%d", g_discipline_names[r.fastest], r.wrong ? 1 : 0);
	csv_spread(csv, r.seconds, "%.4f");
	fprintf(
	    csv, ",%.0f,%.0f,%ld\n", r.server_cpu * 1000, r.server_faults, r.peak);
}

void print_block(const t_row &r)
{
	printf("%s, %zu B, %d rounds\n", r.where, r.bytes, r.rounds);
	printf("  %-11s %10s  %-19s %10s  %s\n", "who", "per second",
	    "(lowest - highest)", "pair vs it", "(lowest - highest)");
	for (int how = 0; how < DISCIPLINES; how++)
	{
		const bool fastest = (how == r.fastest);

		printf("  %-11s %10.0f  %-19s", g_discipline_names[how],
		    r.refs[how].median, range(r.refs[how], "%.0f").c_str());
		const std::string spread =
		    (fastest && r.wrong) ? "" : range(r.vs[how], "%.2f");
		if (fastest && r.wrong)
			printf(" %10s", "wrong");
		else
			printf(" %10.2f", r.vs[how].median);
		if (fastest)
			printf("  %-19s the fastest\n", spread.c_str());
		else
			printf("  %s\n", spread.c_str());
	}
	printf("  %-11s %10.0f  %-19s bits/s\n", "pair", r.bits.median,
	    range(r.bits, "%.0f").c_str());
	printf("  the pair: %.4f s a message %s, server CPU %.0f ms, %.0f faults,"
	       " peak %ld KiB\n",
	    r.seconds.median, range(r.seconds, "%.4f").c_str(), r.server_cpu * 1000,
	    r.server_faults, r.peak);
	if (r.wrong)
		printf("  REFERENCE WRONG: %s, the fastest reference, ran at %.0f"
		       " trips/s, below the pair's\n  %.0f bits/s (the pair at"
		       " %.2f times it); one bit takes a round trip, so that\n"
		       "  reference was measured wrong, and no ratio against it is"
		       " given\n",
		    g_discipline_names[r.fastest], r.refs[r.fastest].median,
		    r.bits.median, r.vs[r.fastest].median);
	printf("\n");
}

// One row: every round runs the five references, then the pair's message,
// and each ratio is the pair's against the references of its own round.
// Unpinned, each of them is the fastest of a few starts in the round.
t_row throughput_row(
    const char *where, size_t n, int rounds, const cpu_set_t *cpus)
{
	const std::string   message(n, 'm');
	const long          bits = 7 * static_cast<long>(n + 1);
	t_server            s = start_server(cpus, cpus);
	std::vector<double> rates[DISCIPLINES];
	std::vector<double> vs[DISCIPLINES];
	std::vector<double> pair;
	std::vector<double> secs;
	std::vector<double> cpu;
	std::vector<double> faults;
	t_row               r = {};

	for (int round = 0; round < rounds; round++)
	{
		for (int how = 0; how < DISCIPLINES; how++)
			rates[how].push_back(
			    reference_rate(static_cast<e_discipline>(how), bits, cpus));
		// Unpinned, the pair too is the fastest of a few messages, each to
		// a server started anew: the same fresh draw of CPUs as each start
		// of a reference gets (a server that stays put keeps its CPU).
		double took = 0;
		for (int start = 0; start < (cpus ? 1 : g_starts); start++)
		{
			if (!cpus && (round > 0 || start > 0))
			{
				stop_server(s);
				s = start_server(nullptr, nullptr);
			}
			const double before = cpu_seconds(s.pid);
			const double faulted = page_faults(s.pid);
			const double once = time_client(s, message, cpus);
			if (start == 0 || once < took)
			{
				took = once;
				if (start == 0)
				{
					cpu.push_back(0);
					faults.push_back(0);
				}
				cpu.back() = cpu_seconds(s.pid) - before;
				faults.back() = page_faults(s.pid) - faulted;
			}
		}
		secs.push_back(took);
		pair.push_back(static_cast<double>(bits) / took);
		for (int how = 0; how < DISCIPLINES; how++)
			vs[how].push_back(pair.back() / rates[how].back());
	}
	r.where = where;
	r.bytes = n;
	r.rounds = rounds;
	for (int how = 0; how < DISCIPLINES; how++)
	{
		r.refs[how] = spread_of(rates[how]);
		r.vs[how] = spread_of(vs[how]);
		if (r.refs[how].median > r.refs[r.fastest].median)
			r.fastest = how;
	}
	r.wrong = r.vs[r.fastest].median > g_ceiling;
	r.bits = spread_of(pair);
	r.seconds = spread_of(secs);
	r.server_cpu = median(cpu);
	r.server_faults = median(faults);
	r.peak = peak_kib(s.pid);
	stop_server(s);
	return (r);
}

std::string ratio_cell(const t_spread &s, bool wrong)
{
	char cell[64];

	if (wrong)
		return ("wrong");
	snprintf(cell, sizeof(cell), "%.2f %s", s.median, range(s, "%.2f").c_str());
	return (cell);
}

void throughput(int rounds)
{
	const cpu_set_t first = one_cpu(0);

	printf("Throughput: the pair against the kernel's round trip\n"
	       "(each round: the five references, warm, then the pair's"
	       " message; per second: the median\nof the rounds and the lowest"
	       " and highest round; pair vs it: the pair's bits per second\n"
	       "over the reference's trips per second, in the same round)\n\n");
	throughput_csv_header();
	for (bool pinned : {false, true})
	{
		const cpu_set_t *cpus = pinned ? &first : nullptr;

		for (const size_t n : g_sizes)
		{
			const t_row r = throughput_row(
			    pinned ? "one CPU" : "unpinned", n, rounds, cpus);

			print_block(r);
			throughput_csv_row(r);
			g_rows.push_back(r);
		}
	}
	fclose(g_throughput_csv);
	printf("In short (vs: the pair's median ratio, lowest - highest;"
	       " wrong: see its row)\n\n");
	printf("%-9s %-9s %11s %8s  %-24s %-24s %s\n", "placement", "message",
	    "pair bits/s", "seconds", "vs best", "vs take-spin", "vs take-sleep");
	for (const t_row &r : g_rows)
	{
		const std::string label = std::to_string(r.bytes) + " B";

		printf("%-9s %-9s %11.0f %8.4f  %-24s %-24s %s\n", r.where,
		    label.c_str(), r.bits.median, r.seconds.median,
		    ratio_cell(r.vs[r.fastest], r.wrong).c_str(),
		    ratio_cell(r.vs[TAKE_SPIN], r.wrong && r.fastest == TAKE_SPIN)
		        .c_str(),
		    ratio_cell(r.vs[TAKE_SLEEP], r.wrong && r.fastest == TAKE_SLEEP)
		        .c_str());
	}
	printf("\n");
}

// ---- growing text ----------------------------------------------------------

// Seconds to build a text of n letters the way the server does: one
// letter at a time, each a new text joined to the text so far.
double growing_text_seconds(size_t n)
{
	const char   one[2] = {'m', '\0'};
	const double start = seconds_now();
	char        *text = xel_strdup("");

	for (size_t i = 0; i < n && text; i++)
	{
		char *letter = xel_strdup(one);
		char *joined = xel_strjoinfree(text, letter);

		if (!joined)
		{
			free(text);
			free(letter);
		}
		text = joined;
	}
	const double elapsed = seconds_now() - start;
	if (!text || xel_strlen(text) != n)
		fail("the growing text ran out of storage");
	free(text);
	return (elapsed);
}

// The two longest messages, against the one-CPU pair's median for the same
// message; median of three.
void growing_text()
{
	for (const t_row &r : g_rows)
	{
		std::vector<double> secs(3);

		if (strcmp(r.where, "one CPU") != 0 || r.bytes < 10000)
			continue;
		std::generate(secs.begin(), secs.end(),
		    [&r]()
		    {
			    return (growing_text_seconds(r.bytes));
		    });
		const double grow = median(secs);
		printf("growing a %zu-byte text one character at a time: %.3f s"
		       " (%.1f %% of the one-CPU pair's time for that message)\n",
		    r.bytes, grow, 100 * grow / r.seconds.median);
	}
	printf("\n");
}

// ---- the short message -----------------------------------------------------

double time_true()
{
	const double start = seconds_now();
	const pid_t  pid = spawn({"/bin/true"}, nullptr);

	if (!exited_well(pid))
		fail("/bin/true failed");
	return (seconds_now() - start);
}

// Seconds by which the minimal sender's first round trip to a receiver
// exceeds the median of its 13 later ones.
double first_trip_excess(pid_t receiver)
{
	int         fds[2];
	std::string buf;
	long long   first = 0;
	long long   later = 0;

	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("no pipe");
	const pid_t pid = spawn(
	    {g_minimal, std::to_string(receiver), "m", "times"}, nullptr, fds[1]);
	close(fds[1]);
	const std::string times = next_line(fds[0], buf);
	close(fds[0]);
	if (!exited_well(pid)
	    || sscanf(times.c_str(), "%lld %lld", &first, &later) != 2)
		fail("the minimal sender failed");
	return (static_cast<double>(first - later) / 1e9);
}

double first_bit_to_server(t_server &s)
{
	const double excess = first_trip_excess(s.pid);

	if (next_line(s) != "m")
		fail("the minimal sender's message arrived damaged");
	return (excess);
}

// The floor under a new sender's first round trip: a receiver that does
// nothing but answer, waiting as an idle server does (asleep until a
// signal comes, then spinning a while for the next), pays the wake-up of
// a sleeping process on its first trip and nothing else. Only ever a
// child of the benchmark's.
pid_t start_bare_receiver()
{
	int        ready[2];
	char       byte = 0;
	const auto bits = bit_signals();

	if (pipe2(ready, O_CLOEXEC) != 0)
		fail("no pipe");
	const pid_t pid = child();
	if (pid == 0)
	{
		static const struct timespec zero = {0, 0};

		sigprocmask(SIG_BLOCK, &bits, nullptr);
		write_whole(ready[1], &byte, 1);
		for (;;)
		{
			siginfo_t info;
			int       sig = sigwaitinfo(&bits, &info);

			while (sig > 0)
			{
				answer_sender(&info);
				const double until = seconds_now() + 100e-6;
				do
					sig = sigtimedwait(&bits, &info, &zero);
				while (sig < 0 && seconds_now() < until);
			}
		}
	}
	close(ready[1]);
	if (!read_whole(ready[0], &byte, 1))
		fail("the bare receiver did not start");
	close(ready[0]);
	return (pid);
}

FILE *g_short_csv;

void short_row(const char *who, const t_spread &us)
{
	printf("%-26s %9.0f us %s\n", who, us.median, range(us, "%.0f").c_str());
	fprintf(g_short_csv, "%s", who);
	csv_spread(g_short_csv, us, "%.1f");
	fputc('\n', g_short_csv);
}

// target 0: a figure for comparison, with no target of its own.
void ratio_row(const char *what, const t_spread &s, double target)
{
	if (target <= 0)
	{
		printf("%-26s %9.2f    %s\n", what, s.median, range(s, "%.2f").c_str());
		return;
	}
	printf("%-26s %9.2f    %-19s target: at most %.2f (%s)\n", what, s.median,
	    range(s, "%.2f").c_str(), target,
	    s.median <= target ? "met" : "not met");
}

// One character, 14 bits: each round runs the client, the minimal sender
// and /bin/true in turn, batch times each (and the minimal sender once
// more, timing its bits), and keeps each one's median.
void short_message(int rounds, int batch)
{
	const std::string   message = "m";
	t_server            s = start_server(nullptr, nullptr);
	const pid_t         bare = start_bare_receiver();
	std::vector<double> client;
	std::vector<double> minimal;
	std::vector<double> dynamic;
	std::vector<double> exec_only;
	std::vector<double> vs_minimal;
	std::vector<double> vs_dynamic;
	std::vector<double> vs_true;
	std::vector<double> first_bit;
	std::vector<double> wake;
	std::vector<double> admit;

	for (int round = 0; round < rounds; round++)
	{
		std::vector<double> c;
		std::vector<double> m;
		std::vector<double> d;
		std::vector<double> t;
		std::vector<double> a;
		std::vector<double> w;

		for (int i = 0; i < batch; i++)
			// Each goes first in turn.
			for (int k = 0; k < 6; k++)
				switch ((i + k) % 6)
				{
				case 0:
					c.push_back(time_client(s, message, nullptr, true));
					break;
				case 1:
					m.push_back(
					    time_sender(s, g_minimal, message, nullptr, true));
					break;
				case 2:
					t.push_back(time_true());
					break;
				case 3:
					a.push_back(first_bit_to_server(s));
					break;
				case 4:
					d.push_back(time_sender(
					    s, g_minimal_dynamic, message, nullptr, true));
					break;
				default:
					w.push_back(first_trip_excess(bare));
				}
		client.push_back(median(c) * 1e6);
		minimal.push_back(median(m) * 1e6);
		dynamic.push_back(median(d) * 1e6);
		exec_only.push_back(median(t) * 1e6);
		first_bit.push_back(median(a) * 1e6);
		wake.push_back(median(w) * 1e6);
		admit.push_back((median(a) - median(w)) * 1e6);
		vs_minimal.push_back(median(c) / median(m));
		vs_dynamic.push_back(median(c) / median(d));
		vs_true.push_back(median(c) / median(t));
	}
	stop(bare);
	stop_server(s);
	g_short_csv = open_csv("short.csv", "who,us,us_low,us_high");
	printf("The short message: one character, 14 bits, from fork to exit and"
	       " line\n(%d rounds of %d runs each, interleaved; each round's"
	       " median, then the median of the rounds\nand the lowest and"
	       " highest round)\n\n",
	    rounds, batch);
	short_row("the client", spread_of(client));
	short_row("the minimal sender", spread_of(minimal));
	short_row("the same, linked dynamically", spread_of(dynamic));
	short_row("/bin/true (exec only)", spread_of(exec_only));
	ratio_row("client vs minimal sender", spread_of(vs_minimal), 1.05);
	ratio_row("client vs it, dynamic", spread_of(vs_dynamic), 0);
	ratio_row("client vs /bin/true", spread_of(vs_true), 1.4);
	fclose(g_short_csv);
	const t_spread a = spread_of(admit);
	printf("\nAdmitting a new sender: the minimal sender's first round trip"
	       " less the median\nof its 13 later ones, to the server and to a"
	       " bare receiver that only answers\n(asleep until a signal comes,"
	       " as an idle server is), in the same rounds; admission\nis the"
	       " difference, each round's\n\n");
	printf("%-26s %9.0f us %s\n", "to the server", spread_of(first_bit).median,
	    range(spread_of(first_bit), "%.0f").c_str());
	printf("%-26s %9.0f us %s\n", "to a bare receiver (wake)",
	    spread_of(wake).median, range(spread_of(wake), "%.0f").c_str());
	printf("%-26s %9.0f us %-19s target: under 100 us (%s)\n\n", "admission",
	    a.median, range(a, "%.0f").c_str(), a.median < 100 ? "met" : "not met");
}

// ---- many clients ----------------------------------------------------------

// n clients started at once, each with a message of its own: seconds from
// the first fork until every line is in and every client has ended.
double many_at_once(t_server &s, int n)
{
	std::vector<std::string> sent;
	std::vector<std::string> got;
	std::vector<pid_t>       pids;
	bool                     well = true;

	sent.reserve(static_cast<size_t>(n));
	got.reserve(static_cast<size_t>(n));
	pids.reserve(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
	{
		std::string m = "client " + std::to_string(i) + " ";

		sent.push_back(m + std::string(100 - m.size(), 'm'));
	}
	const double start = seconds_now();
	std::transform(sent.begin(), sent.end(), std::back_inserter(pids),
	    [&s](const std::string &m)
	    {
		    return (
		        spawn({g_dir + "/client", std::to_string(s.pid), m}, nullptr));
	    });
	for (int i = 0; i < n; i++)
		got.push_back(next_line(s));
	for (pid_t pid : pids)
		well = exited_well(pid) && well;
	const double elapsed = seconds_now() - start;
	std::sort(sent.begin(), sent.end());
	std::sort(got.begin(), got.end());
	if (!well || got != sent)
		fail("among many clients, a message arrived damaged or a client"
		     " failed");
	return (elapsed);
}

// Each round times one client alone (median of three), then each crowd.
void many_clients(int rounds)
{
	const int           crowds[] = {1, 10, 100, 500};
	const std::string   message(100, 'm');
	t_server            s = start_server(nullptr, nullptr);
	std::vector<double> one;
	std::vector<double> total[4];
	std::vector<double> vs[4];

	for (int round = 0; round < rounds; round++)
	{
		std::vector<double> alone(3);

		std::generate(alone.begin(), alone.end(),
		    [&]()
		    {
			    return (time_client(s, message, nullptr, true));
		    });
		one.push_back(median(alone));
		for (int c = 0; c < 4; c++)
		{
			total[c].push_back(many_at_once(s, crowds[c]));
			vs[c].push_back(total[c].back() / (crowds[c] * one.back()));
		}
	}
	stop_server(s);
	FILE          *csv = open_csv("many.csv",
	             "clients,seconds,seconds_low,seconds_high,n_times_one,vs_n_times_one,"
	                      "vs_n_times_one_low,vs_n_times_one_high");
	const t_spread alone = spread_of(one);
	printf("Many clients started at once, 100-byte messages, each until every"
	       " line is in and every\nclient has ended (%d rounds; one client"
	       " alone, in the same rounds: %.4f s %s)\n\n",
	    rounds, alone.median, range(alone, "%.4f").c_str());
	printf("%7s %9s %-19s %13s %8s %s\n", "clients", "seconds",
	    " (lowest - highest)", "N x one alone", "vs it", " (lowest - highest)");
	for (int c = 0; c < 4; c++)
	{
		const t_spread t = spread_of(total[c]);
		const t_spread v = spread_of(vs[c]);

		printf("%7d %9.3f %-19s %13.3f %8.2f %s\n", crowds[c], t.median,
		    range(t, "%.3f").c_str(), crowds[c] * alone.median, v.median,
		    range(v, "%.2f").c_str());
		fprintf(csv, "%d", crowds[c]);
		csv_spread(csv, t, "%.4f");
		fprintf(csv, ",%.4f", crowds[c] * alone.median);
		csv_spread(csv, v, "%.3f");
		fputc('\n', csv);
	}
	fclose(csv);
	printf("\n");
}

// ---- a busy machine --------------------------------------------------------

// Each round: the quiet message, then with a busy loop on every CPU (the
// server unpinned, then pinned), then with one busy loop sharing the
// pinned server's CPU; each against the quiet one of its round.
void busy_machine(int rounds)
{
	const std::string   message(1024, 'm');
	std::vector<int>    every;
	const int           shared = cpu_count() - 1;
	const cpu_set_t     server_cpu = one_cpu(shared);
	t_server            free_server = start_server(nullptr, nullptr);
	t_server            pinned_server = start_server(&server_cpu, nullptr);
	std::vector<double> quiet;
	std::vector<double> vs[3];

	every.reserve(static_cast<size_t>(cpu_count()));
	for (int n = 0; n < cpu_count(); n++)
		every.push_back(n);
	for (int round = 0; round < rounds; round++)
	{
		quiet.push_back(time_client(free_server, message));
		std::vector<pid_t> loops = start_busy_loops(every);
		vs[0].push_back(time_client(free_server, message) / quiet.back());
		vs[2].push_back(time_client(pinned_server, message) / quiet.back());
		stop_all(loops);
		loops = start_busy_loops({shared});
		vs[1].push_back(time_client(pinned_server, message) / quiet.back());
		stop_all(loops);
	}
	stop_server(free_server);
	stop_server(pinned_server);
	const char *const situations[3] = {"a busy loop on every CPU",
	    "a busy loop sharing the server's CPU",
	    "a busy loop on every CPU, the server pinned to one"};
	const t_spread    q = spread_of(quiet);
	printf("A busy machine: 1024 B, %d rounds (vs quiet: against the quiet"
	       " message of the same round)\n\n",
	    rounds);
	printf("%-52s %8s %s\n", "situation", "vs quiet", " (lowest - highest)");
	printf("%-52s %8.2f  (quiet: %.4f s %s)\n", "quiet", 1.0, q.median,
	    range(q, "%.4f").c_str());
	for (int k = 0; k < 3; k++)
		printf("%-52s %8.2f %s\n", situations[k], median(vs[k]),
		    range(spread_of(vs[k]), "%.2f").c_str());
	printf("\n");
}

// ---- waiting ---------------------------------------------------------------

// A receiver that takes the bits and never answers.
pid_t silent_receiver()
{
	const pid_t pid = child();

	if (pid == 0)
	{
		sigset_t bits;

		// Caught and blocked, as a server's are: a client sends to it.
		sigemptyset(&bits);
		sigaddset(&bits, SIGUSR1);
		sigaddset(&bits, SIGUSR2);
		sigprocmask(SIG_BLOCK, &bits, nullptr);
		signal(SIGUSR1, on_answer);
		signal(SIGUSR2, on_answer);
		for (;;)
			pause();
	}
	return (pid);
}

double share_of_cpu(pid_t pid, double seconds)
{
	const double before = cpu_seconds(pid);

	usleep(static_cast<useconds_t>(seconds * 1e6));
	return ((cpu_seconds(pid) - before) / seconds);
}

// A figure of a process that was not waiting all along means nothing.
const char *still_waiting(pid_t pid)
{
	return (waitpid(pid, nullptr, WNOHANG) == 0 ? "" : " (it had ended)");
}

void waiting()
{
	t_server s = start_server(nullptr, nullptr);

	printf("Waiting: processor time used meanwhile\n\n");
	printf("%-44s %8s %9s\n", "who", "seconds", "CPU");
	usleep(200000);
	printf("%-44s %8d %8.2f%%\n", "an idle server", 5,
	    100 * share_of_cpu(s.pid, 5));

	const pid_t silent = silent_receiver();
	usleep(100000);
	pid_t client =
	    spawn({g_dir + "/client", std::to_string(silent), "x"}, nullptr);
	usleep(200000);
	printf("%-44s %8d %8.2f%%%s\n", "a client waiting for a silent receiver", 3,
	    100 * share_of_cpu(client, 3), still_waiting(client));
	stop(client);
	stop(silent);

	// The benchmark holds the server's turn itself.
	const int turn = open(("/proc/" + std::to_string(s.pid)).c_str(),
	    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	flock(turn, LOCK_EX);
	client = spawn({g_dir + "/client", std::to_string(s.pid), "x"}, nullptr);
	usleep(200000);
	printf("%-44s %8d %8.2f%%%s\n", "a client waiting for its turn", 3,
	    100 * share_of_cpu(client, 3), still_waiting(client));
	close(turn);
	waitpid(client, nullptr, 0);
	next_line(s);

	// What a free turn costs a client: open, lock, release.
	const int    rounds = 20000;
	const double start = seconds_now();
	for (int i = 0; i < rounds; i++)
	{
		const int fd = open(("/proc/" + std::to_string(s.pid)).c_str(),
		    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		flock(fd, LOCK_EX);
		close(fd);
	}
	printf("\ntaking a free turn (open, flock, close): %.1f us\n\n",
	    (seconds_now() - start) / rounds * 1e6);
	stop_server(s);
}

// The folder this program lives in, where the minimal sender is built.
std::string own_folder()
{
	char         path[4096];
	const size_t n = static_cast<size_t>(
	    std::max<ssize_t>(0, readlink("/proc/self/exe", path, sizeof(path))));
	std::string self(path, std::min(n, sizeof(path)));

	return (self.substr(0, self.rfind('/')));
}

} // namespace

int main(int argc, char **argv)
{
	const double start = seconds_now();
	const int    rounds = (argc > 3) ? atoi(argv[3]) : 7;

	if (argc > 4 || rounds < 1)
	{
		fprintf(stderr,
		    "usage: bench_transport [folder of server and client]"
		    " [folder for the CSV files] [rounds]\n");
		return (64);
	}
	g_dir = (argc > 1) ? argv[1] : ".";
	g_out = (argc > 2) ? argv[2] : ".";
	g_minimal = own_folder() + "/minimal_sender";
	g_minimal_dynamic = own_folder() + "/minimal_sender_dynamic";
	g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	sched_getaffinity(0, sizeof(g_all), &g_all);
	setvbuf(stdout, nullptr, _IONBF, 0);
	printf("%d CPUs available, %d rounds a figure\n\n", cpu_count(), rounds);
	throughput(rounds);
	growing_text();
	short_message(rounds, 30);
	many_clients(rounds);
	busy_machine(rounds);
	waiting();
	printf(
	    "CSV files: %s/throughput.csv, short.csv, many.csv\n", g_out.c_str());
	printf("the whole run: %.0f s\n", seconds_now() - start);
	return (0);
}
