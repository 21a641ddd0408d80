// Signals from outside a client's turn, senders that end, and peers that
// take no turns: none may cost a message silently, nor hurt anyone.
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// How long an awaited state may take: generous, for valgrind on a loaded
// machine. Checks that something does not happen wait far less.
const int g_patience_ms = 30000;

// A stray, and how its sender takes SIGUSR1, the signal an answer would
// be.
struct Stray
{
	int           signo;
	t_disposition how;
	const char   *what;
};

const Stray g_strays[] = {
    {SIGUSR1, AS_THE_TEST, "SIGUSR1 from a catcher"},
    {SIGUSR2, AS_THE_TEST, "SIGUSR2 from a catcher"},
    {SIGUSR1, IGNORED, "SIGUSR1 from an ignorer"},
    {SIGUSR2, IGNORED, "SIGUSR2 from an ignorer"},
    {SIGUSR1, AT_DEFAULT, "SIGUSR1 from one SIGUSR1 would end"},
    {SIGUSR2, AT_DEFAULT, "SIGUSR2 from one SIGUSR1 would end"},
};

// A process that sends one signal to the server and lives on until it is
// killed; it is ready once the signal has gone.
t_child lingering_stray(pid_t server, const Stray &stray)
{
	return (fork_child(stray.how, AS_THE_TEST,
	    [&](int ready)
	    {
		    kill(server, stray.signo);
		    say_ready(ready, "sent");
		    for (;;)
			    pause();
	    }));
}

bool await_sent(const t_child &stray)
{
	return (await_ready(stray, g_patience_ms) == "sent");
}

// Whether a stray's sender that blocks SIGUSR1 has been answered: the
// answer would wait there, pending.
bool answered(const t_child &stray_sender, const Stray &stray)
{
	return (stray.how == AS_THE_TEST
	    && (pending_signals(stray_sender.pid) & status_bit(SIGUSR1)) != 0);
}

// A client's stand-in: takes the turn as a client does, then sends its
// bits paced, stopping itself after stop_after of them.
t_child sender_in_a_turn(
    pid_t server, const std::vector<int> &bits, size_t stop_after = SIZE_MAX)
{
	return (paced_sender(server, bits, stop_after, g_patience_ms, true));
}

// The stray comes at a chosen point of a turn: the turn's holder is
// stopped there, and goes on only once the server has taken the stray.
TEST(Strays, AStrayAtAnyPointOfATurnIsNeitherRecordedNorAnswered)
{
	const std::string      text = "in a turn";
	const std::vector<int> bits = bits_of(text);
	struct Case
	{
		size_t at;
		Stray  stray;
	};
	const Case cases[] = {{0, g_strays[0]}, {1, g_strays[0]}, {1, g_strays[1]},
	    {2, g_strays[2]}, {9, g_strays[4]}, {30, g_strays[5]},
	    {bits.size() - 1, g_strays[1]}};

	for (const Case &c : cases)
	{
		const std::string what =
		    std::string(c.stray.what) + " after bit " + std::to_string(c.at);
		t_server s = start_server();
		t_child  holder = sender_in_a_turn(s.pid, bits, c.at);

		ASSERT_TRUE(await_stopped(holder.pid, g_patience_ms)) << what;
		t_child stray_sender = lingering_stray(s.pid, c.stray);
		ASSERT_TRUE(await_sent(stray_sender)) << what;
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (
			        (pending_signals(s.pid) & status_bit(c.stray.signo)) == 0);
		    },
		    g_patience_ms))
		    << what;
		kill(holder.pid, SIGCONT);
		EXPECT_EQ(wait_exit(holder.pid, g_patience_ms), 0) << what;
		ASSERT_TRUE(await_lines(s, 1, 10000)) << what;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{text}) << what;
		EXPECT_FALSE(answered(stray_sender, c.stray)) << what;
		EXPECT_FALSE(has_exited(stray_sender.pid)) << what;
		end_child(stray_sender);
		stop_server(s);
	}
}

