// Throughput of the transport against the kernel's own signal round trip.
//
// reference: two processes bounce signals with kill, with the programs'
//   waiting discipline (the handler sets a flag or answers; the waiter
//   polls and yields): the ceiling for one acknowledged bit.
// pair: the real server and client, timed from the client's start to the
//   server's line, 7 x (n + 1) bits per message.
// Both unpinned and with every process pinned to one CPU. Medians of
// several runs; a table on standard output and the same as CSV.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

double	seconds_now()
{
	return (std::chrono::duration<double>(
		std::chrono::steady_clock::now().time_since_epoch()).count());
}

double	median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return (v.empty() ? 0 : v[v.size() / 2]);
}

// ---- reference -----------------------------------------------------------

volatile sig_atomic_t	g_flag;

void	on_answer(int)
{
	g_flag = 1;
}

void	on_bit(int, siginfo_t *info, void *)
{
	kill(info->si_pid, SIGUSR1);
}

// Round trips per second between a sender and an answering receiver.
double	reference_rate(long trips)
{
	struct sigaction	act = {};

	g_flag = 0;
	const pid_t			receiver = fork();

	if (receiver == 0)
	{
		act.sa_sigaction = on_bit;
		act.sa_flags = SA_SIGINFO;
		sigemptyset(&act.sa_mask);
		sigaddset(&act.sa_mask, SIGUSR1);
		sigaddset(&act.sa_mask, SIGUSR2);
		sigaction(SIGUSR1, &act, nullptr);
		sigaction(SIGUSR2, &act, nullptr);
		g_flag = 1;
		kill(getppid(), SIGUSR1);	// ready
		for (;;)
			sched_yield();
	}
	while (g_flag != 1)
		sched_yield();
	const double	start = seconds_now();
	for (long i = 0; i < trips; i++)
	{
		g_flag = 0;
		kill(receiver, (i & 1) ? SIGUSR1 : SIGUSR2);
		while (g_flag != 1)
			sched_yield();
	}
	const double	elapsed = seconds_now() - start;
	kill(receiver, SIGKILL);
	waitpid(receiver, nullptr, 0);
	return (static_cast<double>(trips) / elapsed);
}

// ---- the real pair -------------------------------------------------------

struct Server
{
	pid_t		pid;
	int			out;
	std::string	buf;
};

