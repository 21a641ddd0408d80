// One schedule of a scenario: the server's and the clients' loops as the
// real programs run them, over the simulated kernel; the faults; the
// scheduler that asks the chooser at every point where more than one
// thing may happen; and the checks after every step.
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

static int new_process(t_sim *s, t_kind kind, pid_t pid)
{
	t_proc *p = &s->procs[s->nprocs];

	*p = t_proc{};
	p->sim = s;
	p->id = s->nprocs++;
	p->pid = pid;
	p->kind = kind;
	p->ends_at = -1;
	p->status = -1;
	return (p->id);
}

static int new_client(
    t_sim *s, pid_t pid, const std::string &text, int64_t start)
{
	t_proc *p = &s->procs[new_process(s, KIND_CLIENT, pid)];

	snprintf(p->text, sizeof(p->text), "%s", text.c_str());
	p->start_at = start;
	p->state = CLIENT_NOT_STARTED;
	return (p->id);
}

static void start_world(t_sim *s, const t_scenario *sc)
{
	s->now = g_t0;
	s->holder = -1;
	new_process(s, KIND_SERVER, 100);
	s->msg = t_message{0, 0, dup_text("")};
	server_start(&s->srv, &s->msg, &g_sim_server_kernel, s, 100);
	for (size_t i = 0; i < sc->texts.size(); i++)
		new_client(s, static_cast<pid_t>(1001 + i), sc->texts[i],
		    g_t0 + (i < sc->starts.size() ? sc->starts[i] : 0));
	for (size_t i = 0; i < sc->strays.size(); i++)
		new_process(s, sc->strays[i], static_cast<pid_t>(2001 + i));
	s->tokens = sc->tokens;
	s->write_faults_left = sc->write_faults;
}

static bool all_clients_done(const t_sim *s)
{
	for (int i = 0; i < s->nprocs; i++)
		if (s->procs[i].kind == KIND_CLIENT && s->procs[i].state != CLIENT_DONE)
			return (false);
	return (true);
}

// The server's side.

static bool server_enabled(const t_sim *s)
{
	const t_proc *p = &s->procs[0];
	int64_t       deadline;

	if (p->ended || stopped(s, p))
		return (false);
	if (server_blocked(s))
		return (s->now >= s->write_until);
	deadline = server_deadline(&s->srv);
	return (p->slot[0].pending || p->slot[1].pending
	    || (deadline >= 0 && s->now >= deadline));
}

// Keeps who sent each bit of the message under way: the bits that survive
// a call are its newest, and a line takes them all.
static void track_bits(t_sim *s, bool was_writing, const uint64_t *added)
{
	if (added)
		s->shadow.push_back(*added);
	if (!was_writing && s->srv.writing)
	{
		s->line_from = s->shadow;
		s->shadow.clear();
		return;
	}
	if (s->msg.text)
	{
		const size_t bits = strlen(s->msg.text) * 7 + s->msg.count_bits;

		if (bits < s->shadow.size())
			s->shadow.erase(
			    s->shadow.begin(), s->shadow.end() - static_cast<long>(bits));
	}
}

// A held bit taken by line_written or deadline_reached counts if its
// sender still lives.
static void after_held(t_sim *s, bool held, int held_fd, bool was_writing)
{
	const bool taken = held && !s->srv.held;
	const bool counts = taken && held_fd >= 0 && !s->procs[held_fd].ended;

	track_bits(s, was_writing, counts ? &s->held_from : nullptr);
}

static t_write choose_write(t_sim *s)
{
	std::vector<double> weights = {4};

	if (s->write_faults_left > 0)
		weights.insert(weights.end(), WRITE_OUTCOMES - 1, 1);
	const t_write how = static_cast<t_write>(choose(s->ch, weights));
	if (how != WRITE_WHOLE)
	{
		s->write_faults_left--;
		s->faults++;
	}
	return (how);
}

