// The long cases: many clients, the longest message, blocked output, a
// flood, memory over many messages. Too slow to run again under valgrind.
#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// For a failure's message: how the server ended, should it have ended on
// its own (a client that saw it go may be a moment ahead of its end).
std::string if_it_ended(t_server &s)
{
	const std::string end = server_end(s, 1000);

	return (end.empty() ? "" : "\nthe server had ended: " + end);
}

TEST(Soak, HundredBackToBackClientsWithRandomMessages)
{
	t_server                 s = start_server();
	std::vector<std::string> sent;

	for (unsigned i = 0; i < 100; i++)
	{
		// Bytes 1 to 127 except the newline, which would split the line.
		std::string m = random_text(i, i % 37 * 3, 1, 127);

		for (char &c : m)
			c = (c == '\n') ? 'n' : c;
		sent.push_back(m);
		const t_run r = run_client(pid_text(s), m);
		ASSERT_EQ(r.status, 0)
		    << "client " << i << ": " << r.err << if_it_ended(s);
	}
	ASSERT_TRUE(await_lines(s, 100, 30000)) << if_it_ended(s);
	EXPECT_EQ(message_lines(s), sent);
	stop_server(s);
}
TEST(Soak, TheLongestSingleArgument)
{
	t_server          s = start_server();
	const std::string m = random_text(7, 131071, 32, 126);
	t_child           c = spawn({CLIENT_PATH, pid_text(s), m});

	// Read as it comes: the last answer waits for the line to be written.
	ASSERT_TRUE(await_lines(s, 1, 600000)) << if_it_ended(s);
	EXPECT_EQ(wait_exit(c.pid, 30000), 0) << read_all(c.err, 100);
	close_child(c);
	ASSERT_EQ(message_lines(s).size(), 1u);
	EXPECT_TRUE(message_lines(s)[0] == m) << "the long message was damaged";
	stop_server(s);
}
long resident_kib(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string   word;

	while (status >> word)
	{
		if (word == "VmRSS:")
		{
			long kib = 0;
			status >> kib;
			return (kib);
		}
	}
	return (-1);
}
TEST(Soak, ResidentMemoryStaysFlat)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's quarantine holds released blocks";
#endif
	t_server          s = start_server();
	const std::string m = random_text(11, 300, 'a', 'z');
	long              warm = 0;

	for (int i = 0; i < 120; i++)
	{
		const t_run r = run_client(pid_text(s), m);

		ASSERT_EQ(r.status, 0) << r.err << if_it_ended(s);
		if (i == 19)
		{
			ASSERT_TRUE(await_lines(s, 20, 10000)) << if_it_ended(s);
			warm = resident_kib(s.pid);
		}
	}
	ASSERT_TRUE(await_lines(s, 120, 10000)) << if_it_ended(s);
	const long after = resident_kib(s.pid);
	EXPECT_GT(warm, 0);
	EXPECT_LT(after - warm, 64) << warm << " KiB then " << after << " KiB";
	stop_server(s);
}

// Reads the server's output a little at a time until it holds `lines`
// message lines, or the deadline passes.
void drain_slowly(t_server &s, size_t lines, int timeout_ms)
{
	for (int waited = 0; waited < timeout_ms
	     && std::count(s.out.begin(), s.out.end(), '\n')
	         < static_cast<long>(lines) + 1;
	     waited += 2)
	{
		struct pollfd p = {s.child.out, POLLIN, 0};
		char          buf[512];

		if (poll(&p, 1, 0) > 0)
		{
			const ssize_t n = read(s.child.out, buf, sizeof(buf));
			if (n <= 0)
				break;
			s.out.append(buf, static_cast<size_t>(n));
		}
		usleep(2000);
	}
}

// Waits until the process is blocked writing to a full pipe.
bool await_blocked_write(pid_t pid, int timeout_ms)
{
	return (await_state(
	    [pid]
	    {
		    return (wchan(pid).find("pipe_write") != std::string::npos);
	    },
	    timeout_ms));
}

