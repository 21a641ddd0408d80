// libFuzzer target: any format, arguments valid for every directive, and
// the result must be -1 or the number of bytes handed to write on fd 1.
// Where every directive is one that the C library's snprintf reads alike,
// the bytes must be snprintf's too.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>
#include "xel_printf.h"

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

static bool        g_capturing;
static std::string g_written;

// Output to fd 1 is kept, not performed, so fuzzing stays fast.
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (g_capturing && fd == 1)
	{
		g_written.append(static_cast<const char *>(buf), n);
		return (static_cast<ssize_t>(n));
	}
	return (__real_write(fd, buf, n));
}

// Argument k is the address of a text at offset k of a page. Even ones
// lie on a page at a multiple of 2^32 and odd ones on the page just below
// the next multiple, so a "*", "%d" or "%c" that reads an address as an
// int gets k (0 to 63) or k - 4096 (-4096 to -4033).
static char *g_pages[2];

static char *page_at(uint64_t low)
{
	void *p = MAP_FAILED;

	for (uint64_t hi = 0x2000; hi < 0x7000 && p == MAP_FAILED; hi += 0x100)
		p = mmap(reinterpret_cast<void *>((hi << 32) + low), 4096,
		    PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (p == MAP_FAILED)
		__builtin_trap();
	// Zero bytes cut it into short texts, so that text k is 0 to 11 bytes
	// long and small precisions meet texts as long, shorter and longer.
	static const char texts[] = "a-b+3\0hello-7\0 0x\0lon\ng\0text%s%d\0"
	                            " with 0\0and - \0and +\0 to the end\0";
	memcpy(p, texts, sizeof(texts));
	return (static_cast<char *>(p));
}

static const char *text(int k)
{
	if (!g_pages[0])
	{
		g_pages[0] = page_at(0);
		g_pages[1] = page_at(0xFFFFF000);
	}
	return (g_pages[k % 2] + k);
}

// Widths and precisions that are valid but large only make fuzzing slow.
// Digits after a "*" follow its digits (up to 4096) or, when the star is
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
		high = (c == '*') ? 4096 : -1;
	}
	return (false);
}

// Whether snprintf must print what xel_printf prints: each directive is
// "%%" or "%" [flags "-0 +"] [width: digits or "*"] ["." precision: digits
// or "*"] ["l" or "ll"] letter of "diuxXcsp", less what C leaves undefined
// or reads otherwise ("0" with c, s or p; a precision with c or p; "l"
// with c or s: wide characters; "+" with p), the " " flag on u, x, X and
// p, which xel_printf honours, and " " with "-" and a precision, where an
// emptied zero loses its space to the "-" rule. "#", "'", "h" and the
// departures that xel_printf.h names stay out. (The format holds no zero
// byte.)
static bool snprintf_agrees(const std::string &format)
{
	size_t     arg = 0; // the next argument's number
	const auto number = [&](size_t i, bool *negative_star)
	{
		if (i < format.size() && format[i] == '*')
		{
			*negative_star = (arg++ % 2 == 1);
			return (i + 1);
		}
		while (i < format.size() && format[i] >= '0' && format[i] <= '9')
			i++;
		return (i);
	};

	for (size_t i = 0; i < format.size(); i++)
	{
		if (format[i] != '%')
			continue;
		if (++i < format.size() && format[i] == '%')
			continue;
		std::string flags;
		while (i < format.size() && strchr("-0 +", format[i]))
			flags += format[i++];
		bool negative = false;
		i = number(i, &negative);
		const bool precision = i < format.size() && format[i] == '.';
		// C takes a negative precision for none; xel_printf for 0 or less.
		negative = false;
		if (precision)
			i = number(i + 1, &negative);
		size_t longs = 0;
		while (i < format.size() && format[i] == 'l' && longs < 2)
		{
			longs++;
			i++;
		}
		if (negative || i >= format.size() || !strchr("diuxXcsp", format[i]))
			return (false);
		const char c = format[i];
		const auto has = [&](char flag)
		{
			return (flags.find(flag) != std::string::npos);
		};
		if ((has('0') && strchr("csp", c)) || (precision && strchr("cp", c))
		    || (longs && strchr("csp", c)) || (has(' ') && strchr("uxXp", c))
		    || (has('+') && c == 'p') || (has(' ') && has('-') && precision))
			return (false);
		arg++;
	}
	return (true);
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
	g_written.clear();
	g_capturing = true;
	const int result =
	    xel_printf(format.c_str(), T16(0), T16(16), T16(32), T16(48));
	g_capturing = false;
	if (result != -1 && static_cast<size_t>(result) != g_written.size())
		__builtin_trap();
	if (!snprintf_agrees(format))
		return (0);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
	const int want =
	    snprintf(nullptr, 0, format.c_str(), T16(0), T16(16), T16(32), T16(48));
	std::vector<char> libc(static_cast<size_t>(std::max(want, 0)) + 1);
	snprintf(libc.data(), libc.size(), format.c_str(), T16(0), T16(16), T16(32),
	    T16(48));
#pragma clang diagnostic pop
	// Both fail on a width or precision beyond the int range.
	if (result != want
	    || (want >= 0
	        && g_written
	            != std::string(libc.data(), static_cast<size_t>(want))))
		__builtin_trap();
	return (0);
}
