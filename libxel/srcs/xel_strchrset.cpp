#include "libxel.h"

// The order of set decides: the first letter of set found anywhere in s.
char *xel_strchrset(const char *s, const char *set)
{
	for (size_t i = 0; set[i]; i++)
	{
		if (xel_strchr(s, set[i]))
			return (const_cast<char *>(set + i));
	}
	return (nullptr);
}
