/*
 * Applies the flags, width and precision kept in a directive's head s to its converted text.
 * xel_flag_transform fixes the order: precision, sign, prefix, width, then two touch-ups that
 * settle the prefix and the space around a zero fill. A step may replace the heap text, so only
 * the returned pointer counts afterwards. The steps also share s: xel_precision rewrites a "0"
 * flag there that width_flags would otherwise act on.
 */
#include <cstdint>
#include <cstdlib>
#include "libxel.h"
#include "xel_printf_steps.h"

// 1 when the optional "-" and the digits at s name a value of the int range;
// beyond it xel_atoi would wrap into a meaningless fill or precision.
static int fits_int(const char *s)
{
	const int negative = (s[0] == '-');
	int64_t   value = 0;

	for (int i = negative; s[i] >= '0' && s[i] <= '9'; i++)
	{
		value = value * 10 + (s[i] - '0');
		// Leaving at the first excess keeps value far inside int64_t however many digits follow;
		// after "-" the limit is one higher, so -2147483648 passes.
		if (value > static_cast<int64_t>(INT32_MAX) + negative)
			return (0);
	}
	return (1);
}

char *put_in_front(const char *prefix, char *print)
{
	char *head = xel_strdup(prefix);

	if (!head)
	{
		free(print);
		return (nullptr);
	}
	return (xel_concat_free(head, print));
}

char *precision_int(char *print, int precision)
{
	const int     len = static_cast<int>(xel_strlen(print));
	const int     negative = (print[0] == '-');
	// The sign does not count toward the precision: "-42" at precision 5 needs 6 bytes, is laid
	// out as "000-42" and ends as "-00042".
	const int64_t n = static_cast<int64_t>(precision) + negative;
	char         *tmp;

	if (n <= len)
		return (print);
	// The filled text, like any other, must fit an int count.
	tmp = xel_join_fits(static_cast<size_t>(n), 0)
	    ? xel_strnew(static_cast<size_t>(n))
	    : nullptr;
	if (!tmp)
	{
		free(print);
		return (nullptr);
	}
	xel_memset(tmp, '0', static_cast<size_t>(n - len));
	xel_memmove(tmp + (n - len), print, static_cast<size_t>(len));
	if (negative)
	{
		tmp[n - len] = '0';
		tmp[0] = '-';
	}
	free(print);
	return (tmp);
}

char *xel_precision(char *s, char *print, const char *type)
{
	const char *dot = xel_strchr(s, '.');
	int         precision;

	if (!dot)
		return (print);
	if (!fits_int(dot + 1))
	{
		free(print);
		return (nullptr);
	}
	precision = xel_atoi(dot + 1);
	// Any precision cancels the "0" flag: it becomes "/" from here on.
	for (int i = 1; s[i] && xel_strchr("#- +'0", s[i]); i++)
	{
		if (s[i] == '0')
			s[i] = '/';
	}
	if (precision == 0 && xel_strcmp(print, "0") == 0)
		print[0] = '\0';
	else if (xel_strchr(type, 's'))
	{
		if (precision <= 0)
			print[0] = '\0';
		else if (xel_strlen(print) > static_cast<size_t>(precision))
			print[precision] = '\0';
	}
	else if (xel_strchrset(type, "diuxX"))
		return (precision_int(print, precision));
	return (print);
}

// Needs width above the text's length, as xel_width ensures: a negative fill would turn into a
// huge size_t.
char *width_flags(char *print, char *s, int width, int zero)
{
	const int len = static_cast<int>(xel_strlen(print)) + zero;
	const int fill = width - len;
	char     *tmp = xel_join_fits(static_cast<size_t>(width), 0)
	        ? xel_strnew(static_cast<size_t>(width))
	        : nullptr;

	if (!tmp)
	{
		free(print);
		return (nullptr);
	}
	if (xel_strchr(s, '-'))
	{
		// With zero 1 the copy takes the text's terminator: the zero character.
		xel_memmove(tmp, print, static_cast<size_t>(len));
		xel_memset(tmp + len, ' ', static_cast<size_t>(fill));
	}
	else
	{
		xel_memset(
		    tmp, xel_strchr(s, '0') ? '0' : ' ', static_cast<size_t>(fill));
		xel_memmove(tmp + fill, print, static_cast<size_t>(len));
		if (xel_strchr(s, '0'))
		{
			// The text is passed as the set because the result points into the set: in "00-42" it
			// finds the "-", and the swap gives "-0042".
			char *sign = xel_strchrset("+-", tmp);

			if (sign)
			{
				tmp[0] = *sign;
				*sign = '0';
			}
		}
	}
	free(print);
	return (tmp);
}

char *xel_width(char *s, char *print, int *size, const char *type)
{
	// A zero byte printed by "c" looks like an empty text, yet takes one byte of output.
	const int zero = (print[0] == '\0' && xel_strchr(type, 'c')) ? 1 : 0;
	const int len = static_cast<int>(xel_strlen(print)) + zero;
	int       i = 0;
	int       width;
	char      saved;

	// The "-" of a negative star width is passed over here and so works as the left-align flag.
	while (s[i] && xel_strchr("%#- +'0/", s[i]))
		i++;
	*size = len;
	if (s[i] == '\0' || s[i] == '.')
		return (print);
	if (!fits_int(s + i))
	{
		free(print);
		return (nullptr);
	}
	width = xel_atoi(s + i);
	if (width <= len)
		return (print);
	// Only the flag characters count as flags while the fill is built.
	saved = s[i];
	// In "%10d" the 0 of the width would otherwise be found as a zero-fill flag.
	s[i] = '\0';
	print = width_flags(print, s, width, zero);
	s[i] = saved;
	*size = width;
	return (print);
}

char *xel_flag_transform(char *s, char *print, const char *type, int *size)
{
	int plain_len;

	print = xel_precision(s, print, type);
	if (print)
		print = xel_plus(s, print, type);
	if (print)
		print = xel_sharp(s, print, type);
	if (print && xel_strchr(type, 'p'))
		print = put_in_front("0x", print);
	if (!print)
		return (nullptr);
	// Taken before the width step, so that a larger size afterwards shows that fill was added.
	plain_len = static_cast<int>(xel_strlen(print));
	print = xel_width(s, print, size, type);
	if (!print)
		return (nullptr);
	print = xel_sharp_again(s, print, type);
	return (xel_space(s, print, type, size, *size > plain_len));
}
