// One schedule of a scenario: each program's own pass of its loop
// (server_pass, client_pass) over the simulated kernel, the client's
// start-up in its stages, a plain receiver in the server's place, peers
// that take no turns, the faults, the scheduler that asks the chooser at
// every point where more than one thing may happen (within the programs'
// steps too: the server's pauses, its blocked writes and, where the
// scenario says so, each of their kernel calls), and the checks after
// every step.
#include <cstdlib>
#include <cstring>
#include "stream.h"
#include "sim.h"

static const int64_t g_idle_bound = 1500 * g_ms;
static const int64_t g_away_bound = g_silence_ns + 100 * g_ms;
static const int64_t g_horizon = 600 * g_second;
static const long    g_max_steps = 400000;
static const long    g_max_steps_at_once = 20000;
// After the last client has ended, time goes on this long while a fault
// may still come into play (a number given to a newcomer after the server
// has seen its last owner end).
static const int64_t g_afterwards = 2 * g_second;
// How long a process held up in the middle of a step is off the
// processor: past a client's first look at a late answer.
static const int64_t g_held_up_ns = 300 * g_ms;
// How long a peer waits for an answer before it gives up.
static const int64_t g_peer_patience = 2 * g_second;

static int new_process(t_sim *s, t_kind kind, pid_t pid)
{
	t_proc *p = &s->procs[s->nprocs];

	*p = t_proc{};
	p->sim = s;
	p->id = s->nprocs++;
	p->pid = pid;
	p->kind = kind;
	p->born_at = s->now;
	p->reaped_at = -1;
	p->ends_at = -1;
	p->status = -1;
	return (p->id);
}

static int new_stray(t_sim *s, t_stray kind, pid_t pid)
{
	const int id = new_process(s, KIND_STRAY, pid);

	s->procs[id].stray = kind;
	return (id);
}

// Forked at start (its start time), with the /proc it sees the server
// through.
static int new_client(t_sim *s, pid_t pid, const std::string &text,
    int64_t start, int mount, bool reaches_root)
{
	t_proc *p = &s->procs[new_process(s, KIND_CLIENT, pid)];

	p->parent_catches = false;
	p->text = text;
	p->born_at = start;
	p->state = CLIENT_UNBORN;
	p->mount = mount;
	p->reaches_root = reaches_root;
	p->turn_lock = mount;
	return (p->id);
}

static void start_world(t_sim *s, const t_scenario *sc)
{
	s->now = 0;
	for (int m = 0; m < g_mounts; m++)
		s->lock[m] = -1;
	s->last_sender = -1;
	new_process(s, KIND_SERVER, 100);
	for (size_t i = 0; i < sc->strays.size(); i++)
		new_stray(s, sc->strays[i], static_cast<pid_t>(2001 + i));
	for (size_t i = 0; i < sc->peers.size(); i++)
	{
		t_proc *p =
		    &s->procs[new_process(s, KIND_PEER, static_cast<pid_t>(3001 + i))];

		p->text = sc->peers[i].text;
		p->sends_from = g_t0 + sc->peers[i].start;
		p->quits_after = sc->peers[i].quits_after;
	}
	s->now = g_t0;
	s->msg = t_message{0, 0, dup_text("")};
	server_start(&s->srv, &s->msg, &g_sim_server_kernel, s, 100);
	s->server_at = AT_WAIT;
	for (size_t i = 0; i < sc->texts.size(); i++)
		new_client(s, static_cast<pid_t>(1001 + i), sc->texts[i],
		    g_t0 + (i < sc->starts.size() ? sc->starts[i] : 0),
		    i < sc->mounts.size() ? sc->mounts[i] : 0,
		    !(i < sc->unreachable.size() && sc->unreachable[i]));
	s->tokens = sc->tokens;
	s->write_faults_left = sc->write_faults;
	settle(s);
}

// Every client and peer has ended.
static bool all_senders_done(const t_sim *s)
{
	for (int i = 0; i < s->nprocs; i++)
		if ((s->procs[i].kind == KIND_CLIENT
		        && s->procs[i].state != CLIENT_DONE)
		    || (s->procs[i].kind == KIND_PEER && !s->procs[i].ended))
			return (false);
	return (true);
}

static bool client_live(const t_proc *p)
{
	return (p->kind == KIND_CLIENT && !p->ended && p->state != CLIENT_UNBORN);
}

// With its handlers set up: a stray's signal does it no harm.
static bool client_ready(const t_proc *p)
{
	return (client_live(p) && p->state != CLIENT_FORKED
	    && p->state != CLIENT_EXECED);
}

// The bits under way at the server and who sent them, followed through
// the decisions that the server's pass makes: what take_bit made of the
// bit in hand, and whether a line written or a deadline took the bit
// held back. The program's own calls are wrapped at link time
// (-Wl,--wrap), so that the pass runs as it is.

// How many bits are under way when the message's text is empty (after a
// message was dropped or a line made); -1 otherwise.
static long bits_if_empty(const t_sim *s)
{
	if (!s->msg.text || s->msg.text[0] != '\0')
		return (-1);
	return (static_cast<long>(s->msg.count_bits));
}

// A process that started after the server took a bit did not send it:
// the kernel tells start times in clock ticks, so one that started in a
// later tick than the bit was taken is one that the server must not take
// it for.
static void check_credit(t_sim *s, const t_channel *to, int64_t taken_at)
{
	if (to->fd < 0)
		return;
	const t_proc *p = &s->procs[to->fd];
	if (tick_of(p->born_at) * g_tick > taken_at)
		fail(s,
		    "the server took a bit at %.6f s and credits it to %s, which"
		    " started at %.6f s, after it",
		    static_cast<double>(taken_at - g_t0) / g_second,
		    who(s, p->id).c_str(),
		    static_cast<double>(p->born_at - g_t0) / g_second);
}

