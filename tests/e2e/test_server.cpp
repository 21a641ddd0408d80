#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// The test stands in for a client: each bit goes after the answer to the
// one before. Returns how many answers came, all from the server.
int send_paced(
    const t_server &s, const std::vector<int> &bits, int patience_ms = 5000)
{
	int answers = 0;

	for (int bit : bits)
	{
		kill(s.pid, bit ? SIGUSR1 : SIGUSR2);
		const t_taken t = take_signal(patience_ms);

		if (t.signo != SIGUSR1 || t.from != s.pid)
			break;
		answers++;
	}
	return (answers);
}

// Bits whose siginfo names no sender, as another pid namespace or the
// kernel would deliver them (si_pid 0), or the server itself, are neither
// answered nor taken as bits: kill(0, ...) would reach the server's whole
// process group, an answer to itself would be taken for one more bit, and
// a sender that cannot be answered cannot pace itself. Either would shift
// this message.
TEST(Server, TakesNothingFromUnknownSendersOrItself)
{
	t_server               s = start_server(SERVER_PATH);
	const std::vector<int> bits = bits_of("AB");

	for (size_t i = 0; i < bits.size(); i++)
	{
		if (i == 0 || i == 8 || i == 20)
		{
			ASSERT_TRUE(forge(s.pid, SIGUSR1, i == 8 ? s.pid : 0));
			EXPECT_EQ(take_signal_after(0, s.pid).signo, 0)
			    << "bit " << i << " answered";
		}
		ASSERT_EQ(send_paced(s, {bits[i]}), 1) << "bit " << i;
	}
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"AB"});
	stop_server(s);
}

TEST(Server, WritesItsPidAloneAtStart)
{
	t_server s = start_server(SERVER_PATH);

	ASSERT_GT(s.pid, 0);
	EXPECT_EQ(s.pid, s.child.pid);
	s.out += read_all(s.child.out, 300);
	EXPECT_EQ(s.out, std::to_string(s.pid) + "\n");
	stop_server(s);
}

TEST(Server, AnswersEveryBitOnceTerminatorsIncluded)
{
	t_server               s = start_server(SERVER_PATH);
	const std::vector<int> hi = bits_of("Hi");

	ASSERT_EQ(hi.size(), 21u);
	EXPECT_EQ(send_paced(s, hi), 21);
	EXPECT_EQ(send_paced(s, bits_of("")), 7);
	EXPECT_EQ(take_signal_after(0, s.pid).signo, 0) << "an answer too many";
	ASSERT_TRUE(await_lines(s, 2, 5000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"Hi", ""}));
	stop_server(s);
}

TEST(Server, PrintsEachMessageOnItsLineWhateverTheBytes)
{
	t_server                       s = start_server(SERVER_PATH, {});
	const std::vector<std::string> sent = {"", "two\nlines",
	    std::string("\xC3\xA9", 2),
	    std::string("ab\x80"
	                "cd",
	        5),
	    "ignored args change nothing"};

	for (const std::string &m : sent)
		ASSERT_EQ(
		    send_paced(s, bits_of(m)), static_cast<int>(bits_of(m).size()));
	// 0xC3 arrives as 67, 0xA9 as 41; 0x80 ends a message early.
	ASSERT_TRUE(await_lines(s, 7, 5000));
	EXPECT_EQ(message_lines(s),
	    (std::vector<std::string>{"", "two", "lines", "C)", "ab", "cd",
	        "ignored args change nothing"}));
	stop_server(s);
}

// After a long idle spell the server is asleep, not spinning, and a bit
// wakes it at once.
TEST(Server, SleepsWhenIdleAndAnswersTheNextBit)
{
	t_server s = start_server(SERVER_PATH);

	ASSERT_EQ(send_paced(s, bits_of("early")), 42);
	usleep(1500000);
	const std::string text =
	    read_file("/proc/" + std::to_string(s.pid) + "/stat");
	ASSERT_NE(text.rfind(") "), std::string::npos);
	EXPECT_EQ(text[text.rfind(") ") + 2], 'S') << text;
	EXPECT_EQ(send_paced(s, bits_of("late")), 35);
	ASSERT_TRUE(await_lines(s, 2, 5000));
	EXPECT_EQ(message_lines(s), (std::vector<std::string>{"early", "late"}));
	stop_server(s);
}

