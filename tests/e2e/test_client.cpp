#include <gtest/gtest.h>
#include <regex>
#include <algorithm>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include "processes.h"

namespace
{

// The test stands in for the server: it takes the client's signals and
// answers them (or not) itself.

// How long a wanted signal, or a client's end, may take: generous, since a
// client under valgrind on a loaded machine can take seconds to start.
// Checks that no signal comes, or that a client has not ended, wait far
// less.
const int g_patience_ms = 30000;
struct Received
{
	std::vector<int> bits;
	bool             from_client = true;
};

// Answers every bit but the last `unanswered_tail` ones, and stops once
// the client has ended and nothing more arrives.
Received receive(const t_child &client, size_t expected, size_t unanswered_tail)
{
	Received r;

	while (true)
	{
		const t_taken t = take_signal(g_patience_ms);

		if (t.signo == 0)
			break;
		r.bits.push_back(t.signo == SIGUSR1 ? 1 : 0);
		r.from_client = r.from_client && t.from == client.pid;
		if (r.bits.size() + unanswered_tail <= expected)
			kill(t.from, SIGUSR1);
		if (r.bits.size() >= expected)
			break;
	}
	return (r);
}

TEST(Client, SendsTheWorkedExampleBitForBit)
{
	t_child                c = spawn({CLIENT_PATH, own_pid(), "Hi"});
	const Received         r = receive(c, 21, 0);
	const std::vector<int> want = {
	    1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

	EXPECT_EQ(r.bits, want);
	EXPECT_TRUE(r.from_client);
	EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0);
	EXPECT_EQ(read_all(c.out, 500), std::to_string(c.pid) + "\n");
	EXPECT_EQ(read_all(c.err, 200), "");
	EXPECT_EQ(take_signal(200).signo, 0) << "a signal after the terminator";
	close_child(c);
}

TEST(Client, SendsEveryByteMostSignificantBitFirst)
{
	const std::string cases[] = {"", "\x01\x7F", "line\nbreak", "~Zz09"};

	for (const std::string &msg : cases)
	{
		t_child                c = spawn({CLIENT_PATH, own_pid(), msg});
		const std::vector<int> want = bits_of(msg);
		const Received         r = receive(c, want.size(), 0);

		EXPECT_EQ(r.bits, want) << msg;
		EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0);
		close_child(c);
	}
}

TEST(Client, WaitsForEveryAnswerTheLastIncluded)
{
	t_child c = spawn({CLIENT_PATH, own_pid(), "A"});

	// Withheld answer: no second bit may come.
	ASSERT_EQ(take_signal(g_patience_ms).signo, SIGUSR1);
	EXPECT_EQ(take_signal_after(400, c.pid).signo, 0)
	    << "sent without an answer";
	kill(c.pid, SIGUSR1);
	const t_taken second = take_signal(g_patience_ms);
	EXPECT_EQ(second.signo, SIGUSR2);
	kill(c.pid, SIGUSR1);
	// The rest, the terminator's last bit unanswered for now: the client
	// must not end while that bit may still be pending at the server, or
	// the next client's first bit could merge with it.
	const Received r = receive(c, 12, 1);
	EXPECT_EQ(r.bits.size(), 12u);
	EXPECT_EQ(wait_exit(c.pid, 400), -1) << "ended before the last answer";
	kill(c.pid, SIGUSR1);
	EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0);
	EXPECT_EQ(take_signal(200).signo, 0) << "a bit after the terminator";
	close_child(c);
}

TEST(Client, WrongArgumentCountsPrintUsageAndSendNothing)
{
	// A script whose message went missing must not believe it was sent.
	const std::vector<std::vector<std::string>> cases = {
	    {CLIENT_PATH},
	    {CLIENT_PATH, own_pid()},
	    {CLIENT_PATH, own_pid(), "a", "b"},
	};

	for (const auto &argv : cases)
	{
		t_child c = spawn(argv);

		EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 64);
		EXPECT_EQ(
		    read_all(c.out, 500), "usage: ./client [server pid] [message]\n");
		close_child(c);
	}
	EXPECT_EQ(take_signal(300).signo, 0);
}

