// The least a sender can do to have a message printed by the server, the
// floor the client's short message is held against: the client's turn (an
// exclusive flock on /proc/SERVER, held until it ends), each bit through
// a pid descriptor of that directory, each answer taken with SIGUSR1
// blocked, and the answer to the last bit awaited. Nothing else is looked
// at: no checks of the server before the first bit, no wait for a bit
// left pending by someone else (the benchmark runs one sender at a time).
//
// Built with MINIMAL_WITH_CHECKS, it is the checked sender: before its
// first bit it also makes every call the client makes then, in the same
// order (the client's own sequence, kept in step with it by hand, its
// turn taken where the client takes it), and right after that bit the
// look at stderr that the client makes there: the floor of a sender that
// must check as much. Only what a failed call returns is looked at, not
// what a read says. Both forms look at the CPUs they may run on once the
// first bit is out, as the client does, so that the look does not delay
// that bit.
//
// usage: minimal_sender PID MESSAGE [times]
// With "times", it prints the round trip of its first bit and the median
// of the later ones, in nanoseconds. Exit status 0 once the last bit is
// answered; 1 for bad arguments or a failed call; 3 after 5 seconds
// without an answer. It uses the C library alone, as the client does: a
// second library to load would cost it more than its bits.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MINIMAL_WITH_CHECKS
# define MINIMAL_WITH_CHECKS 0
#endif

