#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>
#include "libxel.h"
#include "seams.h"
#include "xel_wide.h"

namespace
{

struct ChrCase
{
	const char *s;
	int         c;
	int         pos; // -1: null
};

TEST(StrChr, FindsBytesAndTheTerminatorReadingSigned)
{
	const char    e9[] = {'a', 'b', static_cast<char>(0xE9), 'c', '\0'};
	const ChrCase cases[] = {
	    {"abc", 0, 3},
	    {"", 0, 0},
	    {"abc", 'c', 2},
	    {"abc", 'a', 0},
	    {"abc", 'z', -1},
	    {e9, -23, 2},
	    {e9, 233, -1},
	    {e9, 'c', 3},
	    {"abc", 'a' + 256, -1},
	    {"aXa", 'a', 0},
	};

	for (const ChrCase &t : cases)
	{
		const char *r = xel_strchr(t.s, t.c);

		if (t.pos < 0)
			EXPECT_EQ(r, nullptr) << t.s << " c=" << t.c;
		else
			EXPECT_EQ(r, t.s + t.pos) << t.s << " c=" << t.c;
	}
}

struct SetCase
{
	const char *s;
	const char *set;
	int         pos;
};

TEST(StrChrSet, PointsIntoTheSetInTheSetsOrder)
{
	const SetCase cases[] = {
	    {"ld", "dic", 0},
	    {"xd", "uxX", 1},
	    {"cd", "dic", 0},
	    {"abc", "", -1},
	    {"lp", "dic", -1},
	    {"+-", "  -7", 2},
	    {"+-", "ab+c-", 2},
	    {"", "abc", -1},
	};

	for (const SetCase &t : cases)
	{
		const char *r = xel_strchrset(t.s, t.set);

		if (t.pos < 0)
			EXPECT_EQ(r, nullptr) << t.s << " / " << t.set;
		else
			EXPECT_EQ(r, t.set + t.pos) << t.s << " / " << t.set;
	}
}

TEST(StrCmp, ComparesUnsignedBytes)
{
	const char e9[] = {static_cast<char>(0xE9), '\0'};
	struct
	{
		const char *a;
		const char *b;
		int         want;
	} cases[] = {
	    {"abc", "abd", -1},
	    {"ab", "abc", -99},
	    {"abd", "abc", 1},
	    {e9, "a", 136},
	    {"", "", 0},
	    {"same", "same", 0},
	    {"abc", "ab", 99},
	};

	for (const auto &t : cases)
		EXPECT_EQ(xel_strcmp(t.a, t.b), t.want) << t.a << " vs " << t.b;
}

TEST(MemMove, HonoursBothOverlapDirections)
{
	struct
	{
		int         from;
		int         to;
		size_t      len;
		const char *want;
	} cases[] = {
	    {0, 2, 4, "ababcd"},
	    {2, 0, 4, "cdefef"},
	    {1, 1, 4, "abcdef"},
	    {0, 3, 0, "abcdef"},
	    {0, 1, 5, "aabcde"},
	    {1, 0, 5, "bcdeff"},
	};

	for (const auto &t : cases)
	{
		char  block[] = "abcdef";
		void *r = xel_memmove(block + t.to, block + t.from, t.len);

		EXPECT_EQ(r, block + t.to);
		EXPECT_STREQ(block, t.want) << t.from << "->" << t.to;
	}
}

// Long overlapping moves, each way and at every small distance, against
// a byte-by-byte model of the same direction rule.
TEST(MemMove, LongOverlapsMatchAByteWiseCopy)
{
	for (size_t distance = 1; distance <= 40; distance++)
	{
		for (int up = 0; up < 2; up++)
		{
			std::string block(100, '\0');
			std::string model;

			for (size_t i = 0; i < block.size(); i++)
				block[i] = static_cast<char>('A' + i % 53);
			model = block;
			const size_t from = up ? distance : 0;
			const size_t to = up ? 0 : distance;
			const size_t len = block.size() - distance;

			xel_memmove(&block[to], &block[from], len);
			if (from < to)
				for (size_t i = len; i-- > 0;)
					model[to + i] = model[from + i];
			else
				for (size_t i = 0; i < len; i++)
					model[to + i] = model[from + i];
			EXPECT_EQ(block, model) << "distance " << distance << " up " << up;
		}
	}
}

TEST(MemSetAndBzero, WriteTheLowByteAndStopAtLen)
{
	char b[5] = {'x', 'x', 'x', 'x', 'x'};

	EXPECT_EQ(xel_memset(b, 0x141, 3), b);
	EXPECT_EQ(std::string(b, 5), "AAAxx");
	xel_memset(b, 'z', 0);
	EXPECT_EQ(std::string(b, 5), "AAAxx");
	xel_bzero(b + 1, 2);
	EXPECT_EQ(std::string(b, 5), std::string("A\0\0xx", 5));
	xel_bzero(b, 0);
	EXPECT_EQ(b[0], 'A');
}

TEST(StrLen, CountsBytesBeforeTheTerminator)
{
	EXPECT_EQ(xel_strlen(""), 0u);
	EXPECT_EQ(xel_strlen("abc"), 3u);
	EXPECT_EQ(xel_strlen(std::string(1000, 'q').c_str()), 1000u);
}

TEST(Alloc, GivesZeroFilledStorage)
{
	arm_malloc_failure(0);
	EXPECT_EQ(xel_memalloc(0), nullptr);
	EXPECT_EQ(malloc_calls(), 0) << "size 0 must not reach the allocator";

	for (size_t n : {1u, 5u, 100u})
	{
		// Dirty the allocator's reuse first so zero fill is really ours.
		void *dirty = malloc(n + 1);
		std::memset(dirty, 0x5a, n + 1);
		free(dirty);
		char *m = static_cast<char *>(xel_memalloc(n));
		char *t = xel_strnew(n);

		ASSERT_NE(m, nullptr);
		ASSERT_NE(t, nullptr);
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(m[i], 0);
		for (size_t i = 0; i <= n; i++)
			EXPECT_EQ(t[i], 0);
		free(m);
		free(t);
	}
	char *empty = xel_strnew(0);
	ASSERT_NE(empty, nullptr);
	EXPECT_STREQ(empty, "");
	free(empty);
	EXPECT_EQ(xel_strnew(SIZE_MAX), nullptr);
}

TEST(StrDupAndJoin, CopyIntoNewTexts)
{
	const char *src = "hello";
	char       *d = xel_strdup(src);
	char       *e = xel_strdup("");

	ASSERT_NE(d, nullptr);
	EXPECT_NE(d, src);
	EXPECT_STREQ(d, "hello");
	EXPECT_STREQ(e, "");
	free(d);
	free(e);

	struct
	{
		const char *a;
		const char *b;
		const char *want;
	} cases[] = {
	    {"ab", "cd", "abcd"},
	    {"", "", ""},
	    {"", "x", "x"},
	    {"x", "", "x"},
	    {nullptr, "cd", nullptr},
	    {"ab", nullptr, nullptr},
	    {nullptr, nullptr, nullptr},
	};
	for (const auto &t : cases)
	{
		char *j = xel_strjoin(t.a, t.b);

		if (!t.want)
			EXPECT_EQ(j, nullptr);
		else
		{
			ASSERT_NE(j, nullptr);
			EXPECT_STREQ(j, t.want);
		}
		free(j);
	}
}

TEST(JoinFits, RefusesResultsBeyondTheIntRange)
{
	EXPECT_TRUE(xel_join_fits(0, 0));
	EXPECT_TRUE(xel_join_fits(XEL_TEXT_MAX - 1, 0));
	EXPECT_TRUE(xel_join_fits(1000, XEL_TEXT_MAX - 1001));
	EXPECT_FALSE(xel_join_fits(XEL_TEXT_MAX, 0));
	EXPECT_FALSE(xel_join_fits(1000, XEL_TEXT_MAX - 1000));
	EXPECT_FALSE(xel_join_fits(SIZE_MAX, SIZE_MAX));
}

TEST(StrJoinFree, ReleasesBothOnSuccessInOrder)
{
	char *a = xel_strdup("");
	char *b = xel_strdup("x");

	reset_free_log();
	char               *j = xel_strjoinfree(a, b);
	std::vector<void *> freed = free_log();

	ASSERT_NE(j, nullptr);
	EXPECT_STREQ(j, "x");
	ASSERT_EQ(freed.size(), 2u);
	EXPECT_EQ(freed[0], a);
	EXPECT_EQ(freed[1], b);
	free(j);
}

TEST(StrJoinFree, ReleasesNothingWhenItFails)
{
	char *b = xel_strdup("kept");
	char *a = xel_strdup("also kept");

	reset_free_log();
	EXPECT_EQ(xel_strjoinfree(nullptr, b), nullptr);
	EXPECT_EQ(xel_strjoinfree(a, nullptr), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_strjoinfree(a, b), nullptr);
	arm_malloc_failure(0);
	EXPECT_TRUE(free_log().empty());
	// Both still belong to the test: reading them is valid, and releasing
	// them here keeps LeakSanitizer quiet.
	EXPECT_STREQ(a, "also kept");
	EXPECT_STREQ(b, "kept");
	free(a);
	free(b);
}

TEST(ConcatFree, JoinsInZeroFilledStorageAndConsumesBoth)
{
	struct
	{
		const char *a;
		const char *b;
		const char *want;
	} cases[] = {
	    {"0x", "ff", "0xff"},
	    {"", "", ""},
	    {"-", "", "-"},
	};

	for (const auto &t : cases)
	{
		char *a = xel_strdup(t.a);
		char *b = xel_strdup(t.b);

		reset_free_log();
		char *j = xel_concat_free(a, b);
		ASSERT_NE(j, nullptr);
		EXPECT_STREQ(j, t.want);
		ASSERT_EQ(free_log().size(), 2u);
		EXPECT_EQ(free_log()[0], a);
		EXPECT_EQ(free_log()[1], b);
		free(j);
	}
}

TEST(ConcatFree, ConsumesBothEvenWhenStorageRunsOut)
{
	char *a = xel_strdup("0x");
	char *b = xel_strdup("ff");

	reset_free_log();
	arm_malloc_failure(1);
	EXPECT_EQ(xel_concat_free(a, b), nullptr);
	arm_malloc_failure(0);
	ASSERT_EQ(free_log().size(), 2u);
	EXPECT_EQ(free_log()[0], a);
	EXPECT_EQ(free_log()[1], b);
}

TEST(ExhaustedStorage, EveryAllocatingRoutineGivesNull)
{
	arm_malloc_failure(1);
	EXPECT_EQ(xel_memalloc(8), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_strnew(8), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_strdup("abc"), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_strjoin("a", "b"), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_itoa(-42), nullptr);
	arm_malloc_failure(1);
	EXPECT_EQ(xel_utoa(42), nullptr);
	arm_malloc_failure(0);
}

// The block routines: every length that takes another path (each small
// unit, a block, a group of four blocks, the string move) and each
// alignment up to a block's, against byte-wise models.

// The forms of the long paths that this processor runs: -1, the public
// routine, which picks one; 0, the 16-byte one; 1, the AVX2 one, where the
// processor has AVX2.
std::vector<int> block_forms()
{
	std::vector<int> forms = {-1, 0};

	if (wide_avx2())
		forms.push_back(1);
	return (forms);
}

std::vector<size_t> block_lengths()
{
	std::vector<size_t> lengths;

	for (size_t n = 0; n <= 70; n++)
		lengths.push_back(n);
	for (size_t n : {80, 95, 96, 97, 112, 127, 128, 129, 130, 160, 191, 192,
	         193, 255, 256, 257, 300, 383, 384, 385, 511, 512, 513})
		lengths.push_back(n);
	return (lengths);
}

// Bytes that no copy of a neighbour's looks like, high ones included.
void fill_pattern(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<unsigned char>((i * 7 + seed) % 251 + 1);
}

// The direction rule of xel_memmove, one byte at a time.
void model_move(unsigned char *d, const unsigned char *s, size_t len)
{
	if (reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d))
		for (size_t i = len; i-- > 0;)
			d[i] = s[i];
	else
		for (size_t i = 0; i < len; i++)
			d[i] = s[i];
}

