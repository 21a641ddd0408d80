#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "processes.h"

// Pid numbers wrap: the number of a process that the server heard from
// goes to another one sooner or later. Each case runs in a pid namespace
// of its own, whose counter it winds back to hand a number on at once.

namespace
{

// What the server printed after its pid line.
std::string printed(const t_server &s)
{
	const size_t pid_line = s.out.find('\n');

	return (pid_line == std::string::npos ? "" : s.out.substr(pid_line + 1));
}

// What became of a client: its status, what it said, what the server
// printed by then.
std::string client_outcome(t_child &c, t_server &s, size_t lines)
{
	const std::string ended = outcome_of(c, 60000);

	await_lines(s, lines, 5000);
	return (ended + ", printed \"" + printed(s) + "\"");
}

enum e_predecessor
{
	ENDED_AFTER_ITS_MESSAGE,
	KILLED_IN_ITS_MESSAGE,
};

std::string newcomer_with_the_predecessors_number(e_predecessor how)
{
	t_server s = start_server();
	pid_t    old;

	if (s.pid <= 0)
		return ("no server");
	if (how == ENDED_AFTER_ITS_MESSAGE)
	{
		t_child first = spawn({CLIENT_PATH, pid_text(s), "first"});

		old = first.pid;
		const std::string got = client_outcome(first, s, 1);
		if (got != "exit 0, said \"\", printed \"first\n\"")
			return ("the first client: " + got);
	}
	else
	{
		t_child cut =
		    paced_sender(s.pid, bits_of("cut short"), 10, 10000, true);

		old = cut.pid;
		if (!await_stopped(cut.pid, 10000))
			return ("the first sender did not stop after 10 bits");
		kill(cut.pid, SIGKILL);
		wait_exit(cut.pid, 10000);
	}
	if (!next_pid_will_be(old))
		return ("the pid counter could not be wound");
	t_child next = spawn({CLIENT_PATH, pid_text(s), "second"});
	if (next.pid != old)
		return ("the newcomer got pid " + std::to_string(next.pid) + ", not "
		    + std::to_string(old));
	const std::string got =
	    client_outcome(next, s, how == ENDED_AFTER_ITS_MESSAGE ? 2 : 1);
	stop_server(s);
	return (got);
}

// Its bits are a new sender's, answered through its own pid descriptor,
// not the gone one's.
TEST(PidReuse, AClientWithItsPredecessorsNumberIsServed)
{
	const std::string why = why_no_pid_winding();

	if (!why.empty())
		GTEST_SKIP() << why;
	struct Case
	{
		e_predecessor how;
		const char   *printed;
		const char   *what;
	};
	const Case cases[] = {
	    {ENDED_AFTER_ITS_MESSAGE, "first\nsecond\n",
	        "after a client that ended after its message"},
	    {KILLED_IN_ITS_MESSAGE, "second\n",
	        "after a sender killed in the middle of its message"},
	};

	for (const Case &c : cases)
		EXPECT_EQ(in_own_pid_namespace(
		              [&]
		              {
			              return (newcomer_with_the_predecessors_number(c.how));
		              }),
		    std::string("exit 0, said \"\", printed \"") + c.printed + "\"")
		    << c.what;
}

// A process that does nothing, with SIGUSR1 at its default action: an
// answer would end it.
t_child start_bystander()
{
	return (fork_child(AT_DEFAULT, CAUGHT,
	    [](int ready)
	    {
		    say_ready(ready);
		    for (;;)
			    pause();
	    }));
}

// Whether the signal waits at the process, within 10 s.
bool bit_came(pid_t pid, int signo)
{
	return (await_state(
	    [&]
	    {
		    return ((pending_signals(pid) & status_bit(signo)) != 0);
	    },
	    10000));
}

enum e_gone_sender
{
	ENDS_AFTER_ITS_BIT,
	KILLED_WAITING_FOR_ITS_ANSWER,
};

// The server, stopped, has yet to take a bit whose sender is gone and
// whose number a bystander has got by then.
std::string answer_after_the_sender_is_gone(e_gone_sender how, int bit)
{
	t_server s = start_server();

	if (s.pid <= 0)
		return ("no server");
	kill(s.pid, SIGSTOP);
	if (!await_stopped(s.pid, 10000))
		return ("the server did not stop");
	t_child sender = {-1, -1, -1};
	if (how == ENDS_AFTER_ITS_BIT)
	{
		sender = fork_child(AS_THE_TEST, AS_THE_TEST,
		    [&](int)
		    {
			    _exit(kill(s.pid, bit ? SIGUSR1 : SIGUSR2) == 0 ? 0 : 1);
		    });
		const int sent = wait_exit(sender.pid, 10000);
		close_child(sender);
		if (sent != 0)
			return ("the sender could not send its bit");
	}
	else
	{
		sender = paced_sender(s.pid, {bit});
		if (!bit_came(s.pid, bit ? SIGUSR1 : SIGUSR2))
			return ("the sender's bit did not come");
		kill(sender.pid, SIGKILL);
		wait_exit(sender.pid, 10000);
	}
	if (!next_pid_will_be(sender.pid))
		return ("the pid counter could not be wound");
	t_child bystander = start_bystander();
	if (await_ready(bystander, 10000) != "ready")
		return ("the bystander did not start");
	if (bystander.pid != sender.pid)
		return ("the bystander got pid " + std::to_string(bystander.pid)
		    + ", not " + std::to_string(sender.pid));
	kill(s.pid, SIGCONT);
	// Asleep in its wait again with nothing pending, the server is done
	// with the bit: any answer to it has gone by then, however slow the
	// machine, and waits at the bystander until it is reaped.
	if (!await_state(
	        [&]
	        {
		        return (asleep_in_its_wait(s.pid));
	        },
	        30000))
		return ("the server did not take the bit");
	std::string found = sigusr1_reached(bystander.pid)
	    ? "the bystander was answered"
	    : "the bystander lives";
	t_child     after = spawn({CLIENT_PATH, pid_text(s), "after"});
	found += "; the next client: " + client_outcome(after, s, 1);
	end_child(bystander);
	stop_server(s);
	return (found);
}

TEST(PidReuse, AnAnswerNeverReachesTheNextOwnerOfAGoneSendersNumber)
{
	const std::string why = why_no_pid_winding();

	if (!why.empty())
		GTEST_SKIP() << why;
	struct Case
	{
		e_gone_sender how;
		int           bit;
		const char   *what;
	};
	const Case cases[] = {
	    {ENDS_AFTER_ITS_BIT, 1, "a sender that ended after its bit, 1"},
	    {KILLED_WAITING_FOR_ITS_ANSWER, 0,
	        "a sender killed waiting for its answer, bit 0"},
	};

	for (const Case &c : cases)
		EXPECT_EQ(in_own_pid_namespace(
		              [&]
		              {
			              return (
			                  answer_after_the_sender_is_gone(c.how, c.bit));
		              }),
		    "the bystander lives; the next client: exit 0, said \"\", printed "
		    "\"after\n\"")
		    << c.what;
}

} // namespace
