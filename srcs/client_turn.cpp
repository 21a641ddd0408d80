// The client's side of the turn: where it is taken, taking it, and waiting
// for it.
//
// - Clients of one server take turns: a client holds an exclusive flock on
//   the server's directory until it ends. The kernel shares the lock among
//   all who open the directory while the process lives, waiters sleep in
//   flock, a client that dies in any way releases its turn at once, and
//   nothing is left on disk. A lock file would need a place to live, a
//   name agreed on, and cleaning. Taking a free turn costs one flock call
//   (see the benchmark). A client that has to wait says so, and names the
//   holder, as /proc/locks shows it, on a terminal.
// - A flock is seen only through the mount it was taken on, and a client
//   may see the server through a /proc of its own (a container that
//   mounts one): the turn is taken on the server's directory as the
//   server sees it, reached through the server's own root. A client that
//   may not look there is refused, since it could neither share the turn
//   nor tell when the server is idle.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "lines.h"
#include "turn.h"
#include "client.h"

// The server's directory as the server itself sees it: /proc/PID under
// its own root. The number is the same there, in the same pid namespace.
// Usually it is the very directory this client opened, and a look at it
// is enough; only another one is opened.
t_end open_turn(t_client *c)
{
	const t_digits digits = decimal(c->server_pid);
	char           path[40] = "root/proc/";
	struct stat    theirs;
	struct stat    ours;
	int            dir;

	memcpy(path + 10, digits.text, strlen(digits.text) + 1);
	if (fstatat(c->server_dir, path, &theirs, 0) == 0
	    && fstat(c->server_dir, &ours) == 0 && theirs.st_dev == ours.st_dev
	    && theirs.st_ino == ours.st_ino)
	{
		c->turn_dir = c->server_dir;
		return (END_NONE);
	}
	dir = openat(c->server_dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
	{
		c->why = strerror(errno);
		return (END_FOREIGN_MOUNT);
	}
	c->turn_dir = dir;
	return (END_NONE);
}

int take_turn(const t_client *c)
{
	if (flock(c->turn_dir, LOCK_EX | LOCK_NB) == 0)
		return (1);
	return (errno == EWOULDBLOCK ? 0 : -1);
}

// The holder is named only for someone who watches, on a terminal: its
// name comes from /proc/locks, and while the kernel writes that list out
// every flock call on the machine waits. A crowd of clients reading it as
// they queue would keep the turn free, and each other out of it, for
// milliseconds.
void say_waiting(const t_client *c)
{
	const pid_t holder = isatty(2) ? turn_holder_from_locks(c->turn_dir) : 0;

	if (holder > 0)
		say_line("client: pid ", decimal(c->server_pid).text,
		    " is busy with another client (pid ", decimal(holder).text,
		    "); waiting for its turn", nullptr);
	else
		say_line("client: pid ", decimal(c->server_pid).text,
		    " is busy with another client; waiting for its turn", nullptr);
}

int await_turn(const t_client *c)
{
	int taken;

	do
		taken = flock(c->turn_dir, LOCK_EX);
	while (taken != 0 && errno == EINTR);
	return (taken);
}
