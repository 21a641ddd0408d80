// libFuzzer target: any format, arguments valid for every directive, and
// the result must be -1 or the number of bytes handed to write on fd 1.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include "xel_printf.h"

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

static bool g_counting;
static long g_written;

// Output to fd 1 is counted, not performed, so fuzzing stays fast.
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (g_counting && fd == 1)
	{
		g_written += static_cast<long>(n);
		return (static_cast<ssize_t>(n));
	}
	return (__real_write(fd, buf, n));
}

// Every argument is the address of a text at offset k of one page that
// sits at a multiple of 2^32, so a "*" or a "%d" that reads an address as
// an int gets k, at most 63.
static char *g_page;

static const char *text(int k)
{
	if (!g_page)
	{
		void *p = MAP_FAILED;

		for (uint64_t hi = 0x2000; hi < 0x7000 && p == MAP_FAILED; hi += 0x100)
			p = mmap(reinterpret_cast<void *>(hi << 32), 4096,
			    PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p == MAP_FAILED)
			__builtin_trap();
		g_page = static_cast<char *>(p);
		strcpy(g_page,
		    "a-b+3 hello-7 0x lon\ng text%s%d with 0 and - and +"
		    " to the end");
	}
	return (g_page + k);
}

// Widths and precisions that are valid but large only make fuzzing slow.
// Digits after a "*" follow its value (0 to 63) or, when the star is
// dropped, stand alone: both ends of that range count.
static bool has_slow_number(const std::string &format)
{
	const int64_t cap = INT64_C(1) << 40;
	int64_t       low = -1;
	int64_t       high = -1;

	for (size_t i = 0; i <= format.size(); i++)
	{
		const char c = (i < format.size()) ? format[i] : '\0';

		if (c >= '0' && c <= '9' && low >= 0)
		{
			low = std::min(cap, low * 10 + (c - '0'));
			high = std::min(cap, high * 10 + (c - '0'));
			continue;
		}
		if (c >= '0' && c <= '9')
		{
			low = c - '0';
			high = low;
			continue;
		}
		if (low >= 0 && high > 4096 && low <= INT_MAX)
			return (true);
		low = (c == '*') ? 0 : -1;
		high = (c == '*') ? 63 : -1;
	}
	return (false);
}

#define T4(k) text(k), text(k + 1), text(k + 2), text(k + 3)
#define T16(k) T4(k), T4(k + 4), T4(k + 8), T4(k + 12)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string format(reinterpret_cast<const char *>(data),
	    strnlen(reinterpret_cast<const char *>(data), size));
	size_t            takers = 0;

	for (char c : format)
		takers += (c == '%' || c == '*');
	if (format.size() > 512 || takers > 64 || has_slow_number(format))
		return (0);
	g_written = 0;
	g_counting = true;
	const int result =
	    xel_printf(format.c_str(), T16(0), T16(16), T16(32), T16(48));
	g_counting = false;
	if (result != -1 && result != g_written)
		__builtin_trap();
	return (0);
}
