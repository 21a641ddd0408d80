// The real kernel behind the server's decisions: pid descriptors for the
// answers, /proc for the looks and the turns, standard output for the
// lines.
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

static t_channel os_open(void *ctx, pid_t pid)
{
	t_channel to = {pid, -1, 0, -1, -1};

	(void)ctx;
	to.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (to.fd < 0 && errno == ENOSYS)
		to.by_number = 1;
	to.start_ticks = process_start_time(pid);
	to.start_ns = monotonic_start(to.start_ticks);
	return (to);
}

// By number, the process is the one the channel was opened to only while
// its start time is the same.
static int number_names_it(const t_channel *to)
{
	return (
	    to->start_ticks >= 0 && process_start_time(to->pid) == to->start_ticks);
}

static void os_close(void *ctx, t_channel *to)
{
	(void)ctx;
	if (to->fd >= 0)
		close(to->fd);
	to->fd = -1;
	to->by_number = 0;
}

// A tool such as valgrind may know how to open a pid descriptor but not
// how to signal through one: then by number.
static int os_answer(void *ctx, t_channel *to)
{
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
		to->by_number = 1;
	}
	if (!to->by_number)
		return (0);
	if (!number_names_it(to))
		return (-1);
	kill(to->pid, g_answer_signal);
	return (0);
}

// A pid descriptor turns readable once its process has exited; a client
// on its way out (its turn already passed on) shows it in its stat line.
static int os_ended(void *ctx, const t_channel *who)
{
	(void)ctx;
	if (who->fd >= 0)
	{
		struct pollfd exited = {who->fd, POLLIN, 0};

		if (poll(&exited, 1, 0) > 0)
			return (1);
		return (pid_has_ended(who->pid));
	}
	return (
	    who->by_number ? pid_has_ended(who->pid) || !number_names_it(who) : 1);
}

// The channel says whether the number still names the sender.
static t_stance os_look(void *ctx, const t_channel *who)
{
	const int dir = proc_open(who->pid);
	t_stance  stance;

	(void)ctx;
	if (dir < 0)
		return (STANCE_UNKNOWN);
	stance = process_stance(dir, g_answer_signal);
	close(dir);
	return (stance);
}

static void os_pause(void *ctx, int64_t ns)
{
	const struct timespec pause = {ns / 1000000000, ns % 1000000000};

	(void)ctx;
	nanosleep(&pause, nullptr);
}

static t_turn os_turn(void *ctx, pid_t sender)
{
	const int proc_dir = static_cast<t_server_record *>(ctx)->proc_dir;
	const int held = turn_is_held(proc_dir);
	int       senders;

	if (held == 0)
		return (TURN_FREE);
	senders = holds_turn(sender, proc_dir);
	if (senders < 0)
	{
		const pid_t holder = turn_holder(proc_dir);

		if (holder <= 0)
			return (TURN_FREE);
		senders = (holder == sender);
	}
	return (senders ? TURN_SENDERS : TURN_ANOTHERS);
}

// The library's writers do not report a failed write, but errno keeps it:
// a line that could not be written is said once, and the next message is
// received as usual, on a line of its own (after a line cut short, a disk
// that filled up mid-line, it begins with a newline). A stop signal ends
// the server even while the write is blocked.
static int os_write_line(void *ctx, const char *text)
{
	t_server_record *s = static_cast<t_server_record *>(ctx);
	const off_t      before = lseek(1, 0, SEEK_CUR);
	int              failed;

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

const t_server_kernel g_server_kernel = {os_now, os_open, os_close, os_answer,
    os_ended, os_look, os_pause, os_turn, os_write_line};
