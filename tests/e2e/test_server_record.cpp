// The server's record driven directly: its handlers called as its main
// loop calls them, mostly with this process as the sender, so every answer
// is a SIGUSR1 waiting for take_signal here. Other senders and bystanders
// are children of the test, each of a kind.
#include <gtest/gtest.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "processes.h"
#include "process.h"
#include "server_peer.h"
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

// Runs concat_msg with its output caught, and its error output.
std::string consume(std::string *err = nullptr, const char *out_path = nullptr)
{
	int       out[2];
	int       errs[2];
	const int saved_out = dup(1);
	const int saved_err = dup(2);

	if (pipe(out) != 0 || pipe(errs) != 0)
		abort();
	if (out_path)
	{
		const int fd = open(out_path, O_WRONLY);
		dup2(fd, 1);
		close(fd);
	}
	else
		dup2(out[1], 1);
	dup2(errs[1], 2);
	concat_msg();
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	close(out[1]);
	close(errs[1]);
	std::string got = read_all(out[0], 100);
	if (err)
		*err = read_all(errs[0], 100);
	close(out[0]);
	close(errs[0]);
	return (got);
}

// A child of a kind, alive until killed: a sender or a bystander.
enum e_kind
{
	CATCHES,
	BLOCKS,
	IGNORES,
	IN_SIGWAITINFO,
	DEFAULT,
	ENDED, // a zombie its parent has not reaped yet
	HOLDS_THE_TURN,
};

void nothing(int)
{
}

// turn: the /proc directory whose flock a HOLDS_THE_TURN child takes.
pid_t start_child(e_kind kind, const std::string &turn = "")
{
	int  ready[2];
	char byte;

	if (pipe(ready) != 0)
		abort();
	const pid_t pid = fork();
	if (pid == 0)
	{
		sigset_t usr1;

		prctl(PR_SET_PDEATHSIG, SIGKILL);
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		// Children start with the test's mask and handlers.
		sigprocmask(
		    kind == BLOCKS || kind == IN_SIGWAITINFO ? SIG_BLOCK : SIG_UNBLOCK,
		    &usr1, nullptr);
		signal(SIGUSR1,
		    kind == CATCHES ? nothing : (kind == IGNORES ? SIG_IGN : SIG_DFL));
		if (kind == HOLDS_THE_TURN)
		{
			const int dir = open(turn.c_str(), O_RDONLY | O_DIRECTORY);
			if (flock(dir, LOCK_EX) != 0)
				_exit(1);
		}
		(void)!write(ready[1], "r", 1);
		if (kind == ENDED)
			_exit(0);
		if (kind == IN_SIGWAITINFO)
			for (;;)
				sigwaitinfo(&usr1, nullptr);
		for (;;)
			pause();
	}
	close(ready[1]);
	if (read(ready[0], &byte, 1) != 1)
		abort();
	close(ready[0]);
	if (kind == IN_SIGWAITINFO)
		for (int i = 0; i < 1000; i++)
		{
			char      wchan[64];
			const int dir = proc_open(pid);
			proc_read(dir, "wchan", wchan, sizeof(wchan));
			close(dir);
			if (std::string(wchan).find("sigtimedwait") != std::string::npos)
				break;
			usleep(1000);
		}
	return (pid);
}

void end_child(pid_t pid)
{
	kill(pid, SIGKILL);
	wait_exit(pid, 5000);
}

// As the server starts: no sender, no descriptor to answer one through.
t_line fresh_line()
{
	t_line fresh = {};

	fresh.last.fd = -1;
	fresh.held_to.fd = -1;
	fresh.proc_dir = -1;
	return (fresh);
}

pid_t gone_pid()
{
	const pid_t gone = fork();

	if (gone == 0)
		_exit(0);
	wait_exit(gone, 5000);
	return (gone);
}

std::string own_proc_dir()
{
	return ("/proc/" + std::to_string(getpid()));
}

class ServerRecord : public testing::Test
{
  protected:
	void SetUp() override
	{
		init_message();
		line = fresh_line();
		line.proc_dir = proc_open(getpid());
	}

