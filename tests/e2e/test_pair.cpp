#include <gtest/gtest.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

std::string	pid_text(const t_server &s)
{
	return (std::to_string(s.pid));
}

TEST(Pair, CarriesTheEdgeCases)
{
	t_server	s = start_server();
	const std::vector<std::string>	sent = {"Hi", "", "with\nnewline",
		std::string("split\x80here", 10), std::string("\xC3\xA9t\xC3\xA9", 6)};

	for (const std::string &m : sent)
	{
		const t_run	r = run_client(pid_text(s), m);

		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
	}
	ASSERT_TRUE(await_lines(s, 7, 10000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"Hi", "", "with",
		"newline", "split", "here", "C)tC)"}));
	stop_server(s);
}

TEST(Pair, HundredBackToBackClientsWithRandomMessages)
{
	t_server					s = start_server();
	std::vector<std::string>	sent;

	for (unsigned i = 0; i < 100; i++)
	{
		// Bytes 1 to 127 except the newline, which would split the line.
		std::string	m = random_text(i, i % 37 * 3, 1, 127);

		for (char &c : m)
			c = (c == '\n') ? 'n' : c;
		sent.push_back(m);
		const t_run	r = run_client(pid_text(s), m);
		ASSERT_EQ(r.status, 0) << "client " << i << ": " << r.err;
	}
	ASSERT_TRUE(await_lines(s, 100, 30000));
	EXPECT_EQ(message_lines(s), sent);
	stop_server(s);
}

TEST(Pair, EveryByteValueFromOneTo127)
{
	t_server	s = start_server();
	std::string	all;

	for (int c = 1; c <= 127; c++)
		all.push_back(static_cast<char>(c));
	ASSERT_EQ(run_client(pid_text(s), all).status, 0);
	ASSERT_TRUE(await_lines(s, 2, 10000));
	EXPECT_EQ(s.out.substr(s.out.find('\n') + 1), all + "\n");
	stop_server(s);
}

TEST(Pair, TheLongestSingleArgument)
{
	t_server			s = start_server();
	const std::string	m = random_text(7, 131071, 32, 126);
	const t_run			r = run_client(pid_text(s), m, 600000);

	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(await_lines(s, 1, 30000));
	ASSERT_EQ(message_lines(s).size(), 1u);
	EXPECT_TRUE(message_lines(s)[0] == m) << "the long message was damaged";
	stop_server(s);
}

TEST(Pair, NothingIsLostWhileTheOutputIsBlocked)
{
	t_server			s = start_server();
	const std::string	first = random_text(3, 6000, 'a', 'z');

	// A small pipe that nobody reads: the server's write blocks while the
	// next client's bits interrupt it.
	fcntl(s.child.out, F_SETPIPE_SZ, 4096);
	ASSERT_EQ(run_client(pid_text(s), first).status, 0);
	t_child		second = spawn({CLIENT_PATH, pid_text(s), "second message"});
	usleep(1500000);
	// Now a slow reader.
	std::string	&out = s.out;
	char		buf[512];
	while (std::count(out.begin(), out.end(), '\n') < 3)
	{
		const ssize_t	n = read(s.child.out, buf, sizeof(buf));
		if (n <= 0)
			break ;
		out.append(buf, static_cast<size_t>(n));
		usleep(2000);
	}
	EXPECT_EQ(wait_exit(second.pid, 20000), 0);
	close_child(second);
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{first,
		"second message"}));
	stop_server(s);
}

TEST(Pair, AKilledClientDoesNotShiftTheNextMessage)
{
	t_server	s = start_server();
	t_child		victim = spawn({CLIENT_PATH, pid_text(s),
		random_text(5, 5000, 'a', 'z')});

	usleep(100000);	// well inside its 35,000 bits
	kill(victim.pid, SIGKILL);
	EXPECT_EQ(wait_exit(victim.pid, 5000), 128 + SIGKILL);
	close_child(victim);
	usleep(1600000);
	ASSERT_EQ(run_client(pid_text(s), "after the crash").status, 0);
	ASSERT_TRUE(await_lines(s, 1, 10000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"after the crash"});
	stop_server(s);
}

TEST(Pair, APausedSenderIsNeverDropped)
{
	t_server	s = start_server();
	const std::string	m = random_text(9, 3000, 'a', 'z');
	t_child				slow = spawn({CLIENT_PATH, pid_text(s), m});

	// Well inside the message's 21,000 bits, then far past the second
	// after which a dead sender's message would be dropped.
	usleep(100000);
	kill(slow.pid, SIGSTOP);
	usleep(2500000);
	kill(slow.pid, SIGCONT);
	EXPECT_EQ(wait_exit(slow.pid, 60000), 0);
	close_child(slow);
	ASSERT_TRUE(await_lines(s, 1, 10000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{m});
	stop_server(s);
}

TEST(Pair, TheSystemKillCommandIsAPeer)
{
	t_server	s = start_server();
	std::string	script = "trap '' USR1; for b in";

	for (int bit : bits_of("Hi"))
		script += bit ? " USR1" : " USR2";
	script += "; do /bin/kill -s $b " + pid_text(s) + "; sleep 0.02; done";
	t_child	sh = spawn({"/bin/sh", "-c", script});

	EXPECT_EQ(wait_exit(sh.pid, 20000), 0) << read_all(sh.err, 100);
	close_child(sh);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"Hi"});
	stop_server(s);
}

TEST(Pair, ExhaustedStorageCostsOnlyThatMessage)
{
	// This server fails every allocation of exactly 50 bytes: the join that
	// would make a 49-character text.
	t_server	s = start_server(SERVER_FAULT_PATH, {"XEL_FAIL_SIZE=50"});
	const std::string	longer(60, 'L');

	for (const std::string &m : {std::string("before"), longer,
		std::string("after")})
		ASSERT_EQ(run_client(pid_text(s), m).status, 0);
	ASSERT_TRUE(await_lines(s, 3, 10000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"before", "(null)",
		"after"}));
	stop_server(s);
}

long	resident_kib(pid_t pid)
{
	std::ifstream	status("/proc/" + std::to_string(pid) + "/status");
	std::string		word;

	while (status >> word)
	{
		if (word == "VmRSS:")
		{
			long	kib = 0;
			status >> kib;
			return (kib);
		}
	}
	return (-1);
}

TEST(Pair, ResidentMemoryStaysFlat)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's quarantine holds released blocks";
#endif
	t_server			s = start_server();
	const std::string	m = random_text(11, 300, 'a', 'z');
	long				warm = 0;

	for (int i = 0; i < 120; i++)
	{
		ASSERT_EQ(run_client(pid_text(s), m).status, 0);
		if (i == 19)
		{
			ASSERT_TRUE(await_lines(s, 20, 10000));
			warm = resident_kib(s.pid);
		}
	}
	ASSERT_TRUE(await_lines(s, 120, 10000));
	const long	after = resident_kib(s.pid);
	EXPECT_GT(warm, 0);
	EXPECT_LT(after - warm, 64) << warm << " KiB then " << after << " KiB";
	stop_server(s);
}

}
