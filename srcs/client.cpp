// client: sends a message to the server, one bit per signal (SIGUSR1 = 1,
// SIGUSR2 = 0, seven bits a character, most significant first, then seven
// zero bits), waiting before every bit but the first for the server's
// SIGUSR1, and for the answer to the last bit before it ends.
//
// How the wait stays sound: the flag is cleared before a bit goes out, so
// an answer that comes back at once is never lost; the loop reads the
// flag afresh on every pass and yields the processor meanwhile, so a
// server on the same CPU is never starved. A bit that cannot be delivered,
// a server that vanishes or one that stays silent too long ends the client
// with an error instead of a wait for ever.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "client.h"

volatile sig_atomic_t	msg_received;

// Exit statuses beyond 0.
static const int		g_bad_pid = 1;
static const int		g_undeliverable = 2;
static const int		g_no_answer = 3;

static const int64_t	g_silence_ns = INT64_C(5000000000);
static const int64_t	g_liveness_ns = 100000000;

static void	say(const char *text)
{
	for (size_t i = 0; text[i]; i++)
		xel_putchar_fd(text[i], 2);
}

[[noreturn]] static void	give_up(int status, const char *why, int pid)
{
	say("client: ");
	say(why);
	if (pid > 0)
	{
		say(" ");
		xel_putnbr_fd(pid, 2);
	}
	say("\n");
	exit(status);
}

int	usage(void)
{
	xel_printf("usage: ./client [server pid] [message]\n");
	return (0);
}

void	message_received(int sig_num)
{
	(void)sig_num;
	msg_received = 1;
}

static int64_t	now_ns(void)
{
	struct timespec	ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

static void	wait_for_answer(int server_pid)
{
	int64_t	start;
	int64_t	checked;

	if (msg_received == 1)
		return ;
	start = now_ns();
	checked = start;
	while (msg_received != 1)
	{
		sched_yield();
		const int64_t	now = now_ns();

		if (now - checked >= g_liveness_ns)
		{
			checked = now;
			if (kill(server_pid, 0) != 0 && errno == ESRCH)
				give_up(g_no_answer, "the server has gone away: pid", server_pid);
		}
		if (now - start >= g_silence_ns)
			give_up(g_no_answer, "no acknowledgement for 5 seconds from pid",
				server_pid);
	}
}

void	send_char(int server_pid, char c)
{
	for (int mask = 64; mask != 0; mask >>= 1)
	{
		wait_for_answer(server_pid);
		msg_received = 0;
		if (kill(server_pid, (c & mask) ? SIGUSR1 : SIGUSR2) != 0)
			give_up(g_undeliverable, errno == EPERM
				? "not permitted to signal pid" : "no such process: pid",
				server_pid);
	}
}

void	send_message(int server_pid, const char *msg)
{
	for (size_t i = 0; msg[i]; i++)
		send_char(server_pid, msg[i]);
	send_char(server_pid, '\0');
	// The answer to the last bit too: a client started right after this
	// one ends could otherwise send its first bit while ours is still
	// pending, and two pending SIGUSR2 merge into one (or a SIGUSR1 jumps
	// ahead of our SIGUSR2), costing that client its message.
	wait_for_answer(server_pid);
}

// A pid text must be a whole decimal number of the positive int range:
// xel_atoi alone would read "12abc" as 12 and wrap "4294967297" to 1, and
// signals whose default action ends a process must not reach a stranger.
static int	is_pid_text(const char *s)
{
	int64_t	value = 0;
	int		digits = 0;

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

int	main(int ac, char **av)
{
	int	server_pid;

	signal(SIGUSR1, message_received);
	if (ac != 3)
		return (usage());
	msg_received = 1;
	xel_putnbrendl(getpid());
	if (!is_pid_text(av[1]))
		give_up(g_bad_pid, "the server pid must be a whole number from 1 to"
			" 2147483647", 0);
	server_pid = xel_atoi(av[1]);
	send_message(server_pid, av[2]);
	return (0);
}
