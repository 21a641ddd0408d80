#include <cstdint>
#include "libxel.h"
#include "xel_wide.h"

// The first and the last 64 bytes, for 64 to 128 bytes: all are loaded
// before any is stored, so the copy is right whatever the overlap, in
// either direction. The shorter ones below do the same with fewer units.
static void move_ends_64(unsigned char *d, const unsigned char *s, size_t len)
{
	typedef t_wide<16>::bytes_u bytes_u;
	const bytes_u              *from = reinterpret_cast<const bytes_u *>(s);
	const bytes_u *back = reinterpret_cast<const bytes_u *>(s + len - 64);
	const bytes_u  a = from[0];
	const bytes_u  b = from[1];
	const bytes_u  c = from[2];
	const bytes_u  e = from[3];
	const bytes_u  f = back[0];
	const bytes_u  g = back[1];
	const bytes_u  h = back[2];
	const bytes_u  k = back[3];
	bytes_u       *to = reinterpret_cast<bytes_u *>(d);
	bytes_u       *to_back = reinterpret_cast<bytes_u *>(d + len - 64);

	to[0] = a;
	to[1] = b;
	to[2] = c;
	to[3] = e;
	to_back[0] = f;
	to_back[1] = g;
	to_back[2] = h;
	to_back[3] = k;
}

static void move_ends_32(unsigned char *d, const unsigned char *s, size_t len)
{
	typedef t_wide<16>::bytes_u bytes_u;
	const bytes_u              *from = reinterpret_cast<const bytes_u *>(s);
	const bytes_u *back = reinterpret_cast<const bytes_u *>(s + len - 32);
	const bytes_u  a = from[0];
	const bytes_u  b = from[1];
	const bytes_u  f = back[0];
	const bytes_u  g = back[1];
	bytes_u       *to = reinterpret_cast<bytes_u *>(d);
	bytes_u       *to_back = reinterpret_cast<bytes_u *>(d + len - 32);

	to[0] = a;
	to[1] = b;
	to_back[0] = f;
	to_back[1] = g;
}

// Up to 128 bytes, the same way with the widest units that fit.
static void move_short(unsigned char *d, const unsigned char *s, size_t len)
{
	typedef t_wide<16>::bytes_u bytes_u;

	if (len > 64)
		move_ends_64(d, s, len);
	else if (len > 32)
		move_ends_32(d, s, len);
	else if (len >= 16)
	{
		const bytes_u head = *reinterpret_cast<const bytes_u *>(s);
		const bytes_u tail = *reinterpret_cast<const bytes_u *>(s + len - 16);

		*reinterpret_cast<bytes_u *>(d) = head;
		*reinterpret_cast<bytes_u *>(d + len - 16) = tail;
	}
	else if (len >= sizeof(uint64_t))
	{
		const uint64_t head = *reinterpret_cast<const word_u *>(s);
		const uint64_t tail = *reinterpret_cast<const word_u *>(s + len - 8);

		*reinterpret_cast<word_u *>(d) = head;
		*reinterpret_cast<word_u *>(d + len - 8) = tail;
	}
	else if (len >= sizeof(uint32_t))
	{
		const uint32_t head = *reinterpret_cast<const half_u *>(s);
		const uint32_t tail = *reinterpret_cast<const half_u *>(s + len - 4);

		*reinterpret_cast<half_u *>(d) = head;
		*reinterpret_cast<half_u *>(d + len - 4) = tail;
	}
	else if (len >= sizeof(uint16_t))
	{
		const uint16_t head = *reinterpret_cast<const quarter_u *>(s);
		const uint16_t tail = *reinterpret_cast<const quarter_u *>(s + len - 2);

		*reinterpret_cast<quarter_u *>(d) = head;
		*reinterpret_cast<quarter_u *>(d + len - 2) = tail;
	}
	else if (len == 1)
		d[0] = s[0];
}

// The long copies store whole aligned blocks of the destination, four at a
// time, each group loaded whole before it is stored; the ragged first and
// last W bytes are loaded before anything is stored, and stored last. So
// every source byte is read before the copy overwrites it, as a byte-wise
// copy in the same direction would. len is W or more.

