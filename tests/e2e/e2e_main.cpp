#include <gtest/gtest.h>
#include <csignal>

// SIGUSR1 and SIGUSR2 stay blocked in the test process, before any thread
// exists, so that they wait for sigtimedwait instead of ending the test.
int main(int argc, char **argv)
{
	sigset_t bits;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	sigprocmask(SIG_BLOCK, &bits, nullptr);
	signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return (RUN_ALL_TESTS());
}
