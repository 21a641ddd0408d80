// The server's record driven directly: its handlers called as the kernel
// would, with this process as the sender, so every answer is a SIGUSR1
// waiting for take_signal here.
#include <gtest/gtest.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include "processes.h"
#include "server.h"

int server_main(void);

namespace
{

// Standard signals do not queue, so each answer is taken before the next
// bit: the result is 1 when this bit was answered.
int deliver_from(int bit, pid_t pid)
{
	siginfo_t info = {};

	info.si_pid = pid;
	if (bit)
		sig_handler_1(SIGUSR1, &info, nullptr);
	else
		sig_handler_2(SIGUSR2, &info, nullptr);
	return (take_signal(10).signo == SIGUSR1);
}

int deliver(int bit)
{
	return (deliver_from(bit, getpid()));
}

int deliver_all(std::initializer_list<int> bits)
{
	int answered = 0;

	for (int bit : bits)
		answered += deliver(bit);
	return (answered);
}

int answers()
{
	return (take_signal(10).signo == SIGUSR1);
}

// Runs concat_msg with its output caught.
std::string consume()
{
	int       fds[2];
	const int saved = dup(1);

	if (pipe(fds) != 0)
		abort();
	dup2(fds[1], 1);
	concat_msg();
	dup2(saved, 1);
	close(saved);
	close(fds[1]);
	std::string out = read_all(fds[0], 100);
	close(fds[0]);
	return (out);
}

class ServerRecord : public testing::Test
{
  protected:
	void SetUp() override
	{
		init_message();
		line.held.store(0);
		line.last_pid.store(0);
		line.run.store(0);
	}

	void TearDown() override
	{
		free(message.text);
		message.text = nullptr;
	}
};

TEST_F(ServerRecord, SevenBitsMakeACharacterMostSignificantFirst)
{
	EXPECT_EQ(deliver_all({1, 0, 0, 1, 0, 0, 0}), 7);
	EXPECT_EQ(message.count_bits.load(), 7u);
	EXPECT_EQ(message.character.load(), 'H');
	EXPECT_EQ(consume(), "");
	EXPECT_STREQ(message.text, "H");
	EXPECT_EQ(message.count_bits.load(), 0u);
	EXPECT_EQ(message.character.load(), 0);
}

TEST_F(ServerRecord, ABitAfterACompleteCharacterWaitsForTheMainLoop)
{
	ASSERT_EQ(deliver_all({1, 1, 0, 1, 0, 0, 1}), 7); // "i"
	// The next character's first bit, before consumption.
	EXPECT_EQ(deliver(1), 0) << "answered before it was recorded";
	EXPECT_EQ(message.count_bits.load(), 7u) << "count passed 7";
	EXPECT_EQ(message.character.load(), 'i') << "the character was changed";
	EXPECT_EQ(deliver(0), 0) << "an unpaced extra bit was taken";
	consume();
	EXPECT_STREQ(message.text, "i");
	EXPECT_EQ(message.count_bits.load(), 1u);
	EXPECT_EQ(message.character.load(), 64);
	EXPECT_EQ(answers(), 1) << "the held bit is answered once recorded";
}

TEST_F(ServerRecord, ANewMessagesFirstBitRightAfterTheTerminator)
{
	ASSERT_EQ(deliver_all({1, 0, 1, 0, 0, 1, 0}), 7); // "R"
	consume();
	ASSERT_EQ(deliver_all({0, 0, 0, 0, 0, 0, 0}), 7); // the terminator
	EXPECT_EQ(deliver(1), 0);
	EXPECT_EQ(consume(), "R\n");
	EXPECT_EQ(message.count_bits.load(), 1u);
	EXPECT_EQ(message.character.load(), 64);
	EXPECT_STREQ(message.text, "");
	EXPECT_EQ(answers(), 1);
	EXPECT_EQ(deliver_all({0, 0, 0, 0, 0, 1}), 6); // "A" with the bit above
	consume();
	EXPECT_STREQ(message.text, "A");
}

} // namespace

namespace
{

// An answer that fails inside a handler (the sender is gone) must not
// change errno under the code the handler interrupted.
TEST_F(ServerRecord, HandlersLeaveErrnoAsTheyFoundIt)
{
	const pid_t gone = fork();

	if (gone == 0)
		_exit(0);
	ASSERT_EQ(wait_exit(gone, 5000), 0);
	siginfo_t info = {};

	info.si_pid = gone;
	errno = EINTR;
	sig_handler_1(SIGUSR1, &info, nullptr);
	EXPECT_EQ(errno, EINTR);
	sig_handler_2(SIGUSR2, &info, nullptr);
	EXPECT_EQ(errno, EINTR);
}

TEST_F(ServerRecord, ADeadSendersMessageIsDroppedAfterASecondOfQuiet)
{
	const pid_t gone = fork();

	if (gone == 0)
		_exit(0);
	ASSERT_EQ(wait_exit(gone, 5000), 0);
	for (int bit : {1, 0, 1})
		deliver_from(bit, gone);
	watch_for_stale_message();
	EXPECT_EQ(message.count_bits.load(), 3u) << "dropped before its time";
	usleep(1100000);
	watch_for_stale_message();
	EXPECT_EQ(message.count_bits.load(), 0u);
	EXPECT_EQ(message.character.load(), 0);
	EXPECT_STREQ(message.text, "");
}

TEST_F(ServerRecord, ALiveSendersQuietMessageIsKept)
{
	deliver_all({1, 0, 1});
	watch_for_stale_message();
	usleep(1100000);
	watch_for_stale_message();
	EXPECT_EQ(message.count_bits.load(), 3u);
	EXPECT_EQ(message.character.load(), 64 + 16);
}

// The real start-up, in a child: a signal the server leaves alone
// interrupts its main loop and reads back what was installed for the two
// bits.
void report_installed(int)
{
	struct sigaction one = {};
	struct sigaction two = {};

	sigaction(SIGUSR1, nullptr, &one);
	sigaction(SIGUSR2, nullptr, &two);
	const bool sound = one.sa_sigaction == sig_handler_1
	    && two.sa_sigaction == sig_handler_2 && (one.sa_flags & SA_SIGINFO)
	    && (two.sa_flags & SA_SIGINFO)
	    && sigismember(&one.sa_mask, SIGUSR2) == 1
	    && sigismember(&two.sa_mask, SIGUSR1) == 1;
	_exit(sound ? 0 : 1);
}

TEST(ServerStart, EachBitHandlerBlocksTheOther)
{
	int         out[2];
	std::string pid_line;

	ASSERT_EQ(pipe(out), 0);
	const pid_t child = fork();
	if (child == 0)
	{
		dup2(out[1], 1);
		signal(SIGWINCH, report_installed);
		server_main();
	}
	close(out[1]);
	// The pid line comes once the handlers are in place.
	ASSERT_TRUE(read_lines(out[0], pid_line, 1, 10000));
	kill(child, SIGWINCH);
	EXPECT_EQ(wait_exit(child, 10000), 0);
	close(out[0]);
}

} // namespace
