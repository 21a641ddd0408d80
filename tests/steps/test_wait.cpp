// The one wait: whose sender counts, and the timer that wakes a sleep at
// the record's deadline, with the real clock and timer.
#include <gtest/gtest.h>
#include <csignal>
#include <ctime>
#include "wait.h"

namespace
{

// Only where the kernel fills si_pid in does it name the sender: kill and
// pidfd_send_signal (SI_USER), tkill and tgkill (SI_TKILL). A queued
// signal names whoever its sender wrote in, and the kernel's own name
// nobody.
TEST(Wait, OnlyASenderTheKernelVouchesForCounts)
{
	struct Case
	{
		int   code;
		pid_t counts;
	};
	const Case cases[] = {{SI_USER, 4242}, {SI_TKILL, 4242}, {SI_QUEUE, 0},
	    {SI_TIMER, 0}, {SI_MESGQ, 0}, {SI_ASYNCIO, 0}, {SI_KERNEL, 0}};

	for (const Case &c : cases)
	{
		siginfo_t info = {};

		info.si_signo = SIGUSR1;
		info.si_code = c.code;
		info.si_pid = 4242;
		EXPECT_EQ(vouched_sender(&info), c.counts) << "si_code " << c.code;
	}
}

// The timer rings at the earliest deadline it was asked for: one that comes
// earlier moves it, one that comes later (each bit moves the deadline
// later) does not, and the wait that follows finds it not reached and asks
// again.
TEST(Wait, TheWakeRingsByTheEarliestDeadline)
{
	const int64_t ms = 1000000;
	sigset_t      set;
	t_wake        wake;
	siginfo_t     info;

	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	wake_start(&wake, SIGRTMIN);
	const int64_t start = now_ns();
	wake_by(&wake, start + 2000 * ms);
	ASSERT_EQ(wake.armed, start + 2000 * ms) << "no timer could be made";
	wake_by(&wake, start + 150 * ms);
	EXPECT_EQ(wake.armed, start + 150 * ms) << "an earlier deadline";
	wake_by(&wake, start + 300 * ms);
	EXPECT_EQ(wake.armed, start + 150 * ms) << "a later one moved the timer";
	EXPECT_EQ(
	    take_next_signal(&set, nullptr, &wake, start + 150 * ms, &info), 0);
	const int64_t woke = now_ns() - start;
	EXPECT_GE(woke, 150 * ms);
	EXPECT_LT(woke, 1000 * ms) << "the earlier deadline was missed";
	EXPECT_EQ(wake.armed, -1) << "it rang: nothing is armed";
}

} // namespace
