/*
 * Checks base conversion through xel_convertbase_free, then the validation and arithmetic steps on
 * their own. Ownership runs through the cases: an invalid number or base, or a value beyond 64
 * bits, leaves the input with the caller, while an accepted input is freed even when its result
 * cannot be allocated. The free log and the armed malloc failure are shared state, so each is set
 * just before the call under test.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "libxel.h"
#include "xel_convertbase_steps.h"
#include "seams.h"

namespace
{

const char *g_dec = "0123456789";
const char *g_hex = "0123456789abcdef";

struct BaseCase
{
	std::string nbr;
	const char *from;
	const char *to;
	const char *want; // null: refused, the input stays with the caller
};

TEST(ConvertBase, ConvertsOrRefusesWithTheRightOwnership)
{
	// The limit is UINT64_MAX, 64 binary ones; one more in decimal, or a 65th one, is refused. A
	// lone minus is no number, yet "-0" keeps its sign.
	const BaseCase cases[] = {
	    {"255", g_dec, g_hex, "ff"},
	    {"255", g_dec, "0123456789ABCDEF", "FF"},
	    {"0", g_dec, g_hex, "0"},
	    {"16", g_dec, g_hex, "10"},
	    {"4294967295", g_dec, g_hex, "ffffffff"},
	    {"18446744073709551615", g_dec, g_hex, "ffffffffffffffff"},
	    {"18446744073709551616", g_dec, g_hex, nullptr},
	    {"ff", g_hex, g_dec, "255"},
	    {"10", "01", g_dec, "2"},
	    {"0000", g_dec, "01", "0"},
	    {std::string(64, '1'), "01", g_dec, "18446744073709551615"},
	    {std::string(65, '1'), "01", g_dec, nullptr},
	    {"-255", g_dec, g_hex, "-ff"},
	    {"-0", g_dec, "01", "-0"},
	    {"", g_dec, g_hex, nullptr},
	    {"-", g_dec, g_hex, nullptr},
	    {"+5", g_dec, g_hex, nullptr},
	    {"12a", g_dec, g_hex, nullptr},
	    {"0", g_dec, "0", nullptr},
	    {"5", "0", g_dec, nullptr},
	    {"--5", g_dec, g_hex, nullptr},
	};

	for (const BaseCase &t : cases)
	{
		char *nbr = xel_strdup(t.nbr.c_str());

		reset_free_log();
		char *r = xel_convertbase_free(nbr, t.from, t.to);
		if (!t.want)
		{
			EXPECT_EQ(r, nullptr) << t.nbr;
			EXPECT_TRUE(free_log().empty()) << t.nbr << " was released";
			EXPECT_EQ(std::string(nbr), t.nbr);
			free(nbr);
			continue;
		}
		ASSERT_NE(r, nullptr) << t.nbr;
		EXPECT_STREQ(r, t.want) << t.nbr;
		ASSERT_EQ(free_log().size(), 1u) << t.nbr;
		// For "-255" this catches a free of the pointer already moved past the sign.
		EXPECT_EQ(free_log()[0], nbr) << "released from its first byte";
		free(r);
	}
}

TEST(ConvertBase, ReleasesTheInputWhenTheResultCannotBeBuilt)
{
	// Copied before the failure is armed, so that the failure falls inside the conversion.
	char *nbr = xel_strdup("-255");

	reset_free_log();
	arm_malloc_failure(1);
	EXPECT_EQ(xel_convertbase_free(nbr, g_dec, g_hex), nullptr);
	arm_malloc_failure(0);
	ASSERT_EQ(free_log().size(), 1u);
	EXPECT_EQ(free_log()[0], nbr);
}

TEST(ConvertBase, ValidatesBases)
{
	// Bytes just outside the printable range; 128 is negative where char is signed.
	const char b31[] = {'0', 31, '\0'};
	const char b127[] = {'0', 127, '\0'};
	const char b128[] = {'0', static_cast<char>(128), '\0'};
	struct
	{
		const char *base;
		int         want;
	} cases[] = {
	    {"01", 1},
	    {"!~", 1},
	    {"", 0},
	    {"0", 0},
	    {"aba", 0},
	    {"0+1", 0},
	    {"0-1", 0},
	    {"0 1", 0},
	    {b31, 0},
	    {b127, 0},
	    {b128, 0},
	    {g_hex, 1},
	};

	for (const auto &t : cases)
		EXPECT_EQ(is_base_valid(t.base), t.want) << t.base;
	EXPECT_EQ(is_nbr_valid("12", "01"), 0);
	EXPECT_EQ(is_nbr_valid("", g_dec), 0);
	EXPECT_EQ(is_nbr_valid("10", "01"), 1);
	EXPECT_EQ(is_nbr_valid("10", "011"), 0);
}

TEST(ConvertBase, OverflowTestIsExact)
{
	int error = 0;

	EXPECT_EQ(
	    base_2_decimal("18446744073709551615", g_dec, &error), UINT64_MAX);
	EXPECT_EQ(error, 0);
	base_2_decimal("18446744073709551616", g_dec, &error);
	EXPECT_EQ(error, 1);
	// Cleared by hand, or the 1 from the overflow above would still stand.
	error = 0;
	EXPECT_EQ(base_2_decimal("ffffffffffffffff", g_hex, &error), UINT64_MAX);
	EXPECT_EQ(error, 0);
	base_2_decimal("10000000000000000", g_hex, &error);
	EXPECT_EQ(error, 1);

	// The last argument asks for the minus sign, which even zero gets.
	char *t = decimal_2_base(0, "01", 1);
	EXPECT_STREQ(t, "-0");
	free(t);
	t = decimal_2_base(UINT64_MAX, "01", 0);
	EXPECT_EQ(std::string(t), std::string(64, '1'));
	free(t);
}

} // namespace
