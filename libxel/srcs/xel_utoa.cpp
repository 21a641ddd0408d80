/*
 * Turns n into decimal heap text: counts the digits, then fills them in from the right.
 */
#include <cstdint>
#include <cstdlib>
#include "libxel.h"

char *xel_utoa(uint64_t n)
{
	// Starts at 1 so that 0 still gives "0".
	int   digits = 1;
	char *text;

	for (uint64_t r = n / 10; r > 0; r /= 10)
		digits++;
	text = static_cast<char *>(malloc(static_cast<size_t>(digits) + 1));
	if (!text)
		return (nullptr);
	text[digits] = '\0';
	while (digits > 0)
	{
		text[--digits] = static_cast<char>('0' + n % 10);
		n /= 10;
	}
	return (text);
}
