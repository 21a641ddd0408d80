/*
 * Gives malloc blocks cleared through xel_bzero, or null when malloc fails.
 */
#include <cstdlib>
#include "libxel.h"

void *xel_memalloc(size_t size)
{
	void *block;

	if (size == 0)
		return (nullptr);
	block = malloc(size);
	if (!block)
		return (nullptr);
	xel_bzero(block, size);
	return (block);
}
