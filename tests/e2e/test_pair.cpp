#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <pty.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "processes.h"
#include "client.h"

namespace
{

TEST(Pair, CarriesTheEdgeCases)
{
	t_server                       s = start_server();
	const std::vector<std::string> sent = {
	    "Hi", "", "with\nnewline", "tab\tand \x01 and \x7F"};

	for (const std::string &m : sent)
	{
		const t_run r = run_client(pid_text(s), m);

		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
	}
	ASSERT_TRUE(await_lines(s, 5, 10000));
	EXPECT_EQ(message_lines(s),
	    (std::vector<std::string>{
	        "Hi", "", "with", "newline", "tab\tand \x01 and \x7F"}));
	stop_server(s);
}

TEST(Pair, EveryByteValueFromOneTo127)
{
	t_server    s = start_server();
	std::string all;

	for (int c = 1; c <= 127; c++)
		all.push_back(static_cast<char>(c));
	ASSERT_EQ(run_client(pid_text(s), all).status, 0);
	ASSERT_TRUE(await_lines(s, 2, 10000));
	EXPECT_EQ(s.out.substr(s.out.find('\n') + 1), all + "\n");
	stop_server(s);
}

// On a terminal, a client that waits for its turn names the holder, as
// /proc/locks shows it: here the test itself.
TEST(Pair, AClientWaitingOnATerminalNamesTheHolder)
{
	t_server  s = start_server();
	const int turn = open(
	    ("/proc/" + pid_text(s)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int master = -1;
	int slave = -1;

	ASSERT_EQ(flock(turn, LOCK_EX), 0);
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	t_child c = spawn_prepared({CLIENT_PATH, pid_text(s), "on a terminal"},
	    [slave]
	    {
		    dup2(slave, 2);
		    close(slave);
	    });
	close(slave);
	std::string said;
	EXPECT_TRUE(read_lines(master, said, 1, 30000));
	EXPECT_EQ(said,
	    "client: pid " + pid_text(s) + " is busy with another client (pid "
	        + std::to_string(getpid()) + "); waiting for its turn\r\n");
	close(turn);
	EXPECT_EQ(wait_exit(c.pid, 30000), 0);
	close(master);
	close_child(c);
	ASSERT_TRUE(await_lines(s, 1, 10000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"on a terminal"});
	stop_server(s);
}

// Clients started together take turns: every message arrives whole, and
// each client that had to wait said so once. The test holds the turn
// itself until all of them wait, so that all of them must.
TEST(Pair, ClientsStartedTogetherTakeTurns)
{
	t_server  s = start_server();
	const int turn = open(
	    ("/proc/" + pid_text(s)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	std::vector<t_child>     clients;
	std::vector<std::string> sent;
	// Off a terminal none names the holder (this test).
	const std::string waiting = "client: pid " + pid_text(s)
	    + " is busy with another client; waiting for its turn\n";

	ASSERT_EQ(flock(turn, LOCK_EX), 0);
	for (unsigned i = 0; i < 20; i++)
	{
		sent.push_back("message " + std::to_string(i) + " "
		    + random_text(i, 20 + i, 'a', 'z'));
		clients.push_back(spawn({CLIENT_PATH, pid_text(s), sent.back()}));
	}
	std::vector<std::string> errs(clients.size());
	for (size_t i = 0; i < clients.size(); i++)
		EXPECT_TRUE(read_lines(clients[i].err, errs[i], 1, 60000)) << i;
	close(turn);
	for (size_t i = 0; i < clients.size(); i++)
	{
		EXPECT_EQ(wait_exit(clients[i].pid, 120000), 0) << i;
		errs[i] += read_all(clients[i].err, 100);
		EXPECT_EQ(errs[i], waiting) << i;
		close_child(clients[i]);
	}
	ASSERT_TRUE(await_lines(s, sent.size(), 10000));
	std::vector<std::string> got = message_lines(s);
	std::sort(got.begin(), got.end());
	std::sort(sent.begin(), sent.end());
	EXPECT_EQ(got, sent);
	stop_server(s);
}

// A client killed while it holds its turn hands it on at once, and costs
// only its own message.
TEST(Pair, AClientKilledInItsTurnCostsOnlyItsMessage)
{
	t_server s = start_server();
	t_child  victim =
	    spawn({CLIENT_PATH, pid_text(s), random_text(5, 50000, 'a', 'z')});

	ASSERT_TRUE(await_state(
	    [&]
	    {
		    return (holds_a_lock(victim.pid));
	    },
	    10000));
	t_child     next = spawn({CLIENT_PATH, pid_text(s), "after the crash"});
	std::string err;
	ASSERT_TRUE(read_lines(next.err, err, 1, 30000));
	EXPECT_NE(err.find("waiting for its turn"), std::string::npos) << err;
	kill(victim.pid, SIGKILL);
	EXPECT_EQ(wait_exit(victim.pid, 5000), 128 + SIGKILL);
	EXPECT_EQ(wait_exit(next.pid, 60000), 0) << read_all(next.err, 100);
	close_child(victim);
	close_child(next);
	ASSERT_TRUE(await_lines(s, 1, 10000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"after the crash"});
	stop_server(s);
}

// A stopped server may hold a bit it has just taken, whose answer would
// come after a client's first bit: the client sends nothing while the
// server stays stopped, and its message once the server goes on; or, the
// server stopped for the silence limit, it gives up having sent nothing.
TEST(Pair, AClientSendsNothingToAStoppedServer)
{
	struct Case
	{
		int         stopped_ms; // from the client's turn on
		int         status;
		const char *what;
	};
	const Case cases[] = {
	    {500, 0, "stopped for half a second"},
	    {static_cast<int>(g_silence_ns / 1000000) + 1500, 3,
	        "stopped for longer than the silence limit"},
	};
	const unsigned long long bits = status_bit(SIGUSR1) | status_bit(SIGUSR2);

	for (const Case &c : cases)
	{
		t_server s = start_server();

		kill(s.pid, SIGSTOP);
		ASSERT_TRUE(await_stopped(s.pid, 30000)) << c.what;
		t_child client = spawn({CLIENT_PATH, pid_text(s), c.what});
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid));
		    },
		    30000))
		    << c.what;
		EXPECT_FALSE(await_state(
		    [&]
		    {
			    return ((pending_signals(s.pid) & bits) != 0);
		    },
		    c.stopped_ms))
		    << c.what << ": a bit went to a stopped server";
		kill(s.pid, SIGCONT);
		const int         status = wait_exit(client.pid, 30000);
		const std::string err = read_all(client.err, 100);
		EXPECT_EQ(status, c.status) << c.what << ": " << err;
		EXPECT_EQ(err,
		    c.status == 0
		        ? ""
		        : "client: pid " + pid_text(s) + " has been stopped for "
		            + std::to_string(g_silence_ns / 1000000000)
		            + " seconds; nothing was sent\n")
		    << c.what;
		const t_run next = run_client(pid_text(s), "next");
		EXPECT_EQ(next.status, 0) << c.what << ": " << next.err;
		ASSERT_TRUE(await_lines(s, c.status == 0 ? 2 : 1, 10000)) << c.what;
		const std::vector<std::string> want = c.status == 0
		    ? std::vector<std::string>{c.what, "next"}
		    : std::vector<std::string>{"next"};
		EXPECT_EQ(message_lines(s), want) << c.what;
		close_child(client);
		stop_server(s);
	}
}