// --help and --version, given alone, answer on standard output and exit
// 0; any other arguments change nothing, --help among them.
TEST(Server, AnswersHelpAndVersionAloneAndIgnoresOtherArguments)
{
	const std::string flags[] = {"--help", "-h", "--version"};

	for (const std::string &flag : flags)
	{
		t_child           c = spawn({SERVER_PATH, flag});
		const int         status = wait_exit(c.pid, 30000);
		const std::string out = read_all(c.out, 500);

		EXPECT_EQ(status, 0) << flag;
		EXPECT_EQ(out.rfind(flag == "--version" ? "server (xel signals) "
		                                        : "usage: ./server\n",
		              0),
		    0u)
		    << flag << ": " << out;
		close_child(c);
	}
	t_child  c = spawn({SERVER_PATH, "--help", "arguments"});
	t_server s;

	s.child = c;
	ASSERT_TRUE(read_lines(c.out, s.out, 1, 30000));
	s.pid = std::stoi(s.out);
	EXPECT_EQ(send_paced(s, bits_of("ok")), 21);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"ok"});
	stop_server(s);
}

TEST(Server, ANewSendersFirstBitRightAfterATerminatorStartsTheNextMessage)
{
	t_server               s = start_server(SERVER_PATH);
	const std::vector<int> second = bits_of("cd");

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

// A sender of some bits of "xyz" that then ends, with the next sender
// right behind it: a message cut short costs only itself, at once, and a
// finished one is printed whoever sends next.
TEST(Server, ASenderThatEndsMidMessageCostsOnlyThatMessage)
{
	const std::vector<int> xyz = bits_of("xyz");
	struct Case
	{
		size_t bits;
		bool   reaped;
	};
	const Case cases[] = {{2, true}, {7, true}, {9, true}, {13, false},
	    {27, false}, {xyz.size(), true}, {xyz.size(), false}};

	for (const Case &c : cases)
	{
		t_server s = start_server(SERVER_PATH);
		t_child  early = paced_sender(s.pid,
		     std::vector<int>(
                xyz.begin(), xyz.begin() + static_cast<long>(c.bits)));

		// Reaped, or a zombie not reaped yet.
		if (c.reaped)
			ASSERT_EQ(wait_exit(early.pid, 10000), 0);
		else
			ASSERT_TRUE(await_state(
			    [&]
			    {
				    return (has_exited(early.pid) == 1);
			    },
			    10000));
		ASSERT_EQ(send_paced(s, bits_of("after")), 42) << c.bits << " bits";
		std::vector<std::string> want = {"after"};
		if (c.bits == xyz.size())
			want.insert(want.begin(), "xyz");
		ASSERT_TRUE(await_lines(s, want.size(), 5000)) << c.bits << " bits";
		EXPECT_EQ(message_lines(s), want)
		    << c.bits << " bits, reaped " << c.reaped;
		wait_exit(early.pid, 5000);
		stop_server(s);
	}
}

TEST(Server, APausedSenderIsNeverDropped)
{
	t_server               s = start_server(SERVER_PATH);
	const std::vector<int> bits = bits_of("paused in the middle");
	t_child                slow = paced_sender(s.pid, bits, 40);

	ASSERT_TRUE(await_stopped(slow.pid, 10000));
	const int64_t stopped = ms_now();
	// The times the server has gone to sleep: once more means that it woke
	// and is done with what woke it.
	const std::string status = "/proc/" + std::to_string(s.pid) + "/status";
	const auto        slept = [&]
	{
		const std::string text = read_file(status);
		const size_t      at = text.find("\nvoluntary_ctxt_switches:");

		return (at == std::string::npos ? -1 : std::stol(text.substr(at + 25)));
	};
	long asleep = -1;
	ASSERT_TRUE(await_state(
	    [&]
	    {
		    const std::string stat =
		        read_file("/proc/" + std::to_string(s.pid) + "/stat");

		    asleep = slept();
		    return (stat.rfind(") S") != std::string::npos && asleep >= 0);
	    },
	    5000));
	// Past the second after which a dead sender's message is dropped, the
	// server has woken for its look at this quiet one, and slept again.
	EXPECT_TRUE(await_state(
	    [&]
	    {
		    return (ms_now() - stopped >= 1000 && slept() > asleep);
	    },
	    10000));
	kill(slow.pid, SIGCONT);
	EXPECT_EQ(wait_exit(slow.pid, 20000), 0);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(
	    message_lines(s), std::vector<std::string>{"paused in the middle"});
	stop_server(s);
}

// With its output on a full disk, every message line it cannot write is
// said once on standard error, its sender is not told it was delivered,
// and the next message is received as usual.
TEST(Server, SaysOnceForEachLineItCannotWrite)
{
	t_server s = start_server_on_full_disk();

	ASSERT_GT(s.pid, 0) << "not ready to serve";
	// The last bit of each is not answered: its line was lost.
	EXPECT_EQ(send_paced(s, bits_of("one"), 1000), 27);
	EXPECT_EQ(send_paced(s, bits_of("two"), 1000), 27);
	std::string err;
	EXPECT_TRUE(read_lines(s.child.err, err, 2, 5000));
	err += read_all(s.child.err, 300);
	const std::string line = "server: a message could not be written: No space"
	                         " left on device\n";
	EXPECT_EQ(err, line + line);
	EXPECT_FALSE(has_exited(s.pid));
	stop_server(s);
}

// A line cut short by a full file (here a file size limit) leaves its
// first bytes without a newline; the next message still gets a line of
// its own, and the cut one is not answered as written.
TEST(Server, ALineCutShortDoesNotSwallowTheNext)
{
	char      path[] = "/tmp/xel-cut-XXXXXX";
	const int fd = mkstemp(path);

	ASSERT_GE(fd, 0);
	close(fd);
	t_child     c = spawn({"/bin/sh", "-c",
	        "trap '' XFSZ; exec " + shell_command(SERVER_PATH) + " >" + path});
	t_server    s = {c, c.pid, ""};
	std::string out;
	ASSERT_TRUE(await_state(
	    [&]
	    {
		    out = read_file(path);
		    return (out.find('\n') != std::string::npos);
	    },
	    30000))
	    << "no pid line";
	s.pid = std::stoi(out);
	const struct rlimit small = {out.size() + 3, RLIM_INFINITY};
	const struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};

	ASSERT_EQ(prlimit(s.pid, RLIMIT_FSIZE, &small, nullptr), 0);
	EXPECT_EQ(send_paced(s, bits_of("abcdefgh"), 1000), 62);
	ASSERT_EQ(prlimit(s.pid, RLIMIT_FSIZE, &none, nullptr), 0);
	EXPECT_EQ(send_paced(s, bits_of("next")), 35);
	EXPECT_EQ(read_file(path), out + "abc\nnext\n");
	stop_server(s);
	unlink(path);
}

// A stop signal that was ignored when the server started (nohup, a
// script's background job) stays ignored; the others still end it.
TEST(Server, AStopSignalIgnoredAtStartStaysIgnored)
{
	t_child  c = spawn({"/bin/sh", "-c",
	     "trap '' HUP INT; exec " + shell_command(SERVER_PATH)});
	t_server s = {c, 0, ""};

	ASSERT_TRUE(read_lines(c.out, s.out, 1, 10000));
	s.pid = std::stoi(s.out);
	kill(s.pid, SIGHUP);
	kill(s.pid, SIGINT);
	EXPECT_EQ(send_paced(s, bits_of("still here")), 77);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"still here"});
	stop_server(s);
}

} // namespace
