// The server's record driven directly: its handlers called as the kernel
// would, with this process as the sender, so every answer is a SIGUSR1
// waiting for take_signal here.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include "processes.h"
#include "server.h"

namespace
{

// Standard signals do not queue, so each answer is taken before the next
// bit: the result is 1 when this bit was answered.
int	deliver_from(int bit, pid_t pid)
{
	siginfo_t	info = {};

	info.si_pid = pid;
	if (bit)
		sig_handler_1(SIGUSR1, &info, nullptr);
	else
		sig_handler_2(SIGUSR2, &info, nullptr);
	return (take_signal(10).signo == SIGUSR1);
}

int	deliver(int bit)
{
	return (deliver_from(bit, getpid()));
}

int	deliver_all(std::initializer_list<int> bits)
{
	int	answered = 0;

	for (int bit : bits)
		answered += deliver(bit);
	return (answered);
}

int	answers()
{
	return (take_signal(10).signo == SIGUSR1);
}

// Runs concat_msg with its output caught.
std::string	consume()
{
	int			fds[2];
	const int	saved = dup(1);

	if (pipe(fds) != 0)
		abort();
	dup2(fds[1], 1);
	concat_msg();
	dup2(saved, 1);
	close(saved);
	close(fds[1]);
	std::string	out = read_all(fds[0], 100);
	close(fds[0]);
	return (out);
}

class ServerRecord : public testing::Test
{
protected:
	void	SetUp() override
	{
		init_message();
		line.held.store(0);
	}

	void	TearDown() override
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
	ASSERT_EQ(deliver_all({1, 1, 0, 1, 0, 0, 1}), 7);	// "i"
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
	ASSERT_EQ(deliver_all({1, 0, 1, 0, 0, 1, 0}), 7);	// "R"
	consume();
	ASSERT_EQ(deliver_all({0, 0, 0, 0, 0, 0, 0}), 7);	// the terminator
	EXPECT_EQ(deliver(1), 0);
	EXPECT_EQ(consume(), "R\n");
	EXPECT_EQ(message.count_bits.load(), 1u);
	EXPECT_EQ(message.character.load(), 64);
	EXPECT_STREQ(message.text, "");
	EXPECT_EQ(answers(), 1);
	EXPECT_EQ(deliver_all({0, 0, 0, 0, 0, 1}), 6);	// "A" with the bit above
	consume();
	EXPECT_STREQ(message.text, "A");
}

}