// A client's bit in its turn goes after its own bits only: the message
// under way, unless this bit drops it, is the holder's. (The bit before it
// was looked at when it came, so one look is enough.) One that the server
// took for a bit of a peer that takes no turns, its sender seen without
// one (the turn may be taken between that look and the bit's record),
// is no bit of a turn: the holder's first bit in its turn drops it.
static void check_own_message(t_sim *s, const t_channel *to)
{
	const int  id = to->fd;
	const long bits = bits_if_empty(s);

	// A lost text is no message: its line reads "(null)", unconfirmed.
	if (id <= 0 || s->procs[id].kind != KIND_CLIENT || s->lock[0] != id
	    || s->shadow.empty() || !s->msg.text
	    || s->srv.last_turn != TURN_SENDERS)
		return;
	// Dropped before it: the text is empty, and this bit its first.
	if (bits == 1 && !s->srv.writing)
		return;
	if (!(s->shadow.back() & (UINT64_C(1) << id)))
		fail(s,
		    "the server puts a bit of %s, which holds the turn, after a bit"
		    " it did not send",
		    who(s, id).c_str());
}

static void add_bit(t_sim *s, t_origins from)
{
	const long bits = bits_if_empty(s);

	if (s->srv.writing)
	{
		// The bit ended a message: the line takes the newest bits.
		s->shadow.push_back(from);
		const size_t n = s->srv.line ? (strlen(s->srv.line) + 1) * g_char_bits
		                             : s->shadow.size();
		const size_t keep = n < s->shadow.size() ? n : s->shadow.size();
		s->line_from.assign(
		    s->shadow.end() - static_cast<long>(keep), s->shadow.end());
		s->shadow.clear();
		return;
	}
	if (bits >= 1 && static_cast<size_t>(bits - 1) < s->shadow.size())
		s->shadow.erase(
		    s->shadow.begin(), s->shadow.end() - static_cast<long>(bits - 1));
	else if (bits == 0)
		s->shadow.clear();
	s->shadow.push_back(from);
}

// A bit held back is never credited to a client that held the turn when
// the server set out to take it (holder): the bit was sent without one.
static void held_bit_taken(t_sim *s, int holder)
{
	if (bits_if_empty(s) != 1)
	{
		NOTE(s, "server: the bit held back is dropped");
		s->shadow.clear();
		return;
	}
	NOTE(s, "server: the bit held back is recorded");
	check_credit(s, &s->srv.last, s->held_taken_at);
	if (holder > 0 && s->srv.last.fd == holder && s->lock[0] == holder)
		fail(s,
		    "the server credits a bit it held back to %s, which holds the"
		    " turn",
		    who(s, holder).c_str());
	s->shadow.assign(1, s->held_from);
}

// The client that holds the turn and has shown that it sends, or -1.
static int sending_holder(const t_sim *s)
{
	const int     id = s->lock[0];
	const t_proc *p = id > 0 ? &s->procs[id] : nullptr;

	if (!p || p->kind != KIND_CLIENT || p->ended || p->shows_waiting)
		return (-1);
	return (id);
}

extern "C"
{
	t_bit_taken __real__Z8take_bitP15s_server_recordii(
	    t_server_record *r, int bit, pid_t pid);
	t_bit_taken __wrap__Z8take_bitP15s_server_recordii(
	    t_server_record *r, int bit, pid_t pid);
	void __real__Z12line_writtenP15s_server_recordi(
	    t_server_record *r, int whole);
	void __wrap__Z12line_writtenP15s_server_recordi(
	    t_server_record *r, int whole);
	void __real__Z16deadline_reachedP15s_server_record(t_server_record *r);
	void __wrap__Z16deadline_reachedP15s_server_record(t_server_record *r);
}

// take_bit reads the clock before anything else: the bit is taken then.
t_bit_taken __wrap__Z8take_bitP15s_server_recordii(
    t_server_record *r, int bit, pid_t pid)
{
	static const char *verdicts[] = {"recorded", "held", "dropped"};
	t_sim             *s = static_cast<t_sim *>(r->kernel_ctx);
	const int64_t      taken_at = s->now;
	const t_origins    from = s->taken_from;
	const int          holder = sending_holder(s);
	// Sent by the holder in its turn, under its own pid.
	const bool its = holder > 0 && pid == s->procs[holder].pid
	    && (from & (UINT64_C(1) << holder));
	const t_bit_taken taken =
	    __real__Z8take_bitP15s_server_recordii(r, bit, pid);

	if (s->procs[0].ended)
		return (taken);
	NOTE(s, "server: the bit is %s (%u bits of a character, \"%.24s\")",
	    verdicts[taken], s->msg.count_bits,
	    s->msg.text ? s->msg.text : "(lost)");
	// A client's bits are never held back nor dropped: a bit that went
	// unanswered merged with a stray (the rule that sends it again).
	if (its && taken != TAKEN_RECORDED && sending_holder(s) == holder)
		fail(s, "the server %s a bit that %s sent in its turn",
		    taken == TAKEN_HELD ? "holds back" : "drops",
		    who(s, holder).c_str());
	if (taken == TAKEN_HELD)
	{
		s->held_from = from;
		s->held_taken_at = taken_at;
		check_credit(s, &s->srv.held_to, taken_at);
	}
	else if (taken == TAKEN_RECORDED)
	{
		check_credit(s, &s->srv.last, taken_at);
		check_own_message(s, &s->srv.last);
		add_bit(s, from);
	}
	return (taken);
}

void __wrap__Z12line_writtenP15s_server_recordi(t_server_record *r, int whole)
{
	t_sim     *s = static_cast<t_sim *>(r->kernel_ctx);
	const bool held = r->held;
	const int  holder = s->lock[0];

	__real__Z12line_writtenP15s_server_recordi(r, whole);
	if (!s->procs[0].ended && held && !r->held)
		held_bit_taken(s, holder);
}

void __wrap__Z16deadline_reachedP15s_server_record(t_server_record *r)
{
	t_sim     *s = static_cast<t_sim *>(r->kernel_ctx);
	const bool held = r->held;
	const int  holder = s->lock[0];

	NOTE(s, "server: deadline");
	__real__Z16deadline_reachedP15s_server_record(r);
	if (s->procs[0].ended)
		return;
	if (held && !r->held)
		held_bit_taken(s, holder);
	else if (bits_if_empty(s) == 0)
		s->shadow.clear();
}

