// Reading /proc: a process's directory opened once names that process for
// good, its files are read whole or not at all (null means "cannot tell",
// never a verdict), and its status file says how it stands towards a
// signal, from which alone the programs decide whether sending it is
// harmless.
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
		if (len == size - 1)
		{
			char *grown = static_cast<char *>(realloc(text, size * 2));

			if (!grown)
				free(text);
			text = grown;
			size *= 2;
		}
	}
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

	for (int field = 0; at && *at && field < 20; at++)
		field += (*at == ' ');
	if (at && *at >= '0' && *at <= '9')
		start = strtoll(at, nullptr, 10);
	free(stat);
	if (dir >= 0)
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

uint64_t signal_bit(int sig)
{
	return (UINT64_C(1) << (sig - 1));
}

t_stance signal_stance(const char *status, int sig)
{
	const uint64_t bit = signal_bit(sig);

	if (!status || !strstr(status, "\nSigCgt:") || !strstr(status, "\nSigBlk:"))
		return (STANCE_UNKNOWN);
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
