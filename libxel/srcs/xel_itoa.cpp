/*
 * Builds decimal text from the last digit backwards, in a block sized by counting the digits
 * first.
 */
#include <cstdint>
#include <cstdlib>
#include "libxel.h"

// n itself is never negated, so INT64_MIN needs no special case.
char *xel_itoa(int64_t n)
{
	// For INT64_MIN this gives q -922337203685477580 and last -8, and both can be negated.
	int64_t  q = n / 10;
	int      last = static_cast<int>(n % 10);
	uint64_t rest = static_cast<uint64_t>(n < 0 ? -q : q);
	int      len = (n < 0) ? 2 : 1;
	char    *text;

	for (uint64_t r = rest; r > 0; r /= 10)
		len++;
	text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
	if (!text)
		return (nullptr);
	text[len] = '\0';
	text[--len] = static_cast<char>('0' + (last < 0 ? -last : last));
	while (rest > 0)
	{
		text[--len] = static_cast<char>('0' + rest % 10);
		rest /= 10;
	}
	if (n < 0)
		text[0] = '-';
	return (text);
}
