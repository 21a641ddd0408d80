// The real kernel behind the client's sending rules: its server's /proc
// directory names it, carries its bits (pidfd_send_signal) and its turn
// (an exclusive flock), and tells how it stands.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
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

// The checks have just read the server's status, with the turn held: it
// had not ended then, and the first look takes that read for its own.
static int os_server_ended(void *ctx)
{
	const t_client *c = static_cast<t_client *>(ctx);

	if (c->looked_pending >= 0)
		return (0);
	return (process_has_ended(c->server_dir));
}

// Whether the server is done with every bit it has taken, and nothing is
// on its way between the two: 1 when it is, 0 when it may not be, -1 when
// its status cannot be read. Three reads, in this order, which is what
// makes the look hold: no bit pending there (its status; for the first
// look, the read that the checks made with the turn held); then asleep in
// a wait for signals (its wchan: the kernel names where a process sleeps
// only while it is off the processor; the server sleeps in sigwaitinfo, a
// plain receiver whose handlers answer may sleep in pause or sigsuspend
// between them; one asleep in sleep() may as well be a server that holds
// a bit meanwhile); then no answer pending here. A bit that was not
// pending at the first read had been taken before it, and the server
// sleeps in such a wait again only once it has done with that bit:
// answered it, so that the answer is pending here by the last read, or
// dropped it. Asleep anywhere else (the server pauses within a step in
// poll, and writes) or stopped, it may still be busy with one.
static int waits_for_signals(const char *wchan)
{
	static const char *waits[] = {"sigtimedwait", "sys_pause", "sigsuspend"};

	for (const char *wait : waits)
		if (wchan && strstr(wchan, wait))
			return (1);
	return (0);
}

static int server_idle(t_client *c)
{
	const uint64_t bits = signal_bit(g_one_signal) | signal_bit(g_zero_signal);
	char           buf[4096];
	char          *text;
	int            idle;
	sigset_t       here;

	if (c->looked_pending >= 0)
		idle = !c->looked_pending;
	else
	{
		text = proc_read_in(c->server_dir, "status", buf, sizeof(buf));
		if (!text)
			return (-1);
		idle = !status_pending(text, bits);
		proc_release(text, buf);
	}
	c->looked_pending = -1;
	if (!idle)
		return (0);
	text = proc_read_in(c->server_dir, "wchan", buf, sizeof(buf));
	idle = waits_for_signals(text);
	proc_release(text, buf);
	if (!idle)
		return (0);
	return (!(sigpending(&here) == 0 && sigismember(&here, g_answer_signal)));
}

// Looked at after the bit went: an idle server has taken that bit and done
// with it without an answer.
static t_late os_late(void *ctx)
{
	return (server_idle(static_cast<t_client *>(ctx)) == 1 ? LATE_NONE_COMING
	                                                       : LATE_WAIT);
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

// Before the first bit: a server that is not idle may be busy with a bit
// it has just taken (a stop lands as its wait returns, with a bit just
// taken), whose answer would come after this client's first bit.
static int os_pending_at_server(void *ctx)
{
	const int idle = server_idle(static_cast<t_client *>(ctx));

	return (idle < 0 ? -1 : !idle);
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

const t_client_kernel g_client_kernel = {os_now, os_send, os_server_ended,
    os_late, os_take_turn, os_pending_at_server, os_progress};
