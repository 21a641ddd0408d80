// The server's decisions: one step of its record for each event (a bit
// from a sender, its line written, a deadline reached). Whatever they ask
// of the kernel goes through s->kernel, so that a simulated kernel can drive
// this very code.
//
// - take_bit alone decides what becomes of a bit: recorded and answered,
//   held back, or dropped, and whether it starts a new message.
// - A sender is the one of the latest bits only while the process behind
//   its channel lives: once a terminator is through, or the sender has
//   ended, the next bit is a new sender's, whatever its number.
// - A new sender, or one heard again after a quiet second, is looked at
//   once: clients take turns with an exclusive flock on the server's /proc
//   directory, so a bit from anyone but the turn's holder is a stray,
//   neither recorded nor answered, and the holder's first bit starts its
//   message, dropping an unfinished one of anyone else. A holder sends
//   only once it has seen this server idle, and shows until then that it
//   waits: a bit of its number taken meanwhile is an earlier owner's, and
//   goes too. Peers that take no
//   turns (the kill command, one process per bit) continue the stream;
//   while one of them is in the middle of a message, another's first bit
//   is held back unanswered until that message ends or its sender does.
// - No sender is answered that SIGUSR1 could end: only one that catches or
//   ignores it, or keeps it blocked through a few looks.
// - A bit is answered as soon as it is known to continue its sender's
//   message, so the next one is on its way while the character is
//   appended; the last bit of a message is answered only once its line
//   has been written, and never when its text was lost, so that a client
//   that ends well knows its message was printed.
// - An unfinished message whose sender has ended is dropped once its bits
//   have stopped for a second, so a crash costs only that message.
#include <cstdlib>
#include "libxel.h"
#include "stream.h"
#include "server.h"

static const int64_t   g_quiet_ns = 1000000000;
static const int64_t   g_look_every_ns = 250000000;
static const int64_t   g_grace_pause_ns = 1000000;
static const int       g_grace_looks = 6;
static const t_channel g_no_channel = {0, -1, 0, -1, -1, 0};

// Whether the sender holds the turn, shown waiting or not.
static int is_holder(t_turn turn)
{
	return (turn == TURN_SENDERS || turn == TURN_SENDERS_WAITING);
}

void server_start(t_server_record *s, t_message *msg,
    const t_server_kernel *kernel, void *kernel_ctx, pid_t self)
{
	s->msg = msg;
	s->kernel = kernel;
	s->kernel_ctx = kernel_ctx;
	s->self = self;
	s->last = g_no_channel;
	s->run = RUN_NONE;
	s->last_turn = TURN_FREE;
	s->held = 0;
	s->held_bit = 0;
	s->held_to = g_no_channel;
	s->answer_after_line = 0;
	s->writing = 0;
	s->line = nullptr;
	s->last_bit = kernel->now(kernel_ctx);
	s->next_look = s->last_bit;
}

int message_unfinished(const t_server_record *s)
{
	const t_message *m = s->msg;

	return (m->count_bits > 0 || !m->text || m->text[0] != '\0');
}

static void drop_message(t_server_record *s)
{
	free(s->msg->text);
	s->msg->text = xel_strdup("");
	s->msg->count_bits = 0;
	s->msg->character = 0;
}

static void forget_last(t_server_record *s)
{
	s->kernel->close(s->kernel_ctx, &s->last);
	s->last = g_no_channel;
	s->run = RUN_NONE;
}

static void drop_held_bit(t_server_record *s)
{
	s->held = 0;
	s->kernel->close(s->kernel_ctx, &s->held_to);
}

// The bit, from the sender that to reaches; to becomes the channel to the
// last sender (and is emptied) when it is a new one. answer: the bit is
// not answered yet.
static void record_bit(
    t_server_record *s, int bit, t_channel *to, int answer, int64_t now)
{
	t_message     *m = s->msg;
	const uint32_t count = m->count_bits;

	if (bit)
		m->character =
		    static_cast<char>(m->character ^ (1 << (g_char_bits - 1 - count)));
	m->count_bits = count + 1;
	s->run =
	    (to->pid == s->last.pid && s->run != RUN_NONE) ? RUN_MORE : RUN_ONE;
	if (to != &s->last)
	{
		s->kernel->close(s->kernel_ctx, &s->last);
		s->last = *to;
		*to = g_no_channel;
	}
	s->last_bit = now;
	s->next_look = now + g_quiet_ns;
	if (m->count_bits == g_char_bits && m->character == 0)
		s->answer_after_line = 1;
	else if (answer)
		s->kernel->answer(s->kernel_ctx, &s->last);
	concat_msg(s);
}

typedef enum e_peer
{
	PEER_ANSWERS,
	PEER_GONE, // its bit counts, but nothing is sent
	PEER_UNSAFE,
} t_peer;