static void finish_write(t_sim *s)
{
	const bool held = s->srv.held;
	const int  held_fd = s->srv.held_to.fd;
	const int whole = s->srv.kernel->write_line(s->srv.kernel_ctx, s->srv.line);

	line_written(&s->srv, whole);
	after_held(s, held, held_fd, true);
}

// As the real loop: while a line is ready it is written, unless the write
// blocks; then the server takes nothing until it is done.
static void write_lines(t_sim *s)
{
	while (s->srv.writing && s->failure.empty())
	{
		s->writing_as = choose_write(s);
		if (s->writing_as == WRITE_BLOCKS_BRIEFLY
		    || s->writing_as == WRITE_BLOCKS_LONG
		    || s->writing_as == WRITE_BLOCKS_FAILS)
		{
			const int64_t for_ns = s->writing_as == WRITE_BLOCKS_BRIEFLY
			    ? 30 * g_ms
			    : (s->writing_as == WRITE_BLOCKS_LONG ? 6 * g_second
			                                          : 2 * g_second);

			s->write_until = s->now + for_ns;
			s->server_away.push_back({s->now, s->write_until});
			if (s->write_until > s->faults_until)
				s->faults_until = s->write_until;
			note(s, "server's write blocks for %.3f s",
			    static_cast<double>(for_ns) / g_second);
			return;
		}
		finish_write(s);
	}
}

