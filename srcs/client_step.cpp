// The client's sending rules: one step of its record for each event (the
// turn come free, an answer and who sent it, a deadline reached). What
// they ask of the kernel goes through c->kernel, so that a simulated kernel can
// drive this very code.
//
// - Clients of one server take turns; with its turn, a client first waits
//   until the server is idle (see look): no bit of an earlier sender (one
//   that gave up, was killed, or a stray) pending there, nor being taken,
//   nor its answer on the way here. Its own first bit would merge with a
//   pending one of the same kind, or take that one's answer for its own.
// - Until it has seen the server idle, the client shows that it waits (a
//   name of its own, which the server reads): this server then drops any
//   bit of the client's number, which can only be an ended process's that
//   had the number before, and the client shows that it sends just before
//   its first bit. So with this server a SIGUSR1 before the first bit,
//   an answer to such a bit or a stray that may hide one, costs nothing:
//   the bit was dropped, or was taken while the turn was free and is
//   dropped again by the holder's first bit. Any other receiver may have
//   taken that bit as the first of a message, and the client says so and
//   ends before it sends anything.
// - The first bit goes at once, every later one on the server's answer to
//   the one before, and the client ends on the answer to the last, which
//   the server gives once the line is written. Only a SIGUSR1 from the
//   server is an answer: taking any other for one would send the next bit
//   early.
// - An answer that is late (20 to 40 ms: the first look after a bit only
//   notes when it saw that bit) is looked into: a server that has ended
//   will send none, and the client ends at once with the cause; any other
//   may still answer, up to the silence limit.
// - Except that a server of this project that is idle (look) with nothing
//   pending here has done with the bit without an answer, and none will
//   come: the client ends at once (the last bit's line failed, or a bit
//   merged with a stray) or, for a bit but the last with no other SIGUSR1
//   come here since it went, sends it again (a few times at most). Why
//   that is sound: this server answers every bit but the last that it
//   records, before it waits again, at once, from this client's turn (a
//   client's bits are never held back: that is only for peers that take
//   no turn); so with no other SIGUSR1 here, none that the answer could
//   have merged into, no answer means the server did not record the bit.
//   It took something else in its place: a stray of the same kind pending
//   there, into which the bit merged, keeping the stray's sender, which
//   this server drops as it drops every bit from anyone but the turn's
//   holder. A receiver that records what strays send would have recorded
//   that one, and the bit sent again would be one too many: only the name
//   the server gives itself says that strays are dropped, never a shape a
//   plain receiver may have by accident. The last bit never goes again:
//   its answer waits for the line, and a line that failed looks the same
//   from here.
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
	c->checked = 0;
	c->drops_strays = 0;
	c->on_terminal = 0;
	c->first_bit_at = -1;
	c->progress_at = -1;
	c->progress_shown = 0;
	c->progress_len = 0;
	c->end = END_SENT;
	// Before the turn is taken: see above.
	kernel->show(kernel_ctx, SHOWN_WAITING);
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

// The server's status, from the checks' read while that is fresh, which
// carries what its name says.
static t_server_status read_server(t_client *c)
{
	t_server_status st = c->checked_status;

	if (!c->checked)
		st = c->kernel->server_status(c->kernel_ctx);
	c->checked = 0;
	if (st.read)
		c->drops_strays = st.drops_strays;
	return (st);
}

// Whether the server is done with every bit it has taken, and nothing is
// on its way between the two: three reads, in this order, which is what
// makes the look hold.
// - Its status: not stopped, no bit pending there, and how it takes its
//   bits. A receiver that catches both and blocks neither takes a bit the
//   moment it runs, whatever it waits in or if it spins: with none
//   pending, no earlier bit waits there to merge with the first. (It may
//   be in the kernel between taking one and running its handler, which
//   blocks the bits only then: that bit's answer goes to its own sender,
//   and such a receiver is sent nothing twice.) With more threads than
//   one, a bit goes to one that leaves it open: it is every thread's
//   pending bits and blocks that count. This server, asleep in its wait
//   for signals, shows the same (the kernel lifts the block for the
//   wait, and puts it back as the wait returns, in the same moment that it
//   takes the signal), and there with none pending it holds none.
// - Where it sleeps, for one that blocks them and takes them itself: a bit
//   not pending at the first read had been taken before it, and such a
//   receiver sleeps in its wait for signals (sigtimedwait, or pause and
//   sigsuspend) again only once it has done with that bit: answered it,
//   or dropped it. Asleep anywhere else (this server pauses within a step
//   in poll, and writes) or running, it may still hold one.
// - No answer pending here, read last: one sent before the server was done
//   is here by then.
static t_seen look(t_client *c)
{
	const t_server_status st = read_server(c);

	if (!st.read && (st.error == ENOENT || st.error == ESRCH))
		return (SEEN_GONE);
	if (!st.read)
	{
		c->why = strerror(st.error);
		return (SEEN_UNREADABLE);
	}
	if (st.ended)
		return (SEEN_GONE);
	if (st.stopped)
		return (SEEN_STOPPED);
	if (st.bit_pending)
		return (SEEN_PENDING);
	if (st.blocks_bits && !c->kernel->server_waits(c->kernel_ctx))
		return (SEEN_BUSY);
	if (c->kernel->answer_pending(c->kernel_ctx))
		return (SEEN_ANSWER_HERE);
	return (SEEN_IDLE);
}

