// Reading /proc: a process's directory opened once names that process for
// good, its files are read whole or not at all (null means "cannot tell",
// never a verdict), and its status file says how it stands towards a
// signal, from which alone the programs decide whether sending it is
// harmless.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include "lines.h"
#include "proc.h"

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
	while (*after && field < 6)
		if (*after++ == ' ')
			field++;
	while (*after >= '0' && *after <= '9')
		flags = flags * 10 + static_cast<unsigned long>(*after++ - '0');
	return ((flags & 4) != 0);
}

// Reads the whole file: into buf while it fits there with its zero byte,
// then into heap storage twice as large each time. What was read, or null
// with errno set.
static char *read_whole(int fd, char *buf, size_t size)
{
	char  *text = buf;
	size_t len = 0;

	while (text)
	{
		const ssize_t n = read(fd, text + len, size - 1 - len);

		if (n == 0)
			break;
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			proc_release(text, buf);
			return (nullptr);
		}
		len += static_cast<size_t>(n);
		if (len == size - 1)
		{
			char *grown = static_cast<char *>(malloc(size * 2));

			if (grown)
				memcpy(grown, text, len);
			proc_release(text, buf);
			text = grown;
			size *= 2;
		}
	}
	if (text)
		text[len] = '\0';
	return (text);
}

char *proc_read_in(int proc_dir, const char *name, char *buf, size_t size)
{
	const int fd = openat(proc_dir, name, O_RDONLY | O_CLOEXEC);
	char     *text;

	if (fd < 0)
		return (nullptr);
	text = read_whole(fd, buf, size);
	const int error = errno;
	close(fd);
	errno = error;
	return (text);
}

void proc_release(char *text, const char *buf)
{
	if (text != buf)
		free(text);
}

int proc_entries(int dir, int (*each)(const char *name, void *arg), void *arg)
{
	char    entries[4096];
	ssize_t n;
	int     gave = 0;

	while (gave == 0 && (n = getdents64(dir, entries, sizeof(entries))) > 0)
		for (ssize_t at = 0; at < n && gave == 0;)
		{
			const struct dirent64 *entry =
			    reinterpret_cast<const struct dirent64 *>(entries + at);

			at += entry->d_reclen;
			if (entry->d_name[0] != '.')
				gave = each(entry->d_name, arg);
		}
	return (gave != 0 ? gave : n < 0 ? -1 : 0);
}

char *proc_read(int proc_dir, const char *name)
{
	static const size_t first = 4096;
	char               *buf = static_cast<char *>(malloc(first));
	char               *text;

	if (!buf)
		return (nullptr);
	text = proc_read_in(proc_dir, name, buf, first);
	if (text != buf)
	{
		const int error = errno;

		free(buf);
		errno = error;
	}
	return (text);
}

