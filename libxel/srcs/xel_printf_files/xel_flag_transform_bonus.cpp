#include <cstdlib>
#include "libxel.h"
#include "xel_printf_steps.h"

// 1 when c stands among the flag characters at the front of the head.
static int has_flag(const char *s, char c)
{
	for (int i = 1; s[i] && xel_strchr("#0- +'/", s[i]); i++)
	{
		if (s[i] == c)
			return (1);
	}
	return (0);
}

char *xel_plus(char *s, char *print, const char *type)
{
	if (xel_strchrset(type, "di") && xel_strchr(s, '+')
	    && !xel_strchr(print, '-'))
		return (put_in_front("+", print));
	return (print);
}

char *xel_sharp(char *s, char *print, const char *type)
{
	if (!xel_strchr(s, '#'))
		return (print);
	return (put_in_front(xel_strchr(type, 'x') ? "0x" : "0X", print));
}

// A "0" fill went in front of the prefix: bring its "x" back to place 1.
char *xel_sharp_again(char *s, char *print, const char *type)
{
	char *x;

	if (!xel_strchr(s, '#') || print[0] != '0' || print[1] != '0'
	    || !xel_strchrset(type, "xX"))
		return (print);
	x = xel_strchrset("xX", print);
	if (x)
	{
		print[1] = *x;
		*x = '0';
	}
	return (print);
}

char *xel_space(char *s, char *print, const char *type, int *size, int filled)
{
	if (print[0] == ' ' || !xel_strchr(s, ' ') || !xel_strchrset(type, "diuxX")
	    || print[0] == '-' || print[0] == '+')
		return (print);
	if (filled && has_flag(s, '0') && !has_flag(s, '-'))
	{
		// The space takes a fill zero's place; a prefix the fix-up put in
		// front moves right by one, over the first fill zero behind it.
		if (print[1] == 'x' || print[1] == 'X')
		{
			print[2] = print[1];
			print[1] = '0';
		}
		print[0] = ' ';
		return (print);
	}
	print = put_in_front(" ", print);
	if (!print)
		return (nullptr);
	*size += 1;
	if (xel_strchr(s, '-') && print[*size - 1] == ' ')
		*size -= 1;
	return (print);
}
