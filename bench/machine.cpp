// A busy machine, and what waiting costs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench.h"

// Busy loops, each pinned to one CPU, until stopped.
static std::vector<pid_t> start_busy_loops(const std::vector<int> &cpus)
{
	std::vector<pid_t> loops;

	for (int n : cpus)
	{
		const pid_t pid = child();

		if (pid == 0)
		{
			const cpu_set_t one = cpus_of({n});

			place(&one);
			for (;;)
				cpu_relax();
		}
		loops.push_back(pid);
	}
	return (loops);
}

// Each round: the quiet message, then with a busy loop on every CPU (the
// server unpinned, then pinned), then with one busy loop sharing the
// pinned server's CPU; each against the quiet one of its round.
void busy_machine(int rounds)
{
	const std::string   message(1024, 'm');
	std::vector<int>    every;
	const int           shared = nth_cpu(cpu_count() - 1);
	const cpu_set_t     server_cpu = cpus_of({shared});
	t_server            free_server = start_server(nullptr, nullptr);
	t_server            pinned_server = start_server(&server_cpu, nullptr);
	std::vector<double> quiet;
	std::vector<double> vs[3];

	every.reserve(static_cast<size_t>(cpu_count()));
	for (int n = 0; n < cpu_count(); n++)
		every.push_back(nth_cpu(n));
	for (int round = 0; round < rounds; round++)
	{
		quiet.push_back(time_client(free_server, message, nullptr));
		std::vector<pid_t> loops = start_busy_loops(every);
		vs[0].push_back(
		    time_client(free_server, message, nullptr) / quiet.back());
		vs[2].push_back(
		    time_client(pinned_server, message, nullptr) / quiet.back());
		stop_all(loops);
		loops = start_busy_loops({shared});
		vs[1].push_back(
		    time_client(pinned_server, message, nullptr) / quiet.back());
		stop_all(loops);
	}
	stop_server(free_server);
	stop_server(pinned_server);
	const char *const situations[3] = {"a busy loop on every CPU",
	    "a busy loop sharing the server's CPU",
	    "a busy loop on every CPU, the server pinned to one"};
	const t_spread    q = spread_of(quiet);
	printf("A busy machine: 1024 B, %d rounds (vs quiet: against the quiet"
	       " message of the same round,\nfork to exit)\n\n",
	    rounds);
	printf("%-52s %8s %s\n", "situation", "vs quiet", " (lowest - highest)");
	printf("%-52s %8.2f  (quiet: %.4f s %s)\n", "quiet", 1.0, q.median,
	    range(q, "%.4f").c_str());
	for (int k = 0; k < 3; k++)
		printf("%-52s %8.2f %s\n", situations[k], median(vs[k]),
		    range(spread_of(vs[k]), "%.2f").c_str());
	printf("\n");
}

static void on_bit(int)
{
}

// A receiver that takes the bits and never answers.
static pid_t silent_receiver()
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
		signal(SIGUSR1, on_bit);
		signal(SIGUSR2, on_bit);
		for (;;)
			pause();
	}
	return (pid);
}

static double share_of_cpu(pid_t pid, double seconds)
{
	const double before = cpu_seconds(pid);

	usleep(static_cast<useconds_t>(seconds * 1e6));
	return ((cpu_seconds(pid) - before) / seconds);
}

// A figure of a process that was not waiting all along means nothing.
static const char *still_waiting(pid_t pid)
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
	const std::string dir = "/proc/" + std::to_string(s.pid);
	const int turn = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
		const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		flock(fd, LOCK_EX);
		close(fd);
	}
	printf("\ntaking a free turn (open, flock, close): %.1f us\n\n",
	    (seconds_now() - start) / rounds * 1e6);
	stop_server(s);
}