// A stray in the middle of a real client's message is neither recorded
// nor answered. Should it take the place of a pending bit of the same
// kind, the client gets no answer and fails; it must never succeed with a
// line that is not its message.
TEST(Strays, AStrayInAClientsTurnNeverCostsAWrongLine)
{
	const std::string long_text = random_text(7, 3000, ' ', '~');

	for (const Stray &stray : g_strays)
	{
		t_server s = start_server();
		t_child  client = spawn({CLIENT_PATH, pid_text(s), long_text});

		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid));
		    },
		    g_patience_ms))
		    << stray.what << ": " << read_all(client.err, 100);
		// Stopped for the stray, inside its turn: by then it has usually
		// sent some bits.
		kill(client.pid, SIGSTOP);
		ASSERT_TRUE(await_stopped(client.pid, g_patience_ms)) << stray.what;
		ASSERT_TRUE(holds_a_lock(client.pid)) << "ended before the stray";
		t_child stray_sender = lingering_stray(s.pid, stray);
		ASSERT_TRUE(await_sent(stray_sender)) << stray.what;
		kill(client.pid, SIGCONT);
		const int   status = wait_exit(client.pid, 120000);
		const t_run next = run_client(pid_text(s), "the next client");

		EXPECT_EQ(next.status, 0) << stray.what << ": " << next.err;
		ASSERT_TRUE(await_lines(s, status == 0 ? 2 : 1, 10000))
		    << stray.what << ", first client's status " << status;
		const std::vector<std::string> want = status == 0
		    ? std::vector<std::string>{long_text, "the next client"}
		    : std::vector<std::string>{"the next client"};
		EXPECT_EQ(lines_so_far(s), want)
		    << stray.what << ", first client's status " << status;
		EXPECT_FALSE(answered(stray_sender, stray)) << stray.what;
		EXPECT_FALSE(has_exited(stray_sender.pid)) << stray.what;
		end_child(stray_sender);
		close_child(client);
		stop_server(s);
	}
}

// A stray bit to an idle server starts nothing a client would inherit,
// and whoever sent it comes to no harm.
TEST(Strays, AStrayToAnIdleServerHurtsNeitherTheNextClientNorItsSender)
{
	for (const Stray &stray : g_strays)
	{
		t_server s = start_server();
		t_child  stray_sender = lingering_stray(s.pid, stray);

		ASSERT_TRUE(await_sent(stray_sender)) << stray.what;
		// Done with the stray, the server sleeps again; the client comes
		// well within a second of it.
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (asleep_in_its_wait(s.pid));
		    },
		    g_patience_ms))
		    << stray.what;
		const t_run r = run_client(pid_text(s), "after a stray");

		EXPECT_EQ(r.status, 0) << stray.what << ": " << r.err;
		ASSERT_TRUE(await_lines(s, 1, 10000)) << stray.what;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{"after a stray"})
		    << stray.what;
		EXPECT_FALSE(has_exited(stray_sender.pid)) << stray.what;
		end_child(stray_sender);
		stop_server(s);
	}
}

// The test stands in for the server; a SIGUSR1 from anyone else, or from
// no process at all, is no answer.
TEST(Strays, AClientTakesOnlyItsServersSignalForAnAnswer)
{
	const std::string text = "only mine";
	const bool        from_no_process[] = {false, true};

	// Nothing of an earlier test may be pending.
	while (take_signal(0).signo != 0)
	{
	}
	for (bool no_process : from_no_process)
	{
		const std::vector<int> want = bits_of(text);
		t_child       c = spawn({CLIENT_PATH, std::to_string(getpid()), text});
		const t_taken first = take_signal(g_patience_ms);

		ASSERT_EQ(first.signo, want[0] ? SIGUSR1 : SIGUSR2) << no_process;
		ASSERT_EQ(first.from, c.pid);
		if (no_process)
		{
			ASSERT_TRUE(forge(c.pid, SIGUSR1, 0));
		}
		else
		{
			const pid_t other = fork();

			// Both kinds: a stray SIGUSR2 must not end the client either.
			if (other == 0)
				_exit(kill(c.pid, SIGUSR1) == 0 && kill(c.pid, SIGUSR2) == 0
				        ? 0
				        : 1);
			ASSERT_EQ(wait_exit(other, g_patience_ms), 0);
		}
		EXPECT_EQ(take_signal_after(400, c.pid).signo, 0)
		    << "a stray taken for an answer, from no process " << no_process;
		std::vector<int> got = {first.signo == SIGUSR1 ? 1 : 0};
		kill(c.pid, SIGUSR1);
		while (got.size() < want.size())
		{
			const t_taken t = take_signal(g_patience_ms);

			if (t.signo == 0 || t.from != c.pid)
				break;
			got.push_back(t.signo == SIGUSR1 ? 1 : 0);
			kill(c.pid, SIGUSR1);
		}
		EXPECT_EQ(got, want) << no_process;
		EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0) << read_all(c.err, 100);
		EXPECT_EQ(take_signal(200).signo, 0) << "a bit after the terminator";
		close_child(c);
	}
}