Server	start_server(const std::string &path)
{
	int		fds[2];
	Server	s;

	if (pipe(fds) != 0)
		exit(1);
	s.pid = fork();
	if (s.pid == 0)
	{
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	close(fds[1]);
	s.out = fds[0];
	return (s);
}

// Reads until the buffer holds a whole line; returns it without newline.
std::string	next_line(Server &s)
{
	char	chunk[65536];
	size_t	nl;

	while ((nl = s.buf.find('\n')) == std::string::npos)
	{
		const ssize_t	n = read(s.out, chunk, sizeof(chunk));

		if (n <= 0)
		{
			fprintf(stderr, "bench: the server stopped\n");
			exit(1);
		}
		s.buf.append(chunk, static_cast<size_t>(n));
	}
	std::string	line = s.buf.substr(0, nl);
	s.buf.erase(0, nl + 1);
	return (line);
}

double	cpu_seconds(pid_t pid)
{
	std::ifstream	stat("/proc/" + std::to_string(pid) + "/stat");
	std::string		field;
	double			ticks = 0;

	for (int i = 1; i <= 15 && stat >> field; i++)
	{
		if (i == 14 || i == 15)
			ticks += std::stod(field);
	}
	return (ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

long	peak_kib(pid_t pid)
{
	std::ifstream	status("/proc/" + std::to_string(pid) + "/status");
	std::string		word;
	long			kib = -1;

	while (status >> word)
	{
		if (word == "VmHWM:")
			status >> kib;
	}
	return (kib);
}

struct PairResult
{
	double	seconds;
	double	server_cpu;
	long	peak;
};

PairResult	run_pair(const std::string &dir, const std::string &message)
{
	Server			s = start_server(dir + "/server");
	const pid_t		server = s.pid;
	const std::string	pid_line = next_line(s);
	const double	cpu_before = cpu_seconds(server);
	const double	start = seconds_now();
	const pid_t		client = fork();

	if (client == 0)
	{
		const std::string	path = dir + "/client";
		int					null = open("/dev/null", O_WRONLY);

		dup2(null, 1);
		execl(path.c_str(), path.c_str(), pid_line.c_str(), message.c_str(),
			static_cast<char *>(nullptr));
		_exit(127);
	}
	const std::string	got = next_line(s);
	const double		elapsed = seconds_now() - start;
	int					status = 0;

	waitpid(client, &status, 0);
	if (got != message || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
	{
		fprintf(stderr, "bench: the message arrived damaged\n");
		exit(1);
	}
	PairResult	r = {elapsed, cpu_seconds(server) - cpu_before, peak_kib(server)};
	kill(server, SIGKILL);
	waitpid(server, nullptr, 0);
	close(s.out);
	return (r);
}

void	pin_to_one_cpu(bool pinned, const cpu_set_t &all)
{
	cpu_set_t	one;
	int			first = 0;

	if (!pinned)
	{
		sched_setaffinity(0, sizeof(all), &all);
		return ;
	}
	while (!CPU_ISSET(first, &all))
		first++;
	CPU_ZERO(&one);
	CPU_SET(first, &one);
	sched_setaffinity(0, sizeof(one), &one);
}

}

int	main(int argc, char **argv)
{
	const std::string	dir = (argc > 1) ? argv[1] : ".";
	const std::string	csv_path = (argc > 2) ? argv[2] : "bench.csv";
	const int			runs = (argc > 3) ? atoi(argv[3]) : 5;
	const long			trips = 100000;
	const size_t		sizes[] = {1024, 16384, 131071};
	cpu_set_t			all;
	FILE				*csv = fopen(csv_path.c_str(), "w");

	signal(SIGUSR1, on_answer);
	sched_getaffinity(0, sizeof(all), &all);
	if (!csv)
	{
		perror(csv_path.c_str());
		return (1);
	}
	fprintf(csv, "placement,bytes,reference_round_trips_per_second,"
		"bits_per_second,ratio,seconds,server_cpu_ms,server_peak_kib\n");
	setvbuf(stdout, nullptr, _IONBF, 0);
	printf("%d CPUs available, %d runs per figure (medians)\n\n",
		CPU_COUNT(&all), runs);
	printf("%-9s %-9s %10s %10s %7s %8s %12s %12s\n", "placement",
		"message", "reference", "pair", "ratio", "seconds", "server CPU",
		"server peak");
	printf("%-9s %-9s %10s %10s %7s %8s %12s %12s\n", "", "", "trips/s",
		"bits/s", "", "", "", "");
	for (bool pinned : {false, true})
	{
		const char	*placement = pinned ? "one CPU" : "unpinned";

		pin_to_one_cpu(pinned, all);
		for (size_t n : sizes)
		{
			const std::string	message(n, 'm');
			const int			reps = (n > 100000) ? std::max(1, runs / 2 + 1)
				: runs;
			std::vector<double>	refs;
			std::vector<double>	secs;
			std::vector<double>	ratios;
			std::vector<double>	cpu;
			long				peak = 0;

			// The reference runs right before each pair run, so that a
			// machine whose speed drifts shifts both alike.
			for (int i = 0; i < reps; i++)
			{
				const double		rate = reference_rate(trips);
				const PairResult	r = run_pair(dir, message);
				const double		bits = 7.0 * static_cast<double>(n + 1)
					/ r.seconds;

				refs.push_back(rate);
				secs.push_back(r.seconds);
				ratios.push_back(bits / rate);
				cpu.push_back(r.server_cpu);
				peak = std::max(peak, r.peak);
			}
			const double	t = median(secs);
			const double	bits = 7.0 * static_cast<double>(n + 1) / t;
			const std::string	label = std::to_string(n) + " B";
			printf("%-9s %-9s %10.0f %10.0f %7.2f %8.2f %9.0f ms %8ld KiB\n",
				placement, label.c_str(), median(refs), bits, median(ratios),
				t, median(cpu) * 1000, peak);
			fprintf(csv, "%s,%zu,%.0f,%.0f,%.3f,%.4f,%.0f,%ld\n", placement, n,
				median(refs), bits, median(ratios), t, median(cpu) * 1000, peak);
		}
	}
	fclose(csv);
	printf("\nCSV: %s\n", csv_path.c_str());
	return (0);
}
