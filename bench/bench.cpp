// Throughput and waiting costs of the transport, against the kernel's own
// signal round trip measured in the same run.
//
// references: two processes bounce signals with kill, one acknowledged bit
//   per round trip, over as many trips as the message has bits (two
//   seconds at the most), each with a new receiver:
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
// pair: the real server and client, timed from the client's start to the
//   server's line, 7 x (n + 1) bits per message; unpinned and with every
//   process on one CPU, on a quiet machine, against the fastest reference
//   and the two handler-less ones; then with a busy loop on every CPU, with
//   one busy loop sharing the server's CPU, and with a busy loop on every
//   CPU while the server is pinned to one.
// growing text: what building the longest texts one character at a time,
//   the way the server does, costs against the pair's time for them.
// waiting: the processor time an idle server, a client waiting for a
//   silent receiver and a client waiting for its turn use meanwhile.
// Medians of several runs; the tables on standard output, the pair's rows
// also as CSV.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/file.h>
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

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return (v.empty() ? 0 : v[v.size() / 2]);
}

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

void stop(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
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

void place(const cpu_set_t &cpus)
{
	sched_setaffinity(0, sizeof(cpus), &cpus);
}

// Busy loops, each pinned to one CPU, until stopped.
std::vector<pid_t> start_busy_loops(const std::vector<int> &cpus)
{
	std::vector<pid_t> loops;

	for (int n : cpus)
	{
		const pid_t pid = fork();

		if (pid == 0)
		{
			place(one_cpu(n));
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

volatile sig_atomic_t g_flag;

void on_answer(int)
{
	g_flag = 1;
}

void on_bit(int, siginfo_t *info, void *)
{
	kill(info->si_pid, SIGUSR1);
}

void wait_for_flag(e_discipline how, const sigset_t &open)
{
	while (g_flag != 1)
	{
		if (how == SPINNING)
			cpu_relax();
		else if (how == YIELDING)
			sched_yield();
		else
			sigsuspend(&open);
	}
}

// Round trips per second between a new sender and receiver pair, over as
// many trips as the message has bits (so that both start as cold as the
// real pair does), or two seconds at the most; the receiver answers in its
// handler.
double handler_rate(e_discipline how, long most)
{
	struct sigaction act = {};
	sigset_t         bits;
	sigset_t         open;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	sigprocmask(SIG_BLOCK, &bits, &open);
	sigdelset(&open, SIGUSR1);
	sigdelset(&open, SIGUSR2);
	g_flag = 0;
	const pid_t receiver = fork();
	if (receiver == 0)
	{
		act.sa_sigaction = on_bit;
		act.sa_flags = SA_SIGINFO;
		act.sa_mask = bits;
		sigaction(SIGUSR1, &act, nullptr);
		sigaction(SIGUSR2, &act, nullptr);
		kill(getppid(), SIGUSR1); // ready
		if (how == SLEEPING)
			for (;;)
				sigsuspend(&open);
		sigprocmask(SIG_SETMASK, &open, nullptr);
		for (;;)
			if (how == SPINNING)
				cpu_relax();
			else
				sched_yield();
	}
	if (how != SLEEPING)
		sigprocmask(SIG_SETMASK, &open, nullptr);
	wait_for_flag(how, open);
	long         trips = 0;
	const double start = seconds_now();
	double       elapsed = 0;
	while (trips < most && elapsed < 2.0)
	{
		for (int i = 0; i < 64 && trips < most; i++, trips++)
		{
			g_flag = 0;
			kill(receiver, (trips & 1) ? SIGUSR1 : SIGUSR2);
			wait_for_flag(how, open);
		}
		elapsed = seconds_now() - start;
	}
	stop(receiver);
	sigprocmask(SIG_UNBLOCK, &bits, nullptr);
	return (static_cast<double>(trips) / elapsed);
}

// Takes one of the blocked signals of set, without a handler: spinning on
// sigtimedwait with a zero timeout, or asleep in sigwaitinfo.
void take(e_discipline how, const sigset_t &set, siginfo_t *info)
{
	const struct timespec zero = {0, 0};

	if (how == TAKE_SPIN)
		while (sigtimedwait(&set, info, &zero) < 0)
			continue;
	else
		while (sigwaitinfo(&set, info) < 0)
			continue;
}

// As handler_rate, but both sides keep the signals blocked for good and
// take them themselves. The parent's mask is restored afterwards, with no
// signal left pending, so that its handler sees none of these.
double taking_rate(e_discipline how, long most)
{
	const struct timespec zero = {0, 0};
	sigset_t              bits;
	sigset_t              answer;
	sigset_t              before;
	siginfo_t             info;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	sigemptyset(&answer);
	sigaddset(&answer, SIGUSR1);
	sigprocmask(SIG_BLOCK, &bits, &before);
	const pid_t receiver = fork();
	if (receiver == 0)
	{
		kill(getppid(), SIGUSR1); // ready
		for (;;)
		{
			take(how, bits, &info);
			kill(info.si_pid, SIGUSR1);
		}
	}
	take(how, answer, &info);
	long         trips = 0;
	const double start = seconds_now();
	double       elapsed = 0;
	while (trips < most && elapsed < 2.0)
	{
		for (int i = 0; i < 64 && trips < most; i++, trips++)
		{
			kill(receiver, (trips & 1) ? SIGUSR1 : SIGUSR2);
			take(how, answer, &info);
		}
		elapsed = seconds_now() - start;
	}
	stop(receiver);
	while (sigtimedwait(&bits, &info, &zero) > 0)
		continue;
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return (static_cast<double>(trips) / elapsed);
}

double reference_rate(e_discipline how, long most)
{
	if (how == TAKE_SPIN || how == TAKE_SLEEP)
		return (taking_rate(how, most));
	return (handler_rate(how, most));
}

// ---- the real pair ---------------------------------------------------------

std::string g_dir;

struct Server
{
	pid_t       pid;
	int         out;
	std::string buf;
};

pid_t spawn(
    const std::vector<std::string> &argv, const cpu_set_t *cpus, int out_fd)
{
	const pid_t pid = fork();

	if (pid == 0)
	{
		std::vector<char *> args;

		if (cpus)
			place(*cpus);
		if (out_fd >= 0)
			dup2(out_fd, 1);
		dup2(open("/dev/null", O_WRONLY), 2);
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	return (pid);
}

// Reads until the buffer holds a whole line; returns it without newline.
std::string next_line(Server &s)
{
	char   chunk[65536];
	size_t nl;

	while ((nl = s.buf.find('\n')) == std::string::npos)
	{
		const ssize_t n = read(s.out, chunk, sizeof(chunk));

		if (n <= 0)
		{
			fprintf(stderr, "bench: the server stopped\n");
			exit(1);
		}
		s.buf.append(chunk, static_cast<size_t>(n));
	}
	std::string line = s.buf.substr(0, nl);
	s.buf.erase(0, nl + 1);
	return (line);
}

Server start_server(const cpu_set_t *cpus)
{
	int    fds[2];
	Server s;

	if (pipe2(fds, O_CLOEXEC) != 0)
		exit(1);
	s.pid = spawn({g_dir + "/server"}, cpus, fds[1]);
	close(fds[1]);
	s.out = fds[0];
	next_line(s);
	return (s);
}

void stop_server(Server &s)
{
	stop(s.pid);
	close(s.out);
}

struct PairResult
{
	double seconds;
	double server_cpu;
	long   peak;
};

PairResult run_pair(const std::string &message, const cpu_set_t *server_cpus,
    const cpu_set_t *client_cpus)
{
	Server       s = start_server(server_cpus);
	const int    null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	const double cpu_before = cpu_seconds(s.pid);
	const double start = seconds_now();
	const pid_t  client = spawn(
	     {g_dir + "/client", std::to_string(s.pid), message}, client_cpus, null);
	const std::string got = next_line(s);
	const double      elapsed = seconds_now() - start;
	int               status = 0;

	waitpid(client, &status, 0);
	close(null);
	if (got != message || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
	{
		fprintf(stderr, "bench: the message arrived damaged\n");
		exit(1);
	}
	PairResult r = {elapsed, cpu_seconds(s.pid) - cpu_before, peak_kib(s.pid)};
	stop_server(s);
	return (r);
}

double median_seconds(
    const std::string &message, int runs, const cpu_set_t *server_cpus)
{
	std::vector<double> secs;

	for (int i = 0; i < runs; i++)
		secs.push_back(run_pair(message, server_cpus, nullptr).seconds);
	return (median(secs));
}

// ---- tables ----------------------------------------------------------------

FILE *g_csv;

// The longest message takes seconds a run; a short one is over in a tenth
// of a second, where the machine's noise weighs most, and gets more runs.
int runs_for(size_t n, int runs)
{
	if (n > 100000)
		return (std::max(1, runs / 2 + 1));
	if (n < 4096)
		return (3 * runs);
	return (runs);
}

const size_t g_sizes[] = {1024, 16384, 131071};
const int    g_size_count = sizeof(g_sizes) / sizeof(g_sizes[0]);

// The pair's median seconds for each of g_sizes, every process on one CPU.
double g_one_cpu_seconds[g_size_count];

void quiet_machine(int runs)
{
	const cpu_set_t first = one_cpu(0);

	printf("The kernel's round trip, and the pair on a quiet machine\n"
	       "(vs best, vs take-spin, vs take-sleep: medians of each run's"
	       " ratio to the references\nmeasured right before it; best is the"
	       " fastest of the five)\n\n");
	printf("%-9s %-9s", "placement", "message");
	for (const char *name : g_discipline_names)
		printf(" %10s", name);
	printf(" %10s %7s %12s %13s %7s %11s %11s\n", "pair", "vs best",
	    "vs take-spin", "vs take-sleep", "seconds", "server CPU",
	    "server peak");
	printf("%-9s %-9s", "", "");
	for (int how = 0; how < DISCIPLINES; how++)
		printf(" %10s", "trips/s");
	printf(" %10s\n", "bits/s");
	for (bool pinned : {false, true})
	{
		const cpu_set_t *cpus = pinned ? &first : nullptr;

		place(pinned ? first : g_all);
		for (int size = 0; size < g_size_count; size++)
		{
			const size_t        n = g_sizes[size];
			const std::string   message(n, 'm');
			const int           reps = runs_for(n, runs);
			std::vector<double> refs[DISCIPLINES];
			std::vector<double> vs_best;
			std::vector<double> vs_take_spin;
			std::vector<double> vs_take_sleep;
			std::vector<double> secs;
			std::vector<double> cpu;
			long                peak = 0;

			// The references run right before each pair run, and each run's
			// ratio is taken against its own, so that a machine whose speed
			// drifts shifts both alike.
			for (int i = 0; i < reps; i++)
			{
				double best = 0;

				for (int how = 0; how < DISCIPLINES; how++)
				{
					refs[how].push_back(
					    reference_rate(static_cast<e_discipline>(how),
					        7 * static_cast<long>(n + 1)));
					best = std::max(best, refs[how].back());
				}
				const PairResult r = run_pair(message, cpus, cpus);
				const double     bits =
				    7.0 * static_cast<double>(n + 1) / r.seconds;
				vs_best.push_back(bits / best);
				vs_take_spin.push_back(bits / refs[TAKE_SPIN].back());
				vs_take_sleep.push_back(bits / refs[TAKE_SLEEP].back());
				secs.push_back(r.seconds);
				cpu.push_back(r.server_cpu);
				peak = std::max(peak, r.peak);
			}
			const double bits = 7.0 * static_cast<double>(n + 1) / median(secs);
			const std::string label = std::to_string(n) + " B";
			const char       *where = pinned ? "one CPU" : "unpinned";
			if (pinned)
				g_one_cpu_seconds[size] = median(secs);
			printf("%-9s %-9s", where, label.c_str());
			fprintf(g_csv, "%s,%zu", where, n);
			for (int how = 0; how < DISCIPLINES; how++)
			{
				printf(" %10.0f", median(refs[how]));
				fprintf(g_csv, ",%.0f", median(refs[how]));
			}
			printf(" %10.0f %7.2f %12.2f %13.2f %7.2f %8.0f ms %7ld KiB\n",
			    bits, median(vs_best), median(vs_take_spin),
			    median(vs_take_sleep), median(secs), median(cpu) * 1000, peak);
			fprintf(g_csv, ",%.0f,%.3f,%.3f,%.3f,%.4f,%.0f,%ld\n", bits,
			    median(vs_best), median(vs_take_spin), median(vs_take_sleep),
			    median(secs), median(cpu) * 1000, peak);
		}
	}
	place(g_all);
	printf("\n");
}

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
	{
		fprintf(stderr, "bench: the growing text ran out of storage\n");
		exit(1);
	}
	free(text);
	return (elapsed);
}

// The two longest messages, against the one-CPU pair's median for the same
// message from the quiet table; median of three.
void growing_text()
{
	for (int size = 1; size < g_size_count; size++)
	{
		const size_t        n = g_sizes[size];
		std::vector<double> secs;

		for (int i = 0; i < 3; i++)
			secs.push_back(growing_text_seconds(n));
		const double grow = median(secs);
		printf("growing a %zu-byte text one character at a time: %.3f s"
		       " (%.1f %% of the one-CPU pair's time for that message)\n",
		    n, grow, 100 * grow / g_one_cpu_seconds[size]);
	}
	printf("\n");
}

void busy_machine(int runs)
{
	const std::string message(1024, 'm');
	std::vector<int>  every;
	const int         shared = cpu_count() - 1;
	const cpu_set_t   server_cpu = one_cpu(shared);

	for (int n = 0; n < cpu_count(); n++)
		every.push_back(n);
	const double       quiet = median_seconds(message, runs, nullptr);
	std::vector<pid_t> loops = start_busy_loops(every);
	const double       everywhere = median_seconds(message, runs, nullptr);
	const double everywhere_pinned = median_seconds(message, runs, &server_cpu);
	stop_all(loops);
	loops = start_busy_loops({shared});
	const double beside = median_seconds(message, runs, &server_cpu);
	stop_all(loops);
	printf("A busy machine: 1024 B, median of %d\n\n", runs);
	printf("%-52s %8s %9s\n", "situation", "seconds", "vs quiet");
	printf("%-52s %8.3f %9.2f\n", "quiet", quiet, 1.0);
	printf("%-52s %8.3f %9.2f\n", "a busy loop on every CPU", everywhere,
	    everywhere / quiet);
	printf("%-52s %8.3f %9.2f\n", "a busy loop sharing the server's CPU",
	    beside, beside / quiet);
	printf("%-52s %8.3f %9.2f\n",
	    "a busy loop on every CPU, the server pinned to one", everywhere_pinned,
	    everywhere_pinned / quiet);
	printf("\n");
}

// A receiver that takes the bits and never answers.
pid_t silent_receiver()
{
	const pid_t pid = fork();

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
	const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	Server    s = start_server(nullptr);

	printf("Waiting: processor time used meanwhile\n\n");
	printf("%-44s %8s %9s\n", "who", "seconds", "CPU");
	usleep(200000);
	printf("%-44s %8d %8.2f%%\n", "an idle server", 5,
	    100 * share_of_cpu(s.pid, 5));

	const pid_t silent = silent_receiver();
	usleep(100000);
	pid_t client =
	    spawn({g_dir + "/client", std::to_string(silent), "x"}, nullptr, null);
	usleep(200000);
	printf("%-44s %8d %8.2f%%%s\n", "a client waiting for a silent receiver", 3,
	    100 * share_of_cpu(client, 3), still_waiting(client));
	stop(client);
	stop(silent);

	// The benchmark holds the server's turn itself.
	const int turn = open(("/proc/" + std::to_string(s.pid)).c_str(),
	    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	flock(turn, LOCK_EX);
	client =
	    spawn({g_dir + "/client", std::to_string(s.pid), "x"}, nullptr, null);
	usleep(200000);
	printf("%-44s %8d %8.2f%%%s\n", "a client waiting for its turn", 3,
	    100 * share_of_cpu(client, 3), still_waiting(client));
	close(turn);
	waitpid(client, nullptr, 0);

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
	close(null);
}

} // namespace

int main(int argc, char **argv)
{
	const std::string csv_path = (argc > 2) ? argv[2] : "bench.csv";
	const int         runs = (argc > 3) ? atoi(argv[3]) : 5;

	g_dir = (argc > 1) ? argv[1] : ".";
	signal(SIGUSR1, on_answer);
	sched_getaffinity(0, sizeof(g_all), &g_all);
	g_csv = fopen(csv_path.c_str(), "w");
	if (!g_csv)
	{
		perror(csv_path.c_str());
		return (1);
	}
	fprintf(g_csv,
	    "placement,bytes,spinning_trips_per_second,"
	    "yielding_trips_per_second,sleeping_trips_per_second,"
	    "take_spin_trips_per_second,take_sleep_trips_per_second,"
	    "bits_per_second,vs_best,vs_take_spin,vs_take_sleep,seconds,"
	    "server_cpu_ms,server_peak_kib\n");
	setvbuf(stdout, nullptr, _IONBF, 0);
	printf("%d CPUs available, %d runs per figure (medians)\n\n", cpu_count(),
	    runs);
	quiet_machine(runs);
	growing_text();
	busy_machine(runs);
	waiting();
	fclose(g_csv);
	printf("CSV: %s\n", csv_path.c_str());
	return (0);
}