// Who may step: one in the middle of a step goes on only where it let
// others run, innermost first.

static bool mid_step(const t_sim *s, int id)
{
	for (int m : s->mid)
		if (m == id)
			return (true);
	return (false);
}

static bool goes_on(const t_sim *s, int id)
{
	return (!s->mid.empty() && s->mid.back() == id);
}

// The server's side.

static bool server_enabled(const t_sim *s)
{
	const t_proc *p = &s->procs[0];
	int64_t       deadline;

	if (p->ended || held_up(s, p))
		return (false);
	if (mid_step(s, 0) && !goes_on(s, 0))
		return (false);
	if (plain(s))
		return (s->took || pending_at(p, 0));
	switch (s->server_at)
	{
	case AT_RUN:
		return (true);
	case AT_PAUSE:
	case AT_WRITE:
		return (s->now >= s->server_until);
	case AT_WAIT:
		break;
	}
	deadline = server_deadline(&s->srv);
	return (pending_at(p, 0) || (deadline >= 0 && s->now >= deadline));
}

// A bit that one that is no client sent under its own pid: the kernel
// vouches for it, or the sender named itself.
static t_origins origins_of(const t_sim *s, const t_slot *slot)
{
	for (int i = 0; i < s->nprocs; i++)
		if ((slot->origins & (UINT64_C(1) << i))
		    && s->procs[i].kind == KIND_CLIENT)
			return (slot->origins);
	for (int i = 0; i < s->nprocs; i++)
		if ((slot->origins & (UINT64_C(1) << i))
		    && s->procs[i].pid == slot->from)
			return (slot->origins | g_from_peer);
	return (slot->origins);
}

// The signal the kernel takes next at the server's pid, with its
// siginfo, for its pass or a plain receiver's handler; none (0) on a
// deadline.
static void takes_signal(t_sim *s)
{
	t_proc *p = &s->procs[0];
	int     sig;
	t_slot *slot = next_pending(p, 0, &sig);

	s->took = true;
	s->took_sig = sig;
	s->took_info = siginfo_t{};
	if (!slot)
		return;
	s->took_info.si_signo = sig;
	s->took_info.si_code = slot->code;
	s->took_info.si_pid = slot->from;
	s->taken_from = origins_of(s, slot);
	NOTE(s, "%s takes %s from pid %d%s", g_receiver_kinds[s->sc->receiver].name,
	    sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2", static_cast<int>(slot->from),
	    slot->code == SI_QUEUE ? " (SI_QUEUE)" : "");
	*slot = t_slot{};
}

// The wait returns with a signal, or on its deadline; a stop may land
// then, before the step reads the clock; then one pass of the loop. Where
// the scenario preempts the server, the pass is a step of its own: others
// may run, and look at it, while it holds the signal it took.
static void server_wakes(t_sim *s)
{
	t_proc *p = &s->procs[0];

	if (!s->took)
	{
		takes_signal(s);
		s->in_step = true;
		s->server_at = AT_RUN;
		if (s->sc->preempt & g_preempt_server)
			return;
	}
	s->took = false;
	siginfo_t     info = s->took_info;
	const int     sig = s->took_sig;
	const int64_t began = s->now;
	server_pass(&s->srv, sig, &info);
	s->in_step = false;
	s->server_at = AT_WAIT;
	if (p->ended)
		return;
	// Against the clock the step read: a stop in the middle of it makes
	// the next deadline come at once, but only once.
	const int64_t next = server_deadline(&s->srv);
	if (sig == 0 && next >= 0 && next <= began)
		fail(s,
		    "the server's wait spins: after its step on the deadline,"
		    " its deadline has passed already");
	if (s->channels > 2)
		fail(s, "the server holds %d channels to senders", s->channels);
}

// A plain receiver in the server's place: the kernel takes a signal into
// its handler, which blocks both; the handler records the bit (the line,
// once a zero character ends it, is printed there) and answers whoever
// the siginfo names, by number.
static void receiver_runs(t_sim *s)
{
	t_proc *p = &s->procs[0];

	if (!s->took)
	{
		takes_signal(s);
		return;
	}
	s->took = false;
	const t_origins from = s->taken_from;
	const int       bit = s->took_sig == SIGUSR1;
	const pid_t     to = s->took_info.si_pid;
	s->shadow.push_back(from);
	for (int i = 1; i < s->nprocs; i++)
	{
		t_proc *q = &s->procs[i];

		if (q->kind == KIND_CLIENT && q->sends > 0 && !q->ended
		    && !(from & (UINT64_C(1) << i)))
			q->foreign = true;
	}
	s->msg.character = static_cast<char>(
	    s->msg.character | (bit << (g_char_bits - 1 - s->msg.count_bits)));
	if (++s->msg.count_bits == g_char_bits)
	{
		const char c = s->msg.character;

		s->msg.count_bits = 0;
		s->msg.character = 0;
		if (c != 0)
			s->plain_text += c;
		else
		{
			s->line_from = s->shadow;
			s->shadow.clear();
			s->out.push_back(line_out(s, s->plain_text, true));
			NOTE(s, "%s prints \"%.40s\"", who(s, 0).c_str(),
			    s->plain_text.c_str());
			s->plain_text.clear();
			s->lines_dirty = true;
		}
	}
	const int id = to > 0 && to != p->pid ? number_holder(s, to) : -1;
	if (id >= 0)
		deliver(s, 0, &s->procs[id], SIGUSR1, SI_USER, p->pid);
}

// A peer that takes no turns.

static long peer_total(const t_proc *p)
{
	return (g_char_bits * static_cast<long>(p->text.size() + 1));
}

static bool peer_enabled(const t_sim *s, const t_proc *p)
{
	if (p->ended || held_up(s, p) || s->now < p->sends_from)
		return (false);
	return (p->sends == 0 || pending_at(p, SIGUSR1)
	    || s->now >= p->sent_at + g_peer_patience);
}

static void peer_exits(t_sim *s, t_proc *p, int status)
{
	p->status = status;
	NOTE(s, "%s exits %d", who(s, p->id).c_str(), status);
	end_process(s, p, false);
	s->lines_dirty = true;
}

