// What the client makes sure of before its first bit, and how it names its
// server from then on.
//
// - The server is named by a descriptor of its directory /proc/PID, opened
//   once: its signals go through it (pidfd_send_signal), so they can never
//   reach another process that later gets the same number.
// - A process whose SIGUSR1 or SIGUSR2 would end it, or that ignores
//   one, is no server, and is refused before any signal is sent. A
//   receiver that catches or blocks both is one; so is one that waits for
//   them in sigtimedwait, which shows them open and uncaught while it sleeps
//   there. The fields of /proc are not read in one step, so a few samples
//   are taken and only a clear refusal counts.
// - Clients of one server take turns: a client holds an exclusive flock on
//   that same descriptor until it ends. The kernel shares the lock among
//   all who open the directory while the process lives, waiters sleep in
//   flock, a client that dies in any way releases its turn at once, and
//   nothing is left on disk. A lock file would need a place to live, a
//   name agreed on, and cleaning. Taking a free turn costs one flock call
//   (see the benchmark).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "process.h"
#include "client.h"

static int g_server = -1;
static int g_server_pid;

// A whole decimal number of the positive int range: xel_atoi alone would
// read "12abc" as 12 and wrap "4294967297" to 1.
int is_pid_text(const char *s)
{
	int64_t value = 0;
	int     digits = 0;

	while (*s == ' ' || (*s >= 9 && *s <= 13))
		s++;
	if (*s == '+')
		s++;
	for (; *s >= '0' && *s <= '9'; s++, digits++)
	{
		value = value * 10 + (*s - '0');
		if (value > INT32_MAX)
			return (0);
	}
	return (*s == '\0' && digits > 0 && value > 0);
}

// The mask on the status line that begins with key, as hexadecimal.
static uint64_t mask_of(const char *status, const char *key)
{
	const char *at = strstr(status, key);

	if (!at)
		return (0);
	return (strtoull(at + strlen(key), nullptr, 16));
}

// Why the process would not take both signals as bits, or null when it
// would, on one look at it.
static const char *why_no_server_now(void)
{
	static const int sigs[] = {SIGUSR1, SIGUSR2};
	char             status[4096];
	char             wchan[64];

	if (proc_read(g_server, "status", status, sizeof(status)) <= 0)
		return (nullptr);
	for (int sig : sigs)
	{
		const uint64_t bit = UINT64_C(1) << (sig - 1);

		if (mask_of(status, "\nSigIgn:") & bit)
			return (
			    sig == SIGUSR1 ? "it ignores SIGUSR1" : "it ignores SIGUSR2");
		if ((mask_of(status, "\nSigCgt:") & bit)
		    || (mask_of(status, "\nSigBlk:") & bit))
			continue;
		proc_read(g_server, "wchan", wchan, sizeof(wchan));
		if (!strstr(wchan, "sigtimedwait"))
			return (sig == SIGUSR1 ? "SIGUSR1 would end it"
			                       : "SIGUSR2 would end it");
	}
	return (nullptr);
}

static const char *why_no_server(void)
{
	const struct timespec pause = {0, 2000000};
	const char           *why = nullptr;

	for (int look = 0; look < 5; look++)
	{
		if (look > 0)
			nanosleep(&pause, nullptr);
		why = why_no_server_now();
		if (!why)
			return (nullptr);
	}
	return (why);
}

[[noreturn]] static void no_such_process(int server_pid)
{
	say_line(
	    "client: no such process: pid ", decimal(server_pid).text, nullptr);
	exit(g_undeliverable);
}

void open_server(int server_pid)
{
	const char *why;

	g_server_pid = server_pid;
	g_server = proc_open(server_pid);
	if (g_server < 0)
	{
		if (errno == ENOENT || errno == ESRCH)
			no_such_process(server_pid);
		say_line("client: cannot look at pid ", decimal(server_pid).text, ": ",
		    strerror(errno), nullptr);
		exit(g_undeliverable);
	}
	why = why_no_server();
	if (process_has_ended(g_server))
		no_such_process(server_pid);
	if (why)
	{
		say_line("client: pid ", decimal(server_pid).text, " is no server (",
		    why, "); nothing was sent", nullptr);
		exit(g_no_server);
	}
}

void take_turn(int server_pid)
{
	int taken = flock(g_server, LOCK_EX | LOCK_NB);

	if (taken != 0 && errno == EWOULDBLOCK)
	{
		say_line("client: pid ", decimal(server_pid).text,
		    " is busy with another client; waiting for its turn", nullptr);
		do
			taken = flock(g_server, LOCK_EX);
		while (taken != 0 && errno == EINTR);
	}
	if (taken != 0)
	{
		say_line("client: cannot take a turn at pid ", decimal(server_pid).text,
		    ": ", strerror(errno), nullptr);
		exit(g_undeliverable);
	}
	if (server_has_ended())
	{
		say_line("client: the server has gone away: pid ",
		    decimal(server_pid).text, nullptr);
		exit(g_no_answer);
	}
}

int server_has_ended(void)
{
	return (process_has_ended(g_server));
}

// Through the descriptor; by number only where the kernel (or a tool such
// as valgrind) does not know that call, with the liveness checks above
// and the turn still in force.
int send_bit(int sig)
{
	static int by_descriptor = 1;

	if (by_descriptor)
	{
		if (syscall(SYS_pidfd_send_signal, g_server, sig, nullptr, 0) == 0)
			return (0);
		if (errno != ENOSYS)
			return (-1);
		by_descriptor = 0;
	}
	return (kill(g_server_pid, sig));
}
