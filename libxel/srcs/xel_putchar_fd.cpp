#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include "libxel.h"

void xel_putchar_fd(char c, int fd)
{
	const int before = errno;

	// Neither a signal arriving during a blocked write nor an output that
	// was left non-blocking and is full for now may cost the byte: the
	// latter waits until the output can take it. A byte that got out
	// leaves errno as it was, so a caller that looks at errno sees only
	// what was lost.
	for (;;)
	{
		if (write(fd, &c, 1) >= 0)
		{
			errno = before;
			return;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK)
		{
			struct pollfd out = {fd, POLLOUT, 0};

			if (poll(&out, 1, -1) < 0 && errno != EINTR)
				return;
		}
		else if (errno != EINTR)
			return;
	}
}
