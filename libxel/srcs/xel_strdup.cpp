#include <cstdlib>
#include "libxel.h"

char *xel_strdup(const char *src)
{
	size_t len = xel_strlen(src);
	char  *copy = static_cast<char *>(malloc(len + 1));

	if (!copy)
		return (nullptr);
	for (size_t i = 0; i <= len; i++)
		copy[i] = src[i];
	return (copy);
}
