/*
 * Writes n and a newline to standard output through the descriptor form.
 */
#include "libxel.h"

void xel_putnbrendl(int n)
{
	xel_putnbrendl_fd(n, 1);
}
