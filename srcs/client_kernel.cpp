// The real kernel behind the client's sending rules: its server's /proc
// directory names it, carries its bits (pidfd_send_signal) and its turn
// (an exclusive flock), and tells how it stands.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

	if (!c->by_number)
	{
		if (syscall(SYS_pidfd_send_signal, c->server_dir, sig, nullptr, 0) == 0)
			return (0);
		// A seccomp filter may answer a call it does not know with EPERM.
		if (errno != ENOSYS && errno != EPERM)
			return (-1);
		c->by_number = 1;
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

static t_server_status os_server_status(void *ctx)
{
	const t_client *c = static_cast<const t_client *>(ctx);
	char            buf[4096];
	char *text = proc_read_in(c->server_dir, "status", buf, sizeof(buf));
	t_server_status st = server_status_of(text);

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

	if (c->turn_held)
		return (1);
	if (flock(c->turn_dir, LOCK_EX | LOCK_NB) == 0)
		return (1);
	return (errno == EWOULDBLOCK ? 0 : -1);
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

static size_t put(char *line, size_t len, size_t room, const char *piece)
{
	while (*piece && len < room)
		line[len++] = *piece++;
	return (len);
}

// One write a drawing: the line over the one before (spaces where that
// one was longer), or only spaces to clear it, the cursor back at the
// start of the line, where an ending line then stands.
static void os_progress(
    void *ctx, uint64_t sent, uint64_t total, int64_t elapsed)
{
	t_client *c = static_cast<t_client *>(ctx);
	char      line[256];
	size_t    len = put(line, 0, sizeof(line), "\r");
	size_t    text = 0;

	if (total > 0)
	{
		const uint64_t bytes = total / g_char_bits - 1;
		const uint64_t done =
		    sent / g_char_bits < bytes ? sent / g_char_bits : bytes;
		const uint64_t rate = elapsed > 0
		    ? done * 1000000000 / static_cast<uint64_t>(elapsed)
		    : 0;

		len = put(line, len, sizeof(line), "client: sent ");
		len = put(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(done)).text);
		len = put(line, len, sizeof(line), " of ");
		len = put(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(bytes)).text);
		len = put(line, len, sizeof(line), " bytes, ");
		len = put(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(rate)).text);
		len = put(line, len, sizeof(line), " bytes a second");
		text = len - 1;
	}
	for (size_t i = text; i < c->progress_len && len < sizeof(line) - 1; i++)
		line[len++] = ' ';
	if (total == 0)
		line[len++] = '\r';
	c->progress_len = text;
	while (write(2, line, len) < 0 && errno == EINTR)
	{
	}
}

const t_client_kernel g_client_kernel = {os_now, os_send, os_server_status,
    os_server_waits, os_answer_pending, os_take_turn, os_show, os_progress};
