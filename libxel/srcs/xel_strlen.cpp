#include "libxel.h"

size_t xel_strlen(const char *str)
{
	size_t n = 0;

	while (str[n])
		n++;
	return (n);
}
