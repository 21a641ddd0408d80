// What the client makes sure of before its first bit.
//
// - The server is named by a descriptor of its directory /proc/PID, opened
//   once: its signals go through it (pidfd_send_signal), so they can never
//   reach another process that later gets the same number.
// - Only a process that catches both signals is a server, as a receiver
//   of bits must: one that blocks or ignores them, or sleeps in
//   sigtimedwait (maybe for another signal), would lose them or could be
//   ended by them, and is refused before any signal is sent. A server
//   started a moment ago may not have installed its handlers yet, so the
//   client looks a few times, a few milliseconds apart, before it refuses.
// - A server that could not answer this client is refused at once: one
//   whose user may not signal it, or one in another pid namespace (it would
//   see the bits as sent by nobody).
// - Clients of one server take turns (client_turn.cpp): the checks take
//   the turn first when it is free.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "lines.h"
#include "proc.h"
#include "turn.h"
#include "stream.h"
#include "client.h"

// Why the process would not take both signals as bits, or null when it
// would, on one look at its status.
static const char *why_no_server_now(const char *status)
{
	static const int sigs[] = {SIGUSR1, SIGUSR2};

	for (int sig : sigs)
	{
		const int one = (sig == SIGUSR1);

		switch (signal_stance(status, sig))
		{
		case STANCE_CATCHES:
			continue;
		case STANCE_IGNORES:
			return (one ? "it ignores SIGUSR1" : "it ignores SIGUSR2");
		case STANCE_BLOCKS:
			return (one ? "it does not catch SIGUSR1"
			            : "it does not catch SIGUSR2");
		case STANCE_ENDS:
			return (one ? "SIGUSR1 would end it" : "SIGUSR2 would end it");
		case STANCE_UNKNOWN:
			return ("its state cannot be read");
		}
	}
	return (nullptr);
}

// The server's status, read whole into buf or the heap (see
// proc_read_in), and whether it has ended: gone, a zombie, or dead.
typedef struct s_status
{
	char *text; // null: it could not be read
	int   ended;
} t_status;

static t_status read_status(const t_client *c, char *buf, size_t size)
{
	t_status st;

	st.text = proc_read_in(c->server_dir, "status", buf, size);
	st.ended = st.text ? status_says_ended(st.text)
	                   : (errno == ENOENT || errno == ESRCH);
	return (st);
}

// Looks again after 2, 4, 8 ... 64 ms while the answer is no, unless the
// process has ended; the status of the last look stays in st.
static const char *why_no_server(
    const t_client *c, t_status *st, char *buf, size_t size)
{
	const char *why = why_no_server_now(st->text);

	for (long pause_ms = 2; why && !st->ended && pause_ms <= 64; pause_ms *= 2)
	{
		const struct timespec pause = {0, pause_ms * 1000000};

		nanosleep(&pause, nullptr);
		proc_release(st->text, buf);
		*st = read_status(c, buf, size);
		why = why_no_server_now(st->text);
	}
	return (why);
}

// A process's real, effective and saved users.
typedef struct s_uids
{
	long real;
	long effective;
	long saved;
} t_uids;

// One decimal field of a "Uid:" line, moving at past it; 0 when none.
static int uid_field(const char **at, long *id)
{
	char *end;

	*id = strtol(*at, &end, 10);
	if (end == *at)
		return (0);
	*at = end;
	return (1);
}

// A status's "Uid:" line; 0 when there is none.
static int status_uids(const char *status, t_uids *ids)
{
	const char *at = status ? strstr(status, "\nUid:") : nullptr;

	if (!at)
		return (0);
	at += 5;
	return (uid_field(&at, &ids->real) && uid_field(&at, &ids->effective)
	    && uid_field(&at, &ids->saved));
}

static t_uids our_uids(void)
{
	uid_t  real;
	uid_t  effective;
	uid_t  saved;
	t_uids ids;

	getresuid(&real, &effective, &saved);
	ids.real = real;
	ids.effective = effective;
	ids.saved = saved;
	return (ids);
}

// As kill decides it, users aside from CAP_KILL: the sender's real or
// effective user is the receiver's real or saved one.
static int users_may_signal(const t_uids *from, const t_uids *to)
{
	return (from->real == to->real || from->real == to->saved
	    || from->effective == to->real || from->effective == to->saved);
}

static int has_cap_kill(const char *status)
{
	return (
	    (status_mask(status, "\nCapEff:") & (UINT64_C(1) << CAP_KILL)) != 0);
}

// Whether this client may signal the server; 1 when that cannot be told
// (the first bit will tell).
static int we_may_signal(const char *status)
{
	const t_uids ours = our_uids();
	t_uids       theirs;
	char         buf[4096];
	char        *own;
	int          may;

	if (!status_uids(status, &theirs) || users_may_signal(&ours, &theirs))
		return (1);
	own = proc_read_in(AT_FDCWD, "/proc/self/status", buf, sizeof(buf));
	may = !own || has_cap_kill(own);
	proc_release(own, buf);
	return (may);
}

// Whether the server may signal this client; 1 when that cannot be told.
static int server_may_signal_us(const char *status)
{
	const t_uids ours = our_uids();
	t_uids       theirs;

	if (!status_uids(status, &theirs))
		return (1);
	return (users_may_signal(&theirs, &ours) || has_cap_kill(status));
}

