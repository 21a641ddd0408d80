#ifndef XEL_WIDE_H
#define XEL_WIDE_H

#include <cstddef>
#include <cstdint>

// The long paths of xel_strlen, xel_memmove and xel_memset work on aligned
// blocks of 16 bytes, a vector register on every x86-64 (two words where
// there are no vectors), or of 32 where the processor has AVX2, which
// wide_avx2 tells. avx2 1 asks for the 32-byte blocks, and only such a
// processor may be asked.

// The length of the text str.
size_t wide_length(const char *str, int avx2);
// As xel_memmove, for more than 128 bytes between different blocks.
void wide_move(unsigned char *d, const unsigned char *s, size_t len, int avx2);
// As xel_memset, for more than 128 bytes.
void wide_fill(unsigned char *p, unsigned char c, size_t len, int avx2);

// On x86 the AVX2 forms are built beside the others, each for AVX2 alone.
#if defined(__x86_64__) || defined(__i386__)
# define XEL_X86 1
# define XEL_AVX2 __attribute__((target("avx2")))
#else
# define XEL_X86 0
#endif

#if defined(__SANITIZE_ADDRESS__)
# define XEL_ASAN 1
#elif defined(__has_feature)
# if __has_feature(address_sanitizer)
#  define XEL_ASAN 1
# endif
#endif
#ifndef XEL_ASAN
# define XEL_ASAN 0
#endif

// The C library has looked at the processor before main, and its answer
// costs nothing to read. The compiler's own test would bring in a second
// look at start-up, in every program that links the library, and a look
// (cpuid) is slow where the processor is virtual: some 45 us of each
// start on a virtual machine, 7 % of a one-character message. (That
// header is C, which g++ takes and clang++ does not: there the compiler's
// own test stays.)
#if XEL_X86 && !defined(__clang__) && defined(__has_include)
# if __has_include(<sys/platform/x86.h>)
#  include <sys/platform/x86.h>
#  define XEL_LIBC_CPU 1
# endif
#endif

static inline int wide_avx2()
{
#if defined(XEL_LIBC_CPU)
	return (CPU_FEATURE_ACTIVE(AVX2) ? 1 : 0);
#elif XEL_X86
	return (__builtin_cpu_supports("avx2") ? 1 : 0);
#else
	return (0);
#endif
}

// The block types of W bytes: they may alias any bytes, so that moving a
// text through them is defined; the "_u" forms may stand at any address,
// the others only at a multiple of W.
template <size_t W> struct s_wide
{
	typedef unsigned char bytes __attribute__((vector_size(W), may_alias));
	typedef unsigned char bytes_u
	    __attribute__((vector_size(W), may_alias, aligned(1)));
	typedef uint64_t words __attribute__((vector_size(W), may_alias));
	typedef uint64_t words_u
	    __attribute__((vector_size(W), may_alias, aligned(1)));
};
template <size_t W> using t_wide = s_wide<W>;

// Below a block: two units of the widest kind that fits, which meet or
// overlap in the middle.
typedef uint64_t word_u __attribute__((may_alias, aligned(1)));
typedef uint32_t half_u __attribute__((may_alias, aligned(1)));
typedef uint16_t quarter_u __attribute__((may_alias, aligned(1)));

// How far p lies past the last multiple of n, a power of two, at or below
// it.
static inline size_t offset_in(const void *p, size_t n)
{
	return (reinterpret_cast<uintptr_t>(p) & (n - 1));
}

// That multiple itself, which may lie before the object p points into, so
// it is reckoned as a number.
static inline const unsigned char *aligned_down(const void *p, size_t n)
{
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return (reinterpret_cast<const unsigned char *>(
	    reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(n - 1)));
}

#endif
