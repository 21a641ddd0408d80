// The client's sending rules driven directly: client_step over a kernel of
// the test's own, whose time moves only when the test moves it, so that
// how soon each ending comes, and why, is exact.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "stream.h"
#include "client.h"
#include "fake_client_kernel.h"

namespace
{

const pid_t   g_server = g_fake_server;
const pid_t   g_stray = g_fake_stray;
const int64_t g_ms = g_fake_ms;
const int64_t g_s = 1000 * g_ms;

struct t_run_out
{
	t_end   end;
	int64_t took; // from the last answer to the end
	int     looks;
};

// Lets time run to each deadline until the client ends. Every deadline
// step must leave a deadline ahead of it: one already past would be a wait
// that returns at once, again and again.
t_act run_to_end(t_fake_client &w, t_client &c, t_act act, t_run_out &out)
{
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
	return (act);
}

// The server as a late look finds it.
enum e_late
{
	IDLE, // asleep in its wait, nothing pending there or here
	BUSY, // with a bit, or writing: an answer may come
	ENDS,
};

// Sends text to w's server, answering the first `answered` bits (a stray
// SIGUSR1 after the last of them when stray), then lets time run until
// the client ends.
t_run_out run(t_fake_client &w, const std::string &text, size_t answered,
    bool stray, e_late late)
{
	t_client  c = {};
	t_run_out out = {END_SENT, 0, 0};

	client_start(&c, &g_fake_client_kernel, &w, g_server, text.c_str());
	t_act act = client_step(&c, EVENT_GO, 0);
	for (size_t i = 0; i < answered && act == ACT_WAIT; i++)
	{
		w.now += g_ms / 10;
		act = client_step(&c, EVENT_ANSWER, g_server);
	}
	if (stray && act == ACT_WAIT)
		act = client_step(&c, EVENT_ANSWER, g_stray);
	w.waits = (late == IDLE);
	w.ended = (late == ENDS);
	const int64_t quiet_from = w.now;
	act = run_to_end(w, c, act, out);
	out.end = act == ACT_END ? c.end : END_SENT;
	out.took = w.now - quiet_from;
	return (out);
}

// A late answer is looked into: the cause is named, at once where this
// project's server sleeps with nothing pending, after the silence limit
// where it may still answer. A receiver that does not name itself so may
// record strays and answer later for all the client knows: it is given
// the silence limit whatever it looks like, and the line then names a
// stray here where one came.
TEST(ClientStep, ALateAnswerIsLookedIntoAndItsCauseNamed)
{
	struct Case
	{
		bool        plain; // a receiver that does not name itself a server
		size_t      answered; // of the 14 bits of "a"
		bool        stray;
		e_late      late;
		t_end       end;
		int64_t     at_least;
		int64_t     at_most;
		const char *what;
	};
	const Case cases[] = {
	    {false, 13, false, IDLE, END_NOT_CONFIRMED, 0, g_s / 10,
	        "the last bit's line not confirmed"},
	    {false, 13, true, IDLE, END_LAST_ANSWER_MERGED, 0, g_s / 10,
	        "the last answer merged with a stray"},
	    {false, 5, false, IDLE, END_BIT_UNANSWERED, 0, g_s / 4,
	        "a bit lost at the server every time it went"},
	    {false, 5, true, IDLE, END_BIT_LOST, 0, g_s / 10,
	        "a stray is no answer"},
	    {false, 5, false, ENDS, END_GONE, 0, g_s / 10, "the server ended"},
	    {false, 5, false, BUSY, END_SILENCE, g_silence_ns,
	        g_silence_ns + g_s / 10,
	        "a server that may still answer: the silence limit"},
	    {true, 5, false, IDLE, END_SILENCE, g_silence_ns,
	        g_silence_ns + g_s / 10,
	        "a plain receiver, idle: the silence limit"},
	    {true, 5, true, IDLE, END_BIT_LOST, g_silence_ns,
	        g_silence_ns + g_s / 10, "a plain receiver, a stray here"},
	    {true, 13, true, IDLE, END_LAST_ANSWER_MERGED, g_silence_ns,
	        g_silence_ns + g_s / 10, "a plain receiver, a stray at the last"},
	    {true, 13, false, IDLE, END_SILENCE, g_silence_ns,
	        g_silence_ns + g_s / 10, "a plain receiver's last answer"},
	    {true, 5, false, ENDS, END_GONE, 0, g_s / 10,
	        "a plain receiver that ended"},
	};

	for (const Case &k : cases)
	{
		t_fake_client w;

		w.drops_strays = !k.plain;
		const t_run_out out = run(w, "a", k.answered, k.stray, k.late);
		EXPECT_EQ(out.end, k.end) << k.what;
		EXPECT_GE(out.took, k.at_least) << k.what;
		EXPECT_LE(out.took, k.at_most) << k.what;
		EXPECT_EQ(w.sent.size(),
		    k.answered + 1 + (k.end == END_BIT_UNANSWERED ? 3 : 0))
		    << k.what << ": a bit went again";
	}
}

std::string bits_sent(const t_fake_client &w)
{
	std::string bits;

	for (int sig : w.sent)
		bits += sig == g_one_signal ? '1' : '0';
	return (bits);
}

// The client stopped past the silence limit after it took a deadline, and
// its answer came meanwhile: on going on, the deadline's step sees the
// limit passed, with the answer pending here, which the wait takes next.
TEST(ClientStep, AnAnswerThatCameWhileTheClientWasStoppedIsNoSilence)
{
	for (const bool plain : {false, true})
	{
		t_fake_client w;
		t_client      c = {};
		const char   *what = plain ? "a plain receiver" : "this server";

		w.drops_strays = !plain;
		client_start(&c, &g_fake_client_kernel, &w, g_server, "a");
		t_act act = client_step(&c, EVENT_GO, 0);
		for (int i = 0; i < 5 && act == ACT_WAIT; i++)
		{
			w.now += g_ms / 10;
			act = client_step(&c, EVENT_ANSWER, g_server);
		}
		// The first look only notes when it saw the bit; the server is
		// busy with it.
		w.waits = false;
		w.now = client_deadline(&c);
		ASSERT_EQ(client_step(&c, EVENT_DEADLINE, 0), ACT_WAIT) << what;
		w.now += g_silence_ns + g_s;
		w.answer_here = true;
		ASSERT_EQ(client_step(&c, EVENT_DEADLINE, 0), ACT_WAIT)
		    << what << ": ended with " << c.end;
		w.answer_here = false;
		w.waits = true;
		for (int i = 5; i < 14 && act == ACT_WAIT; i++)
		{
			w.now += g_ms / 10;
			act = client_step(&c, EVENT_ANSWER, g_server);
		}
		EXPECT_EQ(act, ACT_END) << what;
		EXPECT_EQ(c.end, END_SENT) << what << ": ended with " << c.end;
		EXPECT_EQ(bits_sent(w), "11000010000000") << what;
	}
}

TEST(ClientStep, EveryAnswerReleasesTheNextBitMostSignificantFirst)
{
	t_fake_client w;
	t_client      c = {};

	client_start(&c, &g_fake_client_kernel, &w, g_server, "Hi");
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

// A bit but the last that this project's server is done with, without an
// answer and with no other SIGUSR1 here, was never recorded: it goes
// again, the same bit, a few times at most, and the message goes on from
// there once it is answered. After a stray here the answer may have
// merged into it, and the last bit's answer waits for its line: neither
// goes again; nor does any bit to a receiver that may record strays.
TEST(ClientStep, AnUnrecordedBitGoesAgainButNeverAfterAStrayNorTheLast)
{
	struct Case
	{
		size_t      answered; // of the 14 bits of "a"
		bool        stray;
		bool        plain;
		int         losses; // looks that find the server done, unanswered
		t_end       end;
		int         copies; // of the unanswered bit
		size_t      out; // bits out in all
		const char *what;
	};
	const std::string all = "1100001"
	                        "0000000";
	const Case        cases[] = {
	           {5, false, false, 1, END_SENT, 2, 15, "lost once"},
	           {5, false, false, 3, END_SENT, 4, 17, "lost three times"},
	           {5, false, false, 4, END_BIT_UNANSWERED, 4, 9, "lost every time"},
	           {0, false, false, 1, END_SENT, 2, 15, "the first bit"},
	           {5, true, false, 1, END_BIT_LOST, 1, 6, "a stray came here"},
	           {13, false, false, 1, END_NOT_CONFIRMED, 1, 14, "the last bit"},
	           {5, false, true, 1, END_SILENCE, 1, 6, "a plain receiver"},
    };

	for (const Case &k : cases)
	{
		t_fake_client w;
		t_client      c = {};
		int           losses = 0;

		w.drops_strays = !k.plain;
		client_start(&c, &g_fake_client_kernel, &w, g_server, "a");
		t_act act = client_step(&c, EVENT_GO, 0);
		for (size_t i = 0; i < k.answered && act == ACT_WAIT; i++)
			act = client_step(&c, EVENT_ANSWER, g_server);
		if (k.stray && act == ACT_WAIT)
			act = client_step(&c, EVENT_ANSWER, g_stray);
		while (act == ACT_WAIT && losses < k.losses)
		{
			const size_t out = w.sent.size();

			w.now = client_deadline(&c);
			act = client_step(&c, EVENT_DEADLINE, 0);
			losses += w.sent.size() > out || w.now - c.sent_at >= g_silence_ns;
		}
		while (act == ACT_WAIT)
			act = client_step(&c, EVENT_ANSWER, g_server);
		std::string expected = all;
		expected.insert(k.answered, k.copies - 1, all[k.answered]);
		EXPECT_EQ(c.end, k.end) << k.what;
		EXPECT_EQ(bits_sent(w), expected.substr(0, k.out)) << k.what;
	}
}

// The budget of bits sent again is the latest bit's: each answer gives it
// back, so a long message that meets a merged stray now and then, more
// often in all than a bit may go again, still arrives.
TEST(ClientStep, EachAnswerGivesTheBudgetOfResendsBack)
{
	const std::string  text(20, 'k'); // 147 bits
	t_fake_client      w;
	t_client           c = {};
	std::set<uint64_t> lost;

	client_start(&c, &g_fake_client_kernel, &w, g_server, text.c_str());
	t_act act = client_step(&c, EVENT_GO, 0);
	while (act == ACT_WAIT)
	{
		// Every 30th bit merges at the server with a stray, once: the
		// looks find it done without an answer, and it goes again.
		if (c.sent % 30 == 0 && lost.insert(c.sent).second)
		{
			const size_t out = w.sent.size();

			while (act == ACT_WAIT && w.sent.size() == out)
			{
				w.now = client_deadline(&c);
				act = client_step(&c, EVENT_DEADLINE, 0);
			}
			continue;
		}
		w.now += g_ms / 10;
		act = client_step(&c, EVENT_ANSWER, g_server);
	}
	EXPECT_EQ(lost.size(), 4u);
	EXPECT_EQ(c.end, END_SENT);
	EXPECT_EQ(w.sent.size(), 147u + 4);
}

// How the server takes its bits decides which reads make it idle: one that
// catches both and blocks neither takes a bit the moment it runs, spinning
// or asleep anywhere, so no bit pending and not stopped is enough; one that
// takes them itself must also sleep in its wait for signals. Then no
// answer may be pending here. Until the server is seen idle nothing goes,
// and a server not seen idle for the silence limit is said to be what the
// last look saw, never stopped where it was not.
TEST(ClientStep, TheFirstBitWaitsUntilTheServerIsIdleHoweverItTakesItsBits)
{
	struct Case
	{
		bool        stopped;
		bool        pending;
		bool        blocks;
		bool        waits;
		bool        answer_here;
		const char *why; // null: idle, the first bit goes at once
		const char *what;
	};
	const Case cases[] = {
	    {false, false, false, false, false, nullptr,
	        "catches both, blocks neither, spins"},
	    {false, false, false, true, false, nullptr,
	        "catches both, blocks neither, asleep in pause"},
	    {false, false, true, true, false, nullptr,
	        "takes its bits itself, asleep in its wait"},
	    {false, false, true, false, false,
	        "has been busy, not waiting for signals,",
	        "takes its bits itself, busy"},
	    {true, false, false, false, false, "has been stopped", "stopped"},
	    {false, true, false, false, false, "has not taken its pending signals",
	        "a bit pending there"},
	};

	for (const Case &k : cases)
	{
		t_fake_client w;
		t_client      c = {};
		t_run_out     out = {END_SENT, 0, 0};

		w.stopped = k.stopped;
		w.pending = k.pending;
		w.blocks = k.blocks;
		w.waits = k.waits;
		client_start(&c, &g_fake_client_kernel, &w, g_server, "x");
		t_act act = client_step(&c, EVENT_GO, 0);
		EXPECT_EQ(w.sent.size(), k.why ? 0u : 1u) << k.what;
		if (!k.why)
			continue;
		act = run_to_end(w, c, act, out);
		EXPECT_EQ(act, ACT_END) << k.what;
		EXPECT_EQ(c.end, END_PENDING_STUCK) << k.what;
		EXPECT_STREQ(c.why, k.why) << k.what;
		EXPECT_TRUE(w.sent.empty()) << k.what;
	}
	// An answer pending here: it is taken first (it is no answer to this
	// client's bit), then the server is looked at again.
	t_fake_client w;
	t_client      c = {};
	w.answer_here = true;
	client_start(&c, &g_fake_client_kernel, &w, g_server, "x");
	EXPECT_EQ(client_step(&c, EVENT_GO, 0), ACT_WAIT);
	EXPECT_TRUE(w.sent.empty()) << "an answer pending here";
	w.answer_here = false;
	EXPECT_EQ(client_step(&c, EVENT_ANSWER, g_server), ACT_WAIT);
	EXPECT_EQ(w.sent.size(), 1u) << "this server's answer before the first bit";
}

// The client shows that it waits before it takes the turn (at its start),
// and that it sends only once it has seen the server idle, right before
// its first bit: the server drops a bit of its number meanwhile.
TEST(ClientStep, ItShowsThatItWaitsUntilTheServerIsIdle)
{
	t_fake_client w;
	t_client      c = {};

	w.pending = true;
	client_start(&c, &g_fake_client_kernel, &w, g_server, "x");
	t_act act = client_step(&c, EVENT_GO, 0);
	ASSERT_EQ(w.shown.size(), 1u);
	EXPECT_EQ(w.shown[0].first, SHOWN_WAITING);
	EXPECT_TRUE(w.sent.empty());
	w.pending = false;
	w.now = client_deadline(&c);
	act = client_step(&c, EVENT_DEADLINE, 0);
	EXPECT_EQ(act, ACT_WAIT);
	ASSERT_EQ(w.shown.size(), 2u);
	EXPECT_EQ(w.shown[1].first, SHOWN_SENDING);
	EXPECT_EQ(w.shown[1].second, 0u) << "shown only after its first bit";
	EXPECT_EQ(w.sent.size(), 1u);
}

// A SIGUSR1 before the client has sent anything: an answer to a bit that
// an ended process with this client's number left pending, or a stray,
// into which such an answer may have merged. This project's server has
// dropped that bit (the client showed that it waits) or drops it at the
// first bit, so the client goes on; any other receiver may have taken it
// as a message's first: the stream would be a bit ahead, so the client
// says so and sends nothing.
TEST(ClientStep, ASignalBeforeTheFirstBitCostsNothingWithThisServerOnly)
{
	struct Case
	{
		bool  plain;
		pid_t from;
		t_end end; // END_SENT: it goes on
	};
	const Case cases[] = {
	    {false, g_server, END_SENT},
	    {false, g_stray, END_SENT},
	    {false, 0, END_SENT},
	    {true, g_server, END_FOREIGN_BIT},
	    {true, g_stray, END_STRAY_BEFORE_FIRST},
	    {true, 0, END_STRAY_BEFORE_FIRST},
	};

	for (const Case &k : cases)
	{
		t_fake_client w;
		t_client      c = {};
		const auto    what = ::testing::Message()
		    << (k.plain ? "a plain receiver" : "this server") << ", from "
		    << k.from;

		w.pending = true;
		w.drops_strays = !k.plain;
		client_start(&c, &g_fake_client_kernel, &w, g_server, "x");
		ASSERT_EQ(client_step(&c, EVENT_GO, 0), ACT_WAIT);
		t_act act = client_step(&c, EVENT_ANSWER, k.from);
		if (k.end != END_SENT)
		{
			EXPECT_EQ(act, ACT_END) << what;
			EXPECT_EQ(c.end, k.end) << what;
			EXPECT_TRUE(w.sent.empty()) << what;
			continue;
		}
		EXPECT_EQ(act, ACT_WAIT) << what;
		w.pending = false;
		w.now = client_deadline(&c);
		act = client_step(&c, EVENT_DEADLINE, 0);
		while (act == ACT_WAIT)
			act = client_step(&c, EVENT_ANSWER, g_server);
		EXPECT_EQ(c.end, END_SENT) << what;
		EXPECT_EQ(bits_sent(w), "11110000000000") << what;
	}
	EXPECT_EQ(end_status(END_FOREIGN_BIT), 8);
}

// A status that cannot be read for want of descriptors or memory says
// nothing of the server: the client says why it could not look, rather
// than wait for a server it cannot see.
TEST(ClientStep, AStatusThatCannotBeReadIsSaidWithItsReason)
{
	t_fake_client w;
	t_client      c = {};

	w.read_error = ENFILE;
	client_start(&c, &g_fake_client_kernel, &w, g_server, "x");
	EXPECT_EQ(client_step(&c, EVENT_GO, 0), ACT_END);
	EXPECT_EQ(c.end, END_CANNOT_LOOK);
	EXPECT_STREQ(c.why, strerror(ENFILE));
	EXPECT_TRUE(w.sent.empty());
}

} // namespace
