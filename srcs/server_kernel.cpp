// The real kernel behind the server's decisions: a sender's /proc
// directory, opened once when it is first seen, carries the answers
// (pidfd_send_signal takes it as a pid descriptor), the looks at its
// status, its end and its turn; standard output takes the lines.
//
// Who holds the turn is asked of the sender's own descriptors, not of
// /proc/locks, whose reading stalls every flock call on the machine for
// milliseconds; only a sender whose descriptors are hidden from the
// server (another user's) is looked up there.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "xel_printf.h"
#include "lines.h"
#include "proc.h"
#include "turn.h"
#include "wait.h"
#include "stream.h"
#include "server_wait.h"
#include "server.h"
#include "server_kernel.h"

static int64_t os_now(void *ctx)
{
	(void)ctx;
	return (now_ns());
}

// A start time in clock ticks since boot, on the monotonic clock: boot
// time runs ahead of it by the time the machine was suspended.
static int64_t monotonic_start(int64_t born)
{
	struct timespec boot;
	const long      ticks = sysconf(_SC_CLK_TCK);

	if (born < 0 || ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
		return (-1);
	const int64_t suspended = static_cast<int64_t>(boot.tv_sec) * 1000000000
	    + boot.tv_nsec - now_ns();
	return (born * (1000000000 / ticks) - suspended);
}

// The directory names the process for as long as it is open, as a pid
// descriptor would, and it is the one open that the looks need. Its stat
// line, read once here, gives the start time, and serves the first look
// at the sender, which follows at once (the turn is asked in between):
// how it takes SIGUSR1, and whether it has ended. The quick look at its
// turn comes first, so that the name in that line is read after the turn
// was seen held (see shows_waiting), and the turn asked next takes both.
static t_channel os_open(void *ctx, pid_t pid)
{
	t_server_os *s = static_cast<t_server_os *>(ctx);
	t_channel    to = {pid, -1, 0, -1, -1, 0};

	to.fd = proc_open(pid);
	to.unseen = to.fd < 0 && errno != ENOENT && errno != ESRCH;
	s->look_state = LOOK_STALE;
	if (to.fd >= 0)
	{
		s->look_holds_turn =
		    s->proc_known && holds_turn_quick_look(to.fd, pid, &s->proc_stat);
		s->look = process_stat_look(to.fd, g_answer_signal);
		to.unseen = s->look.start_ticks < 0 && !s->look.ended
		    && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
		s->look_fd = to.fd;
		s->look_state = LOOK_FOR_STANCE;
		to.start_ticks = s->look.start_ticks;
	}
	if (to.unseen)
		say_line("server: cannot look at pid ", decimal(pid).text,
		    ", which sent a bit: ", strerror(errno), "; the bit was dropped",
		    nullptr);
	to.start_ns = monotonic_start(to.start_ticks);
	return (to);
}

// Anything but the turn between the opening and the first look makes
// that stat line stale.
static void look_stale(void *ctx)
{
	static_cast<t_server_os *>(ctx)->look_state = LOOK_STALE;
}

// By number, the process is the one the channel was opened to only while
// its start time is the same.
static int number_still_names(const t_channel *to)
{
	return (
	    to->start_ticks >= 0 && process_start_time(to->pid) == to->start_ticks);
}

static void os_close(void *ctx, t_channel *to)
{
	look_stale(ctx);
	if (to->fd >= 0)
		close(to->fd);
	to->fd = -1;
	to->signals_by_number = 0;
}

// A tool such as valgrind may know how to open a pid descriptor but not
// how to signal through one: then by number.
static int os_answer(void *ctx, t_channel *to)
{
	look_stale(ctx);
	if (to->fd >= 0)
	{
		if (syscall(SYS_pidfd_send_signal, to->fd, g_answer_signal, nullptr, 0)
		    == 0)
			return (0);
		if (errno == ESRCH)
			return (-1);
		if (errno != ENOSYS)
			return (0);
		os_close(ctx, to);
		to->signals_by_number = 1;
	}
	if (!to->signals_by_number)
		return (0);
	if (!number_still_names(to))
		return (-1);
	kill(to->pid, g_answer_signal);
	return (0);
}

// Its stat line, read through its directory, tells of that very process:
// gone, a zombie, or (a client whose turn has already passed on) on its
// way out.
static int os_ended(void *ctx, const t_channel *who)
{
	t_server_os *s = static_cast<t_server_os *>(ctx);

	if (s->look_state == LOOK_FOR_END && who->fd == s->look_fd)
	{
		s->look_state = LOOK_STALE;
		return (s->look.ended);
	}
	s->look_state = LOOK_STALE;
	if (who->fd >= 0)
		return (process_has_ended(who->fd));
	return (who->signals_by_number
	        ? pid_has_ended(who->pid) || !number_still_names(who)
	        : 1);
}

// By number, the channel says whether the number still names the sender.
static t_stance os_look(void *ctx, const t_channel *who)
{
	t_server_os *s = static_cast<t_server_os *>(ctx);
	int          dir = who->fd;
	t_stance     stance;

	if (s->look_state == LOOK_FOR_STANCE && who->fd == s->look_fd)
	{
		s->look_state = LOOK_FOR_END;
		return (s->look.stance);
	}
	s->look_state = LOOK_STALE;
	if (dir < 0)
		dir = proc_open(who->pid);
	if (dir < 0)
		return (STANCE_UNKNOWN);
	stance = process_stat_look(dir, g_answer_signal).stance;
	if (dir != who->fd)
		close(dir);
	return (stance);
}

// In poll, not nanosleep: a client tells where the server sleeps, and a
// pause within a step, with a bit in hand, must not look like a wait for
// signals, as a plain receiver's sleep between its handlers does.
static void os_pause(void *ctx, int64_t ns)
{
	const struct timespec pause = {ns / 1000000000, ns % 1000000000};

	look_stale(ctx);
	ppoll(nullptr, 0, &pause, nullptr);
}

// The name a holder of the turn gives itself, read after the turn was
// seen held: a name read before may be the one it had before it started
// (a number's newcomer runs its program and takes the turn in between).
// A client shows that it waits from before it takes the turn until it has
// seen this server idle, that is done with every bit taken before, so
// with the turn held and no such name, the bit is no earlier owner's. The
// stat line read at the opening serves where the quick look before it saw
// the turn held; otherwise one is read here, and, newer than that one,
// serves the first look as that one would have.
static int shows_waiting(t_server_os *s, const t_channel *sender)
{
	t_stat_look look = s->look;
	int         dir = sender->fd;

	if (!(s->look_state == LOOK_FOR_STANCE && s->look_fd == dir
	        && s->look_holds_turn))
	{
		if (dir < 0)
			dir = proc_open(sender->pid);
		look = dir >= 0 ? process_stat_look(dir, g_answer_signal)
		                : t_stat_look{-1, 1, STANCE_UNKNOWN, {}};
		if (dir >= 0 && dir != sender->fd)
			close(dir);
		else if (s->look_state == LOOK_FOR_STANCE && s->look_fd == dir)
			s->look = look;
	}
	// A process that has ended, or whose number another has now, shows
	// nothing: its end decides (the number's new owner is a new sender).
	// One whose name cannot be read cannot tell that the bit is the
	// holder's own: it counts as an earlier owner's, and a client's bit
	// goes again.
	if (look.start_ticks < 0)
		return (!look.ended);
	if (sender->fd < 0 && look.start_ticks != sender->start_ticks)
		return (0);
	return (strcmp(look.name, g_waiting_name) == 0);
}

static t_turn holders(t_server_os *s, const t_channel *sender)
{
	return (shows_waiting(s, sender) ? TURN_SENDERS_WAITING : TURN_SENDERS);
}

// A client takes its turn on a descriptor it opened itself, 3 or 4, whose
// fdinfo then shows the lock: reading those two first settles it at once
// for the holder, which is who sends bits nearly always. Anyone else is
// looked at in full: the probe for any holder, then the same two again
// (the lock may have been taken meanwhile) and all the rest.
static t_turn os_turn(void *ctx, const t_channel *sender)
{
	t_server_os *s = static_cast<t_server_os *>(ctx);
	const int    proc_dir = s->proc_dir;
	const int    just_opened =
	    s->look_state == LOOK_FOR_STANCE && s->look_fd == sender->fd;

	if (just_opened && s->look_holds_turn)
		return (holders(s, sender));
	if (!just_opened && s->proc_known
	    && holds_turn_quick_look(sender->fd, sender->pid, &s->proc_stat))
		return (holders(s, sender));
	const int held = turn_held_probe(proc_dir);
	int       senders;

	if (held == 0)
		return (TURN_FREE);
	senders = holds_turn_full_look(sender->fd, sender->pid, proc_dir);
	if (senders < 0)
	{
		const pid_t holder = turn_holder_from_locks(proc_dir);

		// Held a moment ago, and no holder could be read: it is free only
		// if it is now. "Cannot tell" is no verdict: such a bit is dropped,
		// and a client's goes again.
		if (holder <= 0)
			return (turn_held_probe(proc_dir) == 0 ? TURN_FREE : TURN_ANOTHERS);
		senders = (holder == sender->pid);
	}
	return (senders ? holders(s, sender) : TURN_ANOTHERS);
}

// The library's writers do not report a failed write, but errno keeps it:
// a line that could not be written is said once, and the next message is
// received as usual, on a line of its own (after a line cut short, a disk
// that filled up mid-line, it begins with a newline). A stop signal ends
// the server even while the write is blocked.
static int os_write_line(void *ctx, const char *text)
{
	t_server_os *s = static_cast<t_server_os *>(ctx);
	const off_t  before = lseek(1, 0, SEEK_CUR);
	int          failed;

	if (!text)
		say_line("server: storage ran out: a message was lost, and its line"
		         " reads (null)",
		    nullptr);
	errno = 0;
	stops_open(1);
	if (s->line_cut)
		xel_printf("\n");
	failed = (errno != 0 && errno != EINTR);
	if (!failed)
		failed = xel_printf("%s\n", text) < 0 || (errno != 0 && errno != EINTR);
	const int error = errno;
	stops_open(0);
	if (failed)
	{
		const off_t after = lseek(1, 0, SEEK_CUR);

		say_line("server: a message could not be written: ",
		    error ? strerror(error) : "out of memory", nullptr);
		s->line_cut = s->line_cut || before < 0 || after != before;
	}
	else
		s->line_cut = 0;
	return (!failed);
}

void server_os_start(t_server_os *os)
{
	os->proc_dir = proc_open(getpid());
	os->proc_known =
	    os->proc_dir >= 0 && fstat(os->proc_dir, &os->proc_stat) == 0;
	os->line_cut = 0;
	os->look_fd = -1;
	os->look_state = LOOK_STALE;
}

const t_server_kernel g_server_kernel = {os_now, os_open, os_close, os_answer,
    os_ended, os_look, os_pause, os_turn, os_write_line};