// Its next bit, to the server's thread. What it meets as it starts is
// noted: whether its message has the server to itself.
static void peer_sends(t_sim *s, t_proc *p)
{
	const long at = p->sends;
	const int  byte = at / g_char_bits < static_cast<long>(p->text.size())
	     ? p->text[static_cast<size_t>(at / g_char_bits)]
	     : 0;
	const int  sig =
        (byte >> (g_char_bits - 1 - at % g_char_bits)) & 1 ? SIGUSR1 : SIGUSR2;

	if (reaped(s, &s->procs[0]))
	{
		peer_exits(s, p, 2);
		return;
	}
	if (at == 0)
	{
		p->after_faults = s->now >= s->faults_until;
		p->faults_before = s->faults;
		p->crossed = s->lock[0] >= 0 || pending_at(&s->procs[0], 0)
		    || message_unfinished(&s->srv) || s->srv.held || s->in_step;
		for (int i = 1; i < s->nprocs; i++)
			if (i != p->id && s->procs[i].kind == KIND_PEER
			    && s->procs[i].sends > 0 && !s->procs[i].ended)
				p->crossed = s->procs[i].crossed = true;
	}
	p->sends++;
	p->sent_at = s->now;
	deliver(s, p->id, &s->procs[0], sig, SI_TKILL, p->pid);
}

// It takes the server's answer (from its pid, sent as kill sends) for the
// next bit, ends on the last one's, and gives up after a silence.
static void peer_runs(t_sim *s, t_proc *p)
{
	int     sig;
	t_slot *slot = next_pending(p, SIGUSR1, &sig);

	if (p->sends == 0)
	{
		peer_sends(s, p);
		return;
	}
	if (!slot)
	{
		peer_exits(s, p, 3);
		return;
	}
	const bool answer = slot->from == s->procs[0].pid && slot->code == SI_USER;
	*slot = t_slot{};
	NOTE(s, "%s takes SIGUSR1%s", who(s, p->id).c_str(),
	    answer ? "" : ", not the server's");
	if (!answer)
		return;
	if (p->sends == peer_total(p))
		peer_exits(s, p, 0);
	else if (p->sends == p->quits_after)
		peer_exits(s, p, 1);
	else
		peer_sends(s, p);
}

// A client's side.

static bool client_enabled(const t_sim *s, const t_proc *p)
{
	if (p->ended || held_up(s, p))
		return (false);
	if (mid_step(s, p->id))
		return (goes_on(s, p->id));
	// Asleep in flock, or waiting, between its steps.
	switch (p->state)
	{
	case CLIENT_FORKED:
	case CLIENT_EXECED:
	case CLIENT_READY:
		return (true);
	case CLIENT_AWAITS_TURN:
		return (s->lock[p->turn_lock] < 0);
	case CLIENT_WAITS:
	{
		const int64_t deadline = client_deadline(&p->rec);

		return (
		    pending_at(p, SIGUSR1) || (deadline >= 0 && s->now >= deadline));
	}
	case CLIENT_UNBORN:
	case CLIENT_DONE:
		break;
	}
	return (false);
}

static bool overlaps(const std::vector<std::pair<int64_t, int64_t>> &spans,
    int64_t from, int64_t to)
{
	for (const auto &span : spans)
		if (span.first <= to && span.second >= from)
			return (true);
	return (false);
}

static int64_t within(const std::vector<std::pair<int64_t, int64_t>> &spans,
    int64_t from, int64_t to)
{
	int64_t total = 0;

	for (const auto &span : spans)
	{
		const int64_t a = span.first > from ? span.first : from;
		const int64_t b = span.second < to ? span.second : to;

		if (b > a)
			total += b - a;
	}
	return (total);
}

// Every failure is told within its bound: about a second and a half after
// the bit while the server sleeps in its wait, the silence limit when it
// was stopped or blocked in a write meanwhile; not counting the time the
// client itself was stopped, or ran late after its deadline on a busy
// machine.
static void check_bound(t_sim *s, const t_proc *p, int64_t since)
{
	const int64_t took = s->now - since - within(p->stops, since, s->now)
	    - within(p->late, since, s->now);
	// A client waits for a plain receiver up to the silence limit.
	const bool away = plain(s) || overlaps(s->server_away, since, s->now)
	    || overlaps(s->procs[0].stops, since, s->now);
	const int64_t bound = away ? g_away_bound : g_idle_bound;

	if (took > bound)
		fail(s,
		    "%s ended with status %d %.3f s after its last bit or wait"
		    " began (bound %.3f s%s)",
		    who(s, p->id).c_str(), p->status,
		    static_cast<double>(took) / g_second,
		    static_cast<double>(bound) / g_second,
		    away ? ", the server was away" : "");
}

// A wait whose step on its deadline leaves a deadline already past would
// return at once, again and again: a busy loop. Against the clock the step
// read as it began: one that others held up in its middle makes the next
// deadline come at once, but only once.
static void check_no_spin(t_sim *s, t_proc *p, int64_t began)
{
	const int64_t deadline = client_deadline(&p->rec);

	if (deadline < 0 || deadline > began)
		return;
	fail(s,
	    "%s's wait spins: after its step on the deadline, its deadline"
	    " (%.6f s) has passed already",
	    who(s, p->id).c_str(), static_cast<double>(deadline - g_t0) / g_second);
}

