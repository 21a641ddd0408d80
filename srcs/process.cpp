/*
 * Waits for signals with an optional deadline, and answers questions about processes and locks out
 * of /proc and flock. A wait first polls for a short window that t_spin adapts, then sleeps until
 * a signal or the timer in t_wake ends it; the caller owns both structures, which carry state from
 * one wait to the next. The signals waited for, the timer's included, must be blocked beforehand.
 * The process checks read a whole /proc file into memory and scan its text, and several use errno
 * to tell a process that is gone from any other failure.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "process.h"

int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// Spinning pays only if the peer can run meanwhile: the budget, in nanoseconds, stays 0 when we
// have a single CPU, unless the peer's CPU set is known to differ.
t_spin spin_start(pid_t peer)
{
	t_spin    spin = {0, 0, 1};
	cpu_set_t ours;
	cpu_set_t theirs;

	if (sched_getaffinity(0, sizeof(ours), &ours) != 0)
		return (spin);
	if (CPU_COUNT(&ours) > 1
	    || (peer > 0 && sched_getaffinity(peer, sizeof(theirs), &theirs) == 0
	        && !CPU_EQUAL(&ours, &theirs)))
		spin.budget = 100000;
	return (spin);
}

int64_t spin_window(t_spin *spin)
{
	// Each call uses up one skipped wait, so this is called once per wait and not merely to peek.
	if (spin->skip > 0)
	{
		spin->skip--;
		return (0);
	}
	return (spin->budget);
}

void spin_outcome(t_spin *spin, int caught)
{
	if (caught)
	{
		spin->backoff = 1;
		return;
	}
	// Misses in a row skip 1, 2, 4 and so on up to 64 waits before the next spin; one catch brings
	// the backoff back to 1.
	spin->skip = spin->backoff;
	if (spin->backoff < 64)
		spin->backoff *= 2;
}

void wake_start(t_wake *wake, int sig)
{
	struct sigevent ring = {};

	ring.sigev_notify = SIGEV_SIGNAL;
	ring.sigev_signo = sig;
	wake->sig = sig;
	wake->armed = -1;
	wake->ok = timer_create(CLOCK_MONOTONIC, &ring, &wake->id) == 0;
}

void wake_by(t_wake *wake, int64_t deadline)
{
	// A timer already set to ring no later is left alone, which saves a system call: armed for 5 s
	// with a deadline of 8 s, it ends the wait early with 0, and the caller's next wait arms it
	// anew.
	if (!wake->ok || deadline < 0
	    || (wake->armed >= 0 && wake->armed <= deadline))
		return;
	const struct itimerspec at = {
	    {0, 0}, {deadline / 1000000000, deadline % 1000000000}};
	if (timer_settime(wake->id, TIMER_ABSTIME, &at, nullptr) == 0)
		wake->armed = deadline;
}

void wake_rang(t_wake *wake)
{
	// The timer rings once. Were the spent time kept, it would pass for an earlier alarm and later
	// deadlines would never be armed.
	wake->armed = -1;
}

static int wait_until(
    const sigset_t *set, t_wake *wake, int64_t deadline, siginfo_t *info)
{
	int sig;

	wake_by(wake, deadline);
	do
	{
		if (deadline < 0 || wake->ok)
			sig = sigwaitinfo(set, info);
		else
		{
			// Worked out again after each EINTR, so interruptions do not lengthen the wait; a
			// deadline already past becomes a zero timeout, which still takes a pending signal.
			const int64_t         left = deadline - now_ns();
			const struct timespec timeout = {left > 0 ? left / 1000000000 : 0,
			    left > 0 ? left % 1000000000 : 0};

			sig = sigtimedwait(set, info, &timeout);
		}
	} while (sig < 0 && errno == EINTR);
	if (sig == wake->sig)
		wake_rang(wake);
	if (sig == wake->sig || sig < 0)
		return (0);
	return (sig);
}

// Returns the signal taken, or 0 when the timer rang or the wait ended without one; a negative
// deadline sets no limit, and a null spin goes straight to sleep.
int take_next_signal(const sigset_t *set, t_spin *spin, t_wake *wake,
    int64_t deadline, siginfo_t *info)
{
	static const struct timespec none = {0, 0};
	const int64_t                window = spin ? spin_window(spin) : 0;
	int                          sig = -1;

	if (window > 0)
	{
		const int64_t end = now_ns() + window;

		do
			sig = sigtimedwait(set, info, &none);
		while (sig < 0 && now_ns() < end);
		// The timer's own signal counts as a miss: the spin did not catch what it was waiting for.
		spin_outcome(spin, sig > 0 && sig != wake->sig);
	}
	if (sig < 0)
		return (wait_until(set, wake, deadline, info));
	if (sig != wake->sig)
		return (sig);
	wake_rang(wake);
	return (0);
}

t_digits decimal(int64_t n)
{
	t_digits d = {};
	char     reversed[24];
	int      len = 0;
	// Negated as unsigned, since the lowest int64_t has no positive counterpart. For -42 the
	// digits are stored as "24" and read backwards after the sign; the zeroed result supplies the
	// terminator.
	uint64_t value =
	    (n < 0) ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
	int at = 0;

	do
	{
		reversed[len++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	if (n < 0)
		d.text[at++] = '-';
	while (len > 0)
		d.text[at++] = reversed[--len];
	return (d);
}

int proc_open(pid_t pid)
{
	const t_digits digits = decimal(pid);
	char           path[32] = "/proc/";

	if (pid <= 0)
		return (-1);
	memcpy(path + 6, digits.text, strlen(digits.text) + 1);
	return (open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// In /proc/PID/stat the state follows the name, which may itself hold
// spaces and parentheses: it is the letter after the last ") ". The
// flags word is the sixth field after it; PF_EXITING (4) is set as soon as
// the process begins to exit, before its descriptors are closed, so a
// client whose turn has just passed on already reads as ended.
static int stat_says_ended(const char *stat)
{
	const char   *after = strrchr(stat, ')');
	unsigned long flags = 0;
	int           field = 0;

	if (!after || after[1] != ' ')
		return (0);
	after += 2;
	if (*after == 'Z' || *after == 'X' || *after == 'x')
		return (1);
	// From the state letter, six spaces lead to the flags: in "S 0 1 1 0 -1 4194308" they are
	// 4194308, whose bit 4 is set, so the process reads as ended.
	while (*after && field < 6)
		if (*after++ == ' ')
			field++;
	while (*after >= '0' && *after <= '9')
		flags = flags * 10 + static_cast<unsigned long>(*after++ - '0');
	return ((flags & 4) != 0);
}

// Returns the whole file as a string that the caller frees, or null with errno telling why. An
// empty file gives an empty string, not null.
char *proc_read(int proc_dir, const char *name)
{
	const int fd = openat(proc_dir, name, O_RDONLY | O_CLOEXEC);
	size_t    size = 4096;
	size_t    len = 0;
	char     *text;

	if (fd < 0)
		return (nullptr);
	text = static_cast<char *>(malloc(size));
	while (text)
	{
		const ssize_t n = read(fd, text + len, size - 1 - len);

		if (n == 0)
			break;
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			free(text);
			text = nullptr;
			break;
		}
		len += static_cast<size_t>(n);
		// Grown as soon as only the terminator's byte is left: a read of zero bytes would return 0
		// and pass for the end of the file.
		if (len == size - 1)
		{
			char *grown = static_cast<char *>(realloc(text, size * 2));

			if (!grown)
				free(text);
			text = grown;
			size *= 2;
		}
	}
	// Kept across close, which may change it; callers test it for ENOENT and ESRCH.
	const int error = errno;
	close(fd);
	if (text)
		text[len] = '\0';
	errno = error;
	return (text);
}

int process_has_ended(int proc_dir)
{
	char *stat = proc_read(proc_dir, "stat");
	int   ended;

	// A failure of another kind, such as lack of memory, does not prove an end, so the process
	// counts as alive.
	if (!stat)
		return (errno == ENOENT || errno == ESRCH);
	ended = stat_says_ended(stat);
	free(stat);
	return (ended);
}

int pid_has_ended(pid_t pid)
{
	int dir;
	int ended;

	if (pid <= 0)
		return (1);
	dir = proc_open(pid);
	if (dir < 0)
		return (errno == ENOENT || errno == ESRCH);
	ended = process_has_ended(dir);
	close(dir);
	return (ended);
}

int64_t process_start_time(pid_t pid)
{
	const int dir = proc_open(pid);
	char     *stat = dir >= 0 ? proc_read(dir, "stat") : nullptr;
	// The start time is the twentieth field after the name's last ") ".
	const char *at = stat ? strrchr(stat, ')') : nullptr;
	int64_t     start = -1;

	// The walk starts on the parenthesis itself, so the space before the state letter counts too:
	// one space reaches the state, twenty the start time. Anything missing leaves -1.
	for (int field = 0; at && *at && field < 20; at++)
		field += (*at == ' ');
	if (at && *at >= '0' && *at <= '9')
		start = strtoll(at, nullptr, 10);
	free(stat);
	if (dir >= 0)
		close(dir);
	return (start);
}

// The arguments are strings closed by a null pointer, which alone ends the loop. Text past 1023
// bytes is cut, leaving room for the newline.
void say_line(const char *piece, ...)
{
	char    line[1024];
	size_t  len = 0;
	va_list ap;

	va_start(ap, piece);
	for (const char *p = piece; p; p = va_arg(ap, const char *))
		for (; *p && len < sizeof(line) - 1; p++)
			line[len++] = *p;
	va_end(ap);
	line[len++] = '\n';
	while (write(2, line, len) < 0 && errno == EINTR)
	{
	}
}

// Callers begin the key with a newline so that it matches only at the start of a line. A missing
// key gives 0, just like an empty mask.
uint64_t status_mask(const char *status, const char *key)
{
	const char *at = strstr(status, key);

	if (!at)
		return (0);
	return (strtoull(at + strlen(key), nullptr, 16));
}

uint64_t signal_bit(int sig)
{
	// Signal 1 is bit 0, so signal 10 gives 0x200; sig must lie between 1 and 64.
	return (UINT64_C(1) << (sig - 1));
}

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
	// In the line above, 00:15:16295 means major 0, minor 21 and inode 16295; all three must
	// match.
	if (dev_major != major(dev) || dev_minor != minor(dev) || inode != ino)
		return (0);
	return (pid);
}

// Returns the holder's pid, 0 when no line names one, or -1 when the locks could not be read.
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
	// A shared lock is refused only while someone holds the exclusive one, so probes do not
	// disturb each other. The descriptor must not hold the turn itself: flock would convert that
	// lock, and the unlock would release it.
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
	// Once fdopendir succeeds the stream owns fdinfo and closedir closes it; only this failure
	// path closes it directly.
	if (fstat(proc_dir, &dir) != 0 || !(fds = fdopendir(fdinfo)))
	{
		close(fdinfo);
		return (-1);
	}
	// Stops at the first match, and also at -1, which must not be overwritten by a later
	// descriptor.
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

t_stance signal_stance(const char *status, int sig)
{
	const uint64_t bit = signal_bit(sig);

	// Checked first because a missing mask would read as 0, and the signal would seem to end the
	// process.
	if (!status || !strstr(status, "\nSigCgt:") || !strstr(status, "\nSigBlk:"))
		return (STANCE_UNKNOWN);
	// The order matters: a signal both caught and blocked counts as caught, and blocking decides
	// only when the signal would otherwise end the process.
	if (status_mask(status, "\nSigCgt:") & bit)
		return (STANCE_CATCHES);
	if (status_mask(status, "\nSigIgn:") & bit)
		return (STANCE_IGNORES);
	if (status_mask(status, "\nSigBlk:") & bit)
		return (STANCE_BLOCKS);
	return (STANCE_ENDS);
}

t_stance process_stance(int proc_dir, int sig)
{
	char          *status = proc_read(proc_dir, "status");
	const t_stance stance = signal_stance(status, sig);

	free(status);
	return (stance);
}

int stance_is_harmless(t_stance stance)
{
	return (stance == STANCE_CATCHES || stance == STANCE_IGNORES);
}

// Takes leading white space and one plus sign, but no minus, trailing text or zero; on failure the
// pid is left untouched.
int parse_pid(const char *text, pid_t *pid)
{
	int64_t value = 0;
	int     digits = 0;

	while (*text == ' ' || (*text >= 9 && *text <= 13))
		text++;
	if (*text == '+')
		text++;
	for (; *text >= '0' && *text <= '9'; text++, digits++)
	{
		value = value * 10 + (*text - '0');
		// Tested at each digit, so 2147483648 is refused and a longer number cannot overflow the
		// sum.
		if (value > INT32_MAX)
			return (0);
	}
	if (*text != '\0' || digits == 0 || value == 0)
		return (0);
	*pid = static_cast<pid_t>(value);
	return (1);
}

int standard_descriptors(void)
{
	static const int others[] = {0, 2};

	for (int fd : others)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
		{
			const int null = open("/dev/null", O_RDWR);

			// open takes the lowest free number, so it may land on fd itself and must then stay
			// open.
			if (null >= 0 && null != fd)
			{
				dup2(null, fd);
				close(null);
			}
		}
	// Descriptor 1 is only reported, not replaced: output sent to /dev/null would be lost
	// unnoticed.
	return (fcntl(1, F_GETFD) >= 0 || errno != EBADF);
}