// form -1 is xel_memmove, whose result must be dst; the long paths take
// only more than 128 bytes between different blocks, and xel_memmove the
// rest.
bool move_with(int form, unsigned char *d, const unsigned char *s, size_t len)
{
	if (form < 0 || len <= 128 || d == s)
		return (xel_memmove(d, s, len) == d);
	wide_move(d, s, len, form);
	return (true);
}

// Where two blocks first differ, -1 when they do not.
long first_difference(
    const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
	for (size_t i = 0; i < a.size() && i < b.size(); i++)
		if (a[i] != b[i])
			return (static_cast<long>(i));
	return (a.size() == b.size() ? -1 : static_cast<long>(a.size()));
}

TEST(MemMove, EveryOffsetPairAndLengthMatchesAByteWiseCopy)
{
	const size_t               span = 34;
	const size_t               size = 2 * span + 513;
	std::vector<unsigned char> block(size);
	std::vector<unsigned char> model(size);

	for (int form : block_forms())
		for (size_t len : block_lengths())
			for (size_t from = 0; from < span; from++)
				for (size_t to = 0; to < span; to++)
				{
					fill_pattern(
					    block.data(), size, static_cast<unsigned>(len));
					model = block;
					ASSERT_TRUE(move_with(
					    form, block.data() + to, block.data() + from, len));
					model_move(model.data() + to, model.data() + from, len);
					ASSERT_EQ(first_difference(block, model), -1)
					    << "form " << form << " from " << from << " to " << to
					    << " len " << len;
				}
}