// No answer for the silence limit: from a receiver whose strays are not
// known to be dropped, a stray here since the bit went is the likely
// cause.
static t_act silent(t_client *c)
{
	const int stray = (c->stray_at == c->sent);

	if (c->drops_strays || !stray)
		return (finish(c, END_SILENCE));
	return (
	    finish(c, c->sent == c->total ? END_LAST_ANSWER_MERGED : END_BIT_LOST));
}

// This server is idle, with the latest bit unanswered: none will come.
static t_act none_coming(t_client *c, int64_t now)
{
	const int stray = (c->stray_at == c->sent);

	if (c->sent < c->total && !stray && c->resends < g_max_resends)
		return (send_again(c, now));
	// For the last bit the server owes its answer to its line; unless a
	// stray came meanwhile, into which the answer may have merged after the
	// line was written.
	if (c->sent == c->total)
		return (finish(c, stray ? END_LAST_ANSWER_MERGED : END_NOT_CONFIRMED));
	return (finish(c, stray ? END_BIT_LOST : END_BIT_UNANSWERED));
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
	const t_seen seen = look(c);
	if (seen == SEEN_GONE)
		return (finish(c, END_GONE));
	if (seen == SEEN_IDLE && c->drops_strays)
		return (none_coming(c, now));
	if (now - c->sent_at >= g_silence_ns)
	{
		// An answer that came while this client could not run (it was
		// stopped between taking this deadline and reading the clock, say)
		// waits here, and the wait takes it before any deadline. The limit
		// is timed again from now, for a stray that may stand in for it.
		if (!c->kernel->answer_pending(c->kernel_ctx))
			return (silent(c));
		c->sent_at = now;
	}
	c->next_look = now + g_look_again_ns;
	return (ACT_WAIT);
}

// What the last look saw, for the line that says why nothing was sent.
static const char *stuck_because(t_seen seen)
{
	if (seen == SEEN_STOPPED)
		return ("has been stopped");
	if (seen == SEEN_PENDING)
		return ("has not taken its pending signals");
	return ("has been busy, not waiting for signals,");
}

static t_act await_pending(t_client *c)
{
	const int64_t now = c->kernel->now(c->kernel_ctx);
	const t_seen  seen = look(c);

	if (seen == SEEN_GONE)
		return (finish(c, END_GONE));
	if (seen == SEEN_UNREADABLE)
		return (finish(c, END_CANNOT_LOOK));
	if (seen == SEEN_IDLE)
	{
		c->phase = PHASE_SENDING;
		c->kernel->show(c->kernel_ctx, SHOWN_SENDING);
		msg_received = 1; // the first bit goes without an answer
		return (send_next(c));
	}
	const int64_t waited = now - c->phase_start;

	if (waited >= g_silence_ns)
	{
		c->why = stuck_because(seen);
		return (finish(c, END_PENDING_STUCK));
	}
	// Every tenth of a millisecond for the first (the server is most often
	// just done with an earlier client's last bit), then every millisecond
	// for the first 64, then every 64: a server stopped for long is not
	// looked at a thousand times a second.
	c->next_look = now
	    + (waited < g_pending_poll_ns             ? g_pending_poll_ns / 10
	            : waited < 64 * g_pending_poll_ns ? g_pending_poll_ns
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
	// stream would go a bit behind. A server of this project has dropped
	// that bit, or drops it at the first (see above); any other receiver
	// may not, and nothing has gone yet: the client says so.
	if (c->phase == PHASE_PENDING && event == EVENT_ANSWER && c->drops_strays)
		return (await_pending(c));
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
