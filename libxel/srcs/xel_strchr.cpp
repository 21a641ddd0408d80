#include "libxel.h"

// The terminator is a candidate too: searching for 0 finds the end of s.
// Bytes compare as signed chars widened to int, so 0xE9 matches -23 only.
char *xel_strchr(const char *s, int c)
{
	size_t len = xel_strlen(s);

	for (size_t i = 0; i <= len; i++)
	{
		if (static_cast<int>(static_cast<signed char>(s[i])) == c)
			return (const_cast<char *>(s + i));
	}
	return (nullptr);
}
