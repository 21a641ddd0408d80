// Reading and saying: the one parser of pid texts, numbers as text without
// the heap, and lines on standard error that leave in one write, so that
// lines of processes failing together never mix.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include "lines.h"
#include "proc.h"

t_digits decimal(int64_t n)
{
	t_digits d = {};
	char     reversed[24];
	int      len = 0;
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

// The pieces, up to a null one, one after another in out while there is
// room, with room kept for one more byte; their length.
static size_t join(char *out, size_t size, const char *piece, va_list ap)
{
	size_t len = 0;

	for (const char *p = piece; p; p = va_arg(ap, const char *))
		for (; *p && len < size - 1; p++)
			out[len++] = *p;
	return (len);
}

void say_into(char *out, size_t size, const char *piece, ...)
{
	va_list ap;

	va_start(ap, piece);
	out[join(out, size, piece, ap)] = '\0';
	va_end(ap);
}

void say_line(const char *piece, ...)
{
	char    line[1024];
	size_t  len;
	va_list ap;

	va_start(ap, piece);
	len = join(line, sizeof(line), piece, ap);
	va_end(ap);
	line[len++] = '\n';
	while (write(2, line, len) < 0 && errno == EINTR)
	{
	}
}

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
		if (value > INT32_MAX)
			return (0);
	}
	if (*text != '\0' || digits == 0 || value == 0)
		return (0);
	*pid = static_cast<pid_t>(value);
	return (1);
}

void fill_standard_descriptors(void)
{
	static const int others[] = {0, 2};

	for (int fd : others)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
		{
			const int null = open("/dev/null", O_RDWR);

			if (null >= 0 && null != fd)
			{
				dup2(null, fd);
				close(null);
			}
		}
}

int standard_output_open(void)
{
	return (fcntl(1, F_GETFD) >= 0 || errno != EBADF);
}

static int count_one(const char *, void *count)
{
	++*static_cast<long *>(count);
	return (0);
}

long files_open(void)
{
	const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	long      open_now = 0;

	if (dir < 0)
		return (3);
	proc_entries(dir, count_one, &open_now);
	close(dir);
	return (open_now - 1); // the listing's own
}

long files_short(long need)
{
	struct rlimit files;

	if (getrlimit(RLIMIT_NOFILE, &files) != 0
	    || files.rlim_cur >= static_cast<rlim_t>(need))
		return (0);
	if (files.rlim_max >= static_cast<rlim_t>(need))
	{
		files.rlim_cur = static_cast<rlim_t>(need);
		if (setrlimit(RLIMIT_NOFILE, &files) == 0)
			return (0);
	}
	return (static_cast<long>(files.rlim_cur));
}
