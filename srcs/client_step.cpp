// The client's sending rules: one step of its record for each event (the
// turn come free, an answer and who sent it, a deadline reached). What
// they ask of the kernel goes through c->kernel, so that a simulated kernel can
// drive this very code.
//
// - Clients of one server take turns; with its turn, a client first waits
//   until no bit of an earlier sender (one that gave up, was killed, or a
//   stray) is pending at the server, nor being taken: its own would merge
//   with one of the same kind. Should the server answer such a bit before
//   this client has sent any (a killed sender's, whose number this client
//   got), the stream is a bit ahead, and the client says so and ends; as
//   it does on any other SIGUSR1 before its first bit, into which such an
//   answer may have merged.
// - The first bit goes at once, every later one on the server's answer to
//   the one before, and the client ends on the answer to the last, which
//   the server gives once the line is written. Only a SIGUSR1 from the
//   server is an answer: taking any other for one would send the next bit
//   early.
// - An answer that is late (20 to 40 ms: the first look after a bit only
//   notes when it saw that bit) is looked into: a server that has ended, or
//   one asleep in its wait with nothing pending while nothing is pending
//   here either, will send none, and the client ends at once with the
//   cause; a server that is stopped, busy or blocked in a write may still
//   answer, up to the silence limit.
// - Except that a bit but the last goes again (a few times at most) when
//   the server is done with it without an answer and no SIGUSR1 from
//   anyone else has come here since it went. Why that is sound: the server
//   answers every bit but the last that it records, before it waits again,
//   at once, from this client's turn (a client's bits are never held back:
//   that is only for peers that take no turn); so with no other SIGUSR1
//   here, none that the answer could have merged into, no answer means
//   the server did not record the bit. It took something else in its
//   place: a stray of the same kind pending there, into which the bit
//   merged, keeping the stray's sender. The last bit never goes again: its
//   answer waits for the line, and a line that failed looks the same from
//   here.
#include <cerrno>
#include <cstring>
#include "stream.h"
#include "client.h"

static const int64_t g_late_ns = 20000000;
static const int64_t g_look_again_ns = 100000000;
static const int64_t g_pending_poll_ns = 1000000;
static const int     g_max_resends = 3;
static const int64_t g_progress_after_ns = 1000000000;
static const int64_t g_progress_every_ns = 250000000;

void client_start(t_client *c, const t_client_kernel *kernel, void *kernel_ctx,
    pid_t server_pid, const char *msg)
{
	c->kernel = kernel;
	c->kernel_ctx = kernel_ctx;
	c->server_pid = server_pid;
	c->phase = PHASE_TURN;
	c->msg = msg;
	c->at = 0;
	c->mask = g_first_bit;
	c->sent = 0;
	c->total = static_cast<uint64_t>(g_char_bits) * (strlen(msg) + 1);
	c->phase_start = kernel->now(kernel_ctx);
	c->sent_at = c->phase_start;
	c->next_look = -1;
	c->looked_sent = 1;
	c->stray_at = 0;
	c->resends = 0;
	c->turn_dir = -1;
	c->turn_held = 0;
	c->looked_pending = -1;
	c->on_terminal = 0;
	c->first_bit_at = -1;
	c->progress_at = -1;
	c->progress_shown = 0;
	c->progress_len = 0;
	c->end = END_SENT;
}

static t_act finish(t_client *c, t_end end)
{
	if (c->progress_shown)
		c->kernel->progress(c->kernel_ctx, c->sent, 0, 0);
	c->progress_shown = 0;
	c->end = end;
	c->phase = PHASE_DONE;
	return (ACT_END);
}

int send_char(t_client *c)
{
	const int sig = (c->msg[c->at] & c->mask) ? g_one_signal : g_zero_signal;

	if (msg_received != 1)
		return (1);
	// Shut before the bit goes: its answer may come back at once.
	msg_received = 0;
	if (c->kernel->send(c->kernel_ctx, sig) != 0)
		return (-1);
	c->sent++;
	if (c->sent == 1)
	{
		c->sent_at = c->kernel->now(c->kernel_ctx);
		c->next_look = c->sent_at + g_late_ns;
		c->first_bit_at = c->sent_at;
		c->progress_at = c->sent_at + g_progress_after_ns;
	}
	c->mask >>= 1;
	if (c->mask == 0)
	{
		c->mask = g_first_bit;
		c->at++;
	}
	return (0);
}

static t_act send_next(t_client *c)
{
	const int sent = send_char(c);

	if (sent >= 0)
		return (ACT_WAIT);
	return (
	    finish(c, errno == EPERM ? END_NOT_PERMITTED : END_NO_SUCH_PROCESS));
}

// The latest bit once more, its wait timed from now.
static t_act send_again(t_client *c, int64_t now)
{
	if (c->mask == g_first_bit)
	{
		c->at--;
		c->mask = 1;
	}
	else
		c->mask <<= 1;
	c->sent--;
	c->resends++;
	msg_received = 1;
	const t_act act = send_next(c);
	c->looked_sent = c->sent;
	c->sent_at = now;
	c->next_look = now + g_late_ns;
	return (act);
}

