#include <cstdint>
#include "libxel.h"
#include "xel_wide.h"
#if XEL_X86
# include <immintrin.h>
#endif
#if XEL_ASAN
# include <sanitizer/asan_interface.h>
#endif

// Both forms read whole aligned blocks and nothing else: the one that holds
// the text's first byte, whose bytes before the text are set aside, then
// one block after another up to the one that holds the terminator. A block
// never crosses a page, so every byte read lies on a page that holds a
// byte of the text, and each block holds a byte of the text or its
// terminator. The bytes around the text in those blocks may lie outside
// its storage, where the address checker would call the read an overflow:
// they are read unchecked, and xel_strlen has the checker look at the text
// itself instead.

// In a word's zero-byte mask (0xff for each zero byte), the first byte in
// memory is the lowest on a little-endian machine, the highest on a
// big-endian one.
static size_t first_zero_byte(uint64_t mask)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return (static_cast<size_t>(__builtin_ctzll(mask)) / 8);
#else
	return (static_cast<size_t>(__builtin_clzll(mask)) / 8);
#endif
}

// The mask without its first k bytes in memory, k below 8.
static uint64_t without_first_bytes(uint64_t mask, size_t k)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return (mask & (~UINT64_C(0) << (8 * k)));
#else
	return (mask & (~UINT64_C(0) >> (8 * k)));
#endif
}

__attribute__((no_sanitize("address"))) static size_t length_16(
    const unsigned char *p)
{
	typedef t_wide<16>::bytes bytes;
	typedef t_wide<16>::words words;
	const size_t              skip = offset_in(p, 16);
	const unsigned char      *block = aligned_down(p, 16);
	words                     mask =
	    reinterpret_cast<words>(*reinterpret_cast<const bytes *>(block) == 0);

	if (skip >= 8)
	{
		mask[0] = 0;
		mask[1] = without_first_bytes(mask[1], skip - 8);
	}
	else
		mask[0] = without_first_bytes(mask[0], skip);
	while (mask[0] == 0 && mask[1] == 0)
	{
		block += 16;
		mask = reinterpret_cast<words>(
		    *reinterpret_cast<const bytes *>(block) == 0);
	}
	if (mask[0] != 0)
		return (static_cast<size_t>(block + first_zero_byte(mask[0]) - p));
	return (static_cast<size_t>(block + 8 + first_zero_byte(mask[1]) - p));
}

#if XEL_X86
// The zero-byte mask of the block at p, a bit a byte, the first byte
// lowest.
XEL_AVX2 __attribute__((no_sanitize("address"))) static inline uint32_t
zero_bits(const unsigned char *p)
{
	const __m256i block =
	    _mm256_load_si256(reinterpret_cast<const __m256i *>(p));

	return (static_cast<uint32_t>(_mm256_movemask_epi8(
	    _mm256_cmpeq_epi8(block, _mm256_setzero_si256()))));
}

// Where the first zero byte stands from p on, in the block at block, given
// the block's zero bits.
static inline size_t zero_at(
    const unsigned char *p, const unsigned char *block, uint32_t bits)
{
	return (static_cast<size_t>(block + __builtin_ctz(bits) - p));
}

// Four blocks a turn, each looked at before the next is read.
XEL_AVX2 __attribute__((no_sanitize("address"))) static size_t length_avx2(
    const unsigned char *p)
{
	const unsigned char *block = aligned_down(p, 32);
	uint32_t             bits = zero_bits(block) >> offset_in(p, 32);

	if (bits != 0)
		return (__builtin_ctz(bits));
	for (block += 32;; block += 128)
	{
		if ((bits = zero_bits(block)) != 0)
			return (zero_at(p, block, bits));
		if ((bits = zero_bits(block + 32)) != 0)
			return (zero_at(p, block + 32, bits));
		if ((bits = zero_bits(block + 64)) != 0)
			return (zero_at(p, block + 64, bits));
		if ((bits = zero_bits(block + 96)) != 0)
			return (zero_at(p, block + 96, bits));
	}
}
#endif

size_t wide_length(const char *str, int avx2)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(str);

#if XEL_X86
	if (avx2)
		return (length_avx2(p));
#else
	(void)avx2;
#endif
	return (length_16(p));
}

size_t xel_strlen(const char *str)
{
	const size_t n = wide_length(str, wide_avx2());

#if XEL_ASAN
	// A text that overruns its storage is still reported, at its first
	// byte outside.
	const volatile char *outside = static_cast<const char *>(
	    __asan_region_is_poisoned(const_cast<char *>(str), n + 1));

	if (outside)
		(void)*outside;
#endif
	return (n);
}
