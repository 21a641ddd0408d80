// server: prints its pid, then every message that clients send it one
// acknowledged bit at a time (SIGUSR1 = 1, SIGUSR2 = 0, seven bits a
// character, most significant first, a zero character ending a message).
//
// How the record stays sound:
// - SIGUSR1, SIGUSR2 and the stop signals are blocked except while the
//   main loop waits (server_wait.cpp), so the handlers run only there (and,
//   the bits alone, while the loop copies the text, which leaves the record
//   alone): the loop's own updates of the record need no guard, and no
//   write of a message is ever interrupted. Both bit handlers also block
//   each other.
// - A bit is recorded, then answered. While a complete character (7 bits)
//   waits for the main loop, a new bit is not recorded: it is held back
//   and answered only when the loop, having consumed the character,
//   records it as the first bit of the next one. A client sends its next
//   bit only after the answer, so it cannot get ahead; count_bits never
//   passes 7. A bit past the one held back comes from a sender that does
//   not pace itself, and is dropped unanswered.
// - The first bit from a new sender, after more than one bit in a row from
//   another, is held back too, so that the loop can ask whether that other
//   sender has ended: if it has, its unfinished message is dropped and the
//   new bit starts a message of its own. A message whose terminator has
//   come is finished and is printed, whoever sends next. A sender of one
//   bit per process (the system's kill command) continues the stream.
// - The loop consumes a character by taking its value out of the record
//   and emptying the slot, and answers a held bit, before it appends the
//   character or writes the finished message; the next bits are on their
//   way meanwhile.
// - The record starts zeroed and init_message runs before the handlers are
//   installed, so it never undoes a bit.
// - An unfinished message whose bits stopped a second ago and whose last
//   sender has ended is dropped too, so a crash costs only that message.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "process.h"
#include "server.h"

t_message    message;
t_line       line;
static pid_t g_self;

// Never to an unknown sender (pid 0 or less would signal a whole process
// group) nor to ourselves.
static void acknowledge(pid_t pid)
{
	if (pid > 0 && pid != g_self)
		kill(pid, SIGUSR1);
}

static void record_bit(int bit, pid_t pid)
{
	const uint32_t count = message.count_bits.load();

	if (bit)
		message.character.store(
		    static_cast<char>(message.character.load() ^ (1 << (6 - count))));
	message.count_bits.store(count + 1);
	// run counts 1, then 2 for "more than one in a row".
	if (pid != line.last_pid.load() || line.run.load() == 0)
	{
		line.last_pid.store(pid);
		line.run.store(1);
	}
	else
		line.run.store(2);
}

static void take_bit(int bit, pid_t pid)
{
	const int saved_errno = errno;

	line.bits_seen.fetch_add(1);
	if (!line.held.load())
	{
		if (message.count_bits.load() == 7
		    || (pid != line.last_pid.load() && line.run.load() > 1))
		{
			line.held_bit.store(bit);
			line.held_pid.store(pid);
			line.held.store(1);
		}
		else
		{
			record_bit(bit, pid);
			acknowledge(pid);
		}
	}
	errno = saved_errno;
}

void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	(void)context;
	take_bit(1, info->si_pid);
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	(void)context;
	take_bit(0, info->si_pid);
}

void init_message(void)
{
	message.count_bits.store(0);
	message.character.store(0);
	message.text = xel_strdup("");
}

int message_unfinished(char pending)
{
	return (message.count_bits.load() > 0 || pending != 0 || !message.text
	    || message.text[0] != '\0');
}

void drop_message(void)
{
	free(message.text);
	message.text = xel_strdup("");
	message.count_bits.store(0);
	message.character.store(0);
}

// Records the held-back bit once the slot is free; pending is a complete
// character taken out of the record but not appended yet. Gives 1 when the
// unfinished message was dropped, because its sender has ended and a new
// one has begun.
static int take_held_bit(char pending)
{
	const pid_t pid = line.held_pid.load();
	int         dropped = 0;

	if (!line.held.load() || message.count_bits.load() == 7)
		return (0);
	if (pid != line.last_pid.load() && line.run.load() > 1
	    && message_unfinished(pending) && pid_has_ended(line.last_pid.load()))
	{
		drop_message();
		dropped = 1;
	}
	record_bit(line.held_bit.load(), pid);
	line.held.store(0);
	acknowledge(pid);
	return (dropped);
}

// The join copies the whole text, which takes a while once it is long: the
// next bits come in meanwhile (open_bits), since the handlers touch only
// the record, which the loop leaves alone here.
static void append_character(char c)
{
	const char one[2] = {c, '\0'};
	char      *letter = xel_strdup(one);
	char      *joined;

	open_bits(1);
	joined = xel_strjoinfree(message.text, letter);
	open_bits(0);
	if (!joined)
	{
		// Out of storage: this message is lost and will read "(null)".
		free(message.text);
		free(letter);
	}
	message.text = joined;
}

// The library's writers do not report a failed write, but errno keeps it:
// a line that could not be written is said once, and the next message is
// received as usual.
static void print_message(char *done)
{
	errno = 0;
	if (xel_printf("%s\n", done) < 0 || (errno != 0 && errno != EINTR))
		say_line("server: a message could not be written: ",
		    errno ? strerror(errno) : "out of memory", nullptr);
	free(done);
}

void concat_msg(void)
{
	char *done;
	char  c;

	if (message.count_bits.load() != 7)
	{
		take_held_bit(0);
		return;
	}
	c = message.character.load();
	message.count_bits.store(0);
	message.character.store(0);
	if (c != 0)
	{
		if (!take_held_bit(c))
			append_character(c);
		return;
	}
	done = message.text;
	message.text = xel_strdup("");
	take_held_bit(0);
	print_message(done);
}

int main(void)
{
	struct sigaction act_1 = {};
	struct sigaction act_2 = {};

	g_self = getpid();
	init_message();
	shut_signals();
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
	catch_stop_signals();
	xel_putnbrendl(g_self);
	for (;;)
	{
		concat_msg();
		watch_for_stale_message();
		if (line.stop.load())
			stop_server(line.stop.load());
		wait_for_bits();
	}
}