static void show_progress(t_client *c, int64_t now)
{
	if (!c->on_terminal || now < c->progress_at)
		return;
	c->kernel->progress(
	    c->kernel_ctx, c->sent, c->total, now - c->first_bit_at);
	c->progress_shown = 1;
	c->progress_at = now + g_progress_every_ns;
}

static t_act look_at_late_answer(t_client *c)
{
	const int64_t now = c->kernel->now(c->kernel_ctx);

	show_progress(c, now);

	// Bits went since the last look: the wait for this one's answer is
	// timed from here (no clock is read for every bit).
	if (c->sent != c->looked_sent)
	{
		c->looked_sent = c->sent;
		c->sent_at = now;
		c->next_look = now + g_late_ns;
		return (ACT_WAIT);
	}
	if (now < c->next_look && now - c->sent_at < g_silence_ns)
		return (ACT_WAIT);
	if (c->kernel->server_ended(c->kernel_ctx))
		return (finish(c, END_GONE));
	if (c->kernel->late(c->kernel_ctx) == LATE_NONE_COMING)
	{
		const int stray = (c->stray_at == c->sent);

		if (c->sent < c->total && !stray && c->resends < g_max_resends)
			return (send_again(c, now));
		// For the last bit the server owes its answer to its line; unless
		// a stray came meanwhile, into which the answer may have merged
		// after the line was written.
		if (c->sent == c->total)
			return (
			    finish(c, stray ? END_LAST_ANSWER_MERGED : END_NOT_CONFIRMED));
		return (finish(c, END_BIT_LOST));
	}
	if (now - c->sent_at >= g_silence_ns)
		return (finish(c, END_SILENCE));
	c->next_look = now + g_look_again_ns;
	return (ACT_WAIT);
}

static t_act await_pending(t_client *c)
{
	const int64_t now = c->kernel->now(c->kernel_ctx);

	if (c->kernel->server_ended(c->kernel_ctx))
		return (finish(c, END_GONE));
	if (c->kernel->pending_at_server(c->kernel_ctx) != 1)
	{
		c->phase = PHASE_SENDING;
		msg_received = 1; // the first bit goes without an answer
		return (send_next(c));
	}
	const int64_t waited = now - c->phase_start;

	if (waited >= g_silence_ns)
		return (finish(c, END_PENDING_STUCK));
	// Every millisecond for the first 64, then every 64: a server stopped
	// for long is not looked at a thousand times a second.
	c->next_look = now
	    + (waited < 64 * g_pending_poll_ns ? g_pending_poll_ns
	                                       : 64 * g_pending_poll_ns);
	return (ACT_WAIT);
}

t_act client_step(t_client *c, t_event event, pid_t from)
{
	if (c->phase == PHASE_TURN)
	{
		const int turn = c->kernel->take_turn(c->kernel_ctx);

		if (turn == 0)
			return (ACT_AWAIT_TURN);
		if (turn < 0)
		{
			c->why = strerror(errno);
			return (finish(c, END_TURN_FAILED));
		}
		c->phase = PHASE_PENDING;
		c->phase_start = c->kernel->now(c->kernel_ctx);
		return (await_pending(c));
	}
	// An answer before the first bit: the server took a bit that an ended
	// process with this client's number had left pending for one of ours.
	// Any other SIGUSR1 then may hide such an answer, merged into it: the
	// stream would go a bit behind. Either way nothing has gone yet, and
	// the client says so.
	if (c->phase == PHASE_PENDING && event == EVENT_ANSWER)
		return (finish(c,
		    from == c->server_pid ? END_FOREIGN_BIT : END_STRAY_BEFORE_FIRST));
	if (c->phase == PHASE_PENDING)
		return (await_pending(c));
	if (c->phase != PHASE_SENDING)
		return (ACT_END);
	if (event == EVENT_DEADLINE)
		return (look_at_late_answer(c));
	if (event != EVENT_ANSWER)
		return (ACT_WAIT);
	if (from != c->server_pid)
	{
		c->stray_at = c->sent; // a stray
		return (ACT_WAIT);
	}
	message_received(g_answer_signal);
	c->resends = 0;
	if (c->sent == c->total)
		return (finish(c, END_SENT));
	return (send_next(c));
}

int64_t client_deadline(const t_client *c)
{
	if (c->phase == PHASE_SENDING)
	{
		const int64_t silence = c->sent_at + g_silence_ns;
		int64_t deadline = c->next_look < silence ? c->next_look : silence;

		if (c->on_terminal && c->progress_at < deadline)
			deadline = c->progress_at;
		return (deadline);
	}
	if (c->phase == PHASE_PENDING)
		return (c->next_look);
	return (-1);
}
