// server: prints its pid, then every message that clients send it one
// acknowledged bit at a time (SIGUSR1 = 1, SIGUSR2 = 0, seven bits a
// character, most significant first, a zero character ending a message).
//
// How the record stays sound:
// - Both handlers run with SIGUSR1 and SIGUSR2 blocked, so they never nest
//   over the record, and the main loop blocks both while it hands a
//   consumed character's slot back.
// - A bit is recorded, then answered. While a complete character (7 bits)
//   waits for the main loop, a new bit is not recorded: it is held back
//   and answered only when the main loop, having consumed the character,
//   records it as the first bit of the next one. A client sends its next
//   bit only after the answer, so it cannot get ahead; a new client's
//   unpaced first bit, arriving right after the previous terminator or
//   during a long print, lands in the same slot. count_bits never passes 7.
// - The main loop consumes a character by taking its value out of the
//   record and emptying the slot (with the held bit, if any, moved in);
//   appending it, or writing the finished message, comes after, while the
//   next bits already arrive.
// - The record starts zeroed and init_message runs before the handlers are
//   installed, so it never undoes a bit.
// - The main loop polls and yields the processor on every pass, so a
//   client sharing one CPU is never starved.
// - A message whose bits stopped a second ago and whose last sender no
//   longer exists (a killed client) is dropped, so the next message starts
//   at bit 0 instead of being shifted for ever.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "server.h"

t_message				message;
t_line					line;
static pid_t			g_self;

static const int64_t	g_stale_ns = 1000000000;

// Never to an unknown sender (pid 0 or less would signal a whole process
// group) nor to ourselves.
static void	acknowledge(pid_t pid)
{
	if (pid > 0 && pid != g_self)
		kill(pid, SIGUSR1);
}

static void	record_bit(int bit)
{
	const uint32_t	count = message.count_bits.load();

	if (bit)
		message.character.store(static_cast<char>(
			message.character.load() ^ (1 << (6 - count))));
	message.count_bits.store(count + 1);
}

static void	take_bit(int bit, pid_t pid)
{
	line.last_pid.store(pid);
	line.bits_seen.fetch_add(1);
	if (message.count_bits.load() < 7)
	{
		record_bit(bit);
		acknowledge(pid);
		return ;
	}
	// One bit waits at most: a second would come from a sender that does
	// not pace itself; it is dropped unanswered.
	if (line.held.load())
		return ;
	line.held_bit.store(bit);
	line.held_pid.store(pid);
	line.held.store(1);
}

void	sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	(void)context;
	take_bit(1, info->si_pid);
}

void	sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	(void)context;
	take_bit(0, info->si_pid);
}

// Keeps the handlers out while the main loop changes the shared fields;
// restore_bits puts back the mask that was in force before.
static void	block_bits(sigset_t *before)
{
	sigset_t	bits;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	sigprocmask(SIG_BLOCK, &bits, before);
}

static void	restore_bits(const sigset_t *before)
{
	sigprocmask(SIG_SETMASK, before, nullptr);
}

// Empties the character slot; a held-back bit becomes its first bit and
// is answered now.
static void	release_character(void)
{
	pid_t		answer = 0;
	sigset_t	before;

	block_bits(&before);
	message.count_bits.store(0);
	message.character.store(0);
	if (line.held.load())
	{
		record_bit(line.held_bit.load());
		answer = line.held_pid.load();
		line.held.store(0);
	}
	restore_bits(&before);
	if (answer)
		acknowledge(answer);
}

void	init_message(void)
{
	message.count_bits.store(0);
	message.character.store(0);
	message.text = xel_strdup("");
}

static void	append_character(char c)
{
	const char	one[2] = {c, '\0'};
	char		*letter = xel_strdup(one);
	char		*joined = xel_strjoinfree(message.text, letter);

	if (!joined)
	{
		// Out of storage: this message is lost and will read "(null)".
		free(message.text);
		free(letter);
	}
	message.text = joined;
}

void	concat_msg(void)
{
	char	*done;
	char	c;

	if (message.count_bits.load() != 7)
		return ;
	// The character is taken out of the record before the slow work, so
	// the next character's bits keep flowing while the text grows or the
	// finished message is written.
	c = message.character.load();
	if (c != 0)
	{
		release_character();
		append_character(c);
		return ;
	}
	done = message.text;
	message.text = xel_strdup("");
	release_character();
	xel_printf("%s\n", done);
	free(done);
}

static int64_t	now_ns(void)
{
	struct timespec	ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

static int	sender_is_gone(pid_t pid)
{
	if (pid <= 0)
		return (1);
	return (kill(pid, 0) != 0 && errno == ESRCH);
}

// Drops an unfinished message whose sender died in the middle of it.
static void	watch_for_stale_message(void)
{
	static uint32_t	seen;
	static int64_t	since;
	const uint32_t	bits = line.bits_seen.load();
	const int64_t	now = now_ns();
	sigset_t		before;

	if (bits != seen || since == 0)
	{
		seen = bits;
		since = now;
		return ;
	}
	if (now - since < g_stale_ns)
		return ;
	since = now;
	if (message.count_bits.load() == 0 && message.text
		&& message.text[0] == '\0')
		return ;
	if (!sender_is_gone(line.last_pid.load()))
		return ;
	block_bits(&before);
	if (line.bits_seen.load() == seen)
	{
		message.count_bits.store(0);
		message.character.store(0);
		line.held.store(0);
		free(message.text);
		message.text = xel_strdup("");
	}
	restore_bits(&before);
}

int	main(void)
{
	struct sigaction	act_1 = {};
	struct sigaction	act_2 = {};

	g_self = getpid();
	init_message();
	act_1.sa_sigaction = sig_handler_1;
	act_1.sa_flags = SA_SIGINFO;
	sigemptyset(&act_1.sa_mask);
	sigaddset(&act_1.sa_mask, SIGUSR2);
	act_2.sa_sigaction = sig_handler_2;
	act_2.sa_flags = SA_SIGINFO;
	sigemptyset(&act_2.sa_mask);
	sigaddset(&act_2.sa_mask, SIGUSR1);
	sigaction(SIGUSR1, &act_1, nullptr);
	sigaction(SIGUSR2, &act_2, nullptr);
	xel_putnbrendl(g_self);
	for (;;)
	{
		concat_msg();
		watch_for_stale_message();
		sched_yield();
	}
}
