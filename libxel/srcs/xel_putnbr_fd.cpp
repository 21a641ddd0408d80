/*
 * Writes n in decimal to fd, leading digits first by recursion; the 64-bit copy lets even INT_MIN
 * be negated.
 */
#include <cstdint>
#include "libxel.h"

void xel_putnbr_fd(int n, int fd)
{
	int64_t value = n;

	if (value < 0)
	{
		xel_putchar_fd('-', fd);
		value = -value;
	}
	if (value >= 10)
		xel_putnbr_fd(static_cast<int>(value / 10), fd);
	xel_putchar_fd(static_cast<char>('0' + value % 10), fd);
}
