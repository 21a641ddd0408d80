// Only what the kernel vouches for counts: forged senders, stale bits, a
// /proc of a client's own, and strays that merge with a bit, as a hostile
// or unlucky user would bring them about.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <grp.h>
#include <fcntl.h>
#include <random>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "processes.h"
#include "stream.h"

namespace
{

// How long an awaited state may take: generous, for valgrind on a loaded
// machine. Checks that something does not happen wait far less.
const int g_patience_ms = 30000;

const unsigned long long g_both = status_bit(SIGUSR1) | status_bit(SIGUSR2);

// How soon a client must say that a stray cost its message. Under
// valgrind the programs themselves run many times slower than they do.
int report_limit_ms()
{
	return (getenv("XEL_MEMCHECK_LOGS") ? 15000 : 1500);
}

// Server and client share the CPU where cpu is not -1.
t_child spawn_on(int cpu, const std::vector<std::string> &argv)
{
	return (spawn_prepared(argv,
	    [cpu]
	    {
		    pin_to(cpu);
	    }));
}

t_server start_server_on(int cpu)
{
	return (start_server_prepared(
	    [cpu]
	    {
		    pin_to(cpu);
	    }));
}

// Where a stray comes from.
enum e_source
{
	FORGED, // written by the test itself, naming the client as its sender
	A_PROCESS, // kill from a process that lives on, SIGUSR1 blocked
	KILL_COMMAND, // /bin/kill, which ends at once
};

const char *source_name(e_source source)
{
	if (source == FORGED)
		return ("forged");
	return (source == A_PROCESS ? "from a process" : "from /bin/kill");
}

// Sends the stray; the process of A_PROCESS goes into lingering, for the
// caller to look at and end.
bool send_stray(e_source source, pid_t to, int sig, pid_t client,
    std::vector<pid_t> &lingering)
{
	if (source == FORGED)
		return (forge(to, sig, client));
	if (source == KILL_COMMAND)
	{
		t_child   k = spawn({"/bin/kill", sig == SIGUSR1 ? "-USR1" : "-USR2",
		      std::to_string(to)});
		const int status = wait_exit(k.pid, g_patience_ms);

		close_child(k);
		return (status == 0);
	}
	int sent[2];
	if (pipe(sent) != 0)
		return (false);
	const pid_t p = fork();
	if (p == 0)
	{
		// SIGUSR1 stays blocked, as in the test: an answer would wait here.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		(void)!write(sent[1], kill(to, sig) == 0 ? "y" : "n", 1);
		for (;;)
			pause();
	}
	char said = 'n';
	close(sent[1]);
	const bool ok = p > 0 && read(sent[0], &said, 1) == 1 && said == 'y';
	close(sent[0]);
	if (p > 0)
		lingering.push_back(p);
	return (ok);
}

// What became of the strays' senders that lived on: answered, or ended.
std::string hurt_senders(std::vector<pid_t> &lingering)
{
	std::string hurt;

	for (pid_t p : lingering)
	{
		if (has_exited(p))
			hurt += " ended";
		else if (pending_signals(p) & status_bit(SIGUSR1))
			hurt += " answered";
		kill(p, SIGKILL);
		wait_exit(p, 10000);
	}
	lingering.clear();
	return (hurt);
}

// Stops the client where the server has answered its latest bit and the
// answer waits for it: continued, it sends its next bit at once.
bool stop_with_an_answer_waiting(pid_t client, pid_t server)
{
	for (int tries = 0; tries < 500; tries++)
	{
		kill(client, SIGSTOP);
		if (!await_stopped(client, g_patience_ms)
		    || !await_state(
		        [&]
		        {
			        return (asleep_in_its_wait(server));
		        },
		        g_patience_ms))
			return (false);
		if (pending_signals(client) & status_bit(SIGUSR1))
			return (true);
		kill(client, SIGCONT);
		usleep(2000);
	}
	return (false);
}

// A stray of each kind waits at the stopped server when the client's next
// bit comes: the bit merges with the stray of its kind, whose sender the
// kernel keeps. The server takes two strays; the client, unanswered with
// nothing else come its way, sends that bit again.
TEST(Vouched, ABitThatMergedWithAStrayAtTheServerGoesAgain)
{
	struct Case
	{
		e_source source;
		bool     on_one_cpu;
	};
	const Case cases[] = {
	    {FORGED, false},
	    {FORGED, true},
	    {A_PROCESS, true},
	    {KILL_COMMAND, false},
	};
	const std::string text = random_text(22, 3000, ' ', '~');

	for (const Case &c : cases)
	{
		const std::string what = std::string(source_name(c.source))
		    + (c.on_one_cpu ? ", on one CPU" : ", unpinned");
		const int cpu = c.on_one_cpu ? one_cpu() : -1;
		t_server  s = start_server_on(cpu);
		t_child   client = spawn_on(cpu, {CLIENT_PATH, pid_text(s), text});
		std::vector<pid_t> lingering;

		ASSERT_GT(s.pid, 0) << what;
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid));
		    },
		    g_patience_ms))
		    << what;
		ASSERT_TRUE(stop_with_an_answer_waiting(client.pid, s.pid)) << what;
		kill(s.pid, SIGSTOP);
		ASSERT_TRUE(await_stopped(s.pid, g_patience_ms)) << what;
		for (int sig : {SIGUSR1, SIGUSR2})
			ASSERT_TRUE(send_stray(c.source, s.pid, sig, client.pid, lingering))
			    << what;
		ASSERT_EQ(pending_signals(s.pid) & g_both, g_both) << what;
		kill(client.pid, SIGCONT);
		// It took its answer and sent its next bit, and sleeps.
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (asleep_in_its_wait(client.pid));
		    },
		    g_patience_ms))
		    << what;
		kill(s.pid, SIGCONT);
		EXPECT_EQ(outcome_of(client), "exit 0, said \"\"") << what;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{text}) << what;
		EXPECT_EQ(hurt_senders(lingering), "") << what;
		stop_server(s);
	}
}

