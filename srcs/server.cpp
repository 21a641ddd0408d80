// server: prints its pid, then every message that clients send it one
// acknowledged bit at a time (SIGUSR1 = 1, SIGUSR2 = 0, seven bits a
// character, most significant first, a zero character ending a message).
//
// How it stays sound:
// - The signals stay blocked and the main loop takes them one at a time
//   (server_wait.cpp), handing each bit to sig_handler_1 or sig_handler_2
//   with its sender. So the handlers run only between the loop's steps,
//   the record needs no guard, and the loop takes a bit only once the
//   character before it has been consumed.
// - take_bit alone decides what becomes of a bit: recorded and answered,
//   held back, or dropped, and whether it starts a new message. A sender
//   that has just begun, or one heard again after a quiet second, is
//   looked at once: clients take turns with an exclusive flock on the
//   server's /proc directory, so a bit from anyone but the turn's holder
//   is a stray, neither recorded nor answered, and the holder's first bit
//   starts its message, dropping an unfinished one of anyone else. Peers
//   that take no turns (the system's kill command, one process per bit)
//   continue the stream; while one of them is in the middle of a message,
//   another's first bit is held back unanswered until that message ends
//   or its sender does. No sender is answered that SIGUSR1 would end
//   (server_peer.cpp).
// - A bit is answered as soon as it is recorded, so the next one is on its
//   way while the loop appends the character; the last bit of a message is
//   answered only once its line has been written, so that a client that
//   ends well knows its message was printed.
// - An unfinished message whose sender has ended is dropped once its bits
//   have stopped for a second, so a crash costs only that message.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
# define XEL_LEAK_CHECK 1
#elif defined(__has_feature)
# if __has_feature(address_sanitizer)
#  define XEL_LEAK_CHECK 1
# endif
#endif
#ifdef XEL_LEAK_CHECK
# include <sanitizer/lsan_interface.h>
#endif
#include "libxel.h"
#include "xel_printf.h"
#include "process.h"
#include "server_peer.h"
#include "server_wait.h"
#include "server.h"

t_message message;
// No sender yet, and no descriptor that answer_close could take for one.
t_line line = {{0, -1, 0}, 0, 0, 0, {0, -1, 0}, 0, 0, 0, -1};

static const t_answer g_nobody = {0, -1, 0};

// The bit is recorded and answered through to, which becomes the channel
// to the last sender (and is emptied) when it is a new one. The answer to
// the bit that completes a terminator waits for the line.
static void record_bit(int bit, t_answer *to)
{
	const uint32_t count = message.count_bits;

	if (bit)
		message.character =
		    static_cast<char>(message.character ^ (1 << (6 - count)));
	message.count_bits = count + 1;
	line.run = (to->pid == line.last.pid && line.run > 0) ? 2 : 1;
	if (to != &line.last)
	{
		answer_close(&line.last);
		line.last = *to;
		*to = g_nobody;
	}
	if (message.count_bits == 7 && message.character == 0)
		line.owed = 1;
	else
		answer_with(&line.last);
}

int message_unfinished(void)
{
	return (message.count_bits > 0 || !message.text || message.text[0] != '\0');
}

void drop_message(void)
{
	free(message.text);
	message.text = xel_strdup("");
	message.count_bits = 0;
	message.character = 0;
}

// A held bit whose sender has ended since is no message's first bit: it
// would only lead the next peer's bits astray.
static void take_held_bit(void)
{
	if (!line.held)
		return;
	line.held = 0;
	if (!pid_has_ended(line.held_to.pid))
		record_bit(line.held_bit, &line.held_to);
	answer_close(&line.held_to);
}

// The first bit of a sender that the last bits did not come from, or that
// comes after a quiet second; to is how it would be answered. Gives 1 when
// the bit is to be recorded; a bit held back keeps to for later.
static int admit_sender(int bit, t_answer *to)
{
	const pid_t  pid = to->pid;
	const t_turn turn = whose_turn(pid, line.proc_dir);
	t_peer       peer;

	if (turn == TURN_ANOTHERS)
		return (0);
	peer = peer_state(pid);
	if (peer == PEER_GONE)
		answer_close(to); // its bit counts; nothing is sent
	if (peer == PEER_UNSAFE)
		return (0);
	if (turn == TURN_SENDERS)
	{
		if (pid != line.last.pid && message_unfinished())
			drop_message();
		return (1);
	}
	// Nobody holds the turn: the message under way belongs to the last
	// sender while it lives and has sent more than one bit in a row.
	if (pid == line.last.pid || line.run < 2 || !message_unfinished())
		return (1);
	if (pid_has_ended(line.last.pid))
	{
		drop_message();
		return (1);
	}
	if (!line.held)
	{
		line.held = 1;
		line.held_bit = bit;
		line.held_to = *to;
		*to = g_nobody;
	}
	return (0);
}