int process_has_ended(int proc_dir)
{
	char  buf[2048];
	char *stat = proc_read_in(proc_dir, "stat", buf, sizeof(buf));
	int   ended;

	if (!stat)
		return (errno == ENOENT || errno == ESRCH);
	ended = stat_says_ended(stat);
	proc_release(stat, buf);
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

// The start time is the twentieth field after the name's last ") ".
static int64_t stat_start_time(const char *stat)
{
	const char *at = strrchr(stat, ')');

	for (int field = 0; at && *at && field < 20; at++)
		field += (*at == ' ');
	if (at && *at >= '0' && *at <= '9')
		return (strtoll(at, nullptr, 10));
	return (-1);
}

int64_t process_start_time_at(int proc_dir)
{
	char          buf[2048];
	char         *stat = proc_read_in(proc_dir, "stat", buf, sizeof(buf));
	const int64_t start = stat ? stat_start_time(stat) : -1;

	proc_release(stat, buf);
	return (start);
}

int64_t process_start_time(pid_t pid)
{
	const int dir = proc_open(pid);
	int64_t   start;

	if (dir < 0)
		return (-1);
	start = process_start_time_at(dir);
	close(dir);
	return (start);
}

uint64_t status_mask(const char *status, const char *key)
{
	const char *at = strstr(status, key);

	if (!at)
		return (0);
	return (strtoull(at + strlen(key), nullptr, 16));
}

char status_state(const char *status)
{
	const char *state = strstr(status, "\nState:");

	if (!state)
		return ('\0');
	state += 7;
	while (*state == '\t' || *state == ' ')
		state++;
	return (*state);
}

int status_says_ended(const char *status)
{
	const char state = status_state(status);

	return (state == 'Z' || state == 'X' || state == 'x');
}

// The name is the first line, "Name:" and a tab; the kernel escapes a
// newline or a backslash in it, so it ends at the first newline.
int status_name_is(const char *status, const char *name)
{
	const size_t len = strlen(name);

	return (strncmp(status, "Name:\t", 6) == 0
	    && strncmp(status + 6, name, len) == 0 && status[6 + len] == '\n');
}

int status_pending(const char *status, uint64_t bits)
{
	return (
	    ((status_mask(status, "\nSigPnd:") | status_mask(status, "\nShdPnd:"))
	        & bits)
	    != 0);
}

uint64_t signal_bit(int sig)
{
	return (UINT64_C(1) << (sig - 1));
}

// The rule itself, on the three masks.
static t_stance stance_of(
    uint64_t caught, uint64_t ignored, uint64_t blocked, int sig)
{
	const uint64_t bit = signal_bit(sig);

	if (caught & bit)
		return (STANCE_CATCHES);
	if (ignored & bit)
		return (STANCE_IGNORES);
	if (blocked & bit)
		return (STANCE_BLOCKS);
	return (STANCE_ENDS);
}

t_stance signal_stance(const char *status, int sig)
{
	if (!status || !strstr(status, "\nSigCgt:") || !strstr(status, "\nSigBlk:"))
		return (STANCE_UNKNOWN);
	return (stance_of(status_mask(status, "\nSigCgt:"),
	    status_mask(status, "\nSigIgn:"), status_mask(status, "\nSigBlk:"),
	    sig));
}

// The stat line gives the same masks, of signals 1 to 31, in decimal: the
// 32nd to 34th fields, blocked, ignored and caught, 30 to 32 spaces after
// the name's last ")".
t_stance stat_stance(const char *stat, int sig)
{
	const char *at = stat ? strrchr(stat, ')') : nullptr;
	uint64_t    masks[3] = {0, 0, 0};
	int         field = 0;

	if (!at || sig < 1 || sig > 31)
		return (STANCE_UNKNOWN);
	for (int mask = 0; mask < 3; mask++)
	{
		while (*at && field < 30 + mask)
			field += (*at++ == ' ');
		if (*at < '0' || *at > '9')
			return (STANCE_UNKNOWN);
		masks[mask] = strtoull(at, nullptr, 10);
	}
	return (stance_of(masks[2], masks[1], masks[0], sig));
}

t_stance process_stance(int proc_dir, int sig)
{
	char           buf[4096];
	char          *status = proc_read_in(proc_dir, "status", buf, sizeof(buf));
	const t_stance stance = signal_stance(status, sig);

	proc_release(status, buf);
	return (stance);
}

// The name stands in parentheses after the number, and may hold any of
// them itself: it runs to the last ")".
static void stat_name(const char *stat, char *name, size_t size)
{
	const char *open = strchr(stat, '(');
	const char *close = strrchr(stat, ')');
	size_t      len = 0;

	if (open && close && close > open)
		for (const char *p = open + 1; p < close && len < size - 1; p++)
			name[len++] = *p;
	name[len] = '\0';
}

t_stat_look process_stat_look(int proc_dir, int sig)
{
	char        buf[2048];
	char       *stat = proc_read_in(proc_dir, "stat", buf, sizeof(buf));
	t_stat_look look = {-1, 0, STANCE_UNKNOWN, {}};

	if (!stat)
	{
		look.ended = (errno == ENOENT || errno == ESRCH);
		return (look);
	}
	look.start_ticks = stat_start_time(stat);
	look.ended = stat_says_ended(stat);
	look.stance = stat_stance(stat, sig);
	stat_name(stat, look.name, sizeof(look.name));
	proc_release(stat, buf);
	return (look);
}

int stance_is_harmless(t_stance stance)
{
	return (stance == STANCE_CATCHES || stance == STANCE_IGNORES);
}
