/*
 * Gives a heap copy of src for the caller to free, or null when malloc fails.
 */
#include <cstdlib>
#include "libxel.h"

char *xel_strdup(const char *src)
{
	size_t len = xel_strlen(src);
	char  *copy = static_cast<char *>(malloc(len + 1));

	if (!copy)
		return (nullptr);
	// The terminator comes along.
	xel_memmove(copy, src, len + 1);
	return (copy);
}