// --help and --version, alone, answer on standard output and exit 0,
// sending nothing; with anything else they are a wrong use like any other.
TEST(Client, AnswersHelpAndVersionAlone)
{
	struct Case
	{
		std::vector<std::string> argv;
		int                      status;
		std::string              starts; // standard output
	};
	const std::string usage = "usage: ./client [server pid] [message]\n";
	const Case        cases[] = {
	           {{CLIENT_PATH, "--help"}, 0, usage + "Sends the message"},
	           {{CLIENT_PATH, "-h"}, 0, usage + "Sends the message"},
	           {{CLIENT_PATH, "--version"}, 0, "client (xel signals) "},
	           {{CLIENT_PATH, "--help", "x", "y"}, 64, usage},
	           {{CLIENT_PATH, "--version", own_pid(), "x"}, 64, usage},
    };

	for (const Case &k : cases)
	{
		t_child           c = spawn(k.argv);
		const int         status = wait_exit(c.pid, g_patience_ms);
		const std::string out = read_all(c.out, 500);
		const std::string what =
		    k.argv[1] + " and " + std::to_string(k.argv.size() - 2) + " more";

		EXPECT_EQ(status, k.status) << what;
		EXPECT_EQ(out.rfind(k.starts, 0), 0u) << what << ": " << out;
		if (k.status == 64)
		{
			EXPECT_EQ(out, usage) << what;
		}
		if (k.argv[1] == "--version" && k.status == 0)
		{
			EXPECT_TRUE(std::regex_match(out,
			    std::regex(
			        "client \\(xel signals\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")))
			    << out;
		}
		EXPECT_EQ(read_all(c.err, 100), "") << what;
		close_child(c);
	}
	EXPECT_EQ(take_signal(300).signo, 0);
}

TEST(Client, RefusesPidTextsThatAreNotAPositiveWholeNumber)
{
	// Each would reach this very process if it were read loosely.
	const std::string pid = own_pid();
	const std::string cases[] = {"0", "-" + pid, "abc", pid + "abc", pid + " ",
	    std::to_string(getpid() + 4294967296LL), "++" + pid, "", "2147483648",
	    "-0", "+", " "};

	for (const std::string &text : cases)
	{
		const t_run r = run_client(text, "x", 10000);

		EXPECT_EQ(r.status, 1) << '"' << text << '"';
		EXPECT_EQ(
		    r.err.rfind("client: \"" + text + "\" is no server pid", 0), 0u)
		    << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
	}
	// The line shows what was given, and stays one line.
	const t_run odd = run_client("4\n2\t" + std::string(70, '9'), "x", 10000);
	EXPECT_EQ(
	    odd.err.rfind("client: \"4?2?" + std::string(60, '9') + "...\"", 0), 0u)
	    << odd.err;
	EXPECT_EQ(std::count(odd.err.begin(), odd.err.end(), '\n'), 1) << odd.err;
	EXPECT_EQ(take_signal(300).signo, 0) << "a refused pid was signalled";

	// Accepted forms: white space and one "+" in front.
	for (const std::string &text : {" \t+" + pid, "000" + pid})
	{
		t_child        c = spawn({CLIENT_PATH, text, ""});
		const Received r = receive(c, 7, 0);

		EXPECT_EQ(r.bits.size(), 7u) << text;
		EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0);
		close_child(c);
	}
}

