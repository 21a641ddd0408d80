/*
 * Rewrites a number text from one base to another by way of a 64-bit value. Both bases and the
 * digits are checked first, because the two conversion steps look digits up and divide by the base
 * length without testing again. A leading minus is set aside and put back at the end.
 */
#include <cstdint>
#include <cstdlib>
#include "libxel.h"
#include "xel_convertbase_steps.h"

int is_base_valid(const char *base)
{
	size_t i = 0;

	for (; base[i]; i++)
	{
		signed char c = static_cast<signed char>(base[i]);

		// Signed reading puts the bytes of 128 and more below 33 too.
		if (c == '-' || c == '+' || c <= 32 || c == 127)
			return (0);
		// A character listed twice would stand for two digit values.
		if (xel_strchr(base + i + 1, base[i]))
			return (0);
	}
	// A base of one character would keep the digit count in decimal_2_base from ever ending.
	return (i > 1);
}

int is_nbr_valid(const char *nbr, const char *base)
{
	if (!is_base_valid(base))
		return (0);
	for (size_t i = 0; nbr[i]; i++)
	{
		if (!xel_strchr(base, nbr[i]))
			return (0);
	}
	return (nbr[0] != '\0');
}

uint64_t base_2_decimal(const char *nbr, const char *base, int *error)
{
	const uint64_t radix = xel_strlen(base);
	uint64_t       value = 0;

	for (size_t i = 0; nbr[i]; i++)
	{
		// A digit's value is its position in the base: 'f' in "0123456789abcdef" gives 15.
		const uint64_t digit =
		    static_cast<uint64_t>(xel_strchr(base, nbr[i]) - base);

		// Exact: refuses precisely when value * radix + digit > UINT64_MAX.
		if (value > (UINT64_MAX - digit) / radix)
		{
			*error = 1;
			return (1);
		}
		value = value * radix + digit;
	}
	return (value);
}

// malloc_size is 1 to leave room for a minus, else 0: 255 in base 16 with 1 takes 4 bytes, "-ff"
// and the terminator.
char *decimal_2_base(uint64_t decimal, const char *base, int malloc_size)
{
	const uint64_t radix = xel_strlen(base);
	int            digits = 1;
	char          *text;

	for (uint64_t r = decimal / radix; r > 0; r /= radix)
		digits++;
	text = static_cast<char *>(malloc(
	    static_cast<size_t>(malloc_size) + static_cast<size_t>(digits) + 1));
	if (!text)
		return (nullptr);
	text[malloc_size + digits] = '\0';
	if (malloc_size == 1)
		text[0] = '-';
	for (int i = malloc_size + digits - 1; i >= malloc_size; i--)
	{
		text[i] = base[decimal % radix];
		decimal /= radix;
	}
	return (text);
}

// nbr is released once the input is accepted; a refused or oversized
// number stays with the caller.
char *xel_convertbase_free(
    char *nbr, const char *base_from, const char *base_to)
{
	const int   negative = (nbr[0] == '-');
	const char *digits = nbr + negative;
	int         error = 0;
	uint64_t    value;

	if (!is_nbr_valid(digits, base_from) || !is_base_valid(base_to))
		return (nullptr);
	value = base_2_decimal(digits, base_from, &error);
	if (error)
		return (nullptr);
	// digits points into nbr, so the release waits until the value is read.
	free(nbr);
	return (decimal_2_base(value, base_to, negative));
}
