/*
 * Cuts a format string into words, one a call: plain text up to the next "%", or one directive.
 * next_word moves the caller's pointer past each word; when malloc fails the pointer stays, which
 * lets xel_printf tell failure from the end.
 */
#include <cstdlib>
#include "libxel.h"
#include "xel_printf_steps.h"

// The zero byte belongs to no set, although xel_strchr would find it.
static int is_one_of(const char *set, char c)
{
	return (c != '\0' && xel_strchr(set, c) != nullptr);
}

int width_precision(const char *s)
{
	int i = (s[0] == '*') ? 1 : 0;

	while (s[i] >= '0' && s[i] <= '9')
		i++;
	return (i);
}

int word_length(const char *s)
{
	int i = 0;

	if (s[0] == '\0')
		return (0);
	if (s[0] != '%')
	{
		while (s[i] && s[i] != '%')
			i++;
		return (i);
	}
	i = 1;
	while (is_one_of("#0- +'", s[i]))
		i++;
	i += width_precision(s + i);
	if (s[i] == '.')
	{
		i++;
		i += width_precision(s + i);
	}
	while (s[i] == 'h' || s[i] == 'l')
		i++;
	// An unknown letter starts the next word: "%5k" splits into "%5" and "k".
	if (is_one_of("diuxXcspefgn%", s[i]))
		i++;
	return (i);
}

char *next_word(const char **string)
{
	const int len = word_length(*string);
	char     *word;

	if (len == 0)
		return (nullptr);
	word = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
	if (!word)
		return (nullptr);
	xel_memmove(word, *string, static_cast<size_t>(len));
	word[len] = '\0';
	*string += len;
	return (word);
}
