// Seeing the turn: who holds the exclusive flock on a server's /proc
// directory. A shared lock taken and released at once tells whether anyone
// does; the holder's own fdinfo tells whether a given process does, and
// /proc/locks (slow: reading it stalls every flock call on the machine)
// who does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "proc.h"
#include "turn.h"

// A holder's line: "1: FLOCK  ADVISORY  WRITE 4242 00:15:16295 0 EOF",
// the device in hexadecimal. A waiter's line has "->" after the number and
// a shared lock says READ: neither holds the turn.
static pid_t holder_on_line(const char *entry, dev_t dev, ino_t ino)
{
	int           pid = 0;
	unsigned int  dev_major = 0;
	unsigned int  dev_minor = 0;
	unsigned long inode = 0;

	if (sscanf(entry, " %*d: FLOCK ADVISORY WRITE %d %x:%x:%lu", &pid,
	        &dev_major, &dev_minor, &inode)
	    != 4)
		return (0);
	if (dev_major != major(dev) || dev_minor != minor(dev) || inode != ino)
		return (0);
	return (pid);
}

static pid_t holder_in_list(const struct stat *dir)
{
	char *locks = proc_read(AT_FDCWD, "/proc/locks");
	pid_t holder = 0;

	if (!locks)
		return (-1);
	for (const char *entry = locks; entry && holder == 0;
	     entry = strchr(entry, '\n'))
	{
		if (*entry == '\n')
			entry++;
		holder = holder_on_line(entry, dir->st_dev, dir->st_ino);
	}
	free(locks);
	return (holder);
}

// The kernel lists the locks a page at a time, each read call going on
// from the same count of entries: where the machine's other locks come and
// go meanwhile, a lock held all along may fall between two pages. A list
// that shows no holder is read again, a few times at most.
pid_t turn_holder_from_locks(int proc_dir)
{
	struct stat dir;
	pid_t       holder = 0;

	if (fstat(proc_dir, &dir) != 0)
		return (-1);
	for (int read = 0; read < 3 && holder == 0; read++)
		holder = holder_in_list(&dir);
	return (holder);
}

int turn_held_probe(int proc_dir)
{
	if (flock(proc_dir, LOCK_SH | LOCK_NB) == 0)
	{
		flock(proc_dir, LOCK_UN);
		return (0);
	}
	return (errno == EWOULDBLOCK ? 1 : -1);
}

// The lock lines of one descriptor's fdinfo: 1 when one shows pid's
// exclusive flock on the directory, 0 when none does, -1 when it cannot
// be read (a descriptor closed meanwhile, or a process gone, holds
// nothing).
static int fd_holds(
    int fdinfo, const char *name, pid_t pid, const struct stat *dir)
{
	char  buf[1024];
	char *info = proc_read_in(fdinfo, name, buf, sizeof(buf));
	int   held = 0;

	if (!info)
		return (errno == ENOENT || errno == ESRCH ? 0 : -1);
	for (const char *lock = strstr(info, "lock:"); lock && held == 0;
	     lock = strstr(lock + 5, "lock:"))
		held = (holder_on_line(lock + 5, dir->st_dev, dir->st_ino) == pid);
	proc_release(info, buf);
	return (held);
}

// The fdinfo of a descriptor that holds a lock has a line for it: "lock:"
// and then the line /proc/locks would show. Listing a process's
// descriptors costs as much as a look at a file of /proc for each of them
// (an entry is made for each on the way), so the likely ones are looked
// at first, by name, and the rest only when neither shows the turn: a
// client takes its turn on a descriptor it opens itself, the first after
// its standard ones (or the next, for a /proc of its own).
static const char *const g_client_turn_fds[] = {"3", "4"};
static_assert(sizeof(g_client_turn_fds) / sizeof(*g_client_turn_fds) == 2,
    "listed_fd_holds skips exactly the two looked at first");

static int likely_fds_hold(int theirs, pid_t pid, const struct stat *dir)
{
	int held = 0;

	for (size_t i = 0; held == 0
	     && i < sizeof(g_client_turn_fds) / sizeof(*g_client_turn_fds);
	     i++)
	{
		char path[16] = "fdinfo/";

		memcpy(
		    path + 7, g_client_turn_fds[i], strlen(g_client_turn_fds[i]) + 1);
		held = fd_holds(theirs, path, pid, dir);
	}
	return (held);
}

// What a listed descriptor is looked at for.
typedef struct s_listed
{
	int                fdinfo;
	pid_t              pid;
	const struct stat *dir;
} t_listed;

// One that is not looked at already.
static int listed_fd_holds(const char *name, void *arg)
{
	const t_listed *l = static_cast<const t_listed *>(arg);
	const int       likely = strcmp(name, g_client_turn_fds[0]) == 0
	    || strcmp(name, g_client_turn_fds[1]) == 0;

	return (likely ? 0 : fd_holds(l->fdinfo, name, l->pid, l->dir));
}

static int listed_fds_hold(int theirs, pid_t pid, const struct stat *dir)
{
	const int fdinfo =
	    openat(theirs, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	t_listed listed = {fdinfo, pid, dir};
	int      held;

	// A process that is gone holds nothing.
	if (fdinfo < 0)
		return (errno == ENOENT || errno == ESRCH ? 0 : -1);
	held = proc_entries(fdinfo, listed_fd_holds, &listed);
	if (held < 0 && (errno == ENOENT || errno == ESRCH))
		held = 0;
	close(fdinfo);
	return (held);
}

int holds_turn_quick_look(int sender_dir, pid_t pid, const struct stat *dir)
{
	return (sender_dir >= 0 && likely_fds_hold(sender_dir, pid, dir) == 1);
}

int holds_turn_full_look(int sender_dir, pid_t pid, int proc_dir)
{
	struct stat dir;
	const int   theirs = sender_dir >= 0 ? sender_dir : proc_open(pid);
	int         held;

	if (theirs < 0)
		return (errno == ENOENT || errno == ESRCH ? 0 : -1);
	held = fstat(proc_dir, &dir) == 0 ? likely_fds_hold(theirs, pid, &dir) : -1;
	if (held == 0)
		held = listed_fds_hold(theirs, pid, &dir);
	if (theirs != sender_dir)
		close(theirs);
	return (held);
}
