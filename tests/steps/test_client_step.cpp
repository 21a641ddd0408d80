// The client's sending rules driven directly: client_step over a kernel of
// the test's own, whose time moves only when the test moves it, so that
// how soon each ending comes, and why, is exact.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "stream.h"
#include "client.h"

namespace
{

const pid_t   g_server = 4242;
const pid_t   g_stray = 4343;
const int64_t g_ms = 1000000;

struct t_fake_client
{
	int64_t          now = 1000 * g_ms;
	bool             ended = false;
	t_late           late = LATE_WAIT;
	int              pending = 0; // at the server
	std::vector<int> sent;
};

t_fake_client *fake(void *ctx)
{
	return (static_cast<t_fake_client *>(ctx));
}

int64_t fake_now(void *ctx)
{
	return (fake(ctx)->now);
}

int fake_send(void *ctx, int sig)
{
	fake(ctx)->sent.push_back(sig);
	return (0);
}

int fake_server_ended(void *ctx)
{
	return (fake(ctx)->ended);
}

t_late fake_late(void *ctx)
{
	return (fake(ctx)->late);
}

int fake_take_turn(void *)
{
	return (1);
}

int fake_pending_at_server(void *ctx)
{
	return (fake(ctx)->pending);
}

// These clients are not on a terminal: they draw no progress.
void fake_progress(void *, uint64_t, uint64_t, int64_t)
{
	ADD_FAILURE() << "a line of progress off a terminal";
}

const t_client_kernel g_fake = {fake_now, fake_send, fake_server_ended,
    fake_late, fake_take_turn, fake_pending_at_server, fake_progress};

struct t_run_out
{
	t_end   end;
	int64_t took; // from the last answer to the end
	int     looks;
};

// Sends text, answering the first `answered` bits (a stray SIGUSR1 after
// the last of them when stray), then lets time run to each deadline until
// the client ends. Every deadline step must leave a deadline ahead of it:
// one already past would be a wait that returns at once, again and again.
t_run_out run(const std::string &text, size_t answered, bool stray, t_late late,
    bool server_ends)
{
	t_fake_client w;
	t_client      c = {};
	t_run_out     out = {END_SENT, 0, 0};

	w.late = late;
	client_start(&c, &g_fake, &w, g_server, text.c_str());
	t_act act = client_step(&c, EVENT_GO, 0);
	for (size_t i = 0; i < answered && act == ACT_WAIT; i++)
	{
		w.now += g_ms / 10;
		act = client_step(&c, EVENT_ANSWER, g_server);
	}
	if (stray && act == ACT_WAIT)
		act = client_step(&c, EVENT_ANSWER, g_stray);
	w.ended = server_ends;
	const int64_t quiet_from = w.now;
	while (act == ACT_WAIT && out.looks < 1000)
	{
		const int64_t deadline = client_deadline(&c);

		EXPECT_GT(deadline, w.now) << "a wait that returns at once";
		if (deadline <= w.now)
			break;
		w.now = deadline;
		act = client_step(&c, EVENT_DEADLINE, 0);
		out.looks++;
	}
	out.end = act == ACT_END ? c.end : END_SENT;
	out.took = w.now - quiet_from;
	return (out);
}

// A late answer is looked into: the cause is named, at once where the
// server sleeps with nothing pending, after the silence limit where it
// may still answer.
TEST(ClientStep, ALateAnswerIsLookedIntoAndItsCauseNamed)
{
	struct Case
	{
		size_t      answered; // of the 14 bits of "a"
		bool        stray;
		t_late      late;
		bool        server_ends;
		t_end       end;
		int64_t     at_least;
		int64_t     at_most;
		const char *what;
	};
	const int64_t s = 1000 * g_ms;
	const Case    cases[] = {
	       {13, false, LATE_NONE_COMING, false, END_NOT_CONFIRMED, 0, s / 10,
	           "the last bit's line not confirmed"},
	       {13, true, LATE_NONE_COMING, false, END_LAST_ANSWER_MERGED, 0, s / 10,
	           "the last answer merged with a stray"},
	       {5, false, LATE_NONE_COMING, false, END_BIT_LOST, 0, s / 4,
	           "a bit lost at the server every time it went"},
	       {5, true, LATE_NONE_COMING, false, END_BIT_LOST, 0, s / 10,
	           "a stray is no answer"},
	       {5, false, LATE_WAIT, true, END_GONE, 0, s / 10, "the server ended"},
	       {5, false, LATE_WAIT, false, END_SILENCE, 5 * s, 5 * s + s / 10,
	           "a server that may still answer: the silence limit"},
    };

	for (const Case &c : cases)
	{
		const t_run_out out =
		    run("a", c.answered, c.stray, c.late, c.server_ends);

		EXPECT_EQ(out.end, c.end) << c.what;
		EXPECT_GE(out.took, c.at_least) << c.what;
		EXPECT_LE(out.took, c.at_most) << c.what;
	}
}

std::string bits_sent(const t_fake_client &w)
{
	std::string bits;

	for (int sig : w.sent)
		bits += sig == g_one_signal ? '1' : '0';
	return (bits);
}

TEST(ClientStep, EveryAnswerReleasesTheNextBitMostSignificantFirst)
{
	t_fake_client w;
	t_client      c = {};

	client_start(&c, &g_fake, &w, g_server, "Hi");
	ASSERT_EQ(client_step(&c, EVENT_GO, 0), ACT_WAIT);
	EXPECT_EQ(w.sent.size(), 1u) << "the first bit goes at once";
	EXPECT_EQ(client_step(&c, EVENT_ANSWER, g_stray), ACT_WAIT);
	EXPECT_EQ(w.sent.size(), 1u) << "a stray released a bit";
	t_act act = ACT_WAIT;
	while (act == ACT_WAIT)
		act = client_step(&c, EVENT_ANSWER, g_server);
	EXPECT_EQ(c.end, END_SENT);
	EXPECT_EQ(bits_sent(w), "100100011010010000000");
}

// A bit but the last that the server is done with, without an answer and
// with no other SIGUSR1 here, was never recorded: it goes again, the same
// bit, a few times at most, and the message goes on from there once it is
// answered. After a stray here the answer may have merged into it, and
// the last bit's answer waits for its line: neither goes again.
TEST(ClientStep, AnUnrecordedBitGoesAgainButNeverAfterAStrayNorTheLast)
{
	struct Case
	{
		size_t      answered; // of the 14 bits of "a"
		bool        stray;
		int         losses; // looks that find the server done, unanswered
		t_end       end;
		int         copies; // of the unanswered bit
		size_t      out; // bits out in all
		const char *what;
	};
	const std::string all = "1100001"
	                        "0000000";
	const Case        cases[] = {
	           {5, false, 1, END_SENT, 2, 15, "lost once"},
	           {5, false, 3, END_SENT, 4, 17, "lost three times"},
	           {5, false, 4, END_BIT_LOST, 4, 9, "lost every time"},
	           {0, false, 1, END_SENT, 2, 15, "the first bit"},
	           {5, true, 1, END_BIT_LOST, 1, 6, "a stray came here"},
	           {13, false, 1, END_NOT_CONFIRMED, 1, 14, "the last bit"},
    };

	for (const Case &k : cases)
	{
		t_fake_client w;
		t_client      c = {};
		int           losses = 0;

		client_start(&c, &g_fake, &w, g_server, "a");
		t_act act = client_step(&c, EVENT_GO, 0);
		for (size_t i = 0; i < k.answered && act == ACT_WAIT; i++)
			act = client_step(&c, EVENT_ANSWER, g_server);
		if (k.stray && act == ACT_WAIT)
			act = client_step(&c, EVENT_ANSWER, g_stray);
		w.late = LATE_NONE_COMING;
		while (act == ACT_WAIT && losses < k.losses)
		{
			const size_t out = w.sent.size();

			w.now = client_deadline(&c);
			act = client_step(&c, EVENT_DEADLINE, 0);
			losses += w.sent.size() > out;
		}
		while (act == ACT_WAIT)
			act = client_step(&c, EVENT_ANSWER, g_server);
		std::string expected = all;
		expected.insert(k.answered, k.copies - 1, all[k.answered]);
		EXPECT_EQ(c.end, k.end) << k.what;
		EXPECT_EQ(bits_sent(w), expected.substr(0, k.out)) << k.what;
	}
}

// An answer before the client has sent anything: the server took a bit
// that an ended process with this client's number left pending. The
// stream would be a bit ahead, so the client says so and sends nothing.
TEST(ClientStep, AnAnswerBeforeTheFirstBitEndsTheClient)
{
	t_fake_client w;
	t_client      c = {};

	w.pending = 1;
	client_start(&c, &g_fake, &w, g_server, "x");
	ASSERT_EQ(client_step(&c, EVENT_GO, 0), ACT_WAIT);
	w.now = client_deadline(&c);
	ASSERT_EQ(client_step(&c, EVENT_DEADLINE, 0), ACT_WAIT);
	EXPECT_EQ(client_step(&c, EVENT_ANSWER, g_server), ACT_END);
	EXPECT_EQ(c.end, END_FOREIGN_BIT);
	EXPECT_TRUE(w.sent.empty());
	EXPECT_EQ(end_status(END_FOREIGN_BIT), 8);
}

// While the client waits for an earlier sender's bit to be taken, a
// SIGUSR1 from anyone but its server is no answer, but it may hide one,
// merged into it: the server's answer to a bit of this client's number's
// last owner. The client sends nothing and says so, a cause of its own.
TEST(ClientStep, AStrayBeforeTheFirstBitIsNoAnswerButMayHideOne)
{
	for (const pid_t from : {g_stray, 0})
	{
		t_fake_client w;
		t_client      c = {};

		w.pending = 1;
		client_start(&c, &g_fake, &w, g_server, "x");
		ASSERT_EQ(client_step(&c, EVENT_GO, 0), ACT_WAIT);
		EXPECT_EQ(client_step(&c, EVENT_ANSWER, from), ACT_END)
		    << "from " << from;
		EXPECT_EQ(c.end, END_STRAY_BEFORE_FIRST) << "from " << from;
		EXPECT_TRUE(w.sent.empty()) << "from " << from;
	}
}

} // namespace
