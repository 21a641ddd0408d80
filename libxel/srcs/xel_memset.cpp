#include "libxel.h"

void *xel_memset(void *b, int c, size_t len)
{
	unsigned char *p = static_cast<unsigned char *>(b);

	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<unsigned char>(c);
	return (b);
}