// Separate blocks at every alignment, and copies long enough for the string
// move, overlapping at near and far distances each way and apart.
TEST(MemMove, SeparateBlocksAndLongCopiesMatchAByteWiseCopy)
{
	std::vector<unsigned char> src(600);
	std::vector<unsigned char> dst(600);
	std::vector<unsigned char> model(600);

	fill_pattern(src.data(), src.size(), 11);
	for (int form : block_forms())
		for (size_t len : block_lengths())
			for (size_t from = 0; from < 33; from += 3)
				for (size_t to = 0; to < 33; to++)
				{
					fill_pattern(dst.data(), dst.size(), 5);
					model = dst;
					ASSERT_TRUE(move_with(
					    form, dst.data() + to, src.data() + from, len));
					model_move(model.data() + to, src.data() + from, len);
					ASSERT_EQ(first_difference(dst, model), -1)
					    << "form " << form << " from " << from << " to " << to
					    << " len " << len;
				}

	const size_t               size = 3 * 20000 + 64;
	std::vector<unsigned char> block(size);
	std::vector<unsigned char> copy(size);

	for (int form : block_forms())
		for (size_t len : {16383, 16384, 16385, 20003})
			for (size_t distance : {1, 3, 32, 100, 5003, 20000, 20005})
				for (int up = 0; up < 2; up++)
				{
					const size_t from = up ? distance + 7 : 7;
					const size_t to = up ? 7 : distance + 7;

					fill_pattern(
					    block.data(), size, static_cast<unsigned>(len));
					copy = block;
					ASSERT_TRUE(move_with(
					    form, block.data() + to, block.data() + from, len));
					model_move(copy.data() + to, copy.data() + from, len);
					ASSERT_EQ(first_difference(block, copy), -1)
					    << "form " << form << " len " << len << " distance "
					    << distance << " up " << up;
				}
}

