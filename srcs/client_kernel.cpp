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

static int os_server_ended(void *ctx)
{
	return (process_has_ended(static_cast<t_client *>(ctx)->server_dir));
}

// How the server stands, on one look at its status: its state letter
// (0: cannot tell), and whether a bit is pending there; and whether an
// answer is pending here, looked at after the server.
typedef struct s_server_look
{
	char state;
	int  bit_pending;
	int  answer_here;
} t_server_look;

static t_server_look look_at_server(const t_client *c)
{
	const uint64_t bits = signal_bit(g_one_signal) | signal_bit(g_zero_signal);
	char          *status = proc_read(c->server_dir, "status");
	const char    *state = status ? strstr(status, "\nState:\t") : nullptr;
	t_server_look  look = {state ? state[8] : '\0', 0, 0};
	sigset_t       here;

	if (status)
		look.bit_pending = ((status_mask(status, "\nSigPnd:")
		                        | status_mask(status, "\nShdPnd:"))
		                       & bits)
		    != 0;
	free(status);
	look.answer_here =
	    sigpending(&here) == 0 && sigismember(&here, g_answer_signal);
	return (look);
}

// Asleep in its wait (the kernel says where a process sleeps only while it
// sleeps) with no bit pending, looked at after the bit went: it has taken
// that bit and done with it. Had it answered, the answer would be pending
// here by then.
static t_late os_late(void *ctx)
{
	const t_client     *c = static_cast<const t_client *>(ctx);
	char               *wchan = proc_read(c->server_dir, "wchan");
	const int           in_wait = wchan && strstr(wchan, "sigtimedwait");
	const t_server_look look = look_at_server(c);

	free(wchan);
	return (
	    in_wait && look.state == 'S' && !look.bit_pending && !look.answer_here
	        ? LATE_NONE_COMING
	        : LATE_WAIT);
}

static int os_take_turn(void *ctx)
{
	const t_client *c = static_cast<const t_client *>(ctx);

	if (flock(c->server_dir, LOCK_EX | LOCK_NB) == 0)
		return (1);
	return (errno == EWOULDBLOCK ? 0 : -1);
}

// Running, or stopped (a stop lands as the wait returns, with a bit just
// taken), the server may be busy with a bit it has just taken, whose
// answer would come after this client's first bit; an answer pending here
// is taken first.
static int os_pending_at_server(void *ctx)
{
	const t_server_look look =
	    look_at_server(static_cast<const t_client *>(ctx));

	if (look.state == '\0')
		return (-1);
	return (look.bit_pending || look.state == 'R' || look.state == 'T'
	    || look.state == 't' || look.answer_here);
}

const t_client_kernel g_client_kernel = {os_now, os_send, os_server_ended,
    os_late, os_take_turn, os_pending_at_server};
