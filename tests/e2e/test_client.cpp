#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// The test stands in for the server: it takes the client's signals and
// answers them (or not) itself.
struct Received
{
	std::vector<int>	bits;
	bool				from_client = true;
};

// Answers every bit but the last `unanswered_tail` ones, and stops once
// the client has ended and nothing more arrives.
Received	receive(const t_child &client, size_t expected, size_t unanswered_tail)
{
	Received	r;

	while (true)
	{
		const t_taken	t = take_signal(2000);

		if (t.signo == 0)
			break ;
		r.bits.push_back(t.signo == SIGUSR1 ? 1 : 0);
		r.from_client = r.from_client && t.from == client.pid;
		if (r.bits.size() + unanswered_tail <= expected)
			kill(t.from, SIGUSR1);
		if (r.bits.size() >= expected)
			break ;
	}
	return (r);
}

std::string	own_pid()
{
	return (std::to_string(getpid()));
}

TEST(Client, SendsTheWorkedExampleBitForBit)
{
	t_child			c = spawn({CLIENT_PATH, own_pid(), "Hi"});
	const Received	r = receive(c, 21, 0);
	const std::vector<int>	want = {1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1,
		0, 0, 0, 0, 0, 0, 0};

	EXPECT_EQ(r.bits, want);
	EXPECT_TRUE(r.from_client);
	EXPECT_EQ(wait_exit(c.pid, 5000), 0);
	EXPECT_EQ(read_all(c.out, 500), std::to_string(c.pid) + "\n");
	EXPECT_EQ(read_all(c.err, 200), "");
	EXPECT_EQ(take_signal(200).signo, 0) << "a signal after the terminator";
	close_child(c);
}

TEST(Client, SendsSevenLowBitsOfEveryByte)
{
	const std::string	cases[] = {"", std::string("\xC3\xA9\x80\xFF", 4),
		"\x01\x7F", "line\nbreak"};

	for (const std::string &msg : cases)
	{
		t_child			c = spawn({CLIENT_PATH, own_pid(), msg});
		const std::vector<int>	want = bits_of(msg);
		const Received	r = receive(c, want.size(), 0);

		EXPECT_EQ(r.bits, want) << msg;
		EXPECT_EQ(wait_exit(c.pid, 5000), 0);
		close_child(c);
	}
}

TEST(Client, WaitsForEveryAnswerTheLastIncluded)
{
	t_child	c = spawn({CLIENT_PATH, own_pid(), "A"});

	// Withheld answer: no second bit may come.
	ASSERT_EQ(take_signal(2000).signo, SIGUSR1);
	EXPECT_EQ(take_signal(400).signo, 0) << "sent without an answer";
	kill(c.pid, SIGUSR1);
	const t_taken	second = take_signal(2000);
	EXPECT_EQ(second.signo, SIGUSR2);
	kill(c.pid, SIGUSR1);
	// The rest, the terminator's last bit unanswered for now: the client
	// must not end while that bit may still be pending at the server, or
	// the next client's first bit could merge with it.
	const Received	r = receive(c, 12, 1);
	EXPECT_EQ(r.bits.size(), 12u);
	EXPECT_EQ(wait_exit(c.pid, 400), -1) << "ended before the last answer";
	kill(c.pid, SIGUSR1);
	EXPECT_EQ(wait_exit(c.pid, 3000), 0);
	EXPECT_EQ(take_signal(200).signo, 0) << "a bit after the terminator";
	close_child(c);
}

TEST(Client, WrongArgumentCountsPrintUsageAndSendNothing)
{
	const std::vector<std::vector<std::string>>	cases = {
		{CLIENT_PATH}, {CLIENT_PATH, own_pid()},
		{CLIENT_PATH, own_pid(), "a", "b"},
	};

	for (const auto &argv : cases)
	{
		t_child	c = spawn(argv);

		EXPECT_EQ(wait_exit(c.pid, 5000), 0);
		EXPECT_EQ(read_all(c.out, 500),
			"usage: ./client [server pid] [message]\n");
		close_child(c);
	}
	EXPECT_EQ(take_signal(300).signo, 0);
}

TEST(Client, RefusesPidTextsThatAreNotAPositiveWholeNumber)
{
	// Each would reach this very process if it were read loosely.
	const std::string	pid = own_pid();
	const std::string	cases[] = {"0", "-" + pid, "abc", pid + "abc",
		pid + " ", std::to_string(getpid() + 4294967296LL), "++" + pid, "",
		"2147483648", "-0", "+", " "};

	for (const std::string &text : cases)
	{
		const t_run	r = run_client(text, "x", 10000);

		EXPECT_EQ(r.status, 1) << '"' << text << '"';
		EXPECT_EQ(r.err.rfind("client: ", 0), 0u) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
	}
	EXPECT_EQ(take_signal(300).signo, 0) << "a refused pid was signalled";

	// Accepted forms: white space and one "+" in front.
	for (const std::string &text : {" \t+" + pid, "000" + pid})
	{
		t_child			c = spawn({CLIENT_PATH, text, ""});
		const Received	r = receive(c, 7, 0);

		EXPECT_EQ(r.bits.size(), 7u) << text;
		EXPECT_EQ(wait_exit(c.pid, 5000), 0);
		close_child(c);
	}
}

TEST(Client, StopsWhenABitCannotBeDelivered)
{
	t_child	gone = spawn({"/bin/true"});

	ASSERT_EQ(wait_exit(gone.pid, 5000), 0);
	close_child(gone);
	const t_run	r = run_client(std::to_string(gone.pid), "x", 10000);

	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("client: "), std::string::npos) << r.err;
}

TEST(Client, GivesUpOnAServerThatNeverAnswers)
{
	t_child	c = spawn({CLIENT_PATH, own_pid(), "x"});

	ASSERT_EQ(take_signal(2000).signo, SIGUSR1);	// "x" begins with a 1
	const int	status = wait_exit(c.pid, 15000);

	EXPECT_EQ(status, 3);
	EXPECT_NE(read_all(c.err, 500).find("no acknowledgement"),
		std::string::npos);
	EXPECT_EQ(take_signal(100).signo, 0) << "sent without an answer";
	close_child(c);
}

TEST(Client, NoticesAServerThatDisappears)
{
	t_child	sleeper = spawn({"/bin/sleep", "30"});
	t_child	c;

	usleep(100000);
	// sleep ignores nothing: the first bit ends it, so no answer can come.
	c = spawn({CLIENT_PATH, std::to_string(sleeper.pid), "x"});
	EXPECT_EQ(wait_exit(sleeper.pid, 5000), 128 + SIGUSR1);
	EXPECT_EQ(wait_exit(c.pid, 4000), 3) << "waited the full silence";
	EXPECT_NE(read_all(c.err, 500).find("gone away"), std::string::npos);
	close_child(c);
	close_child(sleeper);
}

}