// Whether it lives in this client's pid namespace; 1 when that cannot be
// seen (another user's namespaces may be hidden from us). A namespace's
// link reads "pid:[INODE]", its inode on the one namespace file system:
// the same text, the same namespace. (Reading the links costs half what
// following them does.)
static int same_pid_namespace(const t_client *c)
{
	char          theirs[64];
	char          ours[64];
	const ssize_t their_len =
	    readlinkat(c->server_dir, "ns/pid", theirs, sizeof(theirs));
	const ssize_t our_len =
	    their_len > 0 ? readlink("/proc/self/ns/pid", ours, sizeof(ours)) : -1;

	if (their_len <= 0 || our_len <= 0
	    || their_len == static_cast<ssize_t>(sizeof(theirs))
	    || our_len == static_cast<ssize_t>(sizeof(ours)))
		return (1);
	return (their_len == our_len
	    && memcmp(theirs, ours, static_cast<size_t>(our_len)) == 0);
}

// The first check that failed, in this order: a process that has ended,
// no server (why says why not), one that could not answer this client
// (its user, another pid namespace), its own /proc out of reach
// (turn_reach: what reaching the turn gave); END_NONE when none did.
static t_end first_failed_check(t_client *c, const t_status *st,
    const char *why, int same_ns, t_end turn_reach)
{
	if (st->ended)
		return (END_NO_SUCH_PROCESS);
	c->why = why;
	if (why)
		return (END_NO_SERVER);
	if (!server_may_signal_us(st->text))
		return (END_FOREIGN_USER);
	if (!same_ns)
		return (END_FOREIGN_NAMESPACE);
	// Its own /proc out of reach may only mean that this client may not
	// signal it at all: that is said first.
	if (turn_reach != END_NONE && !we_may_signal(st->text))
		return (END_NOT_PERMITTED);
	return (turn_reach);
}

// The process is not in this client's /proc. Gone, or only out of sight
// (a /proc of another pid namespace, none at all, hidepid): kill with no
// signal tells, and sends nothing.
static t_end not_seen(t_client *c)
{
	const int error = errno;

	if (error != ENOENT && error != ESRCH)
	{
		c->why = strerror(error);
		return (END_CANNOT_LOOK);
	}
	if (kill(c->server_pid, 0) != 0)
		return (errno == EPERM ? END_NOT_PERMITTED : END_NO_SUCH_PROCESS);
	c->why = "this client's /proc does not show it";
	return (END_CANNOT_LOOK);
}

// A read that failed for want of descriptors or memory here says nothing
// of the server.
static int short_here(int error)
{
	return (error == EMFILE || error == ENFILE || error == ENOMEM);
}

// This client's own limit on open files, which the files it was given
// fill, beyond the few it raised it to (client.cpp): END_OWN_LIMIT, or
// otherwise where the error is another.
static t_end own_limit_or(t_client *c, int error, t_end otherwise)
{
	static char   why[96];
	struct rlimit files;

	if (error != EMFILE || getrlimit(RLIMIT_NOFILE, &files) != 0)
		return (otherwise);
	say_into(why, sizeof(why), "its limit is ",
	    decimal(static_cast<int64_t>(files.rlim_cur)).text,
	    ", which the files it was given fill", nullptr);
	c->why = why;
	return (END_OWN_LIMIT);
}

// The turn is taken first when it is free, so that one read of the
// status, after it, serves every check and the first look at the server
// as well, which must come after the turn is taken (client_step.cpp:
// look). A client that finds the turn taken checks the same before it
// waits, and looks again once its turn comes.
t_end check_server(t_client *c)
{
	char        buf[4096];
	const char *why;
	t_status    st;

	c->server_dir = proc_open(c->server_pid);
	if (c->server_dir < 0 && errno == EMFILE)
		return (own_limit_or(c, EMFILE, END_CANNOT_LOOK));
	if (c->server_dir < 0)
		return (not_seen(c));
	const int   same_ns = same_pid_namespace(c);
	const t_end mount = open_turn(c);
	const char *mount_why = c->why;
	if (same_ns && mount == END_NONE)
		c->turn_held = take_turn(c) == 1;
	st = read_status(c, buf, sizeof(buf));
	if (!st.text && short_here(errno))
	{
		const int error = errno;

		c->why = strerror(error);
		return (own_limit_or(c, error, END_CANNOT_LOOK));
	}
	why = why_no_server(c, &st, buf, sizeof(buf));
	t_end end = first_failed_check(c, &st, why, same_ns, mount);
	// A process on its way out has no root to reach the turn through any
	// more, and its status may not show it ended yet.
	if (end == END_FOREIGN_MOUNT && process_has_ended(c->server_dir))
		end = END_NO_SUCH_PROCESS;
	if (end == END_FOREIGN_MOUNT)
		c->why = mount_why;
	if (end == END_NONE)
	{
		c->checked_status = server_status_of(st.text);
		add_threads(c->server_dir, st.text, &c->checked_status);
		c->checked = c->turn_held;
		c->drops_strays = c->checked_status.drops_strays;
	}
	proc_release(st.text, buf);
	return (end);
}