// The kill command waits for no answer, so the script waits instead until
// the server has taken each bit: two pending signals of one kind merge.
TEST(Pair, TheSystemKillCommandIsAPeer)
{
	t_server          s = start_server();
	const std::string status = "/proc/" + pid_text(s) + "/status";
	std::string       script = "trap '' USR1; for b in";

	for (int bit : bits_of("Hi"))
		script += bit ? " USR1" : " USR2";
	script += "; do /bin/kill -s $b " + pid_text(s)
	    + "; until grep -qE "
	      "'^ShdPnd:[[:space:]]+0+$' "
	    + status
	    + "; do sleep 0.002; done;"
	      " sleep 0.005; done";
	t_child sh = spawn({"/bin/sh", "-c", script});

	EXPECT_EQ(wait_exit(sh.pid, 20000), 0) << read_all(sh.err, 100);
	close_child(sh);
	ASSERT_TRUE(await_lines(s, 1, 5000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"Hi"});
	stop_server(s);
}

TEST(Pair, ExhaustedStorageCostsOnlyThatMessage)
{
	// This server fails every allocation of exactly 50 bytes: the join that
	// would make a 49-character text. The lost message's client is told.
	t_server          s = start_server(SERVER_FAULT_PATH, {"XEL_FAIL_SIZE=50"});
	const std::string longer(60, 'L');
	const struct
	{
		std::string text;
		int         status;
	} sent[] = {{"before", 0}, {longer, 7}, {"after", 0}};

	for (const auto &m : sent)
		ASSERT_EQ(run_client(pid_text(s), m.text).status, m.status) << m.text;
	ASSERT_TRUE(await_lines(s, 3, 10000));
	EXPECT_EQ(message_lines(s),
	    (std::vector<std::string>{"before", "(null)", "after"}));
	stop_server(s);
}