// Forged bits of both kinds all through a message, naming its client.
TEST(Vouched, ForgedBitsAllThroughAMessageCostNothing)
{
	const std::string text = random_text(23, 2000, ' ', '~');

	for (bool on_one_cpu : {false, true})
	{
		const int cpu = on_one_cpu ? one_cpu() : -1;
		t_server  s = start_server_on(cpu);
		t_child   client = spawn_on(cpu, {CLIENT_PATH, pid_text(s), text});

		ASSERT_GT(s.pid, 0);
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid));
		    },
		    g_patience_ms));
		for (int i = 0; i < 20; i++)
		{
			EXPECT_TRUE(forge(s.pid, i % 2 ? SIGUSR1 : SIGUSR2, client.pid));
			usleep(2000);
		}
		EXPECT_EQ(outcome_of(client), "exit 0, said \"\"") << on_one_cpu;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{text})
		    << on_one_cpu;
		stop_server(s);
	}
}

// The test stands in for the server. A SIGUSR1 that names the server but
// was written by another process is no answer: the next bit waits for
// the server's own.
TEST(Vouched, AForgedAnswerAtAClientIsNoAnswer)
{
	const std::string      text = "vouched";
	const std::vector<int> want = bits_of(text);

	while (take_signal(0).signo != 0)
	{
	}
	t_child          c = spawn({CLIENT_PATH, std::to_string(getpid()), text});
	std::vector<int> got;

	for (size_t i = 0; i < want.size(); i++)
	{
		const t_taken t = take_signal(g_patience_ms);

		if (t.signo == 0 || t.from != c.pid)
			break;
		got.push_back(t.signo == SIGUSR1 ? 1 : 0);
		if (i == 3)
		{
			// Busy, as a server would look (not asleep in its wait), while
			// a forged answer reaches the client.
			ASSERT_TRUE(forge(c.pid, SIGUSR1, getpid()));
			EXPECT_EQ(take_signal_after(400, c.pid).signo, 0)
			    << "a forged answer was taken for the server's";
		}
		kill(c.pid, SIGUSR1);
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(outcome_of(c, g_patience_ms), "exit 0, said \"\"");
	EXPECT_EQ(take_signal(200).signo, 0) << "a bit after the terminator";
}

// The test stands in for this project's server, by its name: a client
// knows then that no answer is coming once it finds the test asleep in
// its wait with nothing pending.
class VouchedByTheServer : public testing::Test
{
  protected:
	std::string name;

	void SetUp() override
	{
		name = name_this_process(g_server_name);
	}

	void TearDown() override
	{
		name_this_process(name);
	}
};

// A stray SIGUSR1 waits at the stopped client when the answer to its bit
// comes, and the answer merges into it: the client must say so within
// moments, and send no further bit.
TEST_F(VouchedByTheServer, AnAnswerThatMergedWithAStrayAtTheClientIsReported)
{
	const std::string      text = "abc";
	const std::vector<int> bits = bits_of(text);
	const std::string      server = std::to_string(getpid());
	const std::string      total = std::to_string(bits.size());
	struct Case
	{
		size_t      at; // the bit whose answer merges
		e_source    source;
		std::string says;
	};
	const Case cases[] = {
	    {5, FORGED,
	        "client: bit 5 of " + total
	            + " or its answer was lost on the way "
	              "to pid "
	            + server
	            + ", most likely merged with a signal from another process\n"},
	    {5, A_PROCESS,
	        "client: bit 5 of " + total
	            + " or its answer was lost on the way "
	              "to pid "
	            + server
	            + ", most likely merged with a signal from another process\n"},
	    {bits.size(), A_PROCESS,
	        "client: the answer of pid " + server
	            + " to the last bit may have merged with a signal from another"
	              " process: the message may have been printed\n"},
	};

	while (take_signal(0).signo != 0)
	{
	}
	for (const Case &c : cases)
	{
		const std::string what = std::string(source_name(c.source)) + " at bit "
		    + std::to_string(c.at);
		t_child            client = spawn({CLIENT_PATH, server, text});
		std::vector<pid_t> lingering;
		std::vector<int>   got;

		while (got.size() < c.at)
		{
			const t_taken t = take_signal(g_patience_ms);

			ASSERT_EQ(t.from, client.pid) << what;
			got.push_back(t.signo == SIGUSR1 ? 1 : 0);
			if (got.size() < c.at)
				kill(client.pid, SIGUSR1);
		}
		kill(client.pid, SIGSTOP);
		ASSERT_TRUE(await_stopped(client.pid, g_patience_ms)) << what;
		ASSERT_TRUE(
		    send_stray(c.source, client.pid, SIGUSR1, getpid(), lingering))
		    << what;
		kill(client.pid, SIGUSR1);
		const auto continued = std::chrono::steady_clock::now();
		kill(client.pid, SIGCONT);
		// Asleep in a wait, as an idle server is, until the limit.
		for (int left = report_limit_ms(); left > 0;)
		{
			const t_taken t = take_signal(left);

			EXPECT_EQ(t.signo, 0) << what << ": a bit after the merge";
			left = report_limit_ms()
			    - static_cast<int>(
			        std::chrono::duration_cast<std::chrono::milliseconds>(
			            std::chrono::steady_clock::now() - continued)
			            .count());
		}
		EXPECT_TRUE(has_exited(client.pid))
		    << what << ": not within " << report_limit_ms() << " ms";
		EXPECT_EQ(outcome_of(client, g_patience_ms),
		    "exit 8, said \"" + c.says + "\"")
		    << what;
		hurt_senders(lingering);
		while (take_signal(0).signo != 0)
		{
		}
	}
}

// In a pid namespace of its own: a bit from a process that has ended and
// been reaped waits at the stopped server, and a client gets that number.
enum e_stale
{
	ONE_BIT_FROM_AN_ENDED_PROCESS,
	A_CLIENT_KILLED_MID_MESSAGE,
};

// How the newcomer's start and the server's continue fall.
enum e_timing
{
	STARTED_THEN_CONTINUED,
	CONTINUED_THEN_STARTED,
	STARTED_A_MOMENT_BEFORE,
};

// Who forks the newcomer, whose dispositions it has until its exec.
enum e_parent
{
	LEAVES_SIGUSR1_AT_DEFAULT, // as a shell does
	CATCHES_SIGUSR1, // as the test does, and any program with a handler
};

// A process with SIGUSR1 and SIGUSR2 at their default actions that forks
// the client when told (go) and says its pid (told); it ends as the
// client did, whose standard error is err.
typedef struct s_launcher
{
	pid_t pid;
	int   go;
	int   told;
	int   err;
} t_launcher;

t_launcher start_launcher(const std::vector<std::string> &argv)
{
	int go[2];
	int told[2];
	int err[2];

	if (pipe2(go, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0
	    || pipe2(err, O_CLOEXEC) != 0)
		abort();
	const pid_t pid = fork();
	if (pid == 0)
	{
		sigset_t none;
		char     byte;
		int      status = 0;

		prctl(PR_SET_PDEATHSIG, SIGKILL);
		signal(SIGUSR1, SIG_DFL);
		signal(SIGUSR2, SIG_DFL);
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (read(go[0], &byte, 1) != 1)
			_exit(125);
		const pid_t client = fork();
		if (client == 0)
		{
			std::vector<char *> args;

			const int null = open("/dev/null", O_WRONLY);

			dup2(null, 1);
			dup2(err[1], 2);
			for (const std::string &word : argv)
				args.push_back(const_cast<char *>(word.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		(void)!write(told[1], &client, sizeof(client));
		waitpid(client, &status, 0);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	}
	close(go[0]);
	close(told[1]);
	close(err[1]);
	return (t_launcher{pid, go[1], told[0], err[0]});
}

// The newcomer, forked as parent says; its pid, or -1. c stands for it:
// the launcher's pid with the newcomer's standard error, or the newcomer.
pid_t start_newcomer(e_parent parent, t_launcher &l, t_child &c,
    const std::vector<std::string> &argv)
{
	pid_t newcomer = -1;

	if (parent == CATCHES_SIGUSR1)
	{
		c = spawn(argv);
		return (c.pid);
	}
	c = {l.pid, -1, l.err};
	if (write(l.go, "g", 1) != 1
	    || read(l.told, &newcomer, sizeof(newcomer)) != sizeof(newcomer))
		return (-1);
	return (newcomer);
}

// One round: "" when the newcomer was served, or told before sending
// anything, and the next client after it served; else what went wrong.
std::string newcomer_round(
    e_stale how, e_timing timing, e_parent parent, unsigned seed)
{
	const std::string text = how == ONE_BIT_FROM_AN_ENDED_PROCESS ? "b" : "new";
	t_server          s = start_server();
	pid_t             old = -1;

	if (s.pid <= 0)
		return ("no server");
	t_launcher l = start_launcher({CLIENT_PATH, pid_text(s), text});
	if (how == ONE_BIT_FROM_AN_ENDED_PROCESS)
	{
		kill(s.pid, SIGSTOP);
		if (!await_stopped(s.pid, g_patience_ms))
			return ("the server did not stop");
		old = fork();
		if (old == 0)
			_exit(kill(s.pid, SIGUSR1) == 0 ? 0 : 1);
		if (wait_exit(old, g_patience_ms) != 0)
			return ("the one bit did not go");
	}
	else
	{
		t_child cut = spawn(
		    {CLIENT_PATH, pid_text(s), random_text(seed, 3000, 'a', 'z')});

		old = cut.pid;
		if (!await_state(
		        [&]
		        {
			        return (holds_a_lock(cut.pid));
		        },
		        g_patience_ms))
			return ("the first client took no turn");
		usleep(1000 + seed % 20000);
		kill(s.pid, SIGSTOP);
		if (!await_stopped(s.pid, g_patience_ms))
			return ("the server did not stop");
		kill(cut.pid, SIGKILL);
		wait_exit(cut.pid, g_patience_ms);
		close_child(cut);
	}
	if (!next_pid_will_be(old))
		return ("the pid counter could not be wound");
	if (timing == CONTINUED_THEN_STARTED)
		kill(s.pid, SIGCONT);
	t_child     next = {-1, -1, -1};
	const pid_t newcomer =
	    start_newcomer(parent, l, next, {CLIENT_PATH, pid_text(s), text});
	if (timing == STARTED_A_MOMENT_BEFORE)
		usleep(seed % 3000);
	if (timing != CONTINUED_THEN_STARTED)
		kill(s.pid, SIGCONT);
	if (newcomer != old)
		return ("the newcomer got pid " + std::to_string(newcomer) + ", not "
		    + std::to_string(old));
	// The waiting notice is no error: the newcomer may meet the server's
	// brief probe of the turn, or the first client's last moment.
	const std::string got = std::regex_replace(outcome_of(next),
	    std::regex("client: pid [0-9]+ is busy with another client"
	               "( \\(pid [0-9]+\\))?; waiting for its turn\n"),
	    "");
	if (parent == CATCHES_SIGUSR1)
	{
		kill(l.pid, SIGKILL);
		wait_exit(l.pid, g_patience_ms);
		close(l.err);
	}
	close(l.go);
	close(l.told);
	const t_run              after = run_client(pid_text(s), "after");
	std::vector<std::string> want = {"after"};
	// Forked by a process that catches SIGUSR1, the newcomer looks like a
	// catcher until its exec, and the answer to the stale bit may reach it
	// after the exec, before it blocks the signal: it dies of it (138),
	// having sent nothing. A known limit, rare as it is (a reused number,
	// a stale bit, such a parent): told by the shell, and no line is
	// wrong for it.
	const bool killed_in_exec =
	    parent == CATCHES_SIGUSR1 && got == "exit 138, said \"\"";
	if (got == "exit 0, said \"\"")
		want.insert(want.begin(), text);
	else if (!killed_in_exec
	    && got.find("exit 8, said \"client: pid " + pid_text(s)
	           + " answered a bit that this client did not send")
	        != 0)
		return ("the newcomer: " + got);
	await_lines(s, want.size(), 5000);
	const std::vector<std::string> lines = lines_so_far(s);
	stop_server(s);
	if (after.status != 0 || lines != want)
	{
		std::string printed;

		for (const std::string &line : lines)
			printed += "\"" + line + "\" ";
		return ("the newcomer: " + got + "; the next: exit "
		    + std::to_string(after.status) + "; printed " + printed);
	}
	return ("");
}

// Every round of both kinds, each kind in a namespace of its own: what
// went wrong, by round.
void expect_no_newcomer_credited(e_parent parent, unsigned rounds)
{
	struct Case
	{
		e_stale     how;
		const char *what;
	};
	const Case cases[] = {
	    {ONE_BIT_FROM_AN_ENDED_PROCESS, "one bit from an ended process"},
	    {A_CLIENT_KILLED_MID_MESSAGE, "a client killed mid-message"},
	};
	const e_timing timings[] = {STARTED_THEN_CONTINUED, CONTINUED_THEN_STARTED,
	    STARTED_A_MOMENT_BEFORE};

	for (const Case &c : cases)
		EXPECT_EQ(in_own_pid_namespace(
		              [&]
		              {
			              std::string found;

			              for (unsigned round = 0; round < rounds; round++)
			              {
				              const std::string wrong = newcomer_round(c.how,
				                  timings[round % 3], parent, round * 7919);

				              if (!wrong.empty())
					              found += "round " + std::to_string(round)
					                  + ": " + wrong + "\n";
			              }
			              return (found);
		              }),
		    "")
		    << c.what;
}

TEST(Vouched, ANewcomerIsNeverCreditedWithAStaleBit)
{
	const std::string why = why_no_pid_winding();

	if (!why.empty())
		GTEST_SKIP() << why;
	expect_no_newcomer_credited(LEAVES_SIGUSR1_AT_DEFAULT, 15);
}

// A client that sees the server through a /proc mount of its own, as in a
// container that mounts one; unshare makes the mount namespace.
t_child client_through_own_proc(const t_server &s, const std::string &text)
{
	return (spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
	    "mount -t proc proc /proc && exec \"$0\" \"$1\" \"$2\"", CLIENT_PATH,
	    pid_text(s), text}));
}

// Mounts are made by unshare, as root or as root of a user namespace of
// the test's own: why they cannot be, or "".
std::string why_no_mounts_of_its_own()
{
	if (access("/usr/bin/unshare", X_OK) != 0)
		return ("needs /usr/bin/unshare");
	return (why_not_as_root());
}

// The first holds its turn, stopped; the second, through another /proc,
// must wait for it, and both are served in turn.
void clients_through_own_procs_take_turns()
{
	const std::string first = random_text(24, 3000, ' ', '~');
	t_server          s = start_server();
	t_child           a = client_through_own_proc(s, first);

	ASSERT_TRUE(await_state(
	    [&]
	    {
		    return (holds_a_lock(a.pid));
	    },
	    g_patience_ms))
	    << read_all(a.err, 100);
	kill(a.pid, SIGSTOP);
	ASSERT_TRUE(await_stopped(a.pid, g_patience_ms));
	t_child     b = client_through_own_proc(s, "second");
	std::string waiting;

	EXPECT_TRUE(read_lines(b.err, waiting, 1, g_patience_ms));
	EXPECT_EQ(waiting,
	    "client: pid " + pid_text(s)
	        + " is busy with another client; waiting for its turn\n");
	EXPECT_EQ(wait_exit(b.pid, 300), -1) << "did not wait for its turn";
	EXPECT_EQ(lines_so_far(s), std::vector<std::string>{});
	kill(a.pid, SIGCONT);
	EXPECT_EQ(outcome_of(a), "exit 0, said \"\"");
	EXPECT_EQ(outcome_of(b), "exit 0, said \"\"");
	EXPECT_EQ(lines_so_far(s), (std::vector<std::string>{first, "second"}));
	stop_server(s);
}

TEST(Vouched, ClientsThroughProcMountsOfTheirOwnTakeTurns)
{
	const std::string why = why_no_mounts_of_its_own();

	if (!why.empty())
		GTEST_SKIP() << why;
	as_root(clients_through_own_procs_take_turns);
}

// Two at once, each through a /proc of its own: each is served, or
// refused before sending; never a line that nobody sent.
void two_clients_at_once_through_own_procs()
{
	for (unsigned round = 0; round < 12; round++)
	{
		t_server          s = start_server();
		const std::string texts[] = {"A" + random_text(round, 300, 'a', 'z'),
		    "B" + random_text(round + 100, 300, 'a', 'z')};
		t_child           clients[] = {client_through_own_proc(s, texts[0]),
		              client_through_own_proc(s, texts[1])};
		std::vector<std::string> served;

		for (int i = 0; i < 2; i++)
		{
			const std::string got = outcome_of(clients[i]);
			const std::string refused =
			    "exit 6, said \"client: cannot reach pid " + pid_text(s)
			    + "'s own /proc";

			if (got.rfind("exit 0, said \"", 0) == 0)
				served.push_back(texts[i]);
			else
				EXPECT_EQ(got.rfind(refused, 0), 0u)
				    << "round " << round << ": " << got;
		}
		std::vector<std::string> lines = lines_so_far(s);
		std::sort(lines.begin(), lines.end());
		EXPECT_EQ(lines, served) << "round " << round;
		stop_server(s);
	}
}

TEST(Vouched, TwoClientsAtOnceThroughProcMountsOfTheirOwn)
{
	const std::string why = why_no_mounts_of_its_own();

	if (!why.empty())
		GTEST_SKIP() << why;
	as_root(two_clients_at_once_through_own_procs);
}

// Built with the address sanitizer, as the programs then are: its leak
// check reads the program's own /proc as it ends.
bool programs_sanitized(void)
{
#if defined(__SANITIZE_ADDRESS__)
	return (true);
#else
	return (false);
#endif
}

// A server whose own root shows no /proc: a client could neither share
// its turn nor see it idle, and is refused before its first bit.
void refused_where_the_server_has_no_proc()
{
	t_server s = {spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
	                  "umount -l /proc && exec \"$0\"", SERVER_PATH}),
	    0, ""};

	ASSERT_TRUE(read_lines(s.child.out, s.out, 1, g_patience_ms))
	    << read_all(s.child.err, 100);
	s.pid = std::stoi(s.out);
	ASSERT_EQ(s.pid, s.child.pid);
	const t_run r = run_client(pid_text(s), "unseen");

	EXPECT_EQ(r.status, 6) << r.err;
	EXPECT_EQ(r.err,
	    "client: cannot reach pid " + pid_text(s)
	        + "'s own /proc, where its turn is taken (No such file or"
	          " directory); nothing was sent\n");
	EXPECT_EQ(lines_so_far(s), std::vector<std::string>{});
	stop_server(s);
}

TEST(Vouched, AServerWhoseRootHasNoProcIsRefusedBeforeTheFirstBit)
{
	if (programs_sanitized())
		GTEST_SKIP() << "a sanitized program's leak check needs its /proc";
	const std::string why = why_no_mounts_of_its_own();

	if (!why.empty())
		GTEST_SKIP() << why;
	as_root(refused_where_the_server_has_no_proc);
}

// A client whose own /proc does not show its server (none mounted, or
// another) cannot look at it: it says so, not that there is no such
// process, and sends nothing.
void refused_where_the_client_does_not_see_it()
{
	t_server s = start_server();

	for (const char *hide : {"umount -l /proc", "mount -t tmpfs none /proc"})
	{
		t_child c = spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
		    std::string(hide) + " && exec \"$0\" \"$1\" x", CLIENT_PATH,
		    pid_text(s)});

		EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 2) << hide;
		EXPECT_EQ(read_all(c.err, 200),
		    "client: cannot look at pid " + pid_text(s)
		        + ": this client's /proc does not show it\n")
		    << hide;
		close_child(c);
	}
	EXPECT_EQ(lines_so_far(s), std::vector<std::string>{});
	stop_server(s);
}

