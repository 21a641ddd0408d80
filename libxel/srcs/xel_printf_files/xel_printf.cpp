#include <cstdlib>
#include "libxel.h"
#include "xel_printf.h"
#include "xel_printf_steps.h"

// Plain text is a word without "%", the lone "%" and "%%".
static int is_directive(const char *word)
{
	return (word[0] == '%' && word[1] != '\0' && word[1] != '%');
}

// Splits a directive word in place: the word keeps its head ("%", flags,
// width, precision) and the tail (length and conversion letters) comes back
// as a new text. Plain text, "%%" included, gives null.
char *specifier(char *s)
{
	int   i = 1;
	char *type;

	if (!is_directive(s))
	{
		if (s[0] == '%' && s[1] == '%')
			s[1] = '\0';
		return (nullptr);
	}
	while (s[i] && xel_strchr("#0- +'0123456789.*", s[i]))
		i++;
	type = xel_strdup(s + i);
	xel_bzero(s + i, xel_strlen(s + i));
	return (type);
}

int xel_expand_star(int nbr, char **string)
{
	char  *head = *string;
	char  *n = xel_itoa(nbr);
	char  *block = nullptr;
	size_t j = 0;
	int    filled = 0;

	if (n)
		block =
		    static_cast<char *>(xel_memalloc(xel_strlen(n) + xel_strlen(head)));
	if (!block)
	{
		free(n);
		return (0);
	}
	for (size_t i = 0; head[i]; i++)
	{
		if (head[i] == '*' && !filled)
		{
			for (size_t k = 0; n[k]; k++)
				block[j++] = n[k];
			filled = 1;
			continue;
		}
		// A later star gets no digits: dropped unless it ends the head.
		if (head[i] == '*' && head[i + 1] != '\0')
			continue;
		block[j++] = head[i];
	}
	free(n);
	free(head);
	*string = block;
	return (1);
}

char *convert_with_flags(char *s, va_list *ap, char *type, int *size)
{
	char *print = xel_convert(ap, type, &s);
	char *final;

	if (!print)
	{
		free(s);
		return (nullptr);
	}
	final = xel_flag_transform(s, print, type, size);
	free(s);
	return (final);
}

int xel_put_word(char *s, char *type, int size)
{
	for (int i = 0; i < size; i++)
		xel_putchar_fd(s[i], 1);
	free(type);
	free(s);
	return (size > 0 ? size : 0);
}

int xel_printf(const char *string, ...)
{
	va_list ap;
	int     length = 0;
	char   *word;

	va_start(ap, string);
	while ((word = next_word(&string)) != nullptr)
	{
		const int directive = is_directive(word);
		char     *type = specifier(word);
		int       size = 0;

		// A directive without its tail only lost it to exhausted storage.
		if (directive && !type)
		{
			free(word);
			va_end(ap);
			return (-1);
		}
		if (!type)
			size = static_cast<int>(xel_strlen(word));
		else
		{
			word = convert_with_flags(word, &ap, type, &size);
			if (!word)
			{
				free(type);
				va_end(ap);
				return (-1);
			}
		}
		length += xel_put_word(word, type, size);
	}
	va_end(ap);
	// A word that could not be allocated is a failure, not the end.
	if (*string != '\0')
		return (-1);
	return (length);
}
