// client: sends a message to the server, one bit per signal (SIGUSR1 = 1,
// SIGUSR2 = 0, seven bits a character, most significant first, then seven
// zero bits), waiting before every bit but the first for the server's
// SIGUSR1, and for the answer to the last bit before it ends.
//
// Before the first bit it refuses what cannot arrive whole (a byte above
// 127: the stream carries seven bits a character), makes sure its target
// is a server and takes its turn there (client_target.cpp).
//
// How the wait stays sound: the flag is cleared before a bit goes out, so
// an answer that comes back at once is never lost. Where more than one CPU
// is allowed the wait spins briefly with SIGUSR1 open, since the answer is
// usually a round trip away (less often after spins that ran out). Then it
// sleeps in sigsuspend with SIGUSR1 blocked outside it, so an answer that
// arrives as the sleep begins ends it at once; on one CPU it sleeps at
// once, and SIGUSR1 stays blocked for the whole message. An interval timer
// (SIGALRM, blocked but in the sleep) wakes it every 100 ms to see whether
// the server still exists, and it gives up after 5 seconds without an
// answer; it looks for a pending answer first, so a client that was
// stopped and continued goes on when its answer is there.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "process.h"
#include "client.h"

volatile sig_atomic_t msg_received;

static const int64_t g_silence_ns = INT64_C(5000000000);
static const int64_t g_liveness_ns = 100000000;
static t_spin        g_spin;
static sigset_t      g_usr1;
static sigset_t      g_open;

int usage(void)
{
	xel_printf("usage: ./client [server pid] [message]\n");
	return (0);
}

void message_received(int sig_num)
{
	(void)sig_num;
	msg_received = 1;
}

static int answer_pending(void)
{
	sigset_t pending;

	sigpending(&pending);
	return (sigismember(&pending, SIGUSR1) == 1);
}

static void tick(int sig_num)
{
	(void)sig_num;
}

// SIGUSR1 and SIGALRM are blocked here, and let in only inside sigsuspend.
static void sleep_for_answer(int server_pid)
{
	const int64_t start = now_ns();
	int64_t       checked = start;

	while (msg_received != 1)
	{
		const int64_t now = now_ns();

		if (now - checked >= g_liveness_ns && !answer_pending())
		{
			checked = now;
			if (server_has_ended())
			{
				say_line("client: the server has gone away: pid ",
				    decimal(server_pid).text, nullptr);
				exit(g_no_answer);
			}
		}
		if (now - start >= g_silence_ns && !answer_pending())
		{
			say_line("client: no acknowledgement for 5 seconds from pid ",
			    decimal(server_pid).text, nullptr);
			exit(g_no_answer);
		}
		sigsuspend(&g_open);
	}
}

static void wait_for_answer(int server_pid)
{
	int64_t window;

	if (g_spin.budget == 0)
	{
		sleep_for_answer(server_pid);
		return;
	}
	window = spin_window(&g_spin);
	if (window > 0 && msg_received != 1)
	{
		const int64_t spin_end = now_ns() + window;

		while (msg_received != 1 && now_ns() < spin_end)
			cpu_relax();
		spin_outcome(&g_spin, msg_received == 1);
	}
	if (msg_received == 1)
		return;
	sigprocmask(SIG_BLOCK, &g_usr1, nullptr);
	sleep_for_answer(server_pid);
	sigprocmask(SIG_UNBLOCK, &g_usr1, nullptr);
}

// SIGALRM every 100 ms from here on, blocked but in the sleeps.
static void start_ticking(void)
{
	struct sigaction       act = {};
	const struct itimerval every = {{0, 100000}, {0, 100000}};
	sigset_t               alarm;

	act.sa_handler = tick;
	act.sa_flags = SA_RESTART;
	sigaction(SIGALRM, &act, nullptr);
	sigemptyset(&alarm);
	sigaddset(&alarm, SIGALRM);
	sigprocmask(SIG_BLOCK, &alarm, &g_open);
	sigdelset(&g_open, SIGUSR1);
	sigdelset(&g_open, SIGALRM);
	setitimer(ITIMER_REAL, &every, nullptr);
}

void send_char(int server_pid, char c)
{
	for (int mask = 64; mask != 0; mask >>= 1)
	{
		wait_for_answer(server_pid);
		msg_received = 0;
		if (send_bit((c & mask) ? SIGUSR1 : SIGUSR2) != 0)
		{
			if (errno == EPERM)
				say_line("client: not permitted to signal pid ",
				    decimal(server_pid).text, nullptr);
			else
				say_line("client: no such process: pid ",
				    decimal(server_pid).text, nullptr);
			exit(g_undeliverable);
		}
	}
}

void send_message(int server_pid, const char *msg)
{
	g_spin = spin_start();
	sigemptyset(&g_usr1);
	sigaddset(&g_usr1, SIGUSR1);
	start_ticking();
	if (g_spin.budget == 0)
		sigprocmask(SIG_BLOCK, &g_usr1, nullptr);
	for (size_t i = 0; msg[i]; i++)
		send_char(server_pid, msg[i]);
	send_char(server_pid, '\0');
	// The answer to the last bit too: a client whose turn comes next could
	// otherwise send its first bit while ours is still pending, and two
	// pending SIGUSR2 merge into one (or a SIGUSR1 jumps ahead of our
	// SIGUSR2), costing that client its message.
	wait_for_answer(server_pid);
}

static void refuse_wide_bytes(const char *msg)
{
	for (size_t i = 0; msg[i]; i++)
	{
		const unsigned char byte = static_cast<unsigned char>(msg[i]);

		if (byte > 127)
		{
			say_line("client: byte ", decimal(static_cast<int64_t>(i) + 1).text,
			    " of the message is ", decimal(byte).text,
			    ": only bytes 1 to 127 can be sent; nothing was sent", nullptr);
			exit(g_wide_byte);
		}
	}
}

int main(int ac, char **av)
{
	int server_pid;

	signal(SIGUSR1, message_received);
	if (ac != 3)
	{
		usage();
		return (g_usage);
	}
	msg_received = 1;
	xel_putnbrendl(getpid());
	if (!is_pid_text(av[1]))
	{
		say_line("client: the server pid must be a whole number from 1 to"
		         " 2147483647",
		    nullptr);
		return (g_bad_pid);
	}
	refuse_wide_bytes(av[2]);
	server_pid = xel_atoi(av[1]);
	open_server(server_pid);
	take_turn(server_pid);
	send_message(server_pid, av[2]);
	return (0);
}
