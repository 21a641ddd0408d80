#include <cerrno>
#include <unistd.h>
#include "libxel.h"

void xel_putchar_fd(char c, int fd)
{
	// A signal arriving during a blocked write must not cost the byte.
	while (write(fd, &c, 1) < 0 && errno == EINTR)
	{
	}
}