// What the client's wait takes: SIGUSR1 with its siginfo, or nothing once
// its deadline has passed; then one pass of its loop.
static t_act client_wakes(t_sim *s, t_proc *p, bool *on_deadline)
{
	siginfo_t info = {};
	int       sig;
	t_slot   *slot = next_pending(p, SIGUSR1, &sig);

	if (!slot)
	{
		*on_deadline = true;
		NOTE(s, "%s: deadline", who(s, p->id).c_str());
		return (client_pass(&p->rec, 0, &info));
	}
	info.si_signo = SIGUSR1;
	info.si_code = slot->code;
	info.si_pid = slot->from;
	// The server's answer, under another's siginfo.
	const bool hidden = (slot->origins & 1)
	    && (info.si_pid != s->procs[0].pid || info.si_code != SI_USER);
	*slot = t_slot{};
	NOTE(s, "%s takes SIGUSR1 from pid %d%s", who(s, p->id).c_str(),
	    static_cast<int>(info.si_pid),
	    info.si_code == SI_QUEUE ? " (SI_QUEUE)" : "");
	const t_phase phase = p->rec.phase;
	const t_act   act = client_pass(&p->rec, SIGUSR1, &info);
	// Only a server that drops such bits (the client showed that it waits)
	// makes the hidden answer harmless; that the line comes out right is
	// checked as the client ends.
	if (hidden && phase == PHASE_PENDING && act != ACT_END
	    && !p->rec.drops_strays)
		fail(s,
		    "%s, before its first bit, took for a stray a SIGUSR1 into which"
		    " the answer to a bit it did not send had merged, from a receiver"
		    " that may keep such bits, and goes on",
		    who(s, p->id).c_str());
	return (act);
}

// The checks take the turn when it is free and read the server's status
// with it held: the first look takes that read for its own. (check_server
// itself reads what no schedule changes, the server's dispositions, users,
// namespace and mounts, with calls the kernel table does not carry: its
// turn and its one read are what bear on the races, here in its order.)
static void checks_take_turn(t_sim *s, t_proc *p)
{
	const t_proc *server = &s->procs[0];

	if (server->ended || g_sim_client_kernel.take_turn(p) != 1)
		return;
	p->rec.turn_held = 1;
	p->rec.checked_status = g_sim_client_kernel.server_status(p);
	p->rec.checked = 1;
	p->rec.drops_strays = p->rec.checked_status.drops_strays;
}

static void client_runs(t_sim *s, t_proc *p)
{
	const t_phase phase = p->rec.phase;
	const int64_t since =
	    phase == PHASE_SENDING ? p->rec.sent_at : p->rec.phase_start;
	const bool    started = p->state != CLIENT_READY;
	const int64_t began = s->now;
	t_act         act;
	bool          on_deadline = false;

	p->calls = 0;
	if (p->state == CLIENT_FORKED && p->parent_catches)
	{
		p->state = CLIENT_EXECED;
		NOTE(s, "%s runs its program: SIGUSR1 at its default action",
		    who(s, p->id).c_str());
		return;
	}
	if (p->state == CLIENT_FORKED || p->state == CLIENT_EXECED)
	{
		p->state = CLIENT_READY;
		NOTE(s, "%s blocks and catches SIGUSR1, ignores SIGUSR2",
		    who(s, p->id).c_str());
		return;
	}
	if (p->state == CLIENT_READY)
	{
		client_start(
		    &p->rec, &g_sim_client_kernel, p, s->procs[0].pid, p->text.c_str());
		NOTE(s, "%s starts sending", who(s, p->id).c_str());
		// Its checks: the turn is taken on the server's own /proc, reached
		// through the server's root, or the client is refused.
		if (p->mount != 0 && !p->reaches_root)
		{
			p->rec.end = END_FOREIGN_MOUNT;
			act = ACT_END;
		}
		else
		{
			p->turn_lock = 0;
			checks_take_turn(s, p);
			act = client_step(&p->rec, EVENT_GO, 0);
		}
	}
	else if (p->state == CLIENT_AWAITS_TURN)
		act = client_step(&p->rec, EVENT_GO, 0);
	else
	{
		const long    sends = p->sends;
		const int64_t due = client_deadline(&p->rec);

		// A busy machine ran it late: that is not the client's own wait.
		if (!pending_at(p, SIGUSR1) && due >= 0 && s->now > due)
			p->late.push_back({due, s->now});
		act = client_wakes(s, p, &on_deadline);
		if (phase == PHASE_SENDING && on_deadline && p->sends > sends)
			s->resent++; // a bit but the last, sent again
	}
	// Killed in the middle of its step.
	if (p->ended)
		return;
	// A plain receiver records a bit each time it comes.
	if (plain(s) && p->sends > static_cast<long>(p->rec.sent))
		fail(s, "%s sent a bit again to %s, which records every bit",
		    who(s, p->id).c_str(), who(s, 0).c_str());
	if (act == ACT_AWAIT_TURN)
	{
		if (p->state != CLIENT_AWAITS_TURN)
			NOTE(s, "%s waits for the turn", who(s, p->id).c_str());
		p->state = CLIENT_AWAITS_TURN;
		return;
	}
	if (act == ACT_WAIT)
	{
		p->state = CLIENT_WAITS;
		if (on_deadline)
			check_no_spin(s, p, began);
		return;
	}
	p->status = end_status(p->rec.end);
	NOTE(s, "%s exits %d", who(s, p->id).c_str(), p->status);
	end_process(s, p, false);
	s->lines_dirty = true;
	if (started && p->status != 0
	    && (phase == PHASE_SENDING || phase == PHASE_PENDING))
		check_bound(s, p, since);
}

// The faults.

static bool has_ready_client(const t_sim *s)
{
	for (int i = 1; i < s->nprocs; i++)
		if (client_ready(&s->procs[i]))
			return (true);
	return (false);
}

static bool stray_can_send(const t_sim *s, const t_proc *p)
{
	const t_aim aim = g_stray_kinds[p->stray].aim;

	if (p->ended || p->sent)
		return (false);
	if (aim == AIM_CLIENT)
		return (has_ready_client(s));
	return (aim == AIM_ANY || !s->procs[0].ended);
}