// First block to last: right unless the source lies below the destination
// and overlaps it.
template <size_t W>
__attribute__((always_inline)) static inline void move_up(
    unsigned char *d, const unsigned char *s, size_t len)
{
	typedef typename t_wide<W>::bytes   bytes;
	typedef typename t_wide<W>::bytes_u bytes_u;
	const bytes_u head = *reinterpret_cast<const bytes_u *>(s);
	const bytes_u tail = *reinterpret_cast<const bytes_u *>(s + len - W);
	size_t        i = W - offset_in(d, W);

	for (; i + 4 * W <= len; i += 4 * W)
	{
		const bytes_u *from = reinterpret_cast<const bytes_u *>(s + i);
		bytes         *to = reinterpret_cast<bytes *>(d + i);
		const bytes    a = from[0];
		const bytes    b = from[1];
		const bytes    c = from[2];
		const bytes    e = from[3];

		to[0] = a;
		to[1] = b;
		to[2] = c;
		to[3] = e;
	}
	for (; i + W <= len; i += W)
		*reinterpret_cast<bytes *>(d + i) =
		    *reinterpret_cast<const bytes_u *>(s + i);
	*reinterpret_cast<bytes_u *>(d + len - W) = tail;
	*reinterpret_cast<bytes_u *>(d) = head;
}

// Last block to first, for a source below the destination that overlaps
// it: its tail is read before the copy reaches it.
template <size_t W>
__attribute__((always_inline)) static inline void move_down(
    unsigned char *d, const unsigned char *s, size_t len)
{
	typedef typename t_wide<W>::bytes   bytes;
	typedef typename t_wide<W>::bytes_u bytes_u;
	const bytes_u head = *reinterpret_cast<const bytes_u *>(s);
	const bytes_u tail = *reinterpret_cast<const bytes_u *>(s + len - W);
	size_t        i = len - offset_in(d + len, W);

	for (; i >= 4 * W; i -= 4 * W)
	{
		const bytes_u *from = reinterpret_cast<const bytes_u *>(s + i - 4 * W);
		bytes         *to = reinterpret_cast<bytes *>(d + i - 4 * W);
		const bytes    a = from[3];
		const bytes    b = from[2];
		const bytes    c = from[1];
		const bytes    e = from[0];

		to[3] = a;
		to[2] = b;
		to[1] = c;
		to[0] = e;
	}
	for (; i >= W; i -= W)
		*reinterpret_cast<bytes *>(d + i - W) =
		    *reinterpret_cast<const bytes_u *>(s + i - W);
	*reinterpret_cast<bytes_u *>(d + len - W) = tail;
	*reinterpret_cast<bytes_u *>(d) = head;
}

#if XEL_X86
XEL_AVX2 static void move_up_avx2(
    unsigned char *d, const unsigned char *s, size_t len)
{
	move_up<32>(d, s, len);
}

XEL_AVX2 static void move_down_avx2(
    unsigned char *d, const unsigned char *s, size_t len)
{
	move_down<32>(d, s, len);
}
#endif

// Past the first level of cache the processor's own string move, first
// byte to last, outruns any loop of ours. The address checker cannot see
// inside it, so under the checker the loop does that work too.
#if XEL_X86 && !XEL_ASAN
# define XEL_STRING_MOVE_MIN static_cast<size_t>(16384)

static void move_string(unsigned char *d, const unsigned char *s, size_t len)
{
	__asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(len) : : "memory");
}
#endif

void wide_move(unsigned char *d, const unsigned char *s, size_t len, int avx2)
{
	// Only a source below the destination that overlaps it needs the
	// downward copy; any other copy may go first byte to last.
	const int down =
	    reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d)
	    && reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)
	        < len;

#ifdef XEL_STRING_MOVE_MIN
	if (!down && len >= XEL_STRING_MOVE_MIN)
	{
		move_string(d, s, len);
		return;
	}
#endif
#if XEL_X86
	if (avx2)
	{
		if (down)
			move_down_avx2(d, s, len);
		else
			move_up_avx2(d, s, len);
		return;
	}
#else
	(void)avx2;
#endif
	if (down)
		move_down<16>(d, s, len);
	else
		move_up<16>(d, s, len);
}

void *xel_memmove(void *dst, const void *src, size_t len)
{
	unsigned char       *d = static_cast<unsigned char *>(dst);
	const unsigned char *s = static_cast<const unsigned char *>(src);

	if (d == s)
		return (dst);
	if (len <= 128)
		move_short(d, s, len);
	else
		wide_move(d, s, len, wide_avx2());
	return (dst);
}
