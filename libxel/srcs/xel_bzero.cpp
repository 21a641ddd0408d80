/*
 * Clears n bytes by handing xel_memset a zero; n of 0 writes nothing.
 */
#include "libxel.h"

void xel_bzero(void *s, size_t n)
{
	xel_memset(s, 0, n);
}