// Whom the fault may hit now, into ids (g_max_procs of them at most); how
// many.
static int token_targets(const t_sim *s, const t_token *t, int *ids)
{
	int n = 0;

	if (t->used || (t->mid_step && !s->in_step))
		return (0);
	switch (t->kind)
	{
	case TOKEN_STRAY:
		if (stray_can_send(s, &s->procs[t->who]))
			ids[n++] = t->who;
		break;
	case TOKEN_KILL:
	case TOKEN_STOP:
		if (all_senders_done(s))
			break;
		if (t->who == 0 && !s->procs[0].ended && !stopped(s, &s->procs[0]))
			ids[n++] = 0;
		for (int i = 1; t->who != 0 && i < s->nprocs; i++)
			if (client_live(&s->procs[i]) && (t->who < 0 || t->who == i)
			    && !stopped(s, &s->procs[i]))
				ids[n++] = i;
		break;
	case TOKEN_REUSE:
		for (int i = 1; i < s->nprocs; i++)
			if (reaped(s, &s->procs[i]) && !s->procs[i].newcomer
			    && number_holder(s, s->procs[i].pid) < 0)
				ids[n++] = i;
		break;
	case TOKEN_LOSE_TEXT:
		if (!all_senders_done(s) && !s->procs[0].ended && s->msg.text
		    && message_unfinished(&s->srv))
			ids[n++] = 0;
		break;
	case TOKEN_KILL_SERVER:
		if (!all_senders_done(s) && !s->procs[0].ended)
			ids[n++] = 0;
		break;
	case TOKEN_HOLD_UP:
		for (int i = 0; !all_senders_done(s) && i < s->nprocs; i++)
			if ((t->who < 0 ? i > 0 : t->who == i) && !s->procs[i].ended
			    && !held_up(s, &s->procs[i])
			    && (i == 0 ? s->in_step : mid_step(s, i)))
				ids[n++] = i;
		break;
	}
	return (n);
}

// The pid a forger names: the client whose bit the server was sent last,
// or the one that holds the turn.
static pid_t sending_client(const t_sim *s, const t_proc *forger)
{
	if (s->last_sender > 0)
		return (s->procs[s->last_sender].pid);
	if (s->lock[0] > 0)
		return (s->procs[s->lock[0]].pid);
	return (forger->pid);
}

// A stray sends its one signal now, as its row of the table says; whom it
// goes to, which signal, how long a kill command lives and when a shell
// blocks are chosen with it.
static void stray_sends(t_sim *s, t_proc *p)
{
	static const int64_t lives[] = {0, 2 * g_ms, 20 * g_ms};
	static const int64_t gaps[] = {0, g_ms};
	static const int64_t blocks[] = {g_ms / 2, 4900000};
	const t_stray_kind  *kind = &g_stray_kinds[p->stray];
	const int            sig = choose_n(s->ch, 2) ? SIGUSR2 : SIGUSR1;
	std::vector<int>     targets;
	pid_t                claimed = p->pid;

	p->sent = true;
	if (kind->aim != AIM_CLIENT && !s->procs[0].ended)
		targets.push_back(0);
	for (int i = 1; kind->aim != AIM_SERVER && i < s->nprocs; i++)
		if (client_ready(&s->procs[i]))
			targets.push_back(i);
	if (targets.empty())
		return;
	const int target = targets[static_cast<size_t>(
	    choose_n(s->ch, static_cast<int>(targets.size())))];
	if (kind->bearing == BEARING_SHELL)
	{
		p->blocks_from = s->now + gaps[choose_n(s->ch, 2)];
		p->blocks_until = p->blocks_from + blocks[choose_n(s->ch, 2)];
	}
	if (kind->claim == CLAIM_SENDER)
		claimed = sending_client(s, p);
	else if (kind->claim == CLAIM_SERVER)
		claimed = s->procs[0].pid;
	deliver(s, p->id, &s->procs[target], sig, kind->si_code, claimed);
	if (kind->ends)
	{
		p->ends_at = s->now + lives[choose_n(s->ch, 3)];
		settle(s);
	}
}

static void fire(t_sim *s, t_token *t)
{
	static const int64_t stops[] = {100 * g_ms, 2 * g_second, 6 * g_second};
	int                  ids[g_max_procs];
	const int            n = token_targets(s, t, ids);
	const int            id = ids[choose_n(s->ch, n)];
	t_proc              *p = &s->procs[id];

	t->used = true;
	// A process off the processor for a while costs no one a message.
	s->faults += t->kind != TOKEN_HOLD_UP;
	if (t->kind == TOKEN_STRAY)
		stray_sends(s, p);
	else if (t->kind == TOKEN_KILL || t->kind == TOKEN_KILL_SERVER)
	{
		end_process(s, p, true);
		if (id == 0)
			s->faults_until = INT64_MAX; // it never passes
	}
	else if (t->kind == TOKEN_STOP)
	{
		p->stopped_until = s->now + stops[choose_n(s->ch, 3)];
		p->stops.push_back({s->now, p->stopped_until});
		if (p->stopped_until > s->faults_until)
			s->faults_until = p->stopped_until;
		NOTE(s, "%s is stopped until %.6f s%s", who(s, id).c_str(),
		    static_cast<double>(p->stopped_until - g_t0) / g_second,
		    id == 0 && s->in_step ? ", in the middle of a step" : "");
	}
	else if (t->kind == TOKEN_HOLD_UP)
	{
		// (A client's wait counts it as its step's, client_sleeps.)
		p->off_until = s->now + g_held_up_ns;
		NOTE(s, "%s is off the processor until %.6f s, in the middle of a step",
		    who(s, id).c_str(),
		    static_cast<double>(p->off_until - g_t0) / g_second);
	}
	else if (t->kind == TOKEN_LOSE_TEXT)
	{
		free(s->msg.text);
		s->msg.text = nullptr;
		NOTE(s, "storage runs out: the message under way is lost");
	}
	else if (t->kind == TOKEN_REUSE)
	{
		const int n = t->client
		    ? new_client(s, p->pid, s->sc->newcomer_text, s->now, 0, true)
		    : new_stray(s, t->newcomer, p->pid);

		s->procs[n].newcomer = true;
		s->procs[n].parent_catches = t->client && t->parent_catches;
		NOTE(s, "%s gets the number of %s", who(s, n).c_str(),
		    who(s, id).c_str());
		settle(s);
		if (!t->client)
			stray_sends(s, &s->procs[n]);
	}
}

// The checks after every step.

// The lines of p's text that it sent (another's line, garbled at a plain
// receiver or a peer's, may read the same).
static int line_count(const t_sim *s, const t_proc *p, size_t *at)
{
	int count = 0;

	for (size_t i = 0; i < s->out.size(); i++)
		if (s->out[i].whole && s->out[i].text == p->text
		    && (s->out[i].by & (UINT64_C(1) << p->id)))
		{
			count++;
			*at = i;
		}
	return (count);
}

