#include <cstdint>
#include "libxel.h"

void	*xel_memmove(void *dst, const void *src, size_t len)
{
	unsigned char		*d = static_cast<unsigned char *>(dst);
	const unsigned char	*s = static_cast<const unsigned char *>(src);

	if (d == s)
		return (dst);
	// Copying downward when the source lies below keeps an overlapping
	// tail of the source intact until it has been read.
	if (reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d))
	{
		while (len > 0)
		{
			len--;
			d[len] = s[len];
		}
	}
	else
	{
		for (size_t i = 0; i < len; i++)
			d[i] = s[i];
	}
	return (dst);
}