// form -1 is xel_memset, whose result must be b, or xel_bzero when c is 0.
bool fill_with(int form, unsigned char *p, int c, size_t len)
{
	if (form < 0 && c == 0)
	{
		xel_bzero(p, len);
		return (true);
	}
	if (form < 0)
		return (xel_memset(p, c, len) == p);
	if (len > 128)
		wide_fill(p, static_cast<unsigned char>(c), len, form);
	else
		xel_memset(p, c, len);
	return (true);
}

TEST(MemSetAndBzero, EveryAlignmentAndLengthFillsExactlyItsBytes)
{
	std::vector<size_t> lengths = block_lengths();
	const size_t        size = 34 + 4099 + 34;

	lengths.push_back(4099);
	for (int form : block_forms())
		for (int c : {0, 0x141, -1})
			for (size_t len : lengths)
				for (size_t at = 0; at < 34; at++)
				{
					std::vector<unsigned char> block(size);

					fill_pattern(block.data(), size, 3);
					std::vector<unsigned char> model = block;
					for (size_t i = 0; i < len; i++)
						model[at + i] = static_cast<unsigned char>(c);
					ASSERT_TRUE(fill_with(form, block.data() + at, c, len));
					ASSERT_EQ(first_difference(block, model), -1)
					    << "form " << form << " c " << c << " at " << at
					    << " len " << len;
				}
}

