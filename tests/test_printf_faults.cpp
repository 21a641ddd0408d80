/*
 * Sweeps allocation failures through xel_printf. Each table entry pairs a call's source text with
 * a lambda that repeats it. A first run with no failure armed records the right output and the
 * number of allocations, and that number bounds the later runs, which fail one allocation each.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include "xel_printf.h"
#include "seams.h"

namespace
{

struct SweepCase
{
	const char          *what;
	std::function<int()> call;
};

// Stringizing the arguments labels failures with the exact call, and the lambda evaluates them
// afresh on each run.
#define SWEEP(...) \
 { \
#  __VA_ARGS__, [] { \
return xel_printf(__VA_ARGS__); \
  } \
 }

// Fails the 1st, 2nd, ... allocation of each call in turn: every such call
// must report -1, have written only a prefix of the right output, and hold
// no block afterwards.
TEST(PrintfFaults, EveryExhaustedAllocationFailsCleanly)
{
	const SweepCase cases[] = {
	    SWEEP("plain %% text\n"),
	    SWEEP("%s|%5s|%-5.2s\n", "hi", "abc", "xyz"),
	    SWEEP("%d %+05d % d %.3i\n", 42, 7, -3, 5),
	    SWEEP("%*.*d|%*d\n", 6, 3, -12, -4, 9),
	    SWEEP("%#x %#06X %lx %p %.0p\n", 255, 255, 1099511627776L,
	        reinterpret_cast<void *>(0xbeef), nullptr),
	    SWEEP("%u %lu %c%5c%-3c|\n", 4000000000u, UINT64_MAX, 'a', 0, 'b'),
	    SWEEP("% #06x % 08.3d %08s %5%\n", 255, -37, "a-b"),
	    SWEEP("%s\n", "a message of the kind the server prints"),
	};

	for (const SweepCase &t : cases)
	{
		arm_malloc_failure(0);
		start_capture();
		const int         want = t.call();
		const std::string expected = stop_capture();
		const int         allocations = malloc_calls();

		ASSERT_GT(want, 0) << t.what;
		// With a count of zero the loop below would run no pass and the case would succeed
		// untested.
		ASSERT_GT(allocations, 0) << t.what;
		for (int k = 1; k <= allocations; k++)
		{
			const long live = live_blocks();

			arm_malloc_failure(k);
			start_capture();
			const int         result = t.call();
			const std::string out = stop_capture();
			arm_malloc_failure(0);

			EXPECT_EQ(result, -1) << t.what << " failing allocation " << k;
			// The compare clamps to expected's length, so output longer than expected also fails:
			// "ab" against "abc" is nonzero.
			EXPECT_EQ(expected.compare(0, out.size(), out), 0)
			    << t.what << " failing allocation " << k << " wrote " << out;
			EXPECT_EQ(live_blocks(), live)
			    << t.what << " failing allocation " << k << " leaked";
		}
	}
}

} // namespace
