// server: prints its pid, then every message that clients send it one
// acknowledged bit at a time (SIGUSR1 = 1, SIGUSR2 = 0, seven bits a
// character, most significant first, a zero character ending a message).
//
// The shape of it: one record (t_server_record), which main owns; one wait
// (server_wait.cpp), which takes the signals themselves until the
// deadline that the record computes; one routine that decides each bit
// (take_bit, server_step.cpp), reached through the bit handlers, which
// only the loop calls; and the real kernel behind a small table of calls
// (server_kernel.cpp), so that a simulated one can drive the same
// decisions. The signals stay blocked, so nothing interrupts the loop, the
// record needs no guard, and the next bit stays pending while a character
// is appended or a line written.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/prctl.h>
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
#include "lines.h"
#include "version.h"
#include "proc.h"
#include "wait.h"
#include "stream.h"
#include "server_wait.h"
#include "server.h"
#include "server_kernel.h"

t_message message;

void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	take_bit(static_cast<t_server_record *>(context), 1, vouched_sender(info));
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
	(void)sig_num;
	take_bit(static_cast<t_server_record *>(context), 0, vouched_sender(info));
}

void init_message(void)
{
	message.count_bits = 0;
	message.character = 0;
	message.text = xel_strdup("");
}

static void append_character(t_message *m, char c)
{
	const char one[2] = {c, '\0'};
	char      *letter = xel_strdup(one);
	char      *joined = xel_strjoinfree(m->text, letter);

	if (!joined)
	{
		// Out of storage: this message is lost and will read "(null)".
		free(m->text);
		free(letter);
	}
	m->text = joined;
}

void concat_msg(t_server_record *s)
{
	t_message *m = s->msg;

	if (m->count_bits != static_cast<uint32_t>(g_char_bits))
		return;
	const char c = m->character;
	m->count_bits = 0;
	m->character = 0;
	if (c != 0)
	{
		append_character(m, c);
		return;
	}
	s->line = m->text;
	s->writing = 1;
	m->text = xel_strdup("");
}

void server_pass(t_server_record *s, int sig, siginfo_t *info)
{
	if (sig == SIGUSR1)
		sig_handler_1(sig, info, s);
	else if (sig == SIGUSR2)
		sig_handler_2(sig, info, s);
	else
	{
		const int64_t deadline = server_deadline(s);

		if (deadline >= 0 && s->kernel->now(s->kernel_ctx) >= deadline)
			deadline_reached(s);
	}
	while (s->writing)
		line_written(s, s->kernel->write_line(s->kernel_ctx, s->line));
}

// Ends the way the signal would have ended it, with nothing left held, so
// that a leak checker sees only what was lost for real.
[[noreturn]] static void stop_server(t_server_record *s, int sig)
{
	sigset_t only;

	free(s->msg->text);
	s->msg->text = nullptr;
	free(s->line);
	s->line = nullptr;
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

// Each character makes the text anew, one byte longer, and releases the
// old one: an allocator that hands the top of its heap back to the kernel
// once it is large, and asks for it again at the next character, costs a
// system call and a page fault a page, which the longest message (one
// argument, at most 32 pages) paid some 120,000 times. The top is kept,
// and texts stay on the heap, up to a few times that length.
static void keep_the_heap(void)
{
	static const int kept = 1 << 20;

	mallopt(M_TRIM_THRESHOLD, kept);
	mallopt(M_MMAP_THRESHOLD, kept);
}

// The most it ever holds open at once beyond what it was given (the
// standard three, and any more): its own /proc directory, those of the
// latest sender, a new one and one held back, and three more while it
// looks at a sender's turn.
static const long g_files_of_its_own = 7;

// A client reads the name to know that this server drops what no turn
// holder sent (stream.h).
static void name_itself(void)
{
	prctl(PR_SET_NAME, g_server_name);
}

// --help and --version, given alone, are answered on standard output;
// any other arguments change nothing.
static void answer_flags(int ac, char **av)
{
	static const char help[] =
	    "usage: ./server\n"
	    "Writes its pid, then every message that clients send it with\n"
	    "SIGUSR1 and SIGUSR2, a line each, until a signal ends it (Ctrl-C).\n"
	    "  --help     this text\n"
	    "  --version  the version\n"
	    "The manual page xel-server(1) says more.\n";

	if (ac != 2)
		return;
	if (strcmp(av[1], "--help") == 0 || strcmp(av[1], "-h") == 0)
	{
		xel_printf("%s", help);
		exit(0);
	}
	if (strcmp(av[1], "--version") == 0)
	{
		xel_printf("server (xel signals) %s\n", XEL_VERSION);
		exit(0);
	}
}

int main(int ac, char **av)
{
	t_server_record  s = {};
	t_server_os      os = {};
	struct sigaction act_1 = {};
	struct sigaction act_2 = {};

	fill_standard_descriptors();
	answer_flags(ac, av);
	if (!standard_output_open())
	{
		say_line("server: standard output is closed: there is nowhere to"
		         " write the messages",
		    nullptr);
		return (1);
	}
	const long needed = files_open() + g_files_of_its_own;
	const long files = files_short(needed);
	if (files > 0)
	{
		say_line("server: it may open only ", decimal(files).text,
		    " files at once, and it needs ", decimal(needed).text,
		    " to serve clients", nullptr);
		return (1);
	}
	name_itself();
	keep_the_heap();
	waits_start(&s.wait);
	// A line past a file size limit is a line that could not be written,
	// not the end of the server.
	signal(SIGXFSZ, SIG_IGN);
	server_os_start(&os);
	init_message();
	server_start(&s, &message, &g_server_kernel, &os, getpid());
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
	catch_stop_signals(&s.wait);
	xel_putnbrendl(s.self);
	for (;;)
	{
		siginfo_t info;
		const int sig = wait_for_signal(
		    &s.wait, server_deadline(&s), s.last.pid > 0, &info);
		const pid_t before = s.last.pid;

		if (sig != 0 && sig != SIGUSR1 && sig != SIGUSR2)
			stop_server(&s, sig);
		server_pass(&s, sig, &info);
		if (s.last.pid != before && s.last.pid > 0)
			waits_meet(&s.wait, s.last.pid);
	}
}
