/*
 * Joins two heap texts and frees both, but on failure the caller still owns them.
 */
#include <cstdlib>
#include "libxel.h"

char *xel_strjoinfree(char *s1, char *s2)
{
	char *joined = xel_strjoin(s1, s2);

	if (!joined)
		return (nullptr);
	free(s1);
	free(s2);
	return (joined);
}