// Numbers that no process can take meanwhile: a zombie of the test's own
// holds its number until reaped, and none is above pid_max. (A reaped
// child's number could go to anyone, who would get the bits.)
TEST(Client, StopsWhenABitCannotBeDelivered)
{
	t_child     zombie = spawn({"/bin/true"});
	const pid_t past_max = std::stoi(read_file("/proc/sys/kernel/pid_max")) + 1;

	ASSERT_TRUE(await_state(
	    [&]
	    {
		    return (has_exited(zombie.pid) == 1);
	    },
	    g_patience_ms));
	for (const pid_t gone : {zombie.pid, past_max})
	{
		const t_run r = run_client(std::to_string(gone), "x", 10000);

		EXPECT_EQ(r.status, 2) << gone << ": " << r.err;
		EXPECT_NE(r.err.find("client: "), std::string::npos) << r.err;
	}
	EXPECT_EQ(wait_exit(zombie.pid, 5000), 0);
	close_child(zombie);
}

TEST(Client, GivesUpOnAServerThatNeverAnswers)
{
	t_child c = spawn({CLIENT_PATH, own_pid(), "x"});

	ASSERT_EQ(take_signal(g_patience_ms).signo, SIGUSR1); // "x" begins with a 1
	const int status = wait_exit(c.pid, 15000);

	EXPECT_EQ(status, 3);
	EXPECT_NE(
	    read_all(c.err, 500).find("no acknowledgement"), std::string::npos);
	EXPECT_EQ(take_signal_after(100).signo, 0) << "sent without an answer";
	close_child(c);
}

// A receiver that blocks the bits, takes the first and ends unanswered.
t_child receiver_that_ends_after_one_bit()
{
	return (fork_child(AS_THE_TEST, AS_THE_TEST,
	    [](int)
	    {
		    take_signal(g_patience_ms);
	    }));
}

TEST(Client, NoticesAServerThatDisappears)
{
	t_child server = receiver_that_ends_after_one_bit();
	t_child c = spawn({CLIENT_PATH, std::to_string(server.pid), "x"});

	EXPECT_EQ(wait_exit(server.pid, g_patience_ms), 0);
	EXPECT_EQ(wait_exit(c.pid, 4000), 3) << "waited the full silence";
	EXPECT_NE(read_all(c.err, 500).find("gone away"), std::string::npos);
	close_child(c);
	close_child(server);
}

// Each would be ended by one of the signals, or lose it: none may get any.
// Only a process that catches both is a server.
enum e_then
{
	PAUSES,
	ASLEEP_IN_SIGTIMEDWAIT_FOR_SIGTERM,
	BLOCKS_ALL_NOW_AND_THEN, // as around a fork
};

struct Bystander
{
	t_disposition usr1;
	t_disposition usr2;
	e_then        then;
};

const Bystander g_both_at_default = {AT_DEFAULT, AT_DEFAULT, PAUSES};

// Where such a bystander sleeps, as its wchan names it, once it is in its
// wait.
const char *sleeps_in(e_then then)
{
	if (then == ASLEEP_IN_SIGTIMEDWAIT_FOR_SIGTERM)
		return ("sigtimedwait");
	return (then == PAUSES ? "pause" : "nanosleep");
}

// Ready once it takes the signals as it is to.
t_child start_bystander(const Bystander &how)
{
	return (fork_child(how.usr1, how.usr2,
	    [&](int ready)
	    {
		    sigset_t mask;

		    say_ready(ready);
		    if (how.then == ASLEEP_IN_SIGTIMEDWAIT_FOR_SIGTERM)
		    {
			    sigemptyset(&mask);
			    sigaddset(&mask, SIGTERM);
			    sigprocmask(SIG_BLOCK, &mask, nullptr);
			    for (;;)
				    sigwaitinfo(&mask, nullptr);
		    }
		    if (how.then == BLOCKS_ALL_NOW_AND_THEN)
		    {
			    sigset_t all;

			    sigfillset(&all);
			    sigprocmask(SIG_SETMASK, nullptr, &mask);
			    for (;;)
			    {
				    sigprocmask(SIG_SETMASK, &all, nullptr);
				    usleep(1000);
				    sigprocmask(SIG_SETMASK, &mask, nullptr);
				    usleep(3000);
			    }
		    }
		    for (;;)
			    pause();
	    }));
}

