#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "libxel.h"
#include "seams.h"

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

} // namespace