// The lengths a text may have in these tests: each below two groups of
// four blocks, then a few longer ones.
std::vector<size_t> text_lengths()
{
	std::vector<size_t> lengths;

	for (size_t n = 0; n <= 64; n++)
		lengths.push_back(n);
	for (size_t n : {95, 96, 127, 128, 129, 255, 256, 257, 1000, 4097})
		lengths.push_back(n);
	return (lengths);
}

size_t length_with(int form, const char *str)
{
	if (form < 0)
		return (xel_strlen(str));
	return (wide_length(str, form));
}

// Zero bytes just before the text share its first block and must not count;
// nor may bytes of 128 and more, nor what follows the terminator.
TEST(StrLen, EveryEndFromEveryAlignment)
{
	const size_t               before = 64;
	std::vector<unsigned char> storage(before + 64 + 4097 + 1 + 64 + 64);
	unsigned char             *base = storage.data();

	base += 64 - offset_in(base, 64);
	for (int form : block_forms())
		for (size_t n : text_lengths())
			for (size_t align = 0; align < 64; align++)
			{
				unsigned char *text = base + before + align;

				std::memset(base, 0, before + align);
				fill_pattern(text, n + 64, static_cast<unsigned>(n));
				text[n] = '\0';
				ASSERT_EQ(length_with(form, reinterpret_cast<char *>(text)), n)
				    << "form " << form << " align " << align;
			}
}

// Pages that cannot be read on both sides of one that can: a text that
// ends at the last byte of that page, or starts at its first, is measured
// without a read of either neighbour, which would end the test.
TEST(StrLen, ReadsNoPageButTheTexts)
{
	const size_t   page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	unsigned char *pages = static_cast<unsigned char *>(mmap(nullptr, 3 * page,
	    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));

	ASSERT_NE(pages, MAP_FAILED);
	ASSERT_EQ(mprotect(pages, page, PROT_NONE), 0);
	ASSERT_EQ(mprotect(pages + 2 * page, page, PROT_NONE), 0);
	unsigned char *first = pages + page;
	unsigned char *end = pages + 2 * page;
	for (int form : block_forms())
		for (size_t n : text_lengths())
		{
			if (n >= page)
				continue;
			unsigned char *text = end - n - 1;

			fill_pattern(first, page, static_cast<unsigned>(n));
			text[n] = '\0';
			EXPECT_EQ(length_with(form, reinterpret_cast<char *>(text)), n)
			    << "form " << form << " ending at the page's end";
			first[n] = '\0';
			EXPECT_EQ(length_with(form, reinterpret_cast<char *>(first)), n)
			    << "form " << form << " starting at the page's start";
		}
	munmap(pages, 3 * page);
}

#if XEL_ASAN
// The blocks are read past the address checker, which must still see a
// text that runs out of its storage.
TEST(StrLenDeathTest, AnOverrunStaysVisibleToTheAddressChecker)
{
	char *unterminated = static_cast<char *>(malloc(16));

	std::memset(unterminated, 'a', 16);
	EXPECT_DEATH((void)xel_strlen(unterminated), "heap-buffer-overflow");
	free(unterminated);
}
#endif

// Long texts from misaligned starts, copied and joined whole.
TEST(StrDupAndJoin, LongTextsFromEveryAlignment)
{
	for (size_t n1 : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 20001})
		for (size_t n2 : {0, 1, 31, 129, 20001})
			for (size_t align = 0; align < 4; align++)
			{
				std::string a(align + n1, 'a');
				std::string b(align + n2, 'b');

				for (size_t i = 0; i < a.size(); i++)
					a[i] = static_cast<char>('A' + i % 26);
				for (size_t i = 0; i < b.size(); i++)
					b[i] = static_cast<char>('a' + i % 26);
				char *dup = xel_strdup(a.c_str() + align);
				char *joined =
				    xel_strjoin(a.c_str() + align, b.c_str() + align);

				ASSERT_NE(dup, nullptr);
				ASSERT_NE(joined, nullptr);
				// Compared whole, told short: a failure names the case.
				EXPECT_TRUE(std::string(dup) == a.substr(align))
				    << "copy of " << n1 << " bytes from " << align;
				EXPECT_TRUE(
				    std::string(joined) == a.substr(align) + b.substr(align))
				    << "join of " << n1 << " and " << n2 << " bytes from "
				    << align;
				free(dup);
				free(joined);
			}
}

} // namespace