// A process that only blocks SIGUSR1 may be a shell blocking everything
// around a fork, which the answer would end a moment later, or one about
// to wait for another signal: it is answered only while it keeps SIGUSR1
// blocked through all the looks. The kill command, one process per bit,
// has usually ended by then.
static t_peer peer_state(t_server_record *s, const t_channel *who, int *paused)
{
	int blocked = 1;

	for (int look = 0; look < g_grace_looks; look++)
	{
		*paused = look > 0;
		if (look > 0)
			s->kernel->pause(s->kernel_ctx, g_grace_pause_ns);
		const t_stance now = s->kernel->look(s->kernel_ctx, who);
		if (s->kernel->ended(s->kernel_ctx, who))
			return (PEER_GONE);
		if (stance_is_harmless(now))
			return (PEER_ANSWERS);
		blocked = blocked && now == STANCE_BLOCKS;
	}
	return (blocked ? PEER_ANSWERS : PEER_UNSAFE);
}

// The first bit of a sender that the latest bits did not come from, or
// that comes after a quiet second; to reaches it. A bit held back keeps
// to for later.
static t_bit_taken admit(
    t_server_record *s, int bit, t_channel *to, t_turn *seen)
{
	const t_turn before = s->kernel->turn(s->kernel_ctx, to);
	t_turn      &turn = *seen;
	int          paused = 0;
	t_peer       peer;

	turn = before;
	if (before == TURN_ANOTHERS || before == TURN_SENDERS_WAITING)
		return (TAKEN_DROPPED);
	peer = peer_state(s, to, &paused);
	if (peer == PEER_UNSAFE)
		return (TAKEN_DROPPED);
	// Decided on what holds after the looks: others ran while they paused.
	if (paused)
		turn = s->kernel->turn(s->kernel_ctx, to);
	// A client sends only once it holds its turn, and has shown that it
	// sends: a bit taken before its sender held one is an earlier owner's
	// of its number.
	if (turn == TURN_ANOTHERS || turn == TURN_SENDERS_WAITING
	    || (before == TURN_FREE && turn == TURN_SENDERS))
		return (TAKEN_DROPPED);
	if (peer == PEER_GONE)
		s->kernel->close(s->kernel_ctx, to);
	// The holder's first bit: a message before it is anyone else's, or
	// its number's earlier owner's if its sender took no turn for it.
	if (turn == TURN_SENDERS)
	{
		if ((to->pid != s->last.pid || s->last_turn == TURN_FREE)
		    && message_unfinished(s))
			drop_message(s);
		return (TAKEN_RECORDED);
	}
	// A message begun in its sender's turn is that sender's alone, and a
	// client holds its turn until it ends: while it lives, a look that
	// found the turn free was wrong, and the bit may not cut in.
	if (s->last_turn == TURN_SENDERS && to->pid != s->last.pid
	    && message_unfinished(s) && !s->kernel->ended(s->kernel_ctx, &s->last))
		return (TAKEN_DROPPED);
	// Nobody holds the turn: the message under way belongs to the last
	// sender while it lives and has sent more than one bit in a row.
	if (to->pid == s->last.pid || s->run != RUN_MORE || !message_unfinished(s))
		return (TAKEN_RECORDED);
	if (s->kernel->ended(s->kernel_ctx, &s->last))
	{
		drop_message(s);
		return (TAKEN_RECORDED);
	}
	if (s->held)
		return (TAKEN_DROPPED);
	s->held = 1;
	s->held_bit = bit;
	s->held_to = *to;
	*to = g_no_channel;
	s->next_look = s->kernel->now(s->kernel_ctx) + g_look_every_ns;
	return (TAKEN_HELD);
}

// A recorded first bit leaves the turn it was taken with, for the bits
// that follow (first_with_its_turn).
static t_bit_taken admit_sender(t_server_record *s, int bit, t_channel *to)
{
	t_turn            turn = TURN_FREE;
	const t_bit_taken taken = admit(s, bit, to, &turn);

	if (taken == TAKEN_RECORDED)
		s->last_turn = turn;
	return (taken);
}

// The latest sender's next bit: answered at once through its channel,
// unless it ends a message (then its line comes first). 0 when the
// process behind the channel has ended: the bit is a newcomer's that got
// its number.
static int continues(t_server_record *s, int bit)
{
	const t_message *m = s->msg;

	if (m->count_bits == g_char_bits - 1 && m->character == 0 && bit == 0)
		return (!s->kernel->ended(s->kernel_ctx, &s->last));
	return (s->kernel->answer(s->kernel_ctx, &s->last) == 0);
}

// The latest sender took no turn when its first bit came, and holds one
// now: a client sends only once it holds its turn, so the bits before were
// not its own but an earlier owner's of its number (it was forked by a
// process that catches SIGUSR1, say, and looked like a peer that takes no
// turns). They go, and this bit starts its message.
static t_bit_taken first_with_its_turn(t_server_record *s, int bit, int64_t now)
{
	drop_message(s);
	s->run = RUN_NONE;
	s->last_turn = TURN_SENDERS;
	record_bit(s, bit, &s->last, 1, now);
	return (TAKEN_RECORDED);
}

