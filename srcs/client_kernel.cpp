// The real kernel behind the client's sending rules: its server's /proc
// directory names it, carries its bits (pidfd_send_signal) and its turn
// (an exclusive flock), and tells how it stands.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "lines.h"
#include "proc.h"
#include "stream.h"
#include "client.h"

static int64_t os_now(void *ctx)
{
	(void)ctx;
	return (now_ns());
}

// Through the descriptor; by number only where the kernel (or a tool such
// as valgrind) does not know that call, with the liveness checks and the
// turn still in force.
static int os_send(void *ctx, int sig)
{
	t_client *c = static_cast<t_client *>(ctx);

	if (!c->signals_by_number)
	{
		if (syscall(SYS_pidfd_send_signal, c->server_dir, sig, nullptr, 0) == 0)
			return (0);
		// A seccomp filter may answer a call it does not know with EPERM.
		if (errno != ENOSYS && errno != EPERM)
			return (-1);
		c->signals_by_number = 1;
	}
	return (kill(c->server_pid, sig));
}

t_server_status server_status_of(const char *text)
{
	const uint64_t  bits = signal_bit(g_one_signal) | signal_bit(g_zero_signal);
	t_server_status st = {};
	char            state;

	if (!text)
	{
		st.error = errno;
		return (st);
	}
	state = status_state(text);
	st.read = 1;
	st.ended = status_says_ended(text);
	st.stopped = (state == 'T' || state == 't');
	st.bit_pending = status_pending(text, bits);
	st.blocks_bits = (status_mask(text, "\nSigBlk:") & bits) != 0;
	st.drops_strays = status_name_is(text, g_server_name);
	return (st);
}

// What every thread of a process shows: which bits are pending for it,
// and which it leaves open.
typedef struct s_threads
{
	int      proc_dir;
	uint64_t pending;
	uint64_t open;
} t_threads;

// One thread's status, by its number, read through the process's
// directory; passed over when it cannot be read (it has ended meanwhile).
static int add_thread(const char *tid, void *arg)
{
	t_threads *all = static_cast<t_threads *>(arg);
	char       path[64];
	char       buf[4096];
	char      *text;

	say_into(path, sizeof(path), "task/", tid, "/status", nullptr);
	text = proc_read_in(all->proc_dir, path, buf, sizeof(buf));
	if (!text)
		return (0);
	all->pending |= status_mask(text, "\nSigPnd:");
	all->open |= ~status_mask(text, "\nSigBlk:");
	proc_release(text, buf);
	return (0);
}

void add_threads(int proc_dir, const char *status, t_server_status *st)
{
	const uint64_t bits = signal_bit(g_one_signal) | signal_bit(g_zero_signal);
	const char    *threads = status ? strstr(status, "\nThreads:") : nullptr;
	t_threads      all = {proc_dir, 0, 0};

	if (!st->read || !threads || strtol(threads + 9, nullptr, 10) <= 1)
		return;
	const int task =
	    openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (task < 0)
		return;
	proc_entries(task, add_thread, &all);
	close(task);
	st->bit_pending = st->bit_pending || (all.pending & bits) != 0;
	if ((all.open & bits) == bits)
		st->blocks_bits = 0;
}

static t_server_status os_server_status(void *ctx)
{
	const t_client *c = static_cast<const t_client *>(ctx);
	char            buf[4096];
	char *text = proc_read_in(c->server_dir, "status", buf, sizeof(buf));
	t_server_status st = server_status_of(text);

	add_threads(c->server_dir, text, &st);
	proc_release(text, buf);
	return (st);
}

// The kernel names where a process sleeps only while it is off the
// processor: this server sleeps in sigtimedwait; a plain receiver that
// blocks its bits may take them there too, or in pause or sigsuspend.
static int os_server_waits(void *ctx)
{
	static const char *waits[] = {"sigtimedwait", "sys_pause", "sigsuspend"};
	const t_client    *c = static_cast<const t_client *>(ctx);
	char               buf[256];
	char *wchan = proc_read_in(c->server_dir, "wchan", buf, sizeof(buf));
	int   in_wait = 0;

	for (const char *wait : waits)
		in_wait = in_wait || (wchan && strstr(wchan, wait));
	proc_release(wchan, buf);
	return (in_wait);
}

static int os_answer_pending(void *ctx)
{
	sigset_t here;

	(void)ctx;
	return (sigpending(&here) == 0 && sigismember(&here, g_answer_signal));
}

static int os_take_turn(void *ctx)
{
	const t_client *c = static_cast<const t_client *>(ctx);

	return (c->turn_held ? 1 : take_turn(c));
}

// The name is the first thing a server reads of a client it admits.
static void os_show(void *ctx, t_shown shown)
{
	t_client *c = static_cast<t_client *>(ctx);

	if (shown == SHOWN_WAITING)
	{
		if (c->own_name[0] == '\0')
			prctl(PR_GET_NAME, c->own_name);
		prctl(PR_SET_NAME, g_waiting_name);
	}
	else
		prctl(PR_SET_NAME, c->own_name);
}

const t_client_kernel g_client_kernel = {os_now, os_send, os_server_status,
    os_server_waits, os_answer_pending, os_take_turn, os_show, draw_progress};
