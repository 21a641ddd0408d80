// client: sends a message to the server, one bit per signal (SIGUSR1 = 1,
// SIGUSR2 = 0, seven bits a character, most significant first, then seven
// zero bits), waiting before every bit but the first for the server's
// SIGUSR1, and for the answer to the last bit before it ends.
//
// The shape of it: one record (t_client), which main owns; the checks
// before the first bit (client_target.cpp); the sending rules as steps of
// the record (client_step.cpp) over the real kernel (client_kernel.cpp);
// one wait, here; and one table of the ways it ends (client_end.cpp).
//
// How the wait stays sound: SIGUSR1 stays blocked for good and the wait
// takes it itself, so an answer that comes back at once, even before the
// wait begins, is never lost, and a pending answer is taken before a
// deadline that has passed (a client stopped and continued goes on). The
// wait ends at the deadline the record computes, which a one-shot timer
// marks (wait.h: t_wake). Where the server may run
// on another CPU than the client, it spins in sigtimedwait with no timeout
// first, since the answer is usually a round trip away (less often after
// spins that ran out); then, and at once where both share one CPU, it
// sleeps.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "lines.h"
#include "wait.h"
#include "stream.h"
#include "client.h"

volatile sig_atomic_t msg_received;

void usage(void)
{
	xel_printf("usage: ./client [server pid] [message]\n");
}

void message_received(int sig_num)
{
	(void)sig_num;
	msg_received = 1;
}

t_act client_pass(t_client *c, int sig, const siginfo_t *info)
{
	if (sig != g_answer_signal)
		return (client_step(c, EVENT_DEADLINE, 0));
	return (client_step(c, EVENT_ANSWER, vouched_sender(info)));
}

// Once the first bit is out, while the server admits this client, so
// that neither delays that bit: where a spin can pay, and whether a line
// of progress may show.
static void after_first_bit(t_client *c)
{
	c->spin = spin_start(c->server_pid);
	c->on_terminal = isatty(2);
}

// The first answer comes once the server has admitted this client, which
// may take longer than a spin: a spin that runs out there tells nothing
// of the answers after it, which it leaves to spin as they may.
static t_spin *spin_for(t_client *c, t_spin *first)
{
	if (c->phase != PHASE_SENDING)
		return (nullptr);
	if (c->sent > 1)
		return (&c->spin);
	*first = c->spin;
	first->skip = 0;
	return (first);
}

t_end send_message(t_client *c)
{
	t_act act = client_step(c, EVENT_GO, 0);
	int   first_out = 0;

	while (act != ACT_END)
	{
		siginfo_t info;
		t_spin    first;

		if (act == ACT_AWAIT_TURN)
		{
			say_waiting(c);
			if (await_turn(c) != 0)
			{
				c->why = strerror(errno);
				return (END_TURN_FAILED);
			}
			act = client_step(c, EVENT_GO, 0);
			continue;
		}
		if (!first_out && c->sent > 0)
		{
			first_out = 1;
			after_first_bit(c);
		}
		const int sig = take_next_signal(&c->taken, spin_for(c, &first),
		    &c->wake, client_deadline(c), &info);
		act = client_pass(c, sig, &info);
	}
	return (c->end);
}

// A byte above 127 cannot arrive whole: the stream carries seven bits a
// character.
static int wide_byte(t_client *c, const char *msg)
{
	for (size_t i = 0; msg[i]; i++)
	{
		const unsigned char byte = static_cast<unsigned char>(msg[i]);

		if (byte > 127)
		{
			c->byte_at = i + 1;
			c->byte = byte;
			return (1);
		}
	}
	return (0);
}

// The most it ever holds open at once: the standard three, the server's
// directory and its turn's, and a file of /proc being read.
static const long g_files_needed = 6;

// The limit on open files, raised where it is lower and may be; one it
// cannot be raised from is said.
static void enough_files(t_client *c)
{
	static char why[96];
	const long  limit = files_short(g_files_needed);

	if (limit == 0)
		return;
	say_into(why, sizeof(why), "its limit is ", decimal(limit).text,
	    ", and it needs ", decimal(g_files_needed).text, nullptr);
	c->why = why;
	client_end(c, END_OWN_LIMIT);
}

// The text given for the pid, as a line may show it: its first bytes,
// control bytes shown as "?".
static const char *as_given(const char *text)
{
	static char shown[68];
	size_t      len = 0;

	for (; len < 64 && text[len]; len++)
	{
		const unsigned char byte = static_cast<unsigned char>(text[len]);

		shown[len] = (byte < 32 || byte == 127) ? '?' : text[len];
	}
	memcpy(shown + len, text[len] ? "..." : "", text[len] ? 4 : 1);
	return (shown);
}

int main(int ac, char **av)
{
	t_client c = {};
	pid_t    server_pid = 0;

	sigemptyset(&c.taken);
	sigaddset(&c.taken, SIGUSR1);
	sigaddset(&c.taken, SIGRTMIN);
	sigprocmask(SIG_BLOCK, &c.taken, nullptr);
	signal(SIGUSR1, message_received);
	// A stray SIGUSR2 would end the client and cost its message.
	signal(SIGUSR2, SIG_IGN);
	fill_standard_descriptors();
	if (ac == 2 && (strcmp(av[1], "--help") == 0 || strcmp(av[1], "-h") == 0))
		client_end(&c, END_HELP);
	if (ac == 2 && strcmp(av[1], "--version") == 0)
		client_end(&c, END_VERSION);
	if (ac != 3)
		client_end(&c, END_USAGE);
	msg_received = 1;
	xel_putnbrendl(getpid());
	if (!parse_pid(av[1], &server_pid))
	{
		c.why = as_given(av[1]);
		client_end(&c, END_BAD_PID);
	}
	if (wide_byte(&c, av[2]))
		client_end(&c, END_WIDE_BYTE);
	enough_files(&c);
	client_start(&c, &g_client_kernel, &c, server_pid, av[2]);
	const t_end checked = check_server(&c);
	if (checked != END_NONE)
		client_end(&c, checked);
	wake_start(&c.wake, SIGRTMIN);
	client_end(&c, send_message(&c));
}