// A server started out of the client's reach: as another user, who may
// not signal the client (needs root), or in a pid namespace of its own,
// where the client's bits would come from nobody (as root, or as root of a
// user namespace of its own); the pid of the server as the client sees
// it. The test kills only child, its own: the server is that child, or
// dies with it (a server in another namespace would be reaped there, and
// its number could go to anyone).
enum e_reach
{
	ANOTHER_USER,
	ANOTHER_PID_NAMESPACE,
};

pid_t start_out_of_reach(
    e_reach how, const std::string &server_path, int *out, pid_t *child_pid)
{
	int pids[2];
	int lines[2];

	if (pipe(pids) != 0 || pipe(lines) != 0)
		abort();
	const pid_t child = fork();
	if (child == 0)
	{
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(lines[1], 1);
		if (how == ANOTHER_USER)
		{
			const pid_t self = getpid();
			(void)!write(pids[1], &self, sizeof(self));
			if (setgid(65534) != 0 || setuid(65534) != 0)
				_exit(126);
			prctl(PR_SET_PDEATHSIG, SIGKILL); // a new user clears it
			execl(server_path.c_str(), server_path.c_str(), nullptr);
			_exit(127);
		}
		if (!become_root_of_own_user_namespace().empty()
		    || unshare(CLONE_NEWPID) != 0)
			_exit(126);
		const pid_t server = fork(); // the first in the new namespace
		if (server == 0)
		{
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			execl(server_path.c_str(), server_path.c_str(), nullptr);
			_exit(127);
		}
		(void)!write(pids[1], &server, sizeof(server));
		waitpid(server, nullptr, 0);
		_exit(0);
	}
	pid_t server = -1;
	if (read(pids[0], &server, sizeof(server)) != sizeof(server))
		server = -1;
	close(pids[0]);
	close(pids[1]);
	close(lines[1]);
	*out = lines[0];
	*child_pid = child;
	return (server);
}

// why: what the client must say of it.
void expect_refused_at_once(
    e_reach how, const std::string &server_path, const std::string &why)
{
	int         out = -1;
	pid_t       child = 0;
	std::string pid_line;
	const pid_t server = start_out_of_reach(how, server_path, &out, &child);
	const bool  started = server > 0 && read_lines(out, pid_line, 1, 10000);

	EXPECT_TRUE(started) << why;
	if (started)
	{
		const auto  start = std::chrono::steady_clock::now();
		const t_run r = run_client(std::to_string(server), "unheard", 20000);
		const auto  took = std::chrono::steady_clock::now() - start;

		EXPECT_EQ(r.status, 6) << why << ": " << r.err;
		EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
		EXPECT_LT(took, std::chrono::seconds(2)) << "not at once: " << why;
		EXPECT_EQ(read_all(out, 200), "") << "a bit reached it";
	}
	kill(child, SIGKILL);
	close(out);
	EXPECT_EQ(wait_exit(child, 10000), 128 + SIGKILL) << why;
}

TEST(Pair, AServerOfAnotherUserIsRefusedAtOnce)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the server runs as another user, which a"
		                " user namespace of one user cannot give";
	const std::string server = reachable_copy(SERVER_PATH);

	ASSERT_NE(server, "") << "no copy of the server in /tmp";
	expect_refused_at_once(
	    ANOTHER_USER, server, "runs as a user that may not signal this client");
	EXPECT_EQ(remove_copy(server), 0);
}

TEST(Pair, AServerInAnotherPidNamespaceIsRefusedAtOnce)
{
	const std::string why = why_no_own_pid_namespace();

	if (!why.empty())
		GTEST_SKIP() << why;
	expect_refused_at_once(
	    ANOTHER_PID_NAMESPACE, SERVER_PATH, "lives in another pid namespace");
}

} // namespace
