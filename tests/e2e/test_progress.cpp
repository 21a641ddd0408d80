// The line of progress in the real client: its standard error on a
// pseudo-terminal or a pipe, sending to the test process, which answers
// slowly. (tests/steps/test_progress_steps.cpp drives the steps.)
#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "processes.h"
#include "stream.h"
#include "client.h"

namespace
{
// The test process stands in for the server, answering each bit 30 ms
// after it came, so that the message takes about two seconds.
const int g_answer_ms = 30;

// Answers every bit of text, slowly; false when one did not come.
bool answer_slowly(const t_child &client, const std::string &text)
{
	const size_t bits = g_char_bits * (text.size() + 1);

	for (size_t i = 0; i < bits; i++)
	{
		if (i > 0)
			usleep(g_answer_ms * 1000);
		const t_taken t = take_signal(30000);
		if (t.signo == 0 || t.from != client.pid)
			return (false);
		kill(t.from, SIGUSR1);
	}
	return (true);
}

// What the terminal got until the client closed it.
std::string read_terminal(int master)
{
	std::string got;
	char        buf[4096];

	for (;;)
	{
		struct pollfd ready = {master, POLLIN, 0};

		if (poll(&ready, 1, 5000) <= 0)
			break;
		const ssize_t n = read(master, buf, sizeof(buf));
		if (n <= 0)
			break; // EIO once the client has closed its end
		got.append(buf, static_cast<size_t>(n));
	}
	return (got);
}

TEST(Progress, ShowsOnATerminalAndIsClearedAtTheEnd)
{
	const std::string text = "slow going";
	int               master = -1;
	int               slave = -1;

	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	t_child c = spawn_prepared({CLIENT_PATH, own_pid(), text},
	    [slave]
	    {
		    dup2(slave, 2);
		    close(slave);
	    });
	close(slave);
	EXPECT_TRUE(answer_slowly(c, text));
	EXPECT_EQ(wait_exit(c.pid, 10000), 0);
	const std::string got = read_terminal(master);
	close(master);
	const std::string drawn = "\rclient: sent ";
	const size_t      last = got.rfind(drawn);

	ASSERT_NE(got.find(drawn), std::string::npos) << got;
	EXPECT_NE(got.find(" of 10 bytes, "), std::string::npos) << got;
	// The last drawing, then as many spaces over it, the cursor back at
	// the start of the line: a clean line for whatever comes next.
	ASSERT_NE(last, std::string::npos);
	const size_t end_of_text = got.find('\r', last + 1);
	ASSERT_NE(end_of_text, std::string::npos) << got;
	const size_t length = end_of_text - last - 1;
	EXPECT_EQ(got.substr(end_of_text), "\r" + std::string(length, ' ') + "\r")
	    << got;
	EXPECT_EQ(read_all(c.out, 500), std::to_string(c.pid) + "\n");
	close_child(c);
}

TEST(Progress, NeverShowsInAPipe)
{
	const std::string text = "slow going";
	t_child           c = spawn({CLIENT_PATH, own_pid(), text});

	EXPECT_TRUE(answer_slowly(c, text));
	EXPECT_EQ(wait_exit(c.pid, 10000), 0);
	EXPECT_EQ(read_all(c.err, 500), "");
	close_child(c);
}

} // namespace