TEST(Client, RefusesAProcessThatIsNoServer)
{
	struct Target
	{
		Bystander   how;
		const char *why; // null: any reason
		const char *what;
	};
	const Target targets[] = {
	    {g_both_at_default, "SIGUSR1 would end it", "both at default"},
	    {{CAUGHT, AT_DEFAULT, PAUSES}, "SIGUSR2 would end it",
	        "SIGUSR2 at default"},
	    {{CAUGHT, IGNORED, PAUSES}, "it ignores SIGUSR2", "SIGUSR2 ignored"},
	    {{BLOCKED, BLOCKED, PAUSES}, "it does not catch SIGUSR1",
	        "both blocked"},
	    {{AT_DEFAULT, AT_DEFAULT, ASLEEP_IN_SIGTIMEDWAIT_FOR_SIGTERM},
	        "SIGUSR1 would end it", "asleep in sigtimedwait for SIGTERM"},
	    {{AT_DEFAULT, AT_DEFAULT, BLOCKS_ALL_NOW_AND_THEN}, nullptr,
	        "blocks all now and then"},
	};

	for (const Target &target : targets)
	{
		t_child victim = start_bystander(target.how);

		ASSERT_EQ(await_ready(victim), "ready") << target.what;
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (wchan(victim.pid).find(sleeps_in(target.how.then))
			        != std::string::npos);
		    },
		    g_patience_ms))
		    << target.what << ": " << wchan(victim.pid);
		const t_run r = run_client(std::to_string(victim.pid), "x", 10000);

		EXPECT_EQ(r.status, 5) << target.what << ": " << r.err;
		EXPECT_NE(r.err.find("is no server ("
		              + std::string(target.why ? target.why : "")),
		    std::string::npos)
		    << target.what << ": " << r.err;
		EXPECT_FALSE(has_exited(victim.pid)) << target.what << ": signalled";
		end_child(victim);
	}
}

// Receivers that take both signals as bits, each in its own way; each
// answers the seven bits of the empty message.
enum e_receiver
{
	ANSWERS_IN_HANDLERS,
	BLOCKS_THEM_WHILE_BUSY,
	ASLEEP_IN_SIGWAITINFO,
};

void answer_in_handler(int, siginfo_t *info, void *)
{
	kill(info->si_pid, SIGUSR1);
}

// Each catches both signals, as a server must; two of them keep them
// blocked, as the test does, and take them themselves.
t_child start_receiver(e_receiver how)
{
	return (fork_child(AS_THE_TEST, AS_THE_TEST,
	    [how](int ready)
	    {
		    sigset_t         bits;
		    siginfo_t        info;
		    struct sigaction act = {};

		    sigemptyset(&bits);
		    sigaddset(&bits, SIGUSR1);
		    sigaddset(&bits, SIGUSR2);
		    act.sa_sigaction = answer_in_handler;
		    act.sa_flags = SA_SIGINFO;
		    act.sa_mask = bits;
		    sigaction(SIGUSR1, &act, nullptr);
		    sigaction(SIGUSR2, &act, nullptr);
		    if (how == ANSWERS_IN_HANDLERS)
			    sigprocmask(SIG_UNBLOCK, &bits, nullptr);
		    say_ready(ready);
		    if (how == ANSWERS_IN_HANDLERS)
			    for (;;)
				    pause();
		    if (how == BLOCKS_THEM_WHILE_BUSY)
			    usleep(500000); // the client looks meanwhile
		    for (int i = 0; i < 7; i++)
		    {
			    if (sigwaitinfo(&bits, &info) < 0)
				    _exit(1);
			    kill(info.si_pid, SIGUSR1);
		    }
	    }));
}

