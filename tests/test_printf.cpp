/*
 * Checks xel_printf as a whole, then each stage on its own. next_word cuts the format into plain
 * text and directives, and specifier splits a directive into a head of flags, width and precision
 * and a tail of length and conversion. xel_convert writes star arguments into the head and turns
 * the argument into text, and xel_flag_transform applies the head to that text and reports its
 * size. Sizes are carried separately because "%c" may print a zero byte. The whole-call tests
 * capture descriptor 1 and count its writes.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include "libxel.h"
#include "xel_printf.h"
#include "xel_printf_steps.h"
#include "seams.h"

namespace
{

// Typed as const char *, which is what "%s" reads; a bare nullptr would be passed as void *.
const char *const g_null_text = nullptr;

// Whole calls: the bytes handed to write on descriptor 1, one per call,
// and the result.
struct CallCase
{
	const char          *what;
	std::function<int()> call;
	std::string          out;
	int                  result;
};

// The arguments serve twice, as the label of the case and as the call itself, which runs only when
// the lambda is invoked inside the capture. sizeof(out) - 1 keeps zero bytes that a C string
// constructor would stop at, so "\0" expects one byte.
#define CALL(out, result, ...) \
 { \
#  __VA_ARGS__, [] { \
return xel_printf(__VA_ARGS__); \
  }, std::string(out, sizeof(out) - 1), result \
 }

TEST(Printf, WholeCalls)
{
	// A failing directive gives -1, but the text before it is already out: "x%fy" writes "x". A
	// length does not narrow, so "%hhd" prints 70000 whole. For the fill limit, "%.2147483646d" of
	// -5 needs 2147483646 digits, a sign and a terminator, which is 2147483648 and one too many
	// for an int.
	const CallCase cases[] = {
	    CALL("", 0, ""),
	    CALL("%", 1, "%%"),
	    CALL("%%", 2, "%%%%"),
	    CALL("%%", 2, "%%%"),
	    CALL("hi\n", 3, "%s\n", "hi"),
	    CALL("\0", 1, "%c", 0),
	    CALL("%y", 2, "%y"),
	    CALL("abc%", 4, "abc%"),
	    CALL("x", -1, "x%fy"),
	    CALL("", -1, "%ly", 5L),
	    CALL("", -1, "%5y"),
	    CALL("ab", -1, "ab%-5"),
	    CALL("12", 2, "%d%d", 1, 2),
	    CALL("a%b", 3, "a%%b"),
	    CALL("100%", 4, "100%"),
	    CALL("%o", 2, "%o"),
	    CALL("%\n", 2, "%\n"),
	    CALL("s", 1, "% s", "s"),
	    CALL("042  ;", 6, "%-5.3ld;", 42L),
	    CALL("  007", 5, "%*.*d", 5, 3, 7),
	    CALL("00003", 5, "%*.*5d", 5, 3),
	    CALL("00123", 5, "%*5d", 0, 123),
	    CALL("    %", 5, "%5%"),
	    CALL("%", 1, "%l%"),
	    CALL("70000", 5, "%hhd", 70000),
	    CALL("7x", 2, "%dx", 7),
	    CALL("", -1, "%1$d", 1),
	    CALL("", -1, "%**d", 1, 2),
	    CALL("", -1, "%lh"),
	    CALL("-2147483648", 11, "%d", INT_MIN),
	    CALL("-9223372036854775808", 20, "%ld", INT64_MIN),
	    CALL("4294967295", 10, "%u", -1),
	    CALL("18446744073709551615", 20, "%lu", UINT64_MAX),
	    CALL("ff FF 10000000000", 17, "%x %X %lx", 255, 255, 1099511627776L),
	    CALL("0x0 (null)", 10, "%p %s", nullptr, g_null_text),
	    CALL("A|A|", 4, "%c|%c|", 65, 321),
	    CALL("0X37", 4, "%#d", 37),
	    CALL("0x", 2, "%.0p", nullptr),
	    CALL("123  |", 6, "%*d|", -5, 123),
	    CALL("    \0", 5, "%5c", 0),
	    CALL("-0000a0b", 8, "%08s", "a-b"),
	    CALL(" -037", 5, "%05.3d", -37),
	    CALL("", 0, "%.0d", 0),
	    CALL("7", 1, "%.*d", -3, 7),
	    CALL("", 0, "%.*s", -1, "hello"),
	    CALL("%", 1, "%.*5%", 1),
	    CALL("ab", 2, "%s%s", "a", "b"),
	    // Our choices: the space keeps a "#" prefix whole, and a width or
	    // precision beyond the int range fails the directive.
	    CALL(" 0x0ff", 6, "% #06x", 255),
	    CALL(" 0xff", 5, "% #05x", 255),
	    CALL(" 0xff", 5, "% #x", 255),
	    CALL("a", -1, "a%99999999999dz", 5),
	    CALL("a", -1, "a%.3000000000dz", 5),
	    CALL("a", -1, "a%*d", INT_MIN, 5),
	    CALL("7", 1, "%.*d", INT_MIN, 7),
	    CALL("2147483647", 10, "%.2147483647s", "2147483647"),
	    // A fill whose text, with its terminator, would not fit an int
	    // count fails like any join beyond it, before it is built.
	    CALL("a", -1, "a%.2147483647dz", -5),
	    CALL("a", -1, "a%.2147483647dz", 5),
	    CALL("a", -1, "a%.2147483646dz", -5),
	    CALL("a", -1, "a%2147483647dz", 5),
	    CALL("a", -1, "a%-2147483647sz", "x"),
	    CALL("a", -1, "a%*cz", INT_MAX, 'c'),
	};

	for (const CallCase &t : cases)
	{
		start_capture();
		const int         result = t.call();
		const std::string out = stop_capture();

		EXPECT_EQ(result, t.result) << t.what;
		EXPECT_EQ(out, t.out) << t.what;
		EXPECT_EQ(write_sizes(), std::vector<size_t>(out.size(), 1u))
		    << t.what << ": every byte is a write call of its own";
	}
}

// Length brings no buffering: a thousand plain characters still take a thousand writes.
TEST(Printf, LongPlainFormatWritesByteByByte)
{
	const std::string format(1000, 'z');

	start_capture();
	const int         result = xel_printf(format.c_str());
	const std::string out = stop_capture();

	EXPECT_EQ(result, 1000);
	EXPECT_EQ(out, format);
	EXPECT_EQ(write_sizes().size(), 1000u);
}

struct WordCase
{
	const char *format;
	// Entries left out are null and mark the end of the list, so a case may hold at most three
	// words.
	const char *words[4];
};

TEST(Printf, CutsFormatsIntoWords)
{
	// A directive takes flags, width, precision, length and conversion in that order, and whatever
	// comes out of order starts the next word. So "%hl5d" stops after the lengths and leaves "5d"
	// as plain text, and "%5.5.5d" stops before its second dot.
	const WordCase cases[] = {
	    {"%s\n", {"%s", "\n"}},
	    {"a%%b", {"a", "%%", "b"}},
	    {"%%%", {"%%", "%"}},
	    {"100%", {"100", "%"}},
	    {"%y", {"%", "y"}},
	    {"% s", {"% s"}},
	    {"%-5.3ld;", {"%-5.3ld", ";"}},
	    {"%0-+ #'8.3lld", {"%0-+ #'8.3lld"}},
	    {"%*.*d", {"%*.*d"}},
	    {"%*5d", {"%*5d"}},
	    {"%5%", {"%5%"}},
	    {"%l%", {"%l%"}},
	    {"%dx", {"%d", "x"}},
	    {"%ly", {"%l", "y"}},
	    {"%hl5d", {"%hl", "5d"}},
	    {"%5-d", {"%5", "-d"}},
	    {"%1$d", {"%1", "$d"}},
	    {"%**d", {"%*", "*d"}},
	    {"%-5", {"%-5"}},
	    {"%lh", {"%lh"}},
	    {"%5.5.5d", {"%5.5", ".5d"}},
	};

	for (const WordCase &t : cases)
	{
		const char *cursor = t.format;

		for (const char *want : t.words)
		{
			char *word = next_word(&cursor);

			// Past the last expected word next_word must return null; the free matters only when
			// it wrongly returns one more.
			if (!want)
			{
				EXPECT_EQ(word, nullptr) << t.format;
				free(word);
				break;
			}
			ASSERT_NE(word, nullptr) << t.format;
			EXPECT_STREQ(word, want) << t.format;
			free(word);
		}
		EXPECT_EQ(*cursor, '\0') << t.format << ": words must cover it all";
	}
}

struct SplitCase
{
	const char *word;
	const char *head;
	const char *tail; // null: plain text
};

TEST(Printf, SplitsDirectiveWordsIntoHeadAndTail)
{
	// A null tail marks plain text, which covers a lone "%" and "%%". An empty tail is different:
	// "%5" began a directive that never got its conversion, and such a directive fails.
	const SplitCase cases[] = {
	    {"%s", "%", "s"},
	    {"%%", "%", nullptr},
	    {"%", "%", nullptr},
	    {"abc", "abc", nullptr},
	    {"% s", "% ", "s"},
	    {"%-5.3ld", "%-5.3", "ld"},
	    {"%0-+ #'8.3lld", "%0-+ #'8.3", "lld"},
	    {"%*.*d", "%*.*", "d"},
	    {"%5%", "%5", "%"},
	    {"%l%", "%", "l%"},
	    {"%hhd", "%", "hhd"},
	    {"%5", "%5", ""},
	    {"%-5", "%-5", ""},
	    {"%lh", "%", "lh"},
	    {"%f", "%", "f"},
	};

	for (const SplitCase &t : cases)
	{
		// A writable copy, since specifier shortens the word in place. Its length is taken first,
		// to know how far the old storage reached.
		char        *word = xel_strdup(t.word);
		const size_t len = xel_strlen(word);
		char        *tail = specifier(word);

		EXPECT_STREQ(word, t.head) << t.word;
		for (size_t i = xel_strlen(word); i < len; i++)
			EXPECT_EQ(word[i], '\0') << t.word << ": storage after the head";
		if (!t.tail)
			EXPECT_EQ(tail, nullptr) << t.word;
		else
		{
			ASSERT_NE(tail, nullptr) << t.word;
			EXPECT_STREQ(tail, t.tail) << t.word;
		}
		free(tail);
		free(word);
	}
}

// The conversion stage alone: the head after the stars, print, and how
// many arguments it took, seen from where the list stands afterwards.
struct Converted
{
	// Kept apart from print, because "%c" of 0 converts well to an empty text.
	bool        ok;
	std::string head;
	std::string print;
	int         next;
};

// Passed after the real arguments. If a conversion takes one too few or one too many, the next
// read does not find this number.
const int g_sentinel = 7001;

Converted convert_word(const char *word, ...)
{
	char     *s = xel_strdup(word);
	char     *type = specifier(s);
	va_list   ap;
	Converted r;

	va_start(ap, word);
	// The list goes by address so that what the conversion takes is seen here, and the head by
	// address because filling in the stars can change it; s is read and freed only afterwards.
	char *print = xel_convert(&ap, type, &s);
	// Read after a failed conversion too. The "%f" case leaves its 1.5 untaken, which works where
	// doubles and ints travel in separate registers, as on x86-64 Linux.
	r.next = va_arg(ap, int);
	va_end(ap);
	r.ok = (print != nullptr);
	r.head = s;
	r.print = print ? print : "";
	free(print);
	free(type);
	free(s);
	return (r);
}

struct ConvCase
{
	const char                *what;
	std::function<Converted()> run;
	const char                *head;
	const char                *print; // null: the conversion fails
};

// __VA_OPT__ drops the comma when a directive has no arguments, as in "%n", so that the sentinel
// then follows the word directly.
#define CONV(head, print, word, ...) \
 { \
  word " " #__VA_ARGS__, \
	  [] \
  { \
return convert_word(word, __VA_ARGS__ __VA_OPT__(, ) g_sentinel); \
  }, \
	  head, print \
 }

TEST(Convert, ArgumentKindsStarsAndArgumentsTaken)
{
	// A star is replaced by the digits of its argument, and digits already behind a width star
	// stay: "%*5d" with 3 becomes "%35". A precision star followed by digits gives way to them and
	// takes no argument, so "%*.*5d" with 5 and 3 becomes "%5.5" and the 3 is the number printed.
	const ConvCase cases[] = {
	    CONV("%", "123", "%d", 123),
	    CONV("%", "-2147483648", "%d", INT_MIN),
	    CONV("%", "-9223372036854775808", "%ld", INT64_MIN),
	    CONV("%", "70000", "%hd", 70000),
	    CONV("%", "A", "%c", 65),
	    CONV("%", "A", "%c", 321),
	    CONV("%", "", "%c", 0),
	    CONV("%", "4294967295", "%u", -1),
	    CONV("%", "18446744073709551615", "%lu", static_cast<int64_t>(-1)),
	    CONV("%", "ff", "%x", 255),
	    CONV("%", "FF", "%X", 255),
	    CONV("%", "10000000000", "%lx", 1099511627776L),
	    CONV("%", "0", "%p", nullptr),
	    CONV("%", "hi", "%s", "hi"),
	    CONV("%", "(null)", "%s", g_null_text),
	    CONV("%5", "%", "%5%"),
	    CONV("%-5", "123", "%*d", -5, 123),
	    CONV("%5.3", "123", "%*.*d", 5, 3, 123),
	    CONV("%5.5", "3", "%*.*5d", 5, 3),
	    CONV("%35", "123", "%*5d", 3, 123),
	    CONV("%.5", "%", "%.*%", 5),
	    CONV("%", nullptr, "%f", 1.5),
	    CONV("%", "-1", "%i", -1),
	    CONV("%", "-1", "%li", -1L),
	    CONV("%", "ffffffff", "%x", -1),
	    CONV("%", "ffffffffffffffff", "%lx", -1L),
	    CONV("%", "ab", "%ls", "ab"),
	    CONV("%", "a", "%lc", 97L),
	    CONV("%", nullptr, "%n"),
	    CONV("%", nullptr, "%e"),
	    CONV("%", nullptr, "%g"),
	    CONV("%", nullptr, "%hl"),
	    CONV("%-5", nullptr, "%*", -5),
	    CONV("%-3", "7", "%*d", -3, 7),
	    CONV("%.-3", "7", "%.*d", -3, 7),
	};

	for (const ConvCase &t : cases)
	{
		const Converted r = t.run();

		EXPECT_EQ(r.head, t.head) << t.what;
		EXPECT_EQ(r.ok, t.print != nullptr) << t.what;
		if (t.print)
		{
			EXPECT_EQ(r.print, t.print) << t.what;
		}
		EXPECT_EQ(r.next, g_sentinel) << t.what << ": wrong number taken";
	}
}

struct FlagCase
{
	const char *s;
	const char *type;
	std::string print;
	std::string final;
	// Counts every byte to be written, a zero byte from "%c" included.
	int         size;
};

// Built by count, since a string made from the literal "\0" would be empty.
const std::string g_zero(1, '\0');

TEST(FlagTransform, FinalTextAndSize)
{
	// Precision counts digits without the sign and switches off the zero flag: "%08.3" turns -37
	// into "-037" and pads it with four spaces. A negative precision is ignored for "d" but
	// empties "s". In "%08s" the minus of "a-b" is treated as a sign: the fill gives "00000a-b",
	// and the minus changes places with the first zero.
	const FlagCase cases[] = {
	    {"%5", "d", "37", "   37", 5},
	    {"%2", "d", "37", "37", 2},
	    {"%-5", "d", "37", "37   ", 5},
	    {"%05", "d", "-37", "-0037", 5},
	    {"%010", "d", "-37", "-000000037", 10},
	    {"%0-5", "d", "37", "37   ", 5},
	    {"%-3", "d", "12345", "12345", 5},
	    {"%+", "d", "37", "+37", 3},
	    {"%+05", "d", "37", "+0037", 5},
	    {"%-+05", "d", "37", "+37  ", 5},
	    {"%+", "u", "37", "37", 2},
	    {"% ", "d", "37", " 37", 3},
	    {"% ", "d", "0", " 0", 2},
	    {"% ", "u", "37", " 37", 3},
	    {"% ", "x", "ff", " ff", 3},
	    {"% ", "s", "hi", "hi", 2},
	    {"%+ ", "d", "5", "+5", 2},
	    {"% 5", "d", "37", "   37", 5},
	    {"% 3", "d", "-5", " -5", 3},
	    {"% 05", "d", "37", " 0037", 5},
	    {"% 02", "d", "5", " 5", 2},
	    {"% -5", "d", "37", " 37  ", 5},
	    {"% -5", "d", "0", " 0   ", 5},
	    {"% .3", "d", "37", " 037", 4},
	    {"%.3", "d", "7", "007", 3},
	    {"%.3", "d", "-7", "-007", 4},
	    {"%+.3", "d", "7", "+007", 4},
	    {"%.0", "d", "0", "", 0},
	    {"% .0", "d", "0", " ", 1},
	    {"%08.3", "d", "-37", "    -037", 8},
	    {"%#", "x", "ff", "0xff", 4},
	    {"%#", "X", "FF", "0XFF", 4},
	    {"%#", "d", "37", "0X37", 4},
	    {"%#.4", "x", "ff", "0x00ff", 6},
	    {"%#06", "x", "ff", "0x00ff", 6},
	    {"%#06", "X", "FF", "0X00FF", 6},
	    {"%#-8", "x", "ff", "0xff    ", 8},
	    {"%#5", "x", "0", "  0x0", 5},
	    {"%.2", "s", "hello", "he", 2},
	    {"%.", "s", "hello", "", 0},
	    {"%5.3", "s", "hello", "  hel", 5},
	    {"%8", "s", "hello", "   hello", 8},
	    {"%-8", "s", "hello", "hello   ", 8},
	    {"%5", "c", "a", "    a", 5},
	    {"%", "c", "", g_zero, 1},
	    {"%5", "c", "", "    " + g_zero, 5},
	    {"%-5", "c", "", g_zero + "    ", 5},
	    {"%05", "c", "", "0000" + g_zero, 5},
	    {"%", "p", "ff", "0xff", 4},
	    {"%.5", "p", "ff", "0xff", 4},
	    {"%10", "p", "ff", "      0xff", 10},
	    {"%-10", "p", "ff", "0xff      ", 10},
	    {"%5", "%", "%", "    %", 5},
	    {"%'5", "d", "37", "   37", 5},
	    {"%.0", "p", "0", "0x", 2},
	    {"%.-1", "s", "hello", "", 0},
	    {"%.-1", "d", "7", "7", 1},
	    {"%08", "s", "a-b", "-0000a0b", 8},
	    {"%05.3", "d", "-37", " -037", 5},
	    {"%2", "d", "37", "37", 2},
	    {"%.3", "u", "7", "007", 3},
	    {"%.4", "x", "ff", "00ff", 4},
	    {"%.2", "d", "-37", "-37", 3},
	    {"% #06", "x", "ff", " 0x0ff", 6},
	    {"% #05", "x", "ff", " 0xff", 5},
	    {"% #06", "d", "37", " 00X37", 6},
	    {"% 01", "d", "0", " 0", 2},
	    {"%010", "d", "7", "0000000007", 10},
	};

	for (const FlagCase &t : cases)
	{
		char *s = xel_strdup(t.s);
		// No case expects -1, so a size that was never set shows up as a mismatch.
		int   size = -1;
		// The copy of print is handed over to the call; the test frees only the head and the
		// result.
		char *final =
		    xel_flag_transform(s, xel_strdup(t.print.c_str()), t.type, &size);

		ASSERT_NE(final, nullptr) << t.s << t.type;
		EXPECT_EQ(size, t.size) << t.s << t.type << " \"" << t.print << '"';
		// With a wrong size the comparison could read beyond the end of the result.
		if (size == t.size)
		{
			EXPECT_EQ(std::string(final, static_cast<size_t>(size)), t.final)
			    << t.s << t.type << " \"" << t.print << '"';
		}
		free(final);
		free(s);
	}
}

TEST(FlagTransform, RefusesWidthsAndPrecisionsBeyondTheIntRange)
{
	// Each number lies just outside the int range or far beyond it. 4294967296 is 2 to the 32nd,
	// which would pass as width 0 if it were cut to 32 bits.
	const char *heads[] = {"%2147483648", "%99999999999", "%.2147483648",
	    "%.-2147483649", "%-2147483648", "%04294967296"};

	for (const char *h : heads)
	{
		char *s = xel_strdup(h);
		char *print = xel_strdup("7");
		int   size = 0;

		// Called once both copies exist, so that their own allocations stay out of the count
		// checked below.
		arm_malloc_failure(0);
		EXPECT_EQ(xel_flag_transform(s, print, "d", &size), nullptr) << h;
		EXPECT_LE(malloc_calls(), 0) << h << ": no fill may be attempted";
		free(s);
	}
}

} // namespace
