// The server's decisions driven directly: take_bit, line_written and the
// deadline over a kernel of the test's own, whose processes are entries
// of a table (how each takes SIGUSR1, whether it has ended, whether it
// holds the turn); and the real kernel's looks at real children.
#include <gtest/gtest.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "processes.h"
#include "lines.h"
#include "proc.h"
#include "stream.h"
#include "server.h"
#include "server_kernel.h"

int server_main(int ac, char **av);

namespace
{

const int g_ends_now = -1;

// A process of the test kernel. A number given to a newcomer gets a new
// generation: channels opened to the one before reach nobody.
struct t_fake_process
{
	int              generation = 1;
	int64_t          start_ns = -1; // on the test's clock; -1: not known
	bool             ended = false;
	std::vector<int> stances = {STANCE_CATCHES}; // one per look, the last kept
	size_t           looks = 0;
};

struct t_world
{
	int64_t                         now = 1000000000;
	std::map<pid_t, t_fake_process> procs;
	pid_t                           holder = 0; // of the turn; 0: nobody
	bool holder_waits = false; // shows that it has sent no bit yet
	// Whose /proc cannot be opened, for want of descriptors here.
	std::vector<pid_t>       unseen;
	std::vector<pid_t>       answered;
	std::vector<std::string> lines;
	bool                     writes_fail = false;
	int                      open_channels = 0;
};

t_world *world(void *ctx)
{
	return (static_cast<t_world *>(ctx));
}

int64_t fake_now(void *ctx)
{
	return (world(ctx)->now);
}

t_channel fake_open(void *ctx, pid_t pid)
{
	t_world *w = world(ctx);
	auto     p = w->procs.find(pid);

	if (std::count(w->unseen.begin(), w->unseen.end(), pid) > 0)
		return (t_channel{pid, -1, 0, -1, -1, 1});
	if (p == w->procs.end() || p->second.ended)
		return (t_channel{pid, -1, 0, -1, -1, 0});
	w->open_channels++;
	return (t_channel{pid, p->second.generation, 0, -1, p->second.start_ns, 0});
}

void fake_close(void *ctx, t_channel *to)
{
	if (to->fd >= 0)
		world(ctx)->open_channels--;
	to->fd = -1;
}

bool reaches(t_world *w, const t_channel *to)
{
	auto p = w->procs.find(to->pid);

	return (to->fd >= 0 && p != w->procs.end() && !p->second.ended
	    && p->second.generation == to->fd);
}

int fake_answer(void *ctx, t_channel *to)
{
	t_world *w = world(ctx);

	if (to->fd < 0)
		return (0);
	if (!reaches(w, to))
		return (-1);
	w->answered.push_back(to->pid);
	return (0);
}

int fake_ended(void *ctx, const t_channel *who)
{
	return (!reaches(world(ctx), who));
}

t_stance fake_look(void *ctx, const t_channel *who)
{
	t_world *w = world(ctx);
	auto     p = w->procs.find(who->pid);

	if (p == w->procs.end())
		return (STANCE_UNKNOWN);
	t_fake_process &proc = p->second;
	const size_t    at = std::min(proc.looks++, proc.stances.size() - 1);
	if (proc.stances[at] == g_ends_now)
	{
		proc.ended = true;
		return (STANCE_UNKNOWN);
	}
	return (static_cast<t_stance>(proc.stances[at]));
}

void fake_pause(void *ctx, int64_t ns)
{
	world(ctx)->now += ns;
}

t_turn fake_turn(void *ctx, const t_channel *sender)
{
	const pid_t  holder = world(ctx)->holder;
	const t_turn holders =
	    world(ctx)->holder_waits ? TURN_SENDERS_WAITING : TURN_SENDERS;

	if (holder == 0)
		return (TURN_FREE);
	return (holder == sender->pid ? holders : TURN_ANOTHERS);
}

int fake_write_line(void *ctx, const char *text)
{
	t_world *w = world(ctx);

	if (w->writes_fail)
		return (0);
	w->lines.push_back(text ? text : "(null)");
	return (1);
}

const t_server_kernel g_fake = {fake_now, fake_open, fake_close, fake_answer,
    fake_ended, fake_look, fake_pause, fake_turn, fake_write_line};

const pid_t g_self = 100;
const pid_t g_a = 201;
const pid_t g_b = 202;
const pid_t g_c = 203;

class ServerRecord : public testing::Test
{
  protected:
	t_world         w;
	t_message       m = {};
	t_server_record s = {};