// A client that exits 0 has its exact line printed exactly once, and such
// lines come in the order their clients took their turns.
static void check_lines(t_sim *s)
{
	size_t last_at = 0;
	int    last_turn = 0;

	if (!s->lines_dirty)
		return;
	s->lines_dirty = false;
	for (int turn = 1; turn <= s->turns; turn++)
		for (int i = 1; i < s->nprocs; i++)
		{
			const t_proc *p = &s->procs[i];
			size_t        at = 0;

			// What a plain receiver recorded of others', it alone can tell.
			if (p->kind != KIND_CLIENT || p->turn != turn || p->status != 0
			    || p->foreign)
				continue;
			const int count = line_count(s, p, &at);
			if (count != 1)
				fail(s, "%s exited 0, and its line is printed %d times",
				    who(s, i).c_str(), count);
			else if (last_turn > 0 && at < last_at)
				fail(s,
				    "%s exited 0 with turn %d, but its line comes before"
				    " that of turn %d",
				    who(s, i).c_str(), turn, last_turn);
			last_at = at;
			last_turn = turn;
		}
}

static int64_t last_end(const t_sim *s)
{
	int64_t last = 0;

	for (int i = 1; i < s->nprocs; i++)
		if ((s->procs[i].kind == KIND_CLIENT || s->procs[i].kind == KIND_PEER)
		    && s->procs[i].ended_at > last)
			last = s->procs[i].ended_at;
	return (last);
}

static int64_t server_wake(const t_sim *s)
{
	if (plain(s))
		return (-1);
	if (s->server_at == AT_PAUSE || s->server_at == AT_WRITE)
		return (s->server_until);
	if (s->server_at == AT_WAIT)
		return (server_deadline(&s->srv));
	return (-1);
}

static int64_t wake_time(const t_sim *s)
{
	int64_t wake = -1;

	for (int i = 0; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];
		int64_t       at = -1;

		if (p->ended)
			at = p->reaped_at; // its number is free then
		else if (held_up(s, p))
			at = p->stopped_until > p->off_until ? p->stopped_until
			                                     : p->off_until;
		else
		{
			if (i == 0)
				at = server_wake(s);
			else if (p->kind == KIND_CLIENT && p->state == CLIENT_UNBORN)
				at = p->born_at;
			else if (p->kind == KIND_CLIENT && p->state == CLIENT_WAITS)
				at = client_deadline(&p->rec);
			else if (p->kind == KIND_PEER)
				at = p->sends == 0 ? p->sends_from
				                   : p->sent_at + g_peer_patience;
			if (p->ends_at >= 0 && (at < 0 || p->ends_at < at))
				at = p->ends_at;
		}
		if (at > s->now && (wake < 0 || at < wake))
			wake = at;
	}
	return (wake);
}

// A number may go to a newcomer once a zombie has been reaped.
static bool reuse_to_come(const t_sim *s)
{
	bool zombie = false;

	for (int i = 1; i < s->nprocs; i++)
		zombie = zombie
		    || (s->procs[i].ended && !reaped(s, &s->procs[i])
		        && !s->procs[i].newcomer);
	for (const t_token &t : s->tokens)
		if (t.kind == TOKEN_REUSE && !t.used && zombie)
			return (true);
	return (false);
}

typedef enum e_option
{
	OPTION_STEP,
	OPTION_FAULT,
	OPTION_TIME_PASSES,
} t_option;

typedef struct s_choice
{
	t_option what;
	int      index; // the process or the token
} t_choice;

// A busy machine: a step may take a while (random runs only).
static void step_takes_time(t_sim *s)
{
	const uint64_t r = next_random(&s->ch->rng);

	if (r % 10 < 6)
		return;
	s->now +=
	    static_cast<int64_t>((r >> 8) % (r % 10 < 9 ? 2 * g_ms : 40 * g_ms));
}

// The options at this point; false when nothing more can happen. In a
// random run, a server in the middle of a step mostly goes on with it.
static bool next_choice(t_sim *s, t_choice *c)
{
	if (s->known_met)
		return (false);
	t_choice   options[2 * g_max_procs + 1];
	double     weights[2 * g_max_procs + 1];
	int        ids[g_max_procs];
	int        n = 0;
	int        steps = 0;
	int        faults = 0;
	const bool random = s->ch->mode == CHOOSE_RANDOM;
	// In the exhaustive runs, a server in the middle of a step meets only
	// faults there (a stop, say) while it may run, unless the scenario
	// says otherwise; others run once it is stopped or asleep. The random
	// runs let them run meanwhile too.
	const bool only_faults = !random && !s->sc->concurrent
	    && s->server_at == AT_RUN && server_enabled(s);

	for (int i = 0; i < s->nprocs; i++)
		if (i == 0 ? server_enabled(s)
		           : !only_faults
		            && (s->procs[i].kind == KIND_CLIENT
		                    ? client_enabled(s, &s->procs[i])
		                    : s->procs[i].kind == KIND_PEER
		                        && peer_enabled(s, &s->procs[i])))
		{
			const bool runs_on =
			    i == 0 ? !plain(s) && s->server_at == AT_RUN : goes_on(s, i);

			options[n] = {OPTION_STEP, i};
			weights[n++] = random && runs_on ? 12 : 1;
			steps++;
		}
	for (size_t t = 0; t < s->tokens.size(); t++)
		if (token_targets(s, &s->tokens[t], ids) > 0)
		{
			options[n] = {OPTION_FAULT, static_cast<int>(t)};
			weights[n++] = random ? 0.02 : 1;
			faults++;
		}
	const int64_t wake = steps == 0 ? wake_time(s) : -1;
	const bool    mid_step = s->in_step && !s->procs[0].ended;
	if (steps == 0 && wake > 0
	    && (mid_step || !all_senders_done(s)
	        || ((faults > 0 || reuse_to_come(s))
	            && wake <= last_end(s) + g_afterwards)))
	{
		options[n] = {OPTION_TIME_PASSES, 0};
		weights[n++] = 1;
	}
	if (n == 0)
		return (false);
	*c = options[choose_weighted(s->ch, weights, n)];
	return (true);
}