TEST(Vouched, AServerOutOfSightOfTheClientsProcIsNoMissingOne)
{
	if (programs_sanitized())
		GTEST_SKIP() << "a sanitized program's leak check needs its /proc";
	const std::string why = why_no_mounts_of_its_own();

	if (!why.empty())
		GTEST_SKIP() << why;
	as_root(refused_where_the_client_does_not_see_it);
}

// On one CPU, a stray at the server at some point of each message, of
// either kind, from a process or from the kill command: every message
// arrives whole, and the client says so.
TEST(Vouched, StraysAtTheServerOnOneCpuCostNoMessage)
{
	const int    cpu = one_cpu();
	std::mt19937 pick(25);
	int          amid = 0;

	for (int round = 0; round < 12; round++)
	{
		const e_source    source = round % 4 < 2 ? A_PROCESS : KILL_COMMAND;
		const int         sig = round % 2 ? SIGUSR1 : SIGUSR2;
		const std::string what = std::string(source_name(source))
		    + (sig == SIGUSR1 ? ", SIGUSR1" : ", SIGUSR2") + ", round "
		    + std::to_string(round);
		const std::string text = random_text(round, 1500, ' ', '~');
		t_server          s = start_server_on(cpu);
		t_child client = spawn_on(cpu, {CLIENT_PATH, pid_text(s), text});
		std::vector<pid_t> lingering;

		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid));
		    },
		    g_patience_ms))
		    << what;
		usleep(static_cast<useconds_t>(pick() % 20000));
		ASSERT_TRUE(send_stray(source, s.pid, sig, client.pid, lingering))
		    << what;
		amid += !has_exited(client.pid);
		EXPECT_EQ(outcome_of(client), "exit 0, said \"\"") << what;
		EXPECT_EQ(lines_so_far(s), std::vector<std::string>{text}) << what;
		EXPECT_EQ(hurt_senders(lingering), "") << what;
		stop_server(s);
	}
	// Strays that came after the message would prove nothing.
	EXPECT_GE(amid, 9) << "too few strays came in the middle of a message";
}

