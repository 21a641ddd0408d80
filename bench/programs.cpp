// The real programs: the server, which writes its lines to a file in
// memory, and its senders (the client, and the minimal sender).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>
#include "bench.h"

std::string g_dir;
std::string g_own;

static int null_out()
{
	static const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);

	return (null);
}

// No other descriptor: the server reads every descriptor a new sender
// holds, so a stray one would cost it time. With a gate, the child waits
// for a byte on it before its exec.
pid_t spawn(const std::vector<std::string> &argv, const cpu_set_t *cpus,
    int out, int gate)
{
	const int   null = null_out();
	const pid_t pid = child();

	if (pid == 0)
	{
		std::vector<char *> args;
		char                open;

		args.reserve(argv.size() + 1);
		place(cpus);
		dup2(out >= 0 ? out : null, 1);
		dup2(null, 2);
		if (gate >= 0 && !read_whole(gate, &open, 1))
			_exit(126);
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
	return (pid);
}

// Looks for the newline only in what came since the last look.
std::string next_line(t_server &s)
{
	const double give_up = seconds_now() + 5;
	size_t       looked = 0;
	size_t       nl;
	char         chunk[65536];

	while ((nl = s.buf.find('\n', looked)) == std::string::npos)
	{
		looked = s.buf.size();
		const ssize_t n = pread(s.out, chunk, sizeof(chunk), s.read_at);
		if (n < 0 && errno != EINTR)
			fail("the server's lines cannot be read");
		if (n > 0)
		{
			s.buf.append(chunk, static_cast<size_t>(n));
			s.read_at += n;
		}
		else if (seconds_now() > give_up)
			fail("the server wrote no line for 5 seconds");
		else
			usleep(100);
	}
	std::string line = s.buf.substr(0, nl);
	s.buf.erase(0, nl + 1);
	return (line);
}

std::string pipe_line(int fd, std::string &buf)
{
	size_t looked = 0;
	size_t nl;
	char   chunk[4096];

	while ((nl = buf.find('\n', looked)) == std::string::npos)
	{
		looked = buf.size();
		const ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("a sender stopped before its line");
		buf.append(chunk, static_cast<size_t>(n));
	}
	std::string line = buf.substr(0, nl);
	buf.erase(0, nl + 1);
	return (line);
}

double time_sender(t_server &s, const std::string &program,
    const std::string &message, const cpu_set_t *cpus)
{
	const double start = seconds_now();
	const pid_t  pid = spawn({program, std::to_string(s.pid), message}, cpus);
	const bool   well = exited_well(pid);
	const double elapsed = seconds_now() - start;

	if (!well || next_line(s) != message)
		fail("a message arrived damaged, or its sender failed");
	return (elapsed);
}

double time_client(
    t_server &s, const std::string &message, const cpu_set_t *cpus)
{
	return (time_sender(s, g_dir + "/client", message, cpus));
}

t_server start_server(const cpu_set_t *cpus, const cpu_set_t *client_cpus)
{
	t_server s = {0, memfd_create("server lines", MFD_CLOEXEC), 0, ""};

	if (s.out < 0)
		fail("no file in memory for the server's lines");
	s.pid = spawn({g_dir + "/server"}, cpus, s.out);
	if (next_line(s) != std::to_string(s.pid))
		fail("the server did not start");
	for (int i = 0; i < 10; i++)
		time_client(s, std::string(100, 'w'), client_cpus);
	return (s);
}

void stop_server(t_server &s)
{
	stop(s.pid);
	close(s.out);
}

// A bare receiver learns its sender's number before that sender runs,
// so that it is asleep, as an idle server is, when the first bit comes.
double first_trip(pid_t to, const cpu_set_t *cpus, t_receiver *bare)
{
	int         fds[2];
	int         gate[2];
	std::string buf;
	long long   first = 0;
	long long   later = 0;

	if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
		fail("no pipe");
	const pid_t pid =
	    spawn({g_own + "/minimal_sender", std::to_string(to), "m", "times"},
	        cpus, fds[1], gate[0]);
	close(fds[1]);
	close(gate[0]);
	if (bare)
		receiver_answers(*bare, pid);
	write_whole(gate[1], "g", 1);
	close(gate[1]);
	const std::string times = pipe_line(fds[0], buf);
	close(fds[0]);
	if (!exited_well(pid)
	    || sscanf(times.c_str(), "%lld %lld", &first, &later) != 2)
		fail("the minimal sender failed");
	return (static_cast<double>(first) / 1e9);
}