	void TearDown() override
	{
		free(message.text);
		message.text = nullptr;
		close(line.proc_dir);
	}
};

TEST_F(ServerRecord, SevenBitsMakeACharacterMostSignificantFirst)
{
	EXPECT_EQ(deliver_all({1, 0, 0, 1, 0, 0, 0}), 7);
	EXPECT_EQ(message.count_bits, 7u);
	EXPECT_EQ(message.character, 'H');
	EXPECT_EQ(consume(), "");
	EXPECT_STREQ(message.text, "H");
	EXPECT_EQ(message.count_bits, 0u);
	EXPECT_EQ(message.character, 0);
}

// A client that ends well must know its line was written: the answer to
// the terminator's last bit waits for the line, and never comes for a line
// that could not be written.
TEST_F(ServerRecord, TheLastBitIsAnsweredOnlyOnceItsLineIsWritten)
{
	for (const char *out : {static_cast<const char *>(nullptr), "/dev/full"})
	{
		std::string err;

		free(message.text);
		init_message();
		ASSERT_EQ(deliver_all({1, 0, 1, 0, 0, 1, 0}), 7); // "R"
		consume();
		EXPECT_EQ(deliver_all({0, 0, 0, 0, 0, 0}), 6);
		EXPECT_EQ(deliver(0), 0) << "answered before the line was written";
		const std::string printed = consume(&err, out);
		if (!out)
		{
			EXPECT_EQ(printed, "R\n");
			EXPECT_EQ(answers(), 1);
		}
		else
		{
			EXPECT_EQ(err,
			    "server: a message could not be written: No space left on"
			    " device\n");
			EXPECT_EQ(answers(), 0) << "a lost line was answered";
		}
		EXPECT_STREQ(message.text, "");
	}
}

TEST_F(ServerRecord, NothingFromAnUnknownSenderOrItselfIsTaken)
{
	line.self = getpid() + 1;
	for (pid_t sender : {0, getpid() + 1})
	{
		EXPECT_EQ(deliver_from(1, sender), 0);
		EXPECT_EQ(message.count_bits, 0u) << "from " << sender;
	}
}