	void SetUp() override
	{
		m = t_message{0, 0, strdup("")};
		s = t_server_record{};
		server_start(&s, &m, &g_fake, &w, g_self);
		for (pid_t pid : {g_a, g_b, g_c})
			w.procs[pid] = t_fake_process();
	}

	void TearDown() override
	{
		free(m.text);
		free(s.line);
	}

	// One bit as the loop hands it on, the line written if it ended one:
	// 1 when this bit was answered.
	int bit(int value, pid_t from)
	{
		const size_t before = w.answered.size();

		take_bit(&s, value, from);
		w.now += 1000;
		while (s.writing)
			line_written(&s, s.kernel->write_line(s.kernel_ctx, s.line));
		return (static_cast<int>(w.answered.size() - before));
	}

	int send(const std::vector<int> &bits, pid_t from)
	{
		int answered = 0;

		for (int b : bits)
			answered += bit(b, from);
		return (answered);
	}

	// The number goes to a newcomer; an ended sender's channel reaches
	// nobody.
	void give_number_to_newcomer(pid_t pid)
	{
		w.procs[pid].generation++;
		w.procs[pid].ended = false;
		w.procs[pid].looks = 0;
	}
};

TEST_F(ServerRecord, SevenBitsMakeACharacterMostSignificantFirst)
{
	EXPECT_EQ(send({1, 0, 0, 1, 0, 0, 0}, g_a), 7);
	EXPECT_STREQ(m.text, "H");
	EXPECT_EQ(m.count_bits, 0u);
	EXPECT_EQ(m.character, 0);
	EXPECT_EQ(send(bits_of("i"), g_a), 14);
	EXPECT_EQ(w.lines, std::vector<std::string>{"Hi"});
	EXPECT_STREQ(m.text, "");
}

// A client that ends well must know its line was written: the answer to
// the terminator's last bit waits for the line, and never comes for a
// line that could not be written, nor for a text that was lost.
TEST_F(ServerRecord, TheLastBitIsAnsweredOnlyOnceItsLineIsWritten)
{
	struct Case
	{
		bool        fail;
		bool        lost;
		int         last_answered;
		const char *line;
	};
	const Case cases[] = {{false, false, 1, "R"}, {true, false, 0, nullptr},
	    {false, true, 0, "(null)"}};

	for (const Case &c : cases)
	{
		w.writes_fail = c.fail;
		w.lines.clear();
		ASSERT_EQ(send({1, 0, 1, 0, 0, 1, 0}, g_a), 7); // "R"
		if (c.lost)
		{
			free(m.text);
			m.text = nullptr;
		}
		EXPECT_EQ(send({0, 0, 0, 0, 0, 0}, g_a), 6);
		take_bit(&s, 0, g_a);
		ASSERT_TRUE(s.writing);
		EXPECT_EQ(w.answered.size() % 13, 0u) << "answered before the line";
		const size_t before = w.answered.size();
		line_written(&s, s.kernel->write_line(s.kernel_ctx, s.line));
		EXPECT_EQ(static_cast<int>(w.answered.size() - before), c.last_answered)
		    << "fail " << c.fail << ", lost " << c.lost;
		EXPECT_EQ(w.lines.size(), c.line ? 1u : 0u);
		if (c.line && !w.lines.empty())
		{
			EXPECT_EQ(w.lines[0], c.line);
		}
		EXPECT_STREQ(m.text, "");
		w.answered.clear();
	}
	EXPECT_EQ(w.open_channels, 0) << "a channel left open";
}

TEST_F(ServerRecord, NothingFromAnUnknownSenderOrItselfIsTaken)
{
	for (pid_t sender : {0, -1, g_self})
	{
		EXPECT_EQ(take_bit(&s, 1, sender), TAKEN_DROPPED) << sender;
		EXPECT_EQ(m.count_bits, 0u) << "from " << sender;
	}
	EXPECT_TRUE(w.answered.empty());
}

// What the first bit of a sender becomes, after three bits of 'P' from
// another sender or none, with the turn held by nobody, by the sender or
// by another.
TEST_F(ServerRecord, WhoseTurnItIsDecidesANewSendersFirstBit)
{
	enum e_before
	{
		NONE,
		GONE,
		LIVE
	};
	struct Case
	{
		pid_t    holder;
		e_before before;
		uint32_t count; // afterwards
		char     character;
		int      answered;
	};
	const Case cases[] = {
	    {0, NONE, 1, 64, 1},
	    {0, GONE, 1, 64, 1}, // the dead sender's message is dropped
	    {0, LIVE, 3, 80, 0}, // held back until that message ends
	    {g_b, NONE, 1, 64, 1}, {g_b, GONE, 1, 64, 1},
	    {g_b, LIVE, 1, 64, 1}, // the turn's holder starts afresh
	    {g_c, NONE, 0, 0, 0}, // a stray
	    {g_c, LIVE, 3, 80, 0}, // a stray, and the message goes on
	};

	for (const Case &c : cases)
	{
		const std::string label = "holder " + std::to_string(c.holder)
		    + ", before " + std::to_string(c.before);

		TearDown();
		w = t_world();
		SetUp();
		if (c.before != NONE)
		{
			w.holder = (c.holder == g_c) ? g_a : 0;
			send({1, 0, 1}, g_a);
			ASSERT_EQ(m.count_bits, 3u) << label;
			if (c.before == GONE)
				w.procs[g_a].ended = true;
		}
		w.holder = c.holder;
		EXPECT_EQ(bit(1, g_b), c.answered) << label;
		EXPECT_EQ(m.count_bits, c.count) << label;
		EXPECT_EQ(m.character, c.character) << label;
	}
}

// A bit held back while another peer's message is under way is taken
// when that message ends, or when its sender does (at the next look);
// one whose own sender has ended by then is dropped.
TEST_F(ServerRecord, AHeldBitStartsTheNextMessageOrIsDroppedWithItsSender)
{
	struct Case
	{
		bool     finish; // the message under way ends, else its sender
		bool     held_ends;
		uint32_t count;
		int      answered;
	};
	const Case cases[] = {
	    {true, false, 1, 1}, {false, false, 1, 1}, {false, true, 0, 0}};

	for (const Case &c : cases)
	{
		const std::string label = "finish " + std::to_string(c.finish)
		    + ", held ends " + std::to_string(c.held_ends);

		TearDown();
		w = t_world();
		SetUp();
		send({1, 0, 1}, g_a);
		ASSERT_EQ(take_bit(&s, 1, g_b), TAKEN_HELD) << label;
		EXPECT_EQ(take_bit(&s, 1, g_c), TAKEN_DROPPED) << "a third sender";
		w.answered.clear();
		if (c.held_ends)
			w.procs[g_b].ended = true;
		if (c.finish)
		{
			send({0, 0, 0, 0}, g_a); // 'P'
			send(std::vector<int>(6, 0), g_a);
			EXPECT_EQ(std::count(w.answered.begin(), w.answered.end(), g_b), 0)
			    << label << ": the held bit was answered early";
			bit(0, g_a);
			EXPECT_EQ(w.lines, std::vector<std::string>{"P"}) << label;
		}
		else
		{
			w.procs[g_a].ended = true;
			ASSERT_GT(server_deadline(&s), 0) << label;
			w.now = server_deadline(&s);
			deadline_reached(&s);
		}
		EXPECT_EQ(
		    std::count(w.answered.begin(), w.answered.end(), g_b), c.answered)
		    << label;
		EXPECT_EQ(m.count_bits, c.count) << label;
		EXPECT_EQ(m.character, c.count ? 64 : 0) << label;
		EXPECT_EQ(s.held, 0) << label;
	}
}

// Once a held bit has started its sender's message, that sender's next
// bits are its message's: a third peer's first bit is held back in turn,
// and cuts into nothing.
TEST_F(ServerRecord, AfterAHeldBitItsSendersMessageIsUnderWay)
{
	send({1, 0, 1}, g_a);
	ASSERT_EQ(take_bit(&s, 1, g_b), TAKEN_HELD);
	send({0, 0, 0, 0}, g_a); // 'P'
	send(std::vector<int>(7, 0), g_a);
	ASSERT_EQ(w.lines, std::vector<std::string>{"P"});
	ASSERT_EQ(m.count_bits, 1u) << "the held bit starts the next message";
	EXPECT_EQ(bit(1, g_b), 1);
	EXPECT_EQ(take_bit(&s, 1, g_c), TAKEN_HELD) << "a third peer cut in";
	EXPECT_EQ(m.count_bits, 2u);
	EXPECT_EQ(m.character, 64 + 32);
}

// A client holds the turn and shows that it waits until it has seen the
// server idle: a bit of its number taken meanwhile is an ended process's
// that had the number, and goes, whether the client is new to the server
// or took no turn when that number's bits began; once it shows that it
// sends, its first bit starts its message, dropping those before.
TEST_F(ServerRecord, ABitOfAHolderThatShowsItWaitsIsAnEarlierOwners)
{
	w.holder = g_a;
	w.holder_waits = true;
	EXPECT_EQ(take_bit(&s, 1, g_a), TAKEN_DROPPED) << "new to the server";
	EXPECT_EQ(m.count_bits, 0u);
	w.holder = 0;
	EXPECT_EQ(bit(1, g_a), 1) << "a peer that takes no turns";
	EXPECT_EQ(bit(0, g_a), 1);
	w.holder = g_a;
	EXPECT_EQ(take_bit(&s, 1, g_a), TAKEN_DROPPED)
	    << "its number took no turn for the bits before";
	EXPECT_EQ(m.count_bits, 2u);
	w.holder_waits = false;
	EXPECT_EQ(bit(0, g_a), 1);
	EXPECT_EQ(m.count_bits, 1u) << "the first bit in its turn starts afresh";
	EXPECT_EQ(m.character, 0);
	EXPECT_EQ(w.answered, (std::vector<pid_t>{g_a, g_a, g_a}));
}

// A sender whose /proc cannot be opened for want of descriptors here could
// not be answered, nor told apart from one that has ended: its bit is
// dropped, not counted, so that a client's bit sent again is no bit too
// many.
TEST_F(ServerRecord, ABitFromASenderThatCannotBeLookedAtIsDropped)
{
	w.unseen = {g_a};
	EXPECT_EQ(take_bit(&s, 1, g_a), TAKEN_DROPPED);
	EXPECT_EQ(m.count_bits, 0u);
	w.unseen.clear();
	EXPECT_EQ(bit(1, g_a), 1);
	EXPECT_EQ(m.count_bits, 1u);
}

// A sender is the one of the latest bits only while the process behind its
// channel lives: a newcomer that got its number is served as the new
// sender it is, after a finished message or in the middle of one.
TEST_F(ServerRecord, ANewcomerWithAnOldNumberIsServed)
{
	enum e_before
	{
		FINISHED, // the sender's message went through
		MID_MESSAGE, // it was killed in the middle of one
		AFTER_QUIET, // ... and the newcomer comes after a quiet second
		GONE_BIT, // its last bit was taken once it had ended
	};
	for (e_before before : {FINISHED, MID_MESSAGE, AFTER_QUIET, GONE_BIT})
	{
		TearDown();
		w = t_world();
		SetUp();
		send(before == FINISHED ? bits_of("x") : std::vector<int>{1, 0}, g_a);
		w.procs[g_a].ended = true;
		if (before == GONE_BIT)
			bit(1, g_a); // counted, answered to nobody
		if (before == AFTER_QUIET)
			w.now += 1500000000;
		give_number_to_newcomer(g_a);
		w.holder = g_a; // the newcomer is a client and takes its turn
		w.answered.clear();
		EXPECT_EQ(send(bits_of("ok"), g_a), 21) << "before " << before;
		EXPECT_EQ(w.lines.back(), "ok") << "before " << before;
	}
}

// A bit that a sender left and the server took before that sender ended
// and its number went to a newcomer (the server was stopped in between,
// say) is not the newcomer's: credited to it, it would put the newcomer's
// stream a bit ahead. The newcomer's own bits are served.
TEST_F(ServerRecord, ABitTakenBeforeANewcomerStartedIsNotItsFirst)
{
	send({1, 0, 1}, g_a);
	w.procs[g_a].ended = true;
	give_number_to_newcomer(g_a);
	w.procs[g_a].start_ns = w.now + 5000000; // while the server was stopped
	w.holder = g_a;
	w.answered.clear();
	EXPECT_EQ(take_bit(&s, 0, g_a), TAKEN_DROPPED);
	EXPECT_TRUE(w.answered.empty())
	    << "the newcomer answered for a bit it did not send";
	w.now += 10000000;
	EXPECT_EQ(send(bits_of("ok"), g_a), 21);
	EXPECT_EQ(w.lines, std::vector<std::string>{"ok"});
}

// An answer never reaches the next owner of a sender's number: a bit of a
// sender that has ended, taken late, counts but is answered to nobody.
TEST_F(ServerRecord, AnAnswerNeverReachesTheNextOwnerOfASendersNumber)
{
	send({1, 0}, g_a);
	w.procs[g_a].ended = true;
	w.procs[g_a].generation++; // the number's next owner, still unnamed
	w.answered.clear();
	take_bit(&s, 0, g_a);
	EXPECT_TRUE(w.answered.empty());
}

// After a second without bits, an unfinished message is dropped when its
// sender has ended, and kept while it lives (a paused client); the look
// waits for the quiet second.
TEST_F(ServerRecord, AQuietMessageIsDroppedOnlyOnceItsSenderHasEnded)
{
	EXPECT_EQ(server_deadline(&s), -1) << "a look with nothing under way";
	send({1, 0, 1}, g_a);
	const int64_t deadline = server_deadline(&s);
	EXPECT_GE(deadline - w.now, 900000000) << "looked before a quiet second";
	w.now = deadline;
	deadline_reached(&s);
	EXPECT_EQ(m.count_bits, 3u) << "a live sender's message dropped";
	w.procs[g_a].ended = true;
	w.now = server_deadline(&s);
	deadline_reached(&s);
	EXPECT_EQ(m.count_bits, 0u);
	EXPECT_EQ(server_deadline(&s), -1);
}

// A stray whose turn look cannot place it (its descriptors gone as it
// ends, /proc/locks read in pieces) may be told the turn is free. Right
// after the holder's first bit, it must neither join the holder's message
// nor make the holder's next bit drop that first one: the holder, answered,
// goes on, and a line one bit short would be printed as delivered.
TEST_F(ServerRecord, AStrayBetweenTheHoldersFirstBitsTakesNoPartInItsMessage)
{
	const std::vector<int> e = bits_of("e");

	w.holder = g_a;
	ASSERT_EQ(bit(e[0], g_a), 1);
	w.holder = 0; // as the stray's look found it
	EXPECT_EQ(bit(1, g_c), 0);
	w.holder = g_a;
	EXPECT_EQ(send(std::vector<int>(e.begin() + 1, e.end()), g_a),
	    static_cast<int>(e.size() - 1));
	EXPECT_EQ(w.lines, std::vector<std::string>{"e"});
}

// A sender heard again after a quiet second is looked at again, as a new
// one would be: another has taken the turn meanwhile, so its bit is a
// stray; without the quiet second it goes on.
TEST_F(ServerRecord, ASenderHeardAgainAfterAQuietSecondIsLookedAtAgain)
{
	for (bool quiet : {false, true})
	{
		TearDown();
		w = t_world();
		SetUp();
		send({1, 0, 1}, g_a);
		w.holder = g_b;
		w.now += quiet ? 1500000000 : 1000000;
		EXPECT_EQ(bit(1, g_a), quiet ? 0 : 1) << "quiet " << quiet;
		EXPECT_EQ(m.count_bits, quiet ? 3u : 4u) << "quiet " << quiet;
	}
}

// Whom an answer may reach: never a process that SIGUSR1 could end. One
// that only blocks it is answered if it keeps it blocked through all the
// looks; one that ends meanwhile has its bit counted and is sent nothing.
TEST_F(ServerRecord, AnAnswerNeverEndsItsAddressee)
{
	struct Case
	{
		std::vector<int> stances; // g_ends_now: it has ended by that look
		uint32_t         count;
		int              answered;
	};
	const Case cases[] = {
	    {{STANCE_CATCHES}, 1, 1}, {{STANCE_IGNORES}, 1, 1},
	    {{STANCE_BLOCKS}, 1, 1},
	    {{STANCE_BLOCKS, STANCE_BLOCKS, STANCE_ENDS}, 0, 0}, // a shell
	    {{STANCE_ENDS}, 0, 0}, // asleep in sigtimedwait for another, say
	    {{STANCE_UNKNOWN}, 0, 0},
	    {{STANCE_ENDS, g_ends_now}, 1, 0}, // the kill command
	};

	for (const Case &c : cases)
	{
		TearDown();
		w = t_world();
		SetUp();
		w.procs[g_a].stances = c.stances;
		EXPECT_EQ(bit(1, g_a), c.answered) << "first stance " << c.stances[0];
		EXPECT_EQ(m.count_bits, c.count) << "first stance " << c.stances[0];
	}
}

// The real kernel's look at real children, each of a kind: how each takes
// SIGUSR1, read from its status file. A process asleep in sigtimedwait for
// another signal shows SIGUSR1 open at its default action.
// Ready once it takes SIGUSR1 as it is to, or once it sleeps in
// sigtimedwait for SIGTERM.
t_child start_child(t_disposition usr1, bool waits_for_sigterm)
{
	t_child c = fork_child(usr1, AS_THE_TEST,
	    [&](int ready)
	    {
		    sigset_t term;

		    sigemptyset(&term);
		    sigaddset(&term, SIGTERM);
		    sigprocmask(SIG_BLOCK, &term, nullptr);
		    say_ready(ready);
		    if (waits_for_sigterm)
			    for (;;)
				    sigwaitinfo(&term, nullptr);
		    for (;;)
			    pause();
	    });

	if (await_ready(c, 10000) != "ready")
		abort();
	if (waits_for_sigterm)
		await_state(
		    [&]
		    {
			    return (sleeps_in_signal_wait(c.pid));
		    },
		    1000);
	return (c);
}

TEST(ServerKernel, TheLookReadsHowAProcessTakesSigusr1)
{
	struct Case
	{
		t_disposition usr1;
		bool          waits_for_sigterm;
		t_stance      stance;
	};
	const Case  cases[] = {{CAUGHT, false, STANCE_CATCHES},
	     {BLOCKED, false, STANCE_BLOCKS}, {IGNORED, false, STANCE_IGNORES},
	     {AT_DEFAULT, true, STANCE_ENDS}, {AT_DEFAULT, false, STANCE_ENDS}};
	t_server_os s = {};

	server_os_start(&s);
	for (const Case &c : cases)
	{
		const std::string what = "disposition " + std::to_string(c.usr1)
		    + (c.waits_for_sigterm ? ", in sigtimedwait" : "");
		t_child        child = start_child(c.usr1, c.waits_for_sigterm);
		t_channel      to = g_server_kernel.open(&s, child.pid);
		const t_stance seen = g_server_kernel.look(&s, &to);

		EXPECT_EQ(seen, c.stance) << what;
		EXPECT_EQ(g_server_kernel.ended(&s, &to), 0) << what;
		end_child(child);
		EXPECT_EQ(g_server_kernel.ended(&s, &to), 1) << what;
		EXPECT_EQ(g_server_kernel.answer(&s, &to), -1)
		    << "answered a gone sender";
		g_server_kernel.close(&s, &to);
	}
}

// A status file is read whole, however long (a process with many groups
// has one of several kilobytes), and a status that lacks its masks tells
// nothing.
TEST(ProcessStatus, AStatusIsReadWholeAndAnIncompleteOneTellsNothing)
{
	std::string groups = "\nGroups:";
	for (int g = 0; g < 1400; g++)
		groups += " " + std::to_string(100000 + g);
	const std::string head = "Name:\tserver\nState:\tS (sleeping)" + groups;
	const std::string masks =
	    "\nSigBlk:\t0000000000000a00\nSigIgn:\t0000000000000000"
	    "\nSigCgt:\t0000000000000a00\n";
	char dir_name[] = "/tmp/xel-status-XXXXXX";

	ASSERT_NE(mkdtemp(dir_name), nullptr);
	const std::string file = std::string(dir_name) + "/status";
	struct Case
	{
		std::string text;
		t_stance    usr1;
	};
	const Case cases[] = {{head + masks, STANCE_CATCHES},
	    {head + "\n", STANCE_UNKNOWN},
	    {"Name:\tx\nSigBlk:\t0000000000000200\nSigIgn:\t0\nSigCgt:\t0\n",
	        STANCE_BLOCKS},
	    {"Name:\tx\nSigBlk:\t0\nSigIgn:\t0000000000000200\nSigCgt:\t0\n",
	        STANCE_IGNORES},
	    {"Name:\tx\nSigBlk:\t0\nSigIgn:\t0\nSigCgt:\t0\n", STANCE_ENDS}};
	ASSERT_GT(cases[0].text.size(), 8192u);
	for (const Case &c : cases)
	{
		const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ASSERT_EQ(write(fd, c.text.data(), c.text.size()),
		    static_cast<ssize_t>(c.text.size()));
		close(fd);
		const int dir = open(dir_name, O_RDONLY | O_DIRECTORY);
		char     *read_back = proc_read(dir, "status");
		ASSERT_NE(read_back, nullptr);
		EXPECT_EQ(std::string(read_back), c.text);
		free(read_back);
		EXPECT_EQ(process_stance(dir, SIGUSR1), c.usr1) << c.text.substr(0, 40);
		close(dir);
	}
	EXPECT_EQ(signal_stance(nullptr, SIGUSR1), STANCE_UNKNOWN);
	unlink(file.c_str());
	rmdir(dir_name);
}

// The one reader of pid texts.
TEST(PidText, OnlyAWholeNumberOfThePositiveIntRangeIsAPid)
{
	struct Case
	{
		const char *text;
		int         ok;
		pid_t       pid;
	};
	const Case cases[] = {{"42", 1, 42}, {" \t+42", 1, 42},
	    {"2147483647", 1, 2147483647}, {"2147483648", 0, 0}, {"0", 0, 0},
	    {"-5", 0, 0}, {"12abc", 0, 0}, {"", 0, 0}, {"+", 0, 0},
	    {"4294967297", 0, 0}, {"42 ", 0, 0}};

	for (const Case &c : cases)
	{
		pid_t pid = 0;

		EXPECT_EQ(parse_pid(c.text, &pid), c.ok) << "'" << c.text << "'";
		if (c.ok)
		{
			EXPECT_EQ(pid, c.pid) << c.text;
		}
	}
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
		char  name[] = "server";
		char *argv[] = {name, nullptr};

		server_main(1, argv);
	}
	close(out[1]);
	// The pid line comes once the handlers are in place.
	ASSERT_TRUE(read_lines(out[0], pid_line, 1, 10000));
	kill(child, SIGWINCH);
	EXPECT_EQ(wait_exit(child, 10000), 0);
	close(out[0]);
}

} // namespace
