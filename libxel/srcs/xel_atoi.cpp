#include <cstdint>
#include "libxel.h"

// Past this value one more digit could overflow 64 bits, so reading stops.
static const int64_t g_atoi_stop = 922337203685477579LL;

int xel_atoi(const char *str)
{
	const signed char *s = reinterpret_cast<const signed char *>(str);
	int64_t            value = 0;
	int64_t            sign = 1;

	while (*s == ' ' || (*s >= 9 && *s <= 13))
		s++;
	if (*s == '-')
		sign = -1;
	if (*s == '+' || *s == '-')
		s++;
	while (*s >= '0' && *s <= '9')
	{
		if (value > g_atoi_stop)
			return (sign > 0 ? -1 : 0);
		value = value * 10 + (*s - '0');
		s++;
	}
	// Keep the low 32 bits, read as two's complement.
	return (static_cast<int>(
	    static_cast<uint32_t>(static_cast<uint64_t>(value * sign))));
}
