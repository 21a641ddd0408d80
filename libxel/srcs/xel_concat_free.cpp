#include <cstdlib>
#include "libxel.h"

// Consumes both texts on every path, so a caller never has anything left
// to release, whatever the outcome.
char *xel_concat_free(char *str1, char *str2)
{
	size_t len1 = xel_strlen(str1);
	size_t len2 = xel_strlen(str2);
	char  *joined = nullptr;

	if (xel_join_fits(len1, len2))
		joined = static_cast<char *>(xel_memalloc(len1 + len2 + 1));
	if (joined)
	{
		xel_memmove(joined, str1, len1);
		xel_memmove(joined + len1, str2, len2);
	}
	free(str1);
	free(str2);
	return (joined);
}