// Nothing from an unknown sender (pid 0: another pid namespace, or the
// kernel) or from the server itself is taken: neither can be answered.
static void take_bit(int bit, pid_t pid)
{
	t_answer fresh;

	if (pid <= 0 || pid == line.self || (line.held && pid == line.held_to.pid))
		return;
	if (pid == line.last.pid)
	{
		if (!line.quiet || admit_sender(bit, &line.last))
			record_bit(bit, &line.last);
		return;
	}
	fresh = answer_channel(pid);
	if (admit_sender(bit, &fresh))
		record_bit(bit, &fresh);
	answer_close(&fresh);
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
	message.count_bits = 0;
	message.character = 0;
	message.text = xel_strdup("");
}

void watch_message(int quiet)
{
	if ((line.held || (quiet && message_unfinished()))
	    && pid_has_ended(line.last.pid))
	{
		drop_message();
		take_held_bit();
	}
}

static void append_character(char c)
{
	const char one[2] = {c, '\0'};
	char      *letter = xel_strdup(one);
	char      *joined = xel_strjoinfree(message.text, letter);

	if (!joined)
	{
		// Out of storage: this message is lost and will read "(null)".
		free(message.text);
		free(letter);
	}
	message.text = joined;
}

// Set when a line was cut short: its first bytes went out without the
// newline (a disk that filled up mid-line), or the output cannot tell.
static int g_line_cut;

// The library's writers do not report a failed write, but errno keeps it:
// a line that could not be written is said once, and the next message is
// received as usual, on a line of its own. A stop signal ends the server
// even while the write is blocked.
static int print_message(char *done)
{
	const off_t before = lseek(1, 0, SEEK_CUR);
	int         failed;

	errno = 0;
	stops_open(1);
	if (g_line_cut)
		xel_printf("\n");
	failed = (errno != 0 && errno != EINTR);
	if (!failed)
		failed = xel_printf("%s\n", done) < 0 || (errno != 0 && errno != EINTR);
	const int error = errno;
	stops_open(0);
	if (failed)
	{
		const off_t after = lseek(1, 0, SEEK_CUR);

		say_line("server: a message could not be written: ",
		    error ? strerror(error) : "out of memory", nullptr);
		g_line_cut = g_line_cut || before < 0 || after != before;
	}
	else
		g_line_cut = 0;
	free(done);
	return (!failed);
}

void concat_msg(void)
{
	char *done;

	if (message.count_bits != 7)
		return;
	const char c = message.character;
	message.count_bits = 0;
	message.character = 0;
	if (c != 0)
	{
		append_character(c);
		return;
	}
	done = message.text;
	message.text = xel_strdup("");
	if (print_message(done) && line.owed)
		answer_with(&line.last);
	line.owed = 0;
	take_held_bit();
}

// Ends the way the signal would have ended it, with nothing left held, so
// that a leak checker sees only what was lost for real.
void stop_server(int sig)
{
	sigset_t only;

	free(message.text);
	message.text = nullptr;
#ifdef XEL_LEAK_CHECK
	__lsan_do_leak_check();
#endif
	signal(sig, SIG_DFL);
	sigemptyset(&only);
	sigaddset(&only, sig);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	raise(sig);
	// cppcheck-suppress unreachableCode
	_exit(128 + sig);
}

int main(void)
{
	static t_waits   waits;
	struct sigaction act_1 = {};
	struct sigaction act_2 = {};

	waits_start(&waits);
	line.self = getpid();
	line.proc_dir = proc_open(line.self);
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
	catch_stop_signals(&waits);
	xel_putnbrendl(line.self);
	for (;;)
	{
		siginfo_t info;
		const int sig =
		    wait_for_signal(&waits, line.held || message_unfinished(), &info);

		const pid_t before = line.last.pid;

		line.quiet = waits.quiet;
		if (sig == SIGUSR1)
			sig_handler_1(sig, &info, nullptr);
		else if (sig == SIGUSR2)
			sig_handler_2(sig, &info, nullptr);
		else if (sig == SIGALRM)
			watch_message(waits.quiet);
		else
			stop_server(sig);
		if (line.last.pid != before)
			waits_meet(&waits, line.last.pid);
		concat_msg();
	}
}