static void server_step(t_sim *s)
{
	t_proc *p = &s->procs[0];

	if (server_blocked(s))
	{
		s->write_until = 0;
		finish_write(s);
		write_lines(s);
		return;
	}
	const int sig = p->slot[0].pending ? SIGUSR1
	    : p->slot[1].pending           ? SIGUSR2
	                                   : 0;
	if (sig == 0)
	{
		const bool held = s->srv.held;
		const int  held_fd = s->srv.held_to.fd;

		note(s, "server: deadline");
		deadline_reached(&s->srv);
		after_held(s, held, held_fd, false);
		write_lines(s);
		const int64_t next = server_deadline(&s->srv);
		if (next >= 0 && next <= s->now && !server_blocked(s))
			fail(s,
			    "the server's wait spins: after its step on the deadline,"
			    " its deadline has passed already");
		return;
	}
	t_slot slot = p->slot[sig == SIGUSR1 ? 0 : 1];
	p->slot[sig == SIGUSR1 ? 0 : 1] = t_slot{};
	note(s, "server takes %s from pid %d",
	    sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2", static_cast<int>(slot.from));
	// As the handlers hand it on, for its verdict.
	const t_bit_taken  taken = take_bit(&s->srv, sig == SIGUSR1, slot.from);
	static const char *verdicts[] = {"recorded", "held", "dropped"};
	note(s, "server: the bit is %s (%u bits of a character, \"%s\")",
	    verdicts[taken], s->msg.count_bits,
	    s->msg.text ? s->msg.text : "(lost)");
	if (taken == TAKEN_HELD)
		s->held_from = slot.origins;
	track_bits(s, false, taken == TAKEN_RECORDED ? &slot.origins : nullptr);
	write_lines(s);
	if (s->channels > 2)
		fail(s, "the server holds %d channels to senders", s->channels);
}

// A client's side.

static bool client_enabled(const t_sim *s, const t_proc *p)
{
	if (p->ended || stopped(s, p))
		return (false);
	switch (p->state)
	{
	case CLIENT_NOT_STARTED:
		return (s->now >= p->start_at);
	case CLIENT_AWAITS_TURN:
		return (s->holder < 0);
	case CLIENT_WAITS:
	{
		const int64_t deadline = client_deadline(&p->rec);

		return (p->slot[0].pending || (deadline >= 0 && s->now >= deadline));
	}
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

static int64_t stopped_within(const t_proc *p, int64_t from, int64_t to)
{
	int64_t total = 0;

	for (const auto &span : p->stops)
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
// was stopped or blocked in a write meanwhile.
static void check_bound(t_sim *s, const t_proc *p, int64_t since)
{
	const int64_t took = s->now - since - stopped_within(p, since, s->now);
	const bool    away = overlaps(s->server_away, since, s->now);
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
// return at once, again and again: a busy loop.
static void check_no_spin(t_sim *s, t_proc *p)
{
	const int64_t deadline = client_deadline(&p->rec);

	if (deadline < 0 || deadline > s->now)
		return;
	fail(s,
	    "%s's wait spins: after its step on the deadline, its deadline"
	    " (%.6f s) has passed already",
	    who(s, p->id).c_str(), static_cast<double>(deadline - g_t0) / g_second);
}

static void client_step_once(t_sim *s, t_proc *p)
{
	const t_phase phase = p->rec.phase;
	const int64_t since =
	    phase == PHASE_SENDING ? p->rec.sent_at : p->rec.phase_start;
	t_act act;
	bool  on_deadline = false;

	if (p->state == CLIENT_NOT_STARTED)
	{
		client_start(
		    &p->rec, &g_sim_client_kernel, p, s->procs[0].pid, p->text);
		p->after_faults = s->now >= s->faults_until;
		p->faults_before = s->faults;
		note(s, "%s starts", who(s, p->id).c_str());
		act = client_step(&p->rec, EVENT_GO, 0);
	}
	else if (p->state == CLIENT_AWAITS_TURN)
		act = client_step(&p->rec, EVENT_GO, 0);
	else if (p->slot[0].pending)
	{
		const pid_t from = p->slot[0].from;

		p->slot[0] = t_slot{};
		note(s, "%s takes SIGUSR1 from pid %d", who(s, p->id).c_str(),
		    static_cast<int>(from));
		act = client_step(&p->rec, EVENT_ANSWER, from);
	}
	else
	{
		on_deadline = true;
		note(s, "%s: deadline", who(s, p->id).c_str());
		act = client_step(&p->rec, EVENT_DEADLINE, 0);
	}
	if (act == ACT_AWAIT_TURN)
	{
		if (p->state != CLIENT_AWAITS_TURN)
			note(s, "%s waits for the turn", who(s, p->id).c_str());
		p->state = CLIENT_AWAITS_TURN;
		return;
	}
	if (act == ACT_WAIT)
	{
		p->state = CLIENT_WAITS;
		if (on_deadline)
			check_no_spin(s, p);
		return;
	}
	p->status = end_status(p->rec.end);
	note(s, "%s exits %d", who(s, p->id).c_str(), p->status);
	end_process(s, p, false);
	s->lines_dirty = true;
	if (p->status != 0 && (phase == PHASE_SENDING || phase == PHASE_PENDING))
		check_bound(s, p, since);
}

// The faults.

static bool client_live(const t_proc *p)
{
	return (
	    p->kind == KIND_CLIENT && !p->ended && p->state != CLIENT_NOT_STARTED);
}

static std::vector<int> token_targets(const t_sim *s, const t_token *t)
{
	std::vector<int> ids;

	if (t->used)
		return (ids);
	switch (t->kind)
	{
	case TOKEN_STRAY:
		if (!s->procs[t->who].ended && !s->procs[t->who].sent)
			ids.push_back(t->who);
		break;
	case TOKEN_KILL:
	case TOKEN_STOP:
		if (all_clients_done(s))
			break;
		if (t->who == 0 && !s->procs[0].ended && !stopped(s, &s->procs[0]))
			ids.push_back(0);
		for (int i = 1; t->who != 0 && i < s->nprocs; i++)
			if (client_live(&s->procs[i]) && (t->who < 0 || t->who == i)
			    && !stopped(s, &s->procs[i]))
				ids.push_back(i);
		break;
	case TOKEN_REUSE:
		for (int i = 1; i < s->nprocs; i++)
			if (s->procs[i].ended && !s->procs[i].newcomer
			    && live_with_pid(s, s->procs[i].pid) < 0)
				ids.push_back(i);
		break;
	case TOKEN_LOSE_TEXT:
		if (!all_clients_done(s) && !s->procs[0].ended && s->msg.text
		    && message_unfinished(&s->srv))
			ids.push_back(0);
		break;
	case TOKEN_KILL_SERVER:
		if (!all_clients_done(s) && !s->procs[0].ended)
			ids.push_back(0);
		break;
	}
	return (ids);
}

// A stray sends its one signal now; how long a kill command lives and
// when a shell blocks are chosen with it.
static void stray_sends(t_sim *s, t_proc *p)
{
	static const int64_t lives[] = {0, 2 * g_ms, 20 * g_ms};
	static const int64_t gaps[] = {0, g_ms};
	static const int64_t blocks[] = {g_ms / 2, 4900000};
	const int            sig = choose_n(s->ch, 2) ? SIGUSR2 : SIGUSR1;
	int                  target = 0;

	p->sent = true;
	if (p->kind == KIND_CATCHER)
	{
		std::vector<int> targets = {0};

		for (int i = 1; i < s->nprocs; i++)
			if (client_live(&s->procs[i]))
				targets.push_back(i);
		target = targets[static_cast<size_t>(
		    choose_n(s->ch, static_cast<int>(targets.size())))];
	}
	if (p->kind == KIND_SHELL)
	{
		p->blocks_from = s->now + gaps[choose_n(s->ch, 2)];
		p->blocks_until = p->blocks_from + blocks[choose_n(s->ch, 2)];
	}
	deliver(s, p->id, &s->procs[target], sig);
	if (p->kind == KIND_KILL)
	{
		p->ends_at = s->now + lives[choose_n(s->ch, 3)];
		settle(s);
	}
}

static void fire(t_sim *s, t_token *t)
{
	static const int64_t   stops[] = {100 * g_ms, 2 * g_second, 6 * g_second};
	const std::vector<int> ids = token_targets(s, t);
	const int              id =
	    ids[static_cast<size_t>(choose_n(s->ch, static_cast<int>(ids.size())))];
	t_proc *p = &s->procs[id];

	t->used = true;
	s->faults++;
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
		if (id == 0)
			s->server_away.push_back({s->now, p->stopped_until});
		note(s, "%s is stopped until %.6f s", who(s, id).c_str(),
		    static_cast<double>(p->stopped_until - g_t0) / g_second);
	}
	else if (t->kind == TOKEN_LOSE_TEXT)
	{
		free(s->msg.text);
		s->msg.text = nullptr;
		note(s, "storage runs out: the message under way is lost");
	}
	else if (t->kind == TOKEN_REUSE)
	{
		const int n = t->newcomer == KIND_CLIENT
		    ? new_client(s, p->pid, s->sc->newcomer_text, s->now)
		    : new_process(s, t->newcomer, p->pid);

		s->procs[n].newcomer = true;
		note(s, "%s gets the number of %s", who(s, n).c_str(),
		    who(s, id).c_str());
		if (t->newcomer != KIND_CLIENT)
			stray_sends(s, &s->procs[n]);
	}
}

// The checks after every step.

static int line_count(const t_sim *s, const char *text, size_t *at)
{
	int count = 0;

	for (size_t i = 0; i < s->out.size(); i++)
		if (s->out[i].whole && s->out[i].text == text)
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

			if (p->kind != KIND_CLIENT || p->turn != turn || p->status != 0)
				continue;
			const int count = line_count(s, p->text, &at);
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
		if (s->procs[i].kind == KIND_CLIENT && s->procs[i].ended_at > last)
			last = s->procs[i].ended_at;
	return (last);
}

static int64_t wake_time(const t_sim *s)
{
	int64_t wake = -1;

	for (int i = 0; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];
		int64_t       at = -1;

		if (p->ended)
			continue;
		if (p->ends_at >= 0)
			at = p->ends_at;
		if (i == 0)
			at = server_blocked(s) ? s->write_until : server_deadline(&s->srv);
		else if (p->state == CLIENT_NOT_STARTED)
			at = p->start_at;
		else if (p->state == CLIENT_WAITS)
			at = client_deadline(&p->rec);
		if (stopped(s, p))
			at = p->stopped_until;
		if (at > s->now && (wake < 0 || at < wake))
			wake = at;
	}
	return (wake);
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

// The options at this point; false when nothing more can happen.
static bool next_choice(t_sim *s, t_choice *c)
{
	std::vector<t_choice> options;
	std::vector<double>   weights;
	int                   steps = 0;
	int                   faults = 0;
	const double fault_weight = s->ch->mode == CHOOSE_RANDOM ? 0.02 : 1;

	for (int i = 0; i < s->nprocs; i++)
		if (i == 0 ? server_enabled(s)
		           : s->procs[i].kind == KIND_CLIENT
		            && client_enabled(s, &s->procs[i]))
		{
			options.push_back({OPTION_STEP, i});
			weights.push_back(1);
			steps++;
		}
	for (size_t t = 0; t < s->tokens.size(); t++)
		if (!token_targets(s, &s->tokens[t]).empty())
		{
			options.push_back({OPTION_FAULT, static_cast<int>(t)});
			weights.push_back(fault_weight);
			faults++;
		}
	const int64_t wake = wake_time(s);
	const bool    done = all_clients_done(s);
	if (steps == 0 && wake > 0
	    && (!done || (faults > 0 && wake <= last_end(s) + g_afterwards)))
	{
		options.push_back({OPTION_TIME_PASSES, 0});
		weights.push_back(1);
	}
	if (options.empty())
		return (false);
	*c = options[static_cast<size_t>(choose(s->ch, weights))];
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
	if (c->index == 0)
		server_step(s);
	else
		client_step_once(s, &s->procs[c->index]);
	if (s->sc->busy)
	{
		const int64_t before = s->now;

		step_takes_time(s);
		if (s->now != before)
			s->steps_now = 0;
		settle(s);
	}
}

static void check_end(t_sim *s)
{
	for (int i = 1; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];

		if (p->kind == KIND_CLIENT && p->state != CLIENT_DONE)
		{
			std::string turn = "the turn is free";

			if (s->holder == i)
				turn = "it holds the turn";
			else if (s->holder >= 0)
				turn = "the turn is held by " + who(s, s->holder);
			fail(s, "%s waits forever (%s)", who(s, i).c_str(), turn.c_str());
			return;
		}
	}
	// A client is served unless a fault comes into play while it runs:
	// one that has passed before it starts costs it nothing.
	for (int i = 1; i < s->nprocs; i++)
	{
		const t_proc *p = &s->procs[i];

		if (p->kind != KIND_CLIENT || p->status == 0 || !p->after_faults
		    || p->faults_before != s->faults)
			continue;
		// A bit that its number's last owner left pending, answered
		// before it sent any: it is told, and says so.
		if (p->rec.end == END_FOREIGN_BIT)
			continue;
		fail(s, "%s exited %d, and no fault came into play after it started",
		    who(s, i).c_str(), p->status);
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
	start_world(s, sc);
	while (s->failure.empty() && next_choice(s, &c))
	{
		take(s, &c);
		check_lines(s);
		if (++s->steps > g_max_steps || ++s->steps_now > g_max_steps_at_once)
			fail(s, "the schedule does not settle (%ld steps)", s->steps);
		if (s->now - g_t0 > g_horizon)
			fail(s, "the schedule runs past %lld s of simulated time",
			    static_cast<long long>(g_horizon / g_second));
	}
	if (s->failure.empty() && !ch->stale)
		check_end(s);
	if (ch->stale)
		s->failure = "the recorded path does not fit this code";
	result.failure = s->failure;
	result.trace = s->trace;
	result.steps = s->steps;
	result.known_met = s->known_met;
	result.merges = s->merges;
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