// Before its first bit a client waits: for its turn, or while its server
// is stopped (it may hold a bit it has just taken). A SIGUSR1 that comes
// meanwhile from anyone but the server is no answer; the server's answer
// to a bit left by the client's number's last owner may have merged into
// it, but this server drops such a bit while the client shows that it
// waits, or at its first bit: the stray costs nothing, and nothing goes
// before the wait is over.
TEST(Strays, AStrayBeforeAClientsFirstBitCostsNothing)
{
	enum e_wait
	{
		FOR_ITS_TURN,
		FOR_A_STOPPED_SERVER,
	};
	struct Case
	{
		e_wait      wait;
		bool        from_no_process;
		const char *what;
	};
	const Case cases[] = {
	    {FOR_ITS_TURN, false, "waiting for its turn, from a process"},
	    {FOR_ITS_TURN, true, "waiting for its turn, from no process"},
	    {FOR_A_STOPPED_SERVER, false, "its server stopped, from a process"},
	    {FOR_A_STOPPED_SERVER, true, "its server stopped, from no process"},
	};
	const std::string text = "sent after a stray";

	for (const Case &c : cases)
	{
		t_server          s = start_server();
		const std::string dir = "/proc/" + pid_text(s);
		const int turn = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

		ASSERT_GE(turn, 0) << c.what;
		if (c.wait == FOR_ITS_TURN)
		{
			ASSERT_EQ(flock(turn, LOCK_EX), 0) << c.what;
		}
		else
		{
			kill(s.pid, SIGSTOP);
			ASSERT_TRUE(await_stopped(s.pid, g_patience_ms)) << c.what;
		}
		t_child     client = spawn({CLIENT_PATH, pid_text(s), text});
		std::string said;
		if (c.wait == FOR_ITS_TURN)
		{
			ASSERT_TRUE(read_lines(client.err, said, 1, g_patience_ms))
			    << c.what;
		}
		else
			ASSERT_TRUE(await_state(
			    [&]
			    {
				    return (holds_a_lock(client.pid));
			    },
			    g_patience_ms))
			    << c.what;
		if (c.from_no_process)
		{
			ASSERT_TRUE(forge(client.pid, SIGUSR1, 0)) << c.what;
		}
		else
		{
			t_child stray = lingering_stray(client.pid, g_strays[0]);

			ASSERT_TRUE(await_sent(stray)) << c.what;
			end_child(stray);
		}
		// Waiting for its turn, the client sleeps in the lock and can take
		// nothing; waiting for its server, it takes the stray, and has done
		// with it once it sleeps again in its wait.
		EXPECT_TRUE(await_state(
		    [&]
		    {
			    return (c.wait == FOR_ITS_TURN
			            ? wchan(client.pid).find("lock_inode_wait")
			                != std::string::npos
			            : asleep_in_its_wait(client.pid));
		    },
		    g_patience_ms))
		    << c.what << ": " << wchan(client.pid);
		EXPECT_FALSE(bit_pending(s.pid))
		    << c.what << ": a bit went before the wait was over";
		if (c.wait == FOR_ITS_TURN)
			flock(turn, LOCK_UN);
		else
			kill(s.pid, SIGCONT);
		close(turn);
		EXPECT_EQ(wait_exit(client.pid, g_patience_ms), 0)
		    << c.what << ": " << said << read_all(client.err, 100);
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{text}) << c.what;
		close_child(client);
		stop_server(s);
	}
}