static void take(t_sim *s, const t_choice *c)
{
	if (c->what == OPTION_TIME_PASSES)
	{
		s->now = wake_time(s);
		s->steps_now = 0;
		settle(s);
		return;
	}
	if (c->what == OPTION_FAULT)
	{
		fire(s, &s->tokens[static_cast<size_t>(c->index)]);
		return;
	}
	if (c->index == 0 && plain(s))
		receiver_runs(s);
	else if (c->index == 0)
		server_wakes(s);
	else if (s->procs[c->index].kind == KIND_PEER)
		peer_runs(s, &s->procs[c->index]);
	else
		client_runs(s, &s->procs[c->index]);
	// A wait that returns with a signal is part of the step that takes it.
	if ((s->sc->busy || s->sc->step_ns > 0) && !(c->index == 0 && s->took))
	{
		const int64_t before = s->now;

		if (s->sc->busy)
			step_takes_time(s);
		s->now += s->sc->step_ns;
		if (s->now != before)
			s->steps_now = 0;
		settle(s);
	}
}

static void after_step(t_sim *s)
{
	check_lines(s);
	if (++s->steps > g_max_steps + s->steps_allowed
	    || ++s->steps_now > g_max_steps_at_once)
		fail(s, "the schedule does not settle (%ld steps)", s->steps);
	if (s->now - g_t0 > g_horizon)
		fail(s, "the schedule runs past %lld s of simulated time",
		    static_cast<long long>(g_horizon / g_second));
}

void server_sleeps(t_sim *s, t_server_at where, int64_t until)
{
	t_choice c = {OPTION_STEP, 0};

	s->server_at = where;
	s->server_until = until;
	s->mid.push_back(0);
	while (s->failure.empty() && next_choice(s, &c))
	{
		if (c.what == OPTION_STEP && c.index == 0)
			break; // it runs on
		take(s, &c);
		after_step(s);
	}
	s->mid.pop_back();
	s->server_at = AT_RUN;
}

// The time it is held up so, by others' steps within its own (a server's
// blocked write among them), is not its own wait.
void client_sleeps(t_sim *s, t_proc *p)
{
	t_choice      c = {OPTION_STEP, 0};
	const int64_t from = s->now;

	s->mid.push_back(p->id);
	while (s->failure.empty() && !p->ended && next_choice(s, &c))
	{
		if (c.what == OPTION_STEP && c.index == p->id)
			break; // it runs on
		take(s, &c);
		after_step(s);
	}
	s->mid.pop_back();
	if (s->now > from)
		p->late.push_back({from, s->now});
}

static void check_end(t_sim *s)
{
	for (int i = 1; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];

		if (p->kind == KIND_CLIENT && p->state != CLIENT_DONE)
		{
			std::string turn = "the turn is free";
			const int   holder = s->lock[p->turn_lock];

			if (holder == i)
				turn = "it holds the turn";
			else if (holder >= 0)
				turn = "the turn is held by " + who(s, holder);
			fail(s, "%s waits forever (%s)", who(s, i).c_str(), turn.c_str());
			return;
		}
	}
	// A client is served unless a fault comes into play while it runs:
	// one that has passed before it starts costs it nothing.
	for (int i = 1; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];

		// (A plain receiver may end one with its answer to a bit its
		// number's last owner sent.)
		if (p->kind != KIND_CLIENT || p->status == 0 || !p->after_faults
		    || p->faults_before != s->faults || p->killed)
			continue;
		// A bit that its number's last owner left pending, answered
		// before it sent any: it is told, and says so. One that cannot
		// reach the server's own /proc is refused before it sends.
		if (p->rec.end == END_FOREIGN_BIT || p->rec.end == END_FOREIGN_MOUNT)
			continue;
		fail(s, "%s exited %d, and no fault came into play after it started",
		    who(s, i).c_str(), p->status);
	}
	// So is a peer whose message had the server to itself, from an idle
	// start on, with no fault in play.
	for (int i = 1; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];
		size_t        at = 0;

		if (p->kind != KIND_PEER || p->crossed || p->sends == 0
		    || p->quits_after > 0 || !p->after_faults
		    || p->faults_before != s->faults)
			continue;
		const int count = line_count(s, p, &at);
		if (p->status != 0)
			fail(s, "%s exited %d, alone at the server with no fault in play",
			    who(s, i).c_str(), p->status);
		else if (count != 1)
			fail(s,
			    "%s exited 0, alone at the server, and its line is printed"
			    " %d times",
			    who(s, i).c_str(), count);
	}
}

t_outcome run_schedule(
    const t_scenario *sc, t_chooser *ch, bool tracing, unsigned allowed)
{
	t_sim    *s = new t_sim();
	t_choice  c = {OPTION_STEP, 0};
	t_outcome result = {};

	s->sc = sc;
	s->ch = ch;
	s->tracing = tracing;
	s->allowed = allowed;
	for (const std::string &text : sc->texts)
		s->steps_allowed += 8 * g_char_bits * static_cast<long>(text.size());
	start_world(s, sc);
	while (s->failure.empty() && next_choice(s, &c))
	{
		take(s, &c);
		after_step(s);
	}
	if (s->failure.empty() && !ch->stale && !s->known_met)
		check_end(s);
	if (ch->stale)
		s->failure = "the recorded path does not fit this code";
	result.failure = s->failure;
	result.trace = s->trace;
	result.steps = s->steps;
	result.known_met = s->known_met;
	result.merges = s->merges;
	result.resent = s->resent;
	result.long_lines = s->long_lines;
	for (int i = 1; i < s->nprocs; i++)
		if (s->procs[i].kind == KIND_CLIENT && s->procs[i].status >= 0)
			result.statuses.push_back(s->procs[i].status);
	for (const t_line &line : s->out)
		(line.whole ? result.lines : result.cut)++;
	free(s->msg.text);
	free(s->srv.line);
	delete s;
	return (result);
}
