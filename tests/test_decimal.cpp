/*
 * Checks the conversions between decimal text and integers, and the functions that write numbers
 * and characters to a descriptor. The text tests compare results at the limits of each type. The
 * output tests capture descriptor 1 and also look at the size of each write, and the last one
 * interrupts a blocked write on a real pipe with a timer signal.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "libxel.h"
#include "seams.h"

namespace
{

TEST(Atoi, ReadsWhiteSpaceSignAndDigits)
{
	// Neither byte is white space, so reading stops before the 5. Byte 200 is negative where char
	// is signed.
	const char b28[] = {28, '5', '\0'};
	const char b200[] = {static_cast<char>(200), '5', '\0'};
	struct
	{
		const char *s;
		int         want;
	} cases[] = {
	    {"7", 7},
	    {" \t\n\v\f\r+7", 7},
	    {"-7abc", -7},
	    {"12 34", 12},
	    {"", 0},
	    {"abc", 0},
	    {"+", 0},
	    {"-", 0},
	    {"+-5", 0},
	    {"-+5", 0},
	    {"--5", 0},
	    {b28, 0},
	    {b200, 0},
	    {"0000000000000000000000001", 1},
	    {"-0", 0},
	    {"  -42x", -42},
	};

	for (const auto &t : cases)
		EXPECT_EQ(xel_atoi(t.s), t.want) << '"' << t.s << '"';
}

// Below the threshold the result is the low 32 bits of the 64-bit value: 9223372036854775799 ends
// in fffffff7, which is -9. From 9223372036854775800 on, the result is fixed at -1, or 0 after a
// minus, though the low bits of that value would give -8.
TEST(Atoi, WrapsToThirtyTwoBitsAndStopsAtTheThreshold)
{
	struct
	{
		const char *s;
		int         want;
	} cases[] = {
	    {"2147483647", 2147483647},
	    {"2147483648", -2147483647 - 1},
	    {"-2147483648", -2147483647 - 1},
	    {"-2147483649", 2147483647},
	    {"4294967295", -1},
	    {"4294967296", 0},
	    {"922337203685477580", -858993460},
	    {"-922337203685477580", 858993460},
	    {"9223372036854775799", -9},
	    {"-9223372036854775799", 9},
	    {"9223372036854775800", -1},
	    {"9223372036854775807", -1},
	    {"99999999999999999999", -1},
	    {"-9223372036854775800", 0},
	    {"-9223372036854775808", 0},
	    {"-99999999999999999999", 0},
	    {"9223372036854775799123", -1},
	};

	for (const auto &t : cases)
		EXPECT_EQ(xel_atoi(t.s), t.want) << t.s;
}

// INT64_MIN has no positive counterpart in int64_t, so negating it first would overflow.
TEST(Itoa, MakesSignedDecimalWithoutNegatingTheMinimum)
{
	struct
	{
		int64_t     n;
		const char *want;
	} cases[] = {
	    {0, "0"},
	    {7, "7"},
	    {-7, "-7"},
	    {10, "10"},
	    {-10, "-10"},
	    {INT64_MAX, "9223372036854775807"},
	    {INT64_MIN, "-9223372036854775808"},
	    {-1, "-1"},
	    {1000000, "1000000"},
	};

	for (const auto &t : cases)
	{
		char *s = xel_itoa(t.n);

		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, t.want);
		free(s);
	}
}

TEST(Utoa, MakesUnsignedDecimal)
{
	struct
	{
		uint64_t    n;
		const char *want;
	} cases[] = {
	    {0, "0"},
	    {10, "10"},
	    {UINT64_MAX, "18446744073709551615"},
	    {9, "9"},
	};

	for (const auto &t : cases)
	{
		char *s = xel_utoa(t.n);

		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, t.want);
		free(s);
	}
}

struct PutCase
{
	int         n;
	bool        endl;
	const char *want;
};

TEST(PutNbr, WritesOneByteAPerWriteCall)
{
	const PutCase cases[] = {
	    {-2147483647 - 1, false, "-2147483648"},
	    {0, true, "0\n"},
	    {2147483647, false, "2147483647"},
	    {-1, true, "-1\n"},
	    {42, false, "42"},
	};

	for (const PutCase &t : cases)
	{
		start_capture();
		if (t.endl)
			xel_putnbrendl_fd(t.n, 1);
		else
			xel_putnbr_fd(t.n, 1);
		const std::string out = stop_capture();

		EXPECT_EQ(out, t.want);
		// One entry of size 1 per byte: "0\n" must come from two writes.
		EXPECT_EQ(write_sizes(), std::vector<size_t>(out.size(), 1u)) << t.n;
	}
}

TEST(PutNbr, PutNbrEndlGoesToStandardOutput)
{
	start_capture();
	xel_putnbrendl(-1);
	xel_putchar_fd('z', 1);
	EXPECT_EQ(stop_capture(), "-1\nz");
	EXPECT_EQ(write_sizes().size(), 4u);
}

} // namespace

#include <csignal>
#include <fcntl.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace
{

volatile sig_atomic_t g_alarms;

void on_alarm(int)
{
	g_alarms = g_alarms + 1;
}

// A blocked write to a full pipe that a signal interrupts must still
// deliver its byte once the reader makes room.
TEST(PutCharFd, RetriesAWriteThatASignalInterrupted)
{
	int              fds[2];
	struct sigaction act = {};
	struct sigaction old = {};
	char             buf[4096];

	ASSERT_EQ(pipe(fds), 0);
	// Non-blocking only while filling: the loop ends when a write finds the pipe full. Blocking
	// mode is then restored, so that the write of 'Q' has to wait.
	fcntl(fds[1], F_SETFL, O_NONBLOCK);
	while (write(fds[1], "f", 1) == 1)
	{
	}
	fcntl(fds[1], F_SETFL, 0);
	act.sa_handler = on_alarm;
	sigemptyset(&act.sa_mask);
	act.sa_flags = 0; // no SA_RESTART: the write really fails with EINTR
	sigaction(SIGALRM, &act, &old);
	g_alarms = 0;

	sigset_t alarm_only;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	// The reader inherits this mask, so the alarm cannot land on it and miss the thread blocked in
	// write.
	pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
	std::thread reader(
	    [&]()
	    {
		    // The alarm comes after 50 ms and the reader starts after 300, so the signal finds the
		    // pipe still full.
		    usleep(300000);
		    std::string got;
		    ssize_t     n;
		    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
			    got.append(buf, static_cast<size_t>(n));
		    EXPECT_EQ(got.back(), 'Q');
		    // A retry must not deliver the byte twice.
		    EXPECT_EQ(got.find('Q'), got.size() - 1);
	    });
	pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
	struct itimerval tv = {};
	tv.it_value.tv_usec = 50000;
	setitimer(ITIMER_REAL, &tv, nullptr);
	xel_putchar_fd('Q', fds[1]);
	// Closed before the join: the reader loops until end of file, which comes only when the write
	// end is gone.
	close(fds[1]);
	reader.join();
	close(fds[0]);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_GE(g_alarms, 1) << "the signal never interrupted the write";
}

} // namespace
