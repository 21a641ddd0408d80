#include <cstdint>
#include "libxel.h"

// Chunk by chunk, then byte by byte, in one direction. Each chunk is read
// whole before it is written, so an overlap in the copy's direction never
// reads a byte already overwritten, exactly as a byte-wise copy.
typedef struct s_chunk
{
	uint64_t word[4];
} t_chunk;

static void copy_up(unsigned char *d, const unsigned char *s, size_t len)
{
	size_t i = 0;

	for (; i + sizeof(t_chunk) <= len; i += sizeof(t_chunk))
	{
		t_chunk chunk;

		__builtin_memcpy(&chunk, s + i, sizeof(chunk));
		__builtin_memcpy(d + i, &chunk, sizeof(chunk));
	}
	for (; i < len; i++)
		d[i] = s[i];
}

static void copy_down(unsigned char *d, const unsigned char *s, size_t len)
{
	while (len >= sizeof(t_chunk))
	{
		t_chunk chunk;

		len -= sizeof(t_chunk);
		__builtin_memcpy(&chunk, s + len, sizeof(chunk));
		__builtin_memcpy(d + len, &chunk, sizeof(chunk));
	}
	while (len > 0)
	{
		len--;
		d[len] = s[len];
	}
}

void *xel_memmove(void *dst, const void *src, size_t len)
{
	unsigned char       *d = static_cast<unsigned char *>(dst);
	const unsigned char *s = static_cast<const unsigned char *>(src);

	if (d == s)
		return (dst);
	// Copying downward when the source lies below keeps an overlapping
	// tail of the source intact until it has been read.
	if (reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d))
		copy_down(d, s, len);
	else
		copy_up(d, s, len);
	return (dst);
}
