#include <cstdint>
#include "libxel.h"
#include "xel_wide.h"

// Up to 128 bytes: stores of the widest units that fit, from the front and
// from the back, which meet or overlap in the middle.
static void fill_short(unsigned char *p, uint64_t word, size_t len)
{
	typedef t_wide<16>::words_u words_u;
	const words_u               fill = {word, word};
	words_u                    *to = reinterpret_cast<words_u *>(p);

	if (len > 32)
	{
		// From the front and from the back by 32 bytes, up to 64 each.
		words_u *to_back = reinterpret_cast<words_u *>(p + len - 32);

		to[0] = fill;
		to[1] = fill;
		to_back[0] = fill;
		to_back[1] = fill;
		if (len > 64)
		{
			words_u *to_back_64 = reinterpret_cast<words_u *>(p + len - 64);

			to[2] = fill;
			to[3] = fill;
			to_back_64[0] = fill;
			to_back_64[1] = fill;
		}
	}
	else if (len >= 16)
	{
		to[0] = fill;
		*reinterpret_cast<words_u *>(p + len - 16) = fill;
	}
	else if (len >= sizeof(uint64_t))
	{
		*reinterpret_cast<word_u *>(p) = word;
		*reinterpret_cast<word_u *>(p + len - 8) = word;
	}
	else if (len >= sizeof(uint32_t))
	{
		*reinterpret_cast<half_u *>(p) = static_cast<uint32_t>(word);
		*reinterpret_cast<half_u *>(p + len - 4) = static_cast<uint32_t>(word);
	}
	else if (len >= sizeof(uint16_t))
	{
		*reinterpret_cast<quarter_u *>(p) = static_cast<uint16_t>(word);
		*reinterpret_cast<quarter_u *>(p + len - 2) =
		    static_cast<uint16_t>(word);
	}
	else if (len == 1)
		p[0] = static_cast<unsigned char>(word);
}

// The ragged first and last W bytes are stored unaligned, and every whole
// aligned block between them, four at a time. len is W or more.
template <size_t W>
__attribute__((always_inline)) static inline void fill_long(
    unsigned char *p, uint64_t word, size_t len)
{
	typedef typename t_wide<W>::words   words;
	typedef typename t_wide<W>::words_u words_u;
	words                               fill = {};
	size_t                              i = W - offset_in(p, W);

	fill += word;
	*reinterpret_cast<words_u *>(p) = fill;
	*reinterpret_cast<words_u *>(p + len - W) = fill;
	for (; i + 4 * W <= len; i += 4 * W)
	{
		words *to = reinterpret_cast<words *>(p + i);

		to[0] = fill;
		to[1] = fill;
		to[2] = fill;
		to[3] = fill;
	}
	for (; i + W <= len; i += W)
		*reinterpret_cast<words *>(p + i) = fill;
}

#if XEL_X86
XEL_AVX2 static void fill_avx2(unsigned char *p, uint64_t word, size_t len)
{
	fill_long<32>(p, word, len);
}
#endif

void wide_fill(unsigned char *p, unsigned char c, size_t len, int avx2)
{
	const uint64_t word = c * UINT64_C(0x0101010101010101);

#if XEL_X86
	if (avx2)
	{
		fill_avx2(p, word, len);
		return;
	}
#else
	(void)avx2;
#endif
	fill_long<16>(p, word, len);
}

void *xel_memset(void *b, int c, size_t len)
{
	unsigned char *p = static_cast<unsigned char *>(b);

	if (len <= 128)
		fill_short(p,
		    static_cast<unsigned char>(c) * UINT64_C(0x0101010101010101), len);
	else
		wide_fill(p, static_cast<unsigned char>(c), len, wide_avx2());
	return (b);
}