t_bit_taken take_bit(t_server_record *s, int bit, pid_t pid)
{
	const int64_t now = s->kernel->now(s->kernel_ctx);
	t_channel     fresh;
	t_bit_taken   taken;

	// Nothing from an unknown sender (pid 0: another pid namespace, the
	// kernel, or one that wrote its own sender) or from the server itself:
	// neither can be answered.
	if (pid <= 0 || pid == s->self)
		return (TAKEN_DROPPED);
	// Another bit of the held sender waits for its first; unless that
	// sender has ended (the number has a new owner) or holds its turn now,
	// so that the held bit, taken while it held none, was an earlier
	// owner's of its number.
	if (s->held && pid == s->held_to.pid)
	{
		if (!s->kernel->ended(s->kernel_ctx, &s->held_to)
		    && !is_holder(s->kernel->turn(s->kernel_ctx, &s->held_to)))
			return (TAKEN_DROPPED);
		drop_held_bit(s);
	}
	// The same sender only while the process behind its channel lives: a
	// channel that reaches nobody (it had ended when its bit came) names no
	// later sender of that number. One heard again after a quiet second is
	// looked at again.
	if (pid == s->last.pid && (s->last.fd >= 0 || s->last.signals_by_number))
	{
		const int quiet = now - s->last_bit >= g_quiet_ns;

		if (!quiet && s->last_turn == TURN_FREE)
		{
			const t_turn turn = s->kernel->turn(s->kernel_ctx, &s->last);

			if (turn == TURN_SENDERS_WAITING)
				return (TAKEN_DROPPED);
			if (turn == TURN_SENDERS
			    && !s->kernel->ended(s->kernel_ctx, &s->last))
				return (first_with_its_turn(s, bit, now));
		}
		if (!quiet && continues(s, bit))
		{
			record_bit(s, bit, &s->last, 0, now);
			return (TAKEN_RECORDED);
		}
		if (quiet && !s->kernel->ended(s->kernel_ctx, &s->last))
		{
			taken = admit_sender(s, bit, &s->last);
			if (taken == TAKEN_RECORDED)
				record_bit(s, bit, &s->last, 1, s->kernel->now(s->kernel_ctx));
			return (taken);
		}
	}
	// The number has a new owner. A client's unfinished message is its
	// own, and goes with it; one from peers that take no turns may go on.
	if (pid == s->last.pid)
	{
		if (s->last_turn == TURN_SENDERS && message_unfinished(s))
			drop_message(s);
		forget_last(s);
	}
	fresh = s->kernel->open(s->kernel_ctx, pid);
	// Nothing can be told of it (the kernel said why): not even whether the
	// bit goes on a message.
	if (fresh.unseen)
	{
		s->kernel->close(s->kernel_ctx, &fresh);
		return (TAKEN_DROPPED);
	}
	// A process that started after this bit was taken did not send it: the
	// number's last owner did, and has ended since (the server was stopped
	// meanwhile, say). Credited to the newcomer, it would put that one's
	// stream a bit ahead.
	if (fresh.start_ns > now)
	{
		s->kernel->close(s->kernel_ctx, &fresh);
		return (TAKEN_DROPPED);
	}
	taken = admit_sender(s, bit, &fresh);
	if (taken == TAKEN_RECORDED)
		record_bit(s, bit, &fresh, 1, s->kernel->now(s->kernel_ctx));
	s->kernel->close(s->kernel_ctx, &fresh);
	return (taken);
}

// A held bit whose sender has ended since is no message's first bit: it
// would only lead the next peer's bits astray; nor is one whose sender
// holds the turn now, since its number has gone to a client. The last
// sender is forgotten by then.
static void take_held_bit(t_server_record *s)
{
	if (!s->held)
		return;
	s->held = 0;
	if (!s->kernel->ended(s->kernel_ctx, &s->held_to)
	    && !is_holder(s->kernel->turn(s->kernel_ctx, &s->held_to)))
	{
		s->last_turn = TURN_FREE;
		record_bit(
		    s, s->held_bit, &s->held_to, 1, s->kernel->now(s->kernel_ctx));
	}
	s->kernel->close(s->kernel_ctx, &s->held_to);
}

void line_written(t_server_record *s, int whole)
{
	if (s->answer_after_line && whole && s->line)
		s->kernel->answer(s->kernel_ctx, &s->last);
	free(s->line);
	s->line = nullptr;
	s->writing = 0;
	s->answer_after_line = 0;
	forget_last(s);
	take_held_bit(s);
}

int64_t server_deadline(const t_server_record *s)
{
	if (!s->held && !message_unfinished(s))
		return (-1);
	return (s->next_look);
}

void deadline_reached(t_server_record *s)
{
	const int64_t now = s->kernel->now(s->kernel_ctx);
	const int     quiet = now - s->last_bit >= g_quiet_ns;

	s->next_look = now + g_look_every_ns;
	if ((s->held || (quiet && message_unfinished(s)))
	    && (s->last.pid == 0 || s->kernel->ended(s->kernel_ctx, &s->last)))
	{
		drop_message(s);
		forget_last(s);
		take_held_bit(s);
	}
}
