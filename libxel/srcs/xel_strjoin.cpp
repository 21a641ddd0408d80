/*
 * Builds a new heap text from s1 and s2 and leaves both as they were; a null input, a refused
 * length or a failed malloc gives null.
 */
#include <cstdlib>
#include "libxel.h"

char *xel_strjoin(const char *s1, const char *s2)
{
	size_t len1;
	size_t len2;
	char  *joined;

	if (!s1 || !s2)
		return (nullptr);
	len1 = xel_strlen(s1);
	len2 = xel_strlen(s2);
	if (!xel_join_fits(len1, len2))
		return (nullptr);
	joined = static_cast<char *>(malloc(len1 + len2 + 1));
	if (!joined)
		return (nullptr);
	xel_memmove(joined, s1, len1);
	xel_memmove(joined + len1, s2, len2);
	joined[len1 + len2] = '\0';
	return (joined);
}