TEST(Client, SendsToEveryKindOfReceiver)
{
	for (e_receiver how :
	    {ANSWERS_IN_HANDLERS, BLOCKS_THEM_WHILE_BUSY, ASLEEP_IN_SIGWAITINFO})
	{
		t_child receiver = start_receiver(how);

		ASSERT_EQ(await_ready(receiver), "ready") << "receiver " << how;
		if (how == ASLEEP_IN_SIGWAITINFO)
		{
			ASSERT_TRUE(await_state(
			    [&]
			    {
				    return (sleeps_in_signal_wait(receiver.pid));
			    },
			    g_patience_ms));
		}
		const t_run r = run_client(std::to_string(receiver.pid), "", 10000);

		EXPECT_EQ(r.status, 0) << "receiver " << how << ": " << r.err;
		end_child(receiver);
	}
}

TEST(Client, RefusesAByteAbove127BeforeAnySignal)
{
	const t_run r = run_client(own_pid(), "ab\xC3\xA9", 10000);

	EXPECT_EQ(r.status, 4);
	EXPECT_NE(r.err.find("byte 3 of the message is 195"), std::string::npos)
	    << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	EXPECT_EQ(take_signal(300).signo, 0) << "a bit was sent";
}

TEST(Client, AStoppedClientWhoseAnswerCameGoesOn)
{
	t_child c = spawn({CLIENT_PATH, own_pid(), ""});

	ASSERT_EQ(take_signal(g_patience_ms).signo, SIGUSR2);
	kill(c.pid, SIGSTOP);
	ASSERT_TRUE(await_stopped(c.pid, 5000));
	kill(c.pid, SIGUSR1);
	// Longer than the silence limit, which a stopped process cannot keep.
	usleep(6000000);
	kill(c.pid, SIGCONT);
	const Received r = receive(c, 6, 0);

	EXPECT_EQ(r.bits.size(), 6u) << read_all(c.err, 200);
	EXPECT_EQ(wait_exit(c.pid, g_patience_ms), 0);
	close_child(c);
}

// Clients that fail together share one standard error: every line must
// arrive whole. They fail on their message, or on their target: a child
// of the test's own that is no server, which any signal would end.
TEST(Client, ErrorLinesOfClientsFailingTogetherDoNotMix)
{
	t_child target = start_bystander(g_both_at_default);

	ASSERT_EQ(await_ready(target), "ready");
	const std::string pid = std::to_string(target.pid);
	// The message as printf's format gives it, and each client's line.
	const std::pair<std::string, std::string> cases[] = {
	    {"x\\377",
	        "client: byte 2 of the message is 255: only bytes 1 to"
	        " 127 can be sent; nothing was sent"},
	    {"x",
	        "client: pid " + pid
	            + " is no server (SIGUSR1 would end it); nothing was sent"},
	};

	for (const auto &[message, want] : cases)
	{
		const std::string script = "for i in $(seq 40); do "
		    + shell_command(CLIENT_PATH) + " " + pid + " \"$(printf '" + message
		    + "')\" & done; wait";
		t_child           sh = spawn({"/bin/sh", "-c", script});
		const std::string err = read_all(sh.err, 120000);

		EXPECT_EQ(wait_exit(sh.pid, 120000), 0);
		// Each client's first line is its pid.
		std::istringstream pids(read_all(sh.out, 100));
		for (pid_t client; pids >> client;)
			check_memcheck_log(client);
		close_child(sh);
		size_t lines = 0;
		for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos;
		     at = nl + 1, lines++)
			EXPECT_EQ(err.substr(at, nl - at), want);
		EXPECT_EQ(lines, 40u) << message;
	}
	EXPECT_FALSE(has_exited(target.pid)) << "a client's signal reached it";
	kill(target.pid, SIGKILL);
	EXPECT_EQ(wait_exit(target.pid, 5000), 128 + SIGKILL);
	close_child(target);
}

} // namespace
