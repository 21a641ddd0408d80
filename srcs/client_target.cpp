// What the client makes sure of before its first bit, and how it names its
// server from then on.
//
// - The server is named by a descriptor of its directory /proc/PID, opened
//   once: its signals go through it (pidfd_send_signal), so they can never
//   reach another process that later gets the same number.
// - Only a process that catches both signals is a server, as a receiver
//   of bits must: one that blocks or ignores them, or sleeps in
//   sigtimedwait (maybe for another signal), would lose them or could be
//   ended by them, and is refused before any signal is sent. A server
//   started a moment ago may not have installed its handlers yet, so the
//   client looks a few times, a few milliseconds apart, before it refuses.
// - A server that could not answer this client is refused at once: one
//   whose user may not signal it, or one in another pid namespace (it would
//   see the bits as sent by nobody).
// - Clients of one server take turns: a client holds an exclusive flock on
//   that same descriptor until it ends. The kernel shares the lock among
//   all who open the directory while the process lives, waiters sleep in
//   flock, a client that dies in any way releases its turn at once, and
//   nothing is left on disk. A lock file would need a place to live, a
//   name agreed on, and cleaning. Taking a free turn costs one flock call
//   (see the benchmark). A client that has to wait names the holder, as
//   /proc/locks shows it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Why the process would not take both signals as bits, or null when it
// would, on one look at it.
static const char *why_no_server_now(void)
{
	static const int sigs[] = {SIGUSR1, SIGUSR2};
	char             status[4096];

	if (proc_read(g_server, "status", status, sizeof(status)) <= 0)
		return (nullptr);
	for (int sig : sigs)
	{
		const uint64_t bit = signal_bit(sig);
		const int      one = (sig == SIGUSR1);

		if (status_mask(status, "\nSigCgt:") & bit)
			continue;
		if (status_mask(status, "\nSigIgn:") & bit)
			return (one ? "it ignores SIGUSR1" : "it ignores SIGUSR2");
		if (status_mask(status, "\nSigBlk:") & bit)
			return (one ? "it does not catch SIGUSR1"
			            : "it does not catch SIGUSR2");
		return (one ? "SIGUSR1 would end it" : "SIGUSR2 would end it");
	}
	return (nullptr);
}

// Looks again after 2, 4, 8 ... 64 ms while the answer is no.
static const char *why_no_server(void)
{
	const char *why = why_no_server_now();

	for (long pause_ms = 2; why && pause_ms <= 64; pause_ms *= 2)
	{
		const struct timespec pause = {0, pause_ms * 1000000};

		nanosleep(&pause, nullptr);
		why = why_no_server_now();
	}
	return (why);
}

// Whether the server may signal this client: its real or effective user
// is this client's real or saved one, or it has CAP_KILL.
static int server_may_signal_us(const char *status)
{
	const char *at = strstr(status, "\nUid:");
	long        real = -1;
	long        effective = -1;
	uid_t       our_real;
	uid_t       our_effective;
	uid_t       our_saved;

	if (!at || sscanf(at + 5, "%ld %ld", &real, &effective) != 2)
		return (1);
	getresuid(&our_real, &our_effective, &our_saved);
	if (real == our_real || real == our_saved || effective == our_real
	    || effective == our_saved)
		return (1);
	return (
	    (status_mask(status, "\nCapEff:") & (UINT64_C(1) << CAP_KILL)) != 0);
}

// Whether it lives in this client's pid namespace; 1 when that cannot be
// seen (another user's namespaces may be hidden from us).
static int same_pid_namespace(void)
{
	struct stat theirs;
	struct stat ours;

	if (fstatat(g_server, "ns/pid", &theirs, 0) != 0
	    || stat("/proc/self/ns/pid", &ours) != 0)
		return (1);
	return (theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev);
}

[[noreturn]] static void cannot_answer(int server_pid, const char *why)
{
	say_line("client: pid ", decimal(server_pid).text, " ", why,
	    "; nothing was sent", nullptr);
	exit(g_cannot_answer);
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
	char status[4096];
	if (proc_read(g_server, "status", status, sizeof(status)) > 0
	    && !server_may_signal_us(status))
		cannot_answer(
		    server_pid, "runs as a user that may not signal this client");
	if (!same_pid_namespace())
		cannot_answer(server_pid,
		    "lives in another pid namespace, where this client cannot be"
		    " answered");
}

void take_turn(int server_pid)
{
	int taken = flock(g_server, LOCK_EX | LOCK_NB);

	if (taken != 0 && errno == EWOULDBLOCK)
	{
		const pid_t holder = turn_holder(g_server);

		if (holder > 0)
			say_line("client: pid ", decimal(server_pid).text,
			    " is busy with another client (pid ", decimal(holder).text,
			    "); waiting for its turn", nullptr);
		else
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

// A sender before us (one that gave up, was killed, or a stray) may have
// left a bit that the server has not taken yet.
void await_pending_bits(int server_pid)
{
	const uint64_t        bits = signal_bit(SIGUSR1) | signal_bit(SIGUSR2);
	const struct timespec pause = {0, 1000000};
	const int64_t         start = now_ns();
	char                  status[4096];

	while (proc_read(g_server, "status", status, sizeof(status)) > 0
	    && ((status_mask(status, "\nSigPnd:")
	            | status_mask(status, "\nShdPnd:"))
	        & bits))
	{
		if (process_has_ended(g_server))
			break;
		if (now_ns() - start >= g_silence_ns)
		{
			say_line("client: pid ", decimal(server_pid).text,
			    " has not taken its pending signals for 5 seconds; nothing"
			    " was sent",
			    nullptr);
			exit(g_no_answer);
		}
		nanosleep(&pause, nullptr);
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
		// A seccomp filter may answer a call it does not know with EPERM.
		if (errno != ENOSYS && errno != EPERM)
			return (-1);
		by_descriptor = 0;
	}
	return (kill(g_server_pid, sig));
}
