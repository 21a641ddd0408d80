/*
 * Writes n in decimal to fd, then a newline.
 */
#include "libxel.h"

void xel_putnbrendl_fd(int n, int fd)
{
	xel_putnbr_fd(n, fd);
	xel_putchar_fd('\n', fd);
}