// What the first bit of this process becomes, after three bits of 'P'
// from another sender or none, with the turn held by nobody, by this
// process or by another.
TEST_F(ServerRecord, WhoseTurnItIsDecidesANewSendersFirstBit)
{
	enum e_holder
	{
		NOBODY,
		US,
		OTHER
	};
	enum e_before
	{
		NONE,
		GONE,
		LIVE
	};
	struct Case
	{
		e_holder holder;
		e_before before;
		uint32_t count; // afterwards
		char     character;
		int      answered;
	};
	const Case cases[] = {
	    {NOBODY, NONE, 1, 64, 1},
	    {NOBODY, GONE, 1, 64, 1}, // the dead sender's message is dropped
	    {NOBODY, LIVE, 3, 80, 0}, // held back until that message ends
	    {US, NONE, 1, 64, 1}, {US, GONE, 1, 64, 1},
	    {US, LIVE, 1, 64, 1}, // the turn's holder starts afresh
	    {OTHER, NONE, 0, 0, 0}, // a stray
	    {OTHER, LIVE, 3, 80, 0}, // a stray, and the message goes on
	};

	for (const Case &c : cases)
	{
		const std::string label = "holder " + std::to_string(c.holder)
		    + ", before " + std::to_string(c.before);
		pid_t     other = 0;
		pid_t     holder = 0;
		const int turn =
		    open(own_proc_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

		free(message.text);
		init_message();
		line = fresh_line();
		line.proc_dir = proc_open(getpid());
		if (c.holder == US)
		{
			ASSERT_EQ(flock(turn, LOCK_EX), 0);
		}
		if (c.holder == OTHER)
			holder = start_child(HOLDS_THE_TURN, own_proc_dir());
		if (c.before != NONE)
		{
			other = (c.before == GONE) ? gone_pid() : start_child(BLOCKS);
			for (int bit : {1, 0, 1})
				deliver_from(bit, other);
			// The holder's turn makes these strays too.
			if (c.holder == OTHER)
			{
				message.count_bits = 3;
				message.character = 80;
				line.last.pid = other;
				line.run = 2;
			}
		}
		EXPECT_EQ(deliver(1), c.answered) << label;
		EXPECT_EQ(message.count_bits, c.count) << label;
		EXPECT_EQ(message.character, c.character) << label;
		if (c.before == LIVE)
			end_child(other);
		if (holder)
			end_child(holder);
		close(turn);
		close(line.proc_dir);
	}
	line.proc_dir = proc_open(getpid());
}

// A bit held back while another peer's message is under way is taken when
// that message ends, or when its sender does.
TEST_F(ServerRecord, AHeldBitStartsTheNextMessage)
{
	for (bool sender_ends : {false, true})
	{
		const pid_t other = start_child(BLOCKS);

		free(message.text);
		init_message();
		for (int bit : {1, 0, 1})
			deliver_from(bit, other);
		ASSERT_EQ(deliver(1), 0) << "not held";
		if (sender_ends)
		{
			end_child(other);
			watch_message(0);
		}
		else
		{
			for (int bit : {0, 0, 0, 0}) // 'P'
				deliver_from(bit, other);
			consume();
			for (int i = 0; i < 7; i++)
				deliver_from(0, other);
			EXPECT_EQ(answers(), 0) << "the held bit was answered early";
			EXPECT_EQ(consume(), "P\n");
			end_child(other);
		}
		EXPECT_EQ(answers(), 1) << "ends: " << sender_ends;
		EXPECT_EQ(message.count_bits, 1u);
		EXPECT_EQ(message.character, 64);
		EXPECT_STREQ(message.text, "");
	}
}

// A held bit whose sender has ended by then starts nothing: it would
// only lead the next peer's bits astray.
TEST_F(ServerRecord, AHeldBitOfASenderThatEndedIsDropped)
{
	const pid_t other = start_child(BLOCKS);
	const pid_t held = start_child(BLOCKS);

	for (int bit : {1, 0, 1})
		deliver_from(bit, other);
	deliver_from(1, held);
	EXPECT_EQ(message.count_bits, 3u) << "not held";
	end_child(held);
	end_child(other);
	watch_message(0);
	EXPECT_EQ(message.count_bits, 0u);
	EXPECT_EQ(message.character, 0);
	EXPECT_EQ(line.held, 0);
}

// A sender's number can go to another process once the sender has ended
// (a client that gave up on a stopped server, whose last bit comes in
// later): the answer must not reach the newcomer, whom it would end.
// Needs root, to hand the number on through ns_last_pid; and runs alone
// (CTest's pid_reuse), since winding the pid counter back hands numbers of
// processes that other tests have just reaped to new ones.
TEST_F(ServerRecord, AnAnswerNeverReachesTheNextOwnerOfASendersNumber)
{
	if (!getenv("XEL_REUSE_PIDS"))
		GTEST_SKIP() << "runs alone, as CTest's pid_reuse";
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	const pid_t sender = start_child(BLOCKS);
	pid_t       newcomer = -1;

	deliver_from(1, sender);
	end_child(sender);
	for (int attempt = 0; attempt < 20 && newcomer != sender; attempt++)
	{
		if (newcomer > 0)
			end_child(newcomer);
		FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
		ASSERT_NE(last, nullptr);
		fprintf(last, "%d", sender - 1);
		fclose(last);
		newcomer = start_child(DEFAULT);
	}
	if (newcomer != sender)
	{
		end_child(newcomer);
		GTEST_SKIP() << "the number went elsewhere";
	}
	deliver_from(0, sender); // the gone sender's bit, taken late
	usleep(100000);
	EXPECT_FALSE(has_exited(newcomer)) << "the answer reached the newcomer";
	EXPECT_EQ(message.count_bits, 2u);
	end_child(newcomer);
}

// After a second without bits, an unfinished message is dropped when its
// sender has ended, and kept while it lives (a paused client).
TEST_F(ServerRecord, AQuietMessageIsDroppedOnlyOnceItsSenderHasEnded)
{
	struct Case
	{
		bool     gone;
		int      quiet;
		uint32_t count;
	};
	const Case cases[] = {{true, 0, 3}, {true, 1, 0}, {false, 1, 3}};

	for (const Case &c : cases)
	{
		free(message.text);
		init_message();
		const pid_t sender = c.gone ? gone_pid() : start_child(BLOCKS);
		for (int bit : {1, 0, 1})
			deliver_from(bit, sender);
		watch_message(c.quiet);
		EXPECT_EQ(message.count_bits, c.count)
		    << "gone " << c.gone << ", quiet " << c.quiet;
		if (!c.gone)
			end_child(sender);
	}
}

// Whom an answer may reach: never a process that SIGUSR1 would end.
TEST(ServerPeer, AnAnswerNeverEndsItsAddressee)
{
	struct Case
	{
		e_kind kind;
		t_peer state;
	};
	const Case cases[] = {
	    {CATCHES, PEER_ANSWERS}, {BLOCKS, PEER_ANSWERS},
	    {IGNORES, PEER_ANSWERS}, {IN_SIGWAITINFO, PEER_ANSWERS},
	    {DEFAULT, PEER_UNSAFE}, {ENDED, PEER_GONE}, // the kill command, say
	};

	for (const Case &c : cases)
	{
		const pid_t pid = start_child(c.kind);

		while (c.kind == ENDED && !has_exited(pid))
			usleep(1000);
		EXPECT_EQ(peer_state(pid), c.state) << "kind " << c.kind;
		EXPECT_FALSE(c.kind != ENDED && has_exited(pid)) << c.kind;
		end_child(pid);
	}
	EXPECT_EQ(peer_state(gone_pid()), PEER_GONE);
}

// What /proc/PID/stat says of a process's end, read from a folder of the
// test's own: gone, a zombie, one on its way out (PF_EXITING, 4, in the
// flags word, set before its descriptors and so its turn are released),
// or alive; the name may hold spaces and parentheses. (A process held at
// its exit by a tracer is stopped before that flag is set, so no live
// process can be held there for a test.)
TEST(ProcessEnd, TheStatLineTellsWhetherAProcessHasEnded)
{
	struct Case
	{
		const char *stat; // null: no such file
		int         ended;
	};
	const Case cases[] = {
	    {"42 (client) S 1 42 42 0 -1 4194560 97 0 0 0", 0},
	    {"42 (client) S 1 42 42 0 -1 4194564 97 0 0 0", 1},
	    {"42 (client) Z 1 42 42 0 -1 4227084 97 0 0 0", 1},
	    {"42 (client) X 1 42 42 0 -1 4194560 97 0 0 0", 1},
	    {"42 (a) Z (b) R 1 42 42 0 -1 4194560 97 0 0 0", 0},
	    {"42 (a) R (b) t 1 42 42 0 -1 4194308 97 0 0 0", 1},
	    {nullptr, 1},
	};
	char dir_name[] = "/tmp/xel-stat-XXXXXX";

	ASSERT_NE(mkdtemp(dir_name), nullptr);
	const std::string file = std::string(dir_name) + "/stat";
	for (const Case &c : cases)
	{
		unlink(file.c_str());
		if (c.stat)
		{
			const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
			ASSERT_GE(fd, 0);
			ASSERT_EQ(write(fd, c.stat, strlen(c.stat)),
			    static_cast<ssize_t>(strlen(c.stat)));
			close(fd);
		}
		const int dir = open(dir_name, O_RDONLY | O_DIRECTORY);
		EXPECT_EQ(process_has_ended(dir), c.ended)
		    << (c.stat ? c.stat : "no stat file");
		close(dir);
	}
	unlink(file.c_str());
	rmdir(dir_name);
}

} // namespace

namespace
{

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
