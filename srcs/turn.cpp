// Seeing the turn: who holds the exclusive flock on a server's /proc
// directory. A shared lock taken and released at once tells whether anyone
// does; the holder's own fdinfo tells whether a given process does, and
// /proc/locks (slow: reading it stalls every flock call on the machine)
// who does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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

pid_t turn_holder(int proc_dir)
{
	struct stat dir;
	char       *locks;
	pid_t       holder = 0;

	if (fstat(proc_dir, &dir) != 0
	    || !(locks = proc_read(AT_FDCWD, "/proc/locks")))
		return (-1);
	for (const char *entry = locks; entry && holder == 0;
	     entry = strchr(entry, '\n'))
	{
		if (*entry == '\n')
			entry++;
		holder = holder_on_line(entry, dir.st_dev, dir.st_ino);
	}
	free(locks);
	return (holder);
}

int turn_is_held(int proc_dir)
{
	if (flock(proc_dir, LOCK_SH | LOCK_NB) == 0)
	{
		flock(proc_dir, LOCK_UN);
		return (0);
	}
	return (errno == EWOULDBLOCK ? 1 : -1);
}

// The fdinfo of a descriptor that holds a lock has a line for it: "lock:"
// and then the line /proc/locks would show.
int holds_turn(pid_t pid, int proc_dir)
{
	struct stat dir;
	const int   theirs = proc_open(pid);
	int         fdinfo = -1;
	DIR        *fds;
	int         held = 0;

	if (theirs >= 0)
		fdinfo = openat(theirs, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fdinfo < 0)
	{
		const int gone = (errno == ENOENT || errno == ESRCH);

		if (theirs >= 0)
			close(theirs);
		return (gone ? 0 : -1); // a process that is gone holds nothing
	}
	close(theirs);
	if (fstat(proc_dir, &dir) != 0 || !(fds = fdopendir(fdinfo)))
	{
		close(fdinfo);
		return (-1);
	}
	for (struct dirent *fd; held == 0 && (fd = readdir(fds));)
	{
		char *info;

		if (fd->d_name[0] == '.')
			continue;
		// A descriptor closed meanwhile holds nothing; any other failure
		// leaves it unknown.
		if (!(info = proc_read(dirfd(fds), fd->d_name)))
		{
			held = (errno == ENOENT) ? 0 : -1;
			continue;
		}
		for (const char *lock = strstr(info, "lock:"); lock && held == 0;
		     lock = strstr(lock + 5, "lock:"))
			held = (holder_on_line(lock + 5, dir.st_dev, dir.st_ino) == pid);
		free(info);
	}
	closedir(fds);
	return (held);
}