// A newcomer forked by a parent that catches SIGUSR1 looks, until its
// exec, like a process an answer cannot harm: a stale bit credited to it
// then is answered, and the answer is lost in the parent's handler or
// ends the newcomer after its exec.
TEST(Vouched, ANewcomerForkedByAParentThatCatchesSigusr1IsNeverCredited)
{
	const std::string why = why_no_pid_winding();

	if (!why.empty())
		GTEST_SKIP() << why;
	// Under valgrind a round takes seconds: fewer rounds, the same checks.
	expect_no_newcomer_credited(
	    CATCHES_SIGUSR1, getenv("XEL_MEMCHECK_LOGS") ? 9 : 45);
}

// A user who may not signal the server (root's) is told just that, not
// that the server's own /proc is out of reach.
TEST(Vouched, AUserWhoMayNotSignalTheServerIsToldSo)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the client runs as another user, which a"
		                " user namespace of one user cannot give";
	const std::string client = reachable_copy(CLIENT_PATH);

	ASSERT_NE(client, "") << "no copy of the client in /tmp";
	t_server s = start_server();
	t_child  c = spawn_prepared({client, pid_text(s), "not mine"},
	     []
	     {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0
                || setuid(65534) != 0)
                _exit(126);
            prctl(PR_SET_PDEATHSIG, SIGKILL); // a new user clears it
        });

	EXPECT_EQ(outcome_of(c),
	    "exit 2, said \"client: not permitted to signal pid " + pid_text(s)
	        + "\n\"");
	EXPECT_EQ(lines_so_far(s), std::vector<std::string>{});
	stop_server(s);
	EXPECT_EQ(remove_copy(client), 0);
}

} // namespace