namespace
{

const int64_t g_spin_ns = 100000;
const int64_t g_silence_s = 5;

int64_t now_ns()
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

// The server answers only a sender that SIGUSR1 cannot end: caught as
// well as blocked.
void on_answer(int)
{
}

// Spinning pays only where the server may run on another CPU meanwhile.
bool may_spin(pid_t server)
{
	cpu_set_t ours;
	cpu_set_t theirs;

	if (sched_getaffinity(0, sizeof(ours), &ours) != 0)
		return (false);
	return (CPU_COUNT(&ours) > 1
	    || (sched_getaffinity(server, sizeof(theirs), &theirs) == 0
	        && !CPU_EQUAL(&ours, &theirs)));
}

// The server's answer: a SIGUSR1 from anyone else is a stray and is
// passed over. Spins on sigtimedwait for a while first where that pays.
bool take_answer(const sigset_t &answer, pid_t server, bool spin)
{
	const struct timespec zero = {0, 0};
	const struct timespec silence = {g_silence_s, 0};
	siginfo_t             info;

	if (spin)
	{
		const int64_t until = now_ns() + g_spin_ns;

		while (now_ns() < until)
			if (sigtimedwait(&answer, &info, &zero) == SIGUSR1
			    && info.si_pid == server)
				return (true);
	}
	for (;;)
	{
		const int sig = sigtimedwait(&answer, &info, &silence);

		if (sig == SIGUSR1 && info.si_pid == server)
			return (true);
		if (sig < 0 && errno == EAGAIN)
			return (false);
	}
}

// Once the first bit is out, as the client: whether a spin pays, and
// (the checked sender) whether stderr is a terminal.
bool first_bit_out(pid_t server)
{
	const bool spin = may_spin(server);

	if (MINIMAL_WITH_CHECKS)
		(void)isatty(2);
	return (spin);
}

int by_value(const void *a, const void *b)
{
	const int64_t x = *static_cast<const int64_t *>(a);
	const int64_t y = *static_cast<const int64_t *>(b);

	return ((x > y) - (x < y));
}

int64_t median_ns(int64_t *v, size_t n)
{
	qsort(v, n, sizeof(*v), by_value);
	if (n == 0)
		return (0);
	if (n % 2)
		return (v[n / 2]);
	return ((v[n / 2 - 1] + v[n / 2]) / 2);
}

// Every character and the terminator, seven bits each, most significant
// first, each answered before the next goes; the round trips into trips
// when it is not null. 0, 1 or 3, as main exits.
int send_message(int dir, pid_t server, const char *message, int64_t *trips)
{
	const size_t length = strlen(message);
	sigset_t     answer;
	size_t       count = 0;
	bool         spin = false;
	bool         out = false;

	sigemptyset(&answer);
	sigaddset(&answer, SIGUSR1);
	for (size_t at = 0; at <= length; at++)
	{
		const unsigned char c = static_cast<unsigned char>(message[at]);

		for (int bit = 6; bit >= 0; bit--)
		{
			const int     sig = ((c >> bit) & 1) ? SIGUSR1 : SIGUSR2;
			const int64_t sent = trips ? now_ns() : 0;

			if (syscall(SYS_pidfd_send_signal, dir, sig, nullptr, 0) != 0)
			{
				perror("pidfd_send_signal");
				return (1);
			}
			if (!out)
			{
				out = true;
				spin = first_bit_out(server);
			}
			if (!take_answer(answer, server, spin))
				return (3);
			if (trips)
				trips[count++] = now_ns() - sent;
		}
	}
	return (0);
}

// The minimal sender's turn: the server's directory, opened and locked.
// The descriptor, or -1.
int take_turn(const char *path)
{
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (dir >= 0 && flock(dir, LOCK_EX) != 0)
	{
		close(dir);
		return (-1);
	}
	return (dir);
}

// The client's calls before its first bit, its turn taken among them:
// its own descriptors and limit, its own number written out a digit a
// write, the name it shows while it waits, the server's directory, its
// pid namespace and mount, the turn (a free one, else a wait for it), the
// server's status line, its own ids and pending signals, then its own
// name again. The server's directory, or -1 when a call failed.
int client_checks(const char *server_path, pid_t server)
{
	char          ns_theirs[64];
	char          ns_ours[64];
	char          name[17] = {};
	char          status[4096];
	char          number[16];
	char          path[48];
	struct stat   st;
	struct rlimit files;
	uid_t         ids[3];
	sigset_t      pending;
	int           failed = 0;

	signal(SIGUSR2, SIG_IGN);
	failed |= fcntl(0, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0;
	const int digits = snprintf(number, sizeof(number), "%d", getpid());
	for (int i = 0; i < digits; i++)
		failed |= write(1, number + i, 1) != 1;
	failed |= write(1, "\n", 1) != 1;
	failed |= getrlimit(RLIMIT_NOFILE, &files) != 0;
	failed |= prctl(PR_GET_NAME, name) != 0;
	failed |= prctl(PR_SET_NAME, "xel/waiting") != 0;
	const int dir = open(server_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return (-1);
	failed |= readlinkat(dir, "ns/pid", ns_theirs, sizeof(ns_theirs)) <= 0;
	failed |= readlink("/proc/self/ns/pid", ns_ours, sizeof(ns_ours)) <= 0;
	snprintf(path, sizeof(path), "root/proc/%d", static_cast<int>(server));
	failed |= fstatat(dir, path, &st, 0) != 0;
	failed |= fstat(dir, &st) != 0;
	failed |= flock(dir, LOCK_EX | LOCK_NB) != 0
	    && (errno != EWOULDBLOCK || flock(dir, LOCK_EX) != 0);
	const int fd = openat(dir, "status", O_RDONLY | O_CLOEXEC);
	failed |= fd < 0;
	if (fd >= 0)
	{
		size_t  got = 0;
		ssize_t n;

		while ((n = read(fd, status + got, sizeof(status) - 1 - got)) > 0)
			got += static_cast<size_t>(n);
		close(fd);
	}
	failed |= getresuid(&ids[0], &ids[1], &ids[2]) != 0;
	failed |= sigpending(&pending) != 0;
	failed |= prctl(PR_SET_NAME, name) != 0;
	if (failed)
	{
		close(dir);
		return (-1);
	}
	return (dir);
}

} // namespace

int main(int argc, char **argv)
{
	sigset_t answer;
	char     path[32];

	if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "times") != 0))
	{
		fprintf(stderr, "usage: minimal_sender PID MESSAGE [times]\n");
		return (1);
	}
	const pid_t  server = static_cast<pid_t>(atol(argv[1]));
	const size_t bits = 7 * (strlen(argv[2]) + 1);
	sigemptyset(&answer);
	sigaddset(&answer, SIGUSR1);
	sigprocmask(SIG_BLOCK, &answer, nullptr);
	signal(SIGUSR1, on_answer);
	snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(server));
	const int dir = (server <= 0) ? -1
	    : MINIMAL_WITH_CHECKS     ? client_checks(path, server)
	                              : take_turn(path);
	if (dir < 0)
	{
		perror(path);
		return (1);
	}
	int64_t *trips = (argc == 4)
	    ? static_cast<int64_t *>(malloc(bits * sizeof(int64_t)))
	    : nullptr;
	if (argc == 4 && !trips)
		return (1);
	const int status = send_message(dir, server, argv[2], trips);
	if (status == 0 && trips)
		printf("%lld %lld\n", static_cast<long long>(trips[0]),
		    static_cast<long long>(median_ns(trips + 1, bits - 1)));
	free(trips);
	return (status);
}
