/*
 * Turns one printf directive into new heap text, or null when it fails. xel_convert fills in the
 * stars, then lets the type letter and any 'l' decide how the next argument is read, and conv_i or
 * conv_u formats it.
 */
#include <cstdint>
#include "libxel.h"
#include "xel_printf_steps.h"

static const char *g_decimal = "0123456789";

char *conv_i(char c, int64_t i)
{
	if (c == 'c')
	{
		// The copy only provides a two-byte block; a character of 0 leaves a text that xel_strlen
		// counts as empty.
		char *text = xel_strdup("0");

		if (text)
			text[0] = static_cast<char>(i);
		return (text);
	}
	if (c == 'd' || c == 'i')
		return (xel_itoa(i));
	return (nullptr);
}

char *conv_u(char c, uint64_t i)
{
	char *decimal;

	if (c == 's')
	{
		if (i == 0)
			return (xel_strdup("(null)"));
		// The argument is an address carried as a 64-bit value.
		// NOLINTNEXTLINE(performance-no-int-to-ptr)
		return (xel_strdup(reinterpret_cast<const char *>(i)));
	}
	if (c != 'u' && c != 'x' && c != 'X' && c != 'p')
		return (nullptr);
	decimal = xel_utoa(i);
	if (!decimal || c == 'u')
		return (decimal);
	// Valid decimal input always converts, and is always released.
	if (c == 'X')
		return (xel_convertbase_free(decimal, g_decimal, "0123456789ABCDEF"));
	return (xel_convertbase_free(decimal, g_decimal, "0123456789abcdef"));
}

// The order of these tests decides the argument kind: see the header.
char *xel_convert(va_list *ap, const char *type, char **s)
{
	const char *letter;

	// Star arguments precede the value in the list, so they are taken first.
	while (xel_strchr(*s, '*'))
	{
		if (!xel_expand_star(va_arg(*ap, int), s))
			return (nullptr);
	}
	letter = xel_strchrset(type, "dic");
	if (letter && xel_strchr(type, 'l'))
		return (conv_i(*letter, va_arg(*ap, int64_t)));
	// Types narrower than int arrive promoted to int, so 'h' needs no case.
	if (letter)
		return (conv_i(*letter, va_arg(*ap, int)));
	letter = xel_strchrset(type, "uxXps");
	if (letter && (*letter == 'p' || *letter == 's'))
		return (conv_u(
		    *letter, reinterpret_cast<uintptr_t>(va_arg(*ap, const void *))));
	if (letter && xel_strchr(type, 'l'))
		return (conv_u(*letter, va_arg(*ap, uint64_t)));
	if (letter)
		return (conv_u(*letter, va_arg(*ap, unsigned int)));
	// Tested last, so a percent sign counts only when no other letter matched; it takes no
	// argument.
	if (xel_strchr(type, '%'))
		return (xel_strdup("%"));
	return (nullptr);
}
