#include "libxel.h"

// Text lengths are int counts, so a joined text with its terminator must
// stay within INT_MAX bytes.
int xel_join_fits(size_t len1, size_t len2)
{
	const size_t limit = XEL_TEXT_MAX - 1;

	return (len1 <= limit && len2 <= limit - len1);
}
