// client: sends a message to the server, one bit per signal (SIGUSR1 = 1,
// SIGUSR2 = 0, seven bits a character, most significant first, then seven
// zero bits), waiting before every bit but the first for the server's
// SIGUSR1, and for the answer to the last bit before it ends.
//
// Before the first bit it refuses what cannot arrive whole (a byte above
// 127: the stream carries seven bits a character), makes sure its target
// is a server and takes its turn there (client_target.cpp).
//
// How the wait stays sound: SIGUSR1 and the liveness timer's SIGALRM stay
// blocked for good and the wait takes them itself, so an answer that comes
// back at once, even before the wait begins, is never lost. Only a SIGUSR1
// from the server is an answer: any other is a stray, and taking it for
// one would send the next bit early. Where the server may run on another
// CPU than the client, the wait spins in sigtimedwait with no timeout
// first, since the answer is usually a round trip away (less often after
// spins that ran out); then, and at once where both share one CPU, it
// sleeps in sigwaitinfo. The timer ticks
// every 100 ms while the client sends: each tick looks whether the server
// still exists, and the client gives up after 5 seconds without an
// answer. A pending answer is taken before a pending tick, so a client
// that was stopped and continued goes on when its answer is there.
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

// The state of the waits for answers.
typedef struct s_answers
{
	sigset_t taken; // SIGUSR1 and SIGALRM
	t_spin   spin;
	pid_t    server;
	uint64_t sent; // bits sent so far
	uint64_t sent_at_tick; // as the silence began
	int64_t  silence_start; // the first tick after the last bit
} t_answers;

static t_answers g_answers;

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

// A tick of the liveness timer while an answer is awaited.
static void on_tick(t_answers *a)
{
	const int64_t now = now_ns();

	if (server_has_ended())
	{
		say_line("client: the server has gone away: pid ",
		    decimal(a->server).text, nullptr);
		exit(g_no_answer);
	}
	if (a->sent != a->sent_at_tick)
	{
		a->sent_at_tick = a->sent;
		a->silence_start = now;
	}
	else if (now - a->silence_start >= g_silence_ns)
	{
		say_line("client: no acknowledgement for 5 seconds from pid ",
		    decimal(a->server).text, nullptr);
		exit(g_no_answer);
	}
}

// Takes one signal, waiting at most as timeout says (null: as long as it
// takes).
static void take_signal(t_answers *a, const struct timespec *timeout)
{
	siginfo_t info;
	const int sig = timeout ? sigtimedwait(&a->taken, &info, timeout)
	                        : sigwaitinfo(&a->taken, &info);

	if (sig == SIGUSR1 && info.si_pid == a->server)
		message_received(sig);
	else if (sig == SIGALRM)
		on_tick(a);
}

static void wait_for_answer(t_answers *a)
{
	static const struct timespec none = {0, 0};
	const int64_t                window = spin_window(&a->spin);

	if (window > 0 && msg_received != 1)
	{
		const int64_t spin_end = now_ns() + window;

		while (msg_received != 1 && now_ns() < spin_end)
			take_signal(a, &none);
		spin_outcome(&a->spin, msg_received == 1);
	}
	while (msg_received != 1)
		take_signal(a, nullptr);
}

// SIGALRM every 100 ms from here on.
static void start_ticking(t_answers *a, int server_pid)
{
	const struct itimerval every = {{0, 100000}, {0, 100000}};

	a->spin = spin_start(server_pid);
	a->server = server_pid;
	a->silence_start = now_ns();
	setitimer(ITIMER_REAL, &every, nullptr);
}

void send_char(int server_pid, char c)
{
	for (int mask = 64; mask != 0; mask >>= 1)
	{
		wait_for_answer(&g_answers);
		msg_received = 0;
		g_answers.sent++;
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
	start_ticking(&g_answers, server_pid);
	for (size_t i = 0; msg[i]; i++)
		send_char(server_pid, msg[i]);
	send_char(server_pid, '\0');
	// The answer to the last bit too: the server gives it once the line is
	// written, and a client whose turn comes next could otherwise send its
	// first bit while ours is still pending (two pending SIGUSR2 merge into
	// one, costing that client its message).
	wait_for_answer(&g_answers);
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

	sigemptyset(&g_answers.taken);
	sigaddset(&g_answers.taken, SIGUSR1);
	sigaddset(&g_answers.taken, SIGALRM);
	sigprocmask(SIG_BLOCK, &g_answers.taken, nullptr);
	signal(SIGUSR1, message_received);
	// A stray SIGUSR2 would end the client and cost its message.
	signal(SIGUSR2, SIG_IGN);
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
	await_pending_bits(server_pid);
	send_message(server_pid, av[2]);
	return (0);
}
