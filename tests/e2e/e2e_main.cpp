#include <gtest/gtest.h>
#include <csignal>

// Never runs: the signals stay blocked.
static void caught(int)
{
}

// SIGUSR1 and SIGUSR2 stay blocked in the test process, before any thread
// exists, so that they wait for sigtimedwait instead of ending the test.
// Both are caught as well, as a receiver's must be for a client to send to
// it.
int main(int argc, char **argv)
{
	sigset_t         bits;
	struct sigaction act = {};

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	sigprocmask(SIG_BLOCK, &bits, nullptr);
	act.sa_handler = caught;
	sigaction(SIGUSR1, &act, nullptr);
	sigaction(SIGUSR2, &act, nullptr);
	signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return (RUN_ALL_TESTS());
}