// A shell's own kill comes from the shell, whose SIGUSR1 is at its default
// action: an answer would end it. Its bit must cost nothing either.
TEST(Strays, AShellsBuiltInKillHurtsNeitherTheShellNorTheNextMessage)
{
	std::vector<std::string> shells = {"/bin/bash"};

	if (access("/bin/dash", X_OK) == 0)
		shells.push_back("/bin/dash");
	for (const std::string &shell : shells)
		for (const std::string sig : {"USR1", "USR2"})
		{
			t_server          s = start_server();
			const std::string what = shell + " kill -" + sig;
			int               hold[2];

			ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
			// The shell lives on, reading its standard input, until the
			// server has done with its bit: an answer would have ended it.
			t_child sh =
			    spawn_prepared({shell, "-c",
			                       "kill -" + sig + " " + pid_text(s)
			                           + "; echo sent; read go; exit 7"},
			        [&]
			        {
				        dup2(hold[0], 0);
			        });
			std::string sent;
			close(hold[0]);
			EXPECT_TRUE(read_lines(sh.out, sent, 1, g_patience_ms)) << what;
			EXPECT_TRUE(await_state(
			    [&]
			    {
				    return (asleep_in_its_wait(s.pid));
			    },
			    g_patience_ms))
			    << what;
			close(hold[1]);
			EXPECT_EQ(wait_exit(sh.pid, g_patience_ms), 7)
			    << what << ": " << read_all(sh.err, 100);
			close_child(sh);
			const t_run r = run_client(pid_text(s), "after " + what);

			EXPECT_EQ(r.status, 0) << what << ": " << r.err;
			ASSERT_TRUE(await_lines(s, 1, 10000)) << what;
			EXPECT_EQ(
			    lines_so_far(s), std::vector<std::string>{"after " + what});
			stop_server(s);
		}
}

// A sender that ended after one bit, with or without a turn, leaves no bit
// behind for the next client's message, however soon that one comes.
TEST(Strays, AOneBitSenderThatEndedCostsTheNextClientNothing)
{
	struct Case
	{
		bool takes_turn;
		int  bit;
		int  delay_ms;
	};
	const Case cases[] = {{false, 1, 0}, {false, 0, 50}, {false, 1, 300},
	    {true, 0, 0}, {true, 1, 50}, {true, 0, 300}};

	for (const Case &c : cases)
	{
		t_server          s = start_server();
		const std::string what =
		    std::string(c.takes_turn ? "in a turn" : "no turn") + ", bit "
		    + std::to_string(c.bit) + ", " + std::to_string(c.delay_ms) + " ms";
		t_child early = c.takes_turn ? sender_in_a_turn(s.pid, {c.bit})
		                             : paced_sender(s.pid, {c.bit});

		ASSERT_EQ(wait_exit(early.pid, g_patience_ms), 0) << what;
		usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
		const t_run r = run_client(pid_text(s), "after one bit");

		EXPECT_EQ(r.status, 0) << what << ": " << r.err;
		ASSERT_TRUE(await_lines(s, 1, 10000)) << what;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{"after one bit"})
		    << what;
		stop_server(s);
	}
}

// Peers that take no turns: one that cuts into a stopped peer's message is
// held unanswered until that message ends, and a third one meanwhile gets
// no answer at all; both messages arrive whole, in order.
TEST(Strays, APeerThatCutsInWaitsForTheUnfinishedMessage)
{
	const std::string      first = "the first peer's message";
	const std::string      second = "the second peer's";
	const std::vector<int> first_bits = bits_of(first);
	struct Case
	{
		size_t stop_after;
		bool   third;
	};
	const Case cases[] = {
	    {2, false}, {30, true}, {first_bits.size() - 1, false}};

	for (const Case &c : cases)
	{
		t_server s = start_server();
		t_child  a = paced_sender(s.pid, first_bits, c.stop_after);

		ASSERT_TRUE(await_stopped(a.pid, g_patience_ms)) << c.stop_after;
		t_child b = paced_sender(s.pid, bits_of(second));

		EXPECT_EQ(wait_exit(b.pid, 300), -1)
		    << "answered within the first message, after " << c.stop_after;
		if (c.third)
		{
			t_child third =
			    paced_sender(s.pid, bits_of("third"), SIZE_MAX, 1500);

			EXPECT_EQ(wait_exit(third.pid, g_patience_ms), 1)
			    << "a third peer was answered";
		}
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{}) << c.stop_after;
		kill(a.pid, SIGCONT);
		EXPECT_EQ(wait_exit(a.pid, g_patience_ms), 0) << c.stop_after;
		EXPECT_EQ(wait_exit(b.pid, g_patience_ms), 0) << c.stop_after;
		ASSERT_TRUE(await_lines(s, 2, 10000)) << c.stop_after;
		EXPECT_EQ(lines_so_far(s), (std::vector<std::string>{first, second}))
		    << c.stop_after;
		stop_server(s);
	}
}

