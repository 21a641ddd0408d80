/*
 * Allocates a text of size characters plus terminator, all zero bytes.
 */
#include <cstdint>
#include <cstdlib>
#include "libxel.h"

char *xel_strnew(size_t size)
{
	char *text;

	// Here size + 1 would wrap to 0.
	if (size == SIZE_MAX)
		return (nullptr);
	text = static_cast<char *>(malloc(size + 1));
	if (!text)
		return (nullptr);
	xel_bzero(text, size + 1);
	return (text);
}
