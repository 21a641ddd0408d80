// The line of progress, as the steps draw it: only where standard error
// is a terminal, a few times a second once a message has gone on for a
// second, never on an answer's clock, and cleared before the client ends;
// over a kernel of the test's own, whose time moves only as the test moves
// it. (tests/e2e/test_progress.cpp runs the real client.)
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "stream.h"
#include "client.h"
#include "fake_client_kernel.h"
namespace
{

const pid_t   g_server = g_fake_server;
const int64_t g_ms = g_fake_ms;

typedef t_fake_client  t_world;
typedef t_fake_drawing t_drawing;

struct t_outcome
{
	t_end   end;
	int64_t first_bit;
	int64_t last_step;
	int     deadlines;
	int     answers;
};

// The text's bits, each answered `per_bit` after it went, the wait
// waking at every deadline that comes first, as the real one does; with
// `server_ends_after` bits answered, the server ends and answers no more.
t_outcome run(t_world &w, const std::string &text, bool on_terminal,
    int64_t per_bit, size_t server_ends_after = SIZE_MAX)
{
	t_client  c = {};
	t_outcome out = {END_SENT, 0, 0, 0, 0};

	client_start(&c, &g_fake_client_kernel, &w, g_server, text.c_str());
	c.on_terminal = on_terminal;
	out.first_bit = w.now;
	t_act act = client_step(&c, EVENT_GO, 0);
	// A server that is busy with each bit from then on: an answer may
	// still come.
	w.waits = false;
	int64_t answer_at = w.now + per_bit;
	int64_t looked_at = -1;
	while (act == ACT_WAIT && out.deadlines < 100000)
	{
		const int64_t deadline = client_deadline(&c);
		const bool    answers =
		    static_cast<size_t>(out.answers) < server_ends_after;

		if (!answers && deadline < 0)
			break;
		if (deadline >= 0 && (!answers || deadline < answer_at))
		{
			// A step at a deadline leaves the next one ahead of it: one
			// already past would be a wait that returns at once, again
			// and again.
			const int64_t at = deadline > w.now ? deadline : w.now;

			EXPECT_NE(looked_at, at) << "a wait that returns at once";
			if (looked_at == at)
				break;
			w.now = at;
			looked_at = at;
			out.deadlines++;
			act = client_step(&c, EVENT_DEADLINE, 0);
			continue;
		}
		w.now = answer_at;
		out.answers++;
		if (static_cast<size_t>(out.answers) == server_ends_after)
			w.ended = true;
		else
		{
			act = client_step(&c, EVENT_ANSWER, g_server);
			answer_at = w.now + per_bit;
		}
	}
	out.end = act == ACT_END ? c.end : END_SENT;
	out.last_step = w.now;
	return (out);
}

// On a terminal, a message that goes on for seconds shows its progress
// from its first second on, at most four times a second, each drawing
// counting what went so far; the line is cleared once, as the client
// ends, however it ends. Off a terminal, or for a message over within a
// second, nothing is drawn.
TEST(Progress, DrawnOnATerminalAFewTimesASecondAndClearedAtTheEnd)
{
	struct Case
	{
		std::string text;
		bool        on_terminal;
		int64_t     per_bit;
		size_t      server_ends_after;
		t_end       end;
		size_t      at_least; // drawings, the clearing not counted
		size_t      at_most;
		const char *what;
	};
	const std::string long_text(100, 'x'); // 707 bits
	const Case        cases[] = {
	           {long_text, true, 10 * g_ms, SIZE_MAX, END_SENT, 24, 29,
	               "7 s on a terminal"},
	           {long_text, false, 10 * g_ms, SIZE_MAX, END_SENT, 0, 0,
	               "7 s off a terminal"},
	           {long_text, true, g_ms / 10, SIZE_MAX, END_SENT, 0, 0,
	               "over within a tenth of a second"},
	           {long_text, true, 10 * g_ms, 300, END_GONE, 8, 10,
	               "the server ends after 3 s"},
	           {"ab", true, 100 * g_ms, SIZE_MAX, END_SENT, 4, 5,
	               "2 s for a short message"},
    };

	for (const Case &k : cases)
	{
		t_world         w;
		const t_outcome out =
		    run(w, k.text, k.on_terminal, k.per_bit, k.server_ends_after);
		const uint64_t total = g_char_bits * (k.text.size() + 1);
		size_t         draws = 0;

		EXPECT_EQ(out.end, k.end) << k.what;
		for (size_t i = 0; i < w.drawn.size(); i++)
		{
			const t_drawing &d = w.drawn[i];

			if (d.total == 0)
			{
				EXPECT_EQ(i + 1, w.drawn.size()) << k.what << ": drawn after"
				                                 << " the clearing";
				EXPECT_EQ(d.at, out.last_step)
				    << k.what << ": cleared before the end";
				continue;
			}
			draws++;
			EXPECT_EQ(d.total, total) << k.what;
			EXPECT_GE(d.at - out.first_bit, 1000 * g_ms) << k.what;
			EXPECT_EQ(d.elapsed, d.at - out.first_bit) << k.what;
			EXPECT_LE(d.sent, total) << k.what;
			if (i > 0)
			{
				EXPECT_GE(d.at - w.drawn[i - 1].at, 250 * g_ms) << k.what;
				EXPECT_GT(d.sent, w.drawn[i - 1].sent) << k.what;
			}
		}
		EXPECT_GE(draws, k.at_least) << k.what;
		EXPECT_LE(draws, k.at_most) << k.what;
		EXPECT_EQ(w.drawn.empty() || w.drawn.back().total == 0, true)
		    << k.what << ": the line was left on the terminal";
	}
}

// The answers read no clock for the line: a thousand bits answered within
// a second and a half read it only at the deadlines, a few dozen times.
TEST(Progress, AnswersReadNoClockForIt)
{
	t_world           w;
	const std::string text(150, 'y'); // 1057 bits
	const t_outcome   out = run(w, text, true, 3 * g_ms / 2);

	ASSERT_EQ(out.end, END_SENT);
	ASSERT_FALSE(w.drawn.empty());
	EXPECT_GT(out.answers, 1000);
	EXPECT_LE(w.clock_reads, out.deadlines + 4);
}

} // namespace