// A line the server cannot write is not answered: its client must not
// report it sent. The test ignores SIGPIPE, and so does a server it
// spawns, unless reset to its default action; then the server dies of it.
TEST(Strays, AClientFailsWhenItsLineCannotBeWritten)
{
	struct Case
	{
		const char              *what;
		std::vector<std::string> argv;
		bool                     reader_gone;
		int                      client_status;
		const char              *client_says;
		int                      server_ends; // 128 + signal, or 0: lives
		const char              *server_says;
	};
	const Case cases[] = {
	    {"no reader, SIGPIPE ignored", {SERVER_PATH}, true, 7,
	        "did not confirm that its line was written", 0, "Broken pipe"},
	    {"no reader, SIGPIPE at its default action",
	        {"/usr/bin/env", "--default-signal=PIPE", SERVER_PATH}, true, 3,
	        "has gone away", 128 + SIGPIPE, nullptr},
	    {"a full disk",
	        {"/bin/sh", "-c",
	            "exec " + shell_command(SERVER_PATH) + " >/dev/full"},
	        false, 7, "did not confirm that its line was written", 0,
	        "No space left on device"},
	};
	const std::string cannot = "server: a message could not be written: ";

	for (const Case &c : cases)
	{
		t_server s = {spawn(c.argv), 0, ""};

		s.pid = s.child.pid;
		if (c.reader_gone)
		{
			ASSERT_TRUE(read_lines(s.child.out, s.out, 1, g_patience_ms))
			    << c.what;
			close(s.child.out);
			s.child.out = -1;
		}
		else
			ASSERT_TRUE(await_state(
			    [&]
			    {
				    return (ready_as_server(s.pid));
			    },
			    g_patience_ms))
			    << c.what;
		const t_run r = run_client(pid_text(s), "this line is lost");

		EXPECT_EQ(r.status, c.client_status) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.client_says), std::string::npos)
		    << c.what << ": " << r.err;
		if (c.server_ends)
		{
			EXPECT_EQ(wait_exit(s.pid, g_patience_ms), c.server_ends) << c.what;
		}
		std::string err;
		if (c.server_says)
		{
			EXPECT_TRUE(read_lines(s.child.err, err, 1, g_patience_ms))
			    << c.what;
		}
		err += read_all(s.child.err, 100);
		EXPECT_EQ(err, c.server_says ? cannot + c.server_says + "\n" : "")
		    << c.what;
		if (c.server_ends)
			close_child(s.child);
		else
		{
			EXPECT_FALSE(has_exited(s.pid)) << c.what;
			stop_server(s);
		}
	}
}

// Fills the pipe behind the server's standard output, shrunk to one page,
// through the server's own descriptor: its next line blocks.
bool fill_output_pipe(const t_server &s)
{
	const std::string path = "/proc/" + pid_text(s) + "/fd/1";
	const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	const std::string junk(4096, '#');

	if (fcntl(s.child.out, F_SETPIPE_SZ, 4096) < 0 || fd < 0)
		return (false);
	while (write(fd, junk.data(), junk.size()) > 0)
	{
	}
	const bool full = (errno == EAGAIN);
	close(fd);
	return (full);
}

// A stop signal ends the server even while it is stuck writing a line no
// one reads; its client, unanswered, then fails. The server runs outside
// valgrind here (through env): memcheck takes a block that the line's
// write holds when the signal strikes for one definitely lost.
TEST(Strays, AServerBlockedInAWriteStillDiesOfItsStopSignal)
{
	for (int sig : {SIGTERM, SIGINT})
	{
		t_server s = {spawn({"/usr/bin/env", SERVER_PATH}), 0, ""};

		ASSERT_TRUE(read_lines(s.child.out, s.out, 1, g_patience_ms));
		s.pid = std::stoi(s.out);
		ASSERT_EQ(s.pid, s.child.pid);
		ASSERT_TRUE(fill_output_pipe(s)) << strerror(errno);
		t_child client = spawn({CLIENT_PATH, pid_text(s), "stuck"});

		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (wchan(s.pid).find("pipe") != std::string::npos);
		    },
		    g_patience_ms))
		    << wchan(s.pid);
		EXPECT_EQ(wait_exit(client.pid, 100), -1) << "ended unanswered";
		kill(s.pid, sig);
		EXPECT_EQ(wait_exit(s.pid, 2000), 128 + sig) << strsignal(sig);
		EXPECT_EQ(wait_exit(client.pid, g_patience_ms), 3)
		    << read_all(client.err, 100);
		if (!has_exited(s.pid))
		{
			kill(s.pid, SIGKILL);
			wait_exit(s.pid, g_patience_ms);
		}
		close_child(s.child);
		close_child(client);
	}
}

} // namespace
