/*
 * Orders two texts by their first differing byte, taken as unsigned, so 0xE9 sorts after "z".
 */
#include "libxel.h"

int xel_strcmp(const char *s1, const char *s2)
{
	const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
	const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
	size_t               i = 0;

	while (a[i] && a[i] == b[i])
		i++;
	return (a[i] - b[i]);
}
