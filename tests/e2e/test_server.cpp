#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// The test stands in for a client: each bit goes after the answer to the
// one before. Returns how many answers came, all from the server.
int	send_paced(const t_server &s, const std::vector<int> &bits)
{
	int	answers = 0;

	for (int bit : bits)
	{
		kill(s.pid, bit ? SIGUSR1 : SIGUSR2);
		const t_taken	t = take_signal(5000);

		if (t.signo != SIGUSR1 || t.from != s.pid)
			break ;
		answers++;
	}
	return (answers);
}

// A bit whose siginfo names the given sender, as another pid namespace or
// the kernel would deliver it (si_pid 0), or as if the server sent it.
void	send_as(const t_server &s, int bit, pid_t sender)
{
	siginfo_t	info = {};

	info.si_signo = bit ? SIGUSR1 : SIGUSR2;
	info.si_code = SI_QUEUE;
	info.si_pid = sender;
	info.si_uid = getuid();
	syscall(SYS_rt_sigqueueinfo, s.pid, info.si_signo, &info);
}

// Such bits are recorded but never answered: kill(0, ...) would reach the
// server's whole process group, and an answer to itself would be taken for
// one more bit. Either would shift this message.
TEST(Server, RecordsButNeverAnswersUnknownSendersOrItself)
{
	t_server				s = start_server(SERVER_PATH);
	const std::vector<int>	bits = bits_of("AB");

	for (size_t i = 0; i < bits.size(); i++)
	{
		if (i == 0 || i == 8)
		{
			send_as(s, bits[i], i == 0 ? 0 : s.pid);
			EXPECT_EQ(take_signal(300).signo, 0) << "bit " << i << " answered";
			continue ;
		}
		ASSERT_EQ(send_paced(s, {bits[i]}), 1) << "bit " << i;
	}
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"AB"});
	stop_server(s);
}

TEST(Server, WritesItsPidAloneAtStart)
{
	t_server	s = start_server(SERVER_PATH);

	ASSERT_GT(s.pid, 0);
	EXPECT_EQ(s.pid, s.child.pid);
	s.out += read_all(s.child.out, 300);
	EXPECT_EQ(s.out, std::to_string(s.pid) + "\n");
	stop_server(s);
}

TEST(Server, AnswersEveryBitOnceTerminatorsIncluded)
{
	t_server	s = start_server(SERVER_PATH);
	const std::vector<int>	hi = bits_of("Hi");

	ASSERT_EQ(hi.size(), 21u);
	EXPECT_EQ(send_paced(s, hi), 21);
	EXPECT_EQ(send_paced(s, bits_of("")), 7);
	EXPECT_EQ(take_signal(300).signo, 0) << "an answer too many";
	ASSERT_TRUE(await_lines(s, 2, 5000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"Hi", ""}));
	stop_server(s);
}

TEST(Server, PrintsEachMessageOnItsLineWhateverTheBytes)
{
	t_server	s = start_server(SERVER_PATH, {});
	const std::vector<std::string>	sent = {"", "two\nlines",
		std::string("\xC3\xA9", 2), std::string("ab\x80" "cd", 5),
		"ignored args change nothing"};

	for (const std::string &m : sent)
		ASSERT_EQ(send_paced(s, bits_of(m)), static_cast<int>(bits_of(m).size()));
	// 0xC3 arrives as 67, 0xA9 as 41; 0x80 ends a message early.
	ASSERT_TRUE(await_lines(s, 7, 5000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"", "two", "lines",
		"C)", "ab", "cd", "ignored args change nothing"}));
	stop_server(s);
}

TEST(Server, IgnoresItsArguments)
{
	t_child		c = spawn({SERVER_PATH, "some", "arguments"});
	t_server	s;

	s.child = c;
	ASSERT_TRUE(read_lines(c.out, s.out, 1, 5000));
	s.pid = std::stoi(s.out);
	EXPECT_EQ(send_paced(s, bits_of("ok")), 21);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"ok"});
	stop_server(s);
}

TEST(Server, ANewSendersFirstBitRightAfterATerminatorStartsTheNextMessage)
{
	t_server				s = start_server(SERVER_PATH);
	const std::vector<int>	second = bits_of("cd");

	for (int round = 0; round < 20; round++)
	{
		// The next message's first bit follows the terminator's answer at
		// once, as a new client's would, whether or not the server has
		// consumed the terminator yet.
		ASSERT_EQ(send_paced(s, bits_of("ab")), 21);
		ASSERT_EQ(send_paced(s, second), 21);
	}
	ASSERT_TRUE(await_lines(s, 40, 10000));
	for (const std::string &line : message_lines(s))
		EXPECT_TRUE(line == "ab" || line == "cd") << line;
	EXPECT_EQ(message_lines(s).size(), 40u);
	stop_server(s);
}

TEST(Server, AnUnpacedFloodNeitherCrashesNorCorruptsIt)
{
	t_server	s = start_server(SERVER_PATH);
	const pid_t	flooder = fork();

	if (flooder == 0)
	{
		signal(SIGUSR1, SIG_IGN);
		sigset_t	none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		unsigned	x = 12345;
		for (int i = 0; i < 200000; i++)
		{
			x = x * 1103515245 + 12345;
			kill(s.pid, (x >> 16) & 1 ? SIGUSR1 : SIGUSR2);
		}
		_exit(0);
	}
	ASSERT_EQ(wait_exit(flooder, 60000), 0);
	// Answers to the flood may still be queued for us: drop them.
	while (take_signal(100).signo != 0)
	{
	}
	usleep(1600000);	// the flooder is gone: the server resynchronises
	ASSERT_EQ(kill(s.pid, 0), 0) << "the server died";
	EXPECT_EQ(send_paced(s, bits_of("intact")), 49);
	const size_t	before = message_lines(s).size();
	s.out += read_all(s.child.out, 300);
	const std::vector<std::string>	lines = message_lines(s);
	ASSERT_GT(lines.size(), 0u);
	EXPECT_EQ(lines.back(), "intact") << before << " lines before";
	stop_server(s);
}

}