// A small pipe that nobody reads: the server's write of a long line
// blocks, and its client waits for the answer that comes once the line is
// out. A client that waits through that gets its message across. One
// whose line stays blocked for longer than a client waits says it was not
// confirmed (the line still comes); one that gives up meanwhile leaves its
// first bit pending, and the client after it is not hurt by it.
TEST(Soak, NothingIsLostWhileTheOutputIsBlocked)
{
	t_server          s = start_server();
	const std::string first = random_text(3, 6000, 'a', 'z');

	fcntl(s.child.out, F_SETPIPE_SZ, 4096);
	t_child writer = spawn({CLIENT_PATH, pid_text(s), first});
	ASSERT_TRUE(await_blocked_write(s.pid, 30000)) << if_it_ended(s);
	t_child patient = spawn({CLIENT_PATH, pid_text(s), "patient"});
	// Blocked for a second, well within a client's patience. An answer
	// before the line would have come before the write: the writer has it
	// pending, or has taken it and does not wait again.
	usleep(1000000);
	await_state(
	    [&]
	    {
		    return (has_exited(writer.pid) || asleep_in_its_wait(writer.pid));
	    },
	    30000);
	EXPECT_FALSE(has_exited(writer.pid)) << "a line not written was confirmed";
	drain_slowly(s, 2, 30000);
	EXPECT_EQ(wait_exit(writer.pid, 20000), 0);
	EXPECT_EQ(wait_exit(patient.pid, 20000), 0);

	t_child unconfirmed = spawn({CLIENT_PATH, pid_text(s), first});
	ASSERT_TRUE(await_blocked_write(s.pid, 30000)) << if_it_ended(s);
	t_child gave_up = spawn({CLIENT_PATH, pid_text(s), "gave up"});
	EXPECT_EQ(wait_exit(unconfirmed.pid, 20000), 3);
	EXPECT_EQ(wait_exit(gave_up.pid, 20000), 3);
	t_child after = spawn({CLIENT_PATH, pid_text(s), "after"});
	drain_slowly(s, 4, 30000);
	EXPECT_EQ(wait_exit(after.pid, 20000), 0) << read_all(after.err, 100);
	for (t_child *c : {&writer, &patient, &unconfirmed, &gave_up, &after})
		close_child(*c);
	const std::vector<std::string> lines = message_lines(s);
	EXPECT_TRUE(
	    lines == (std::vector<std::string>{first, "patient", first, "after"}))
	    << lines.size() << " lines, the last: " << lines.back();
	stop_server(s);
}

// Once neither bit signal waits at the process: on a loaded machine the
// last of a flood can still be pending after its sender ended, and would
// merge with the next sender's first bit of the same kind.
bool bits_drained(pid_t pid, int timeout_ms)
{
	return (await_state(
	    [pid]
	    {
		    return (!bit_pending(pid));
	    },
	    timeout_ms));
}

TEST(Soak, AnUnpacedFloodNeitherCrashesNorCorruptsIt)
{
	t_server    s = start_server(SERVER_PATH);
	const pid_t flooder = fork();

	if (flooder == 0)
	{
		signal(SIGUSR1, SIG_IGN);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		unsigned x = 12345;
		for (int i = 0; i < 200000; i++)
		{
			x = x * 1103515245 + 12345;
			kill(s.pid, (x >> 16) & 1 ? SIGUSR1 : SIGUSR2);
		}
		_exit(0);
	}
	ASSERT_EQ(wait_exit(flooder, 60000), 0);
	// The flooder has ended: the next client starts a message of its own.
	ASSERT_EQ(server_end(s), "") << "the server died of the flood";
	ASSERT_TRUE(bits_drained(s.pid, 30000));
	const t_run r = run_client(pid_text(s), "intact");
	EXPECT_EQ(r.status, 0) << r.err << if_it_ended(s);
	ASSERT_TRUE(await_lines(s, 1, 5000)) << if_it_ended(s);
	s.out += read_all(s.child.out, 300);
	const std::vector<std::string> lines = message_lines(s);
	ASSERT_GT(lines.size(), 0u);
	EXPECT_EQ(lines.back(), "intact");
	stop_server(s);
}

} // namespace
