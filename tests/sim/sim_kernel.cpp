// The simulated kernel: processes with one pending slot per signal in
// each of their two sets and the siginfo their sender's call gave it, how
// each stands towards the signals, zombies that keep their number until reaped,
// start times in clock ticks, the turns (one exclusive flock per /proc mount,
// freed when its holder ends), simulated time, what /proc shows of the server,
// and its output; and the two programs' kernel tables filled with it. The
// server's calls are where others may run while it is in the middle of a
// step (sim_run.cpp).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "libxel.h"
#include "stream.h"
#include "sim.h"

// Every kind of stray, in the order of t_stray.
constexpr t_stray_kind g_stray_kinds[STRAY_KINDS] = {
    {STRAY_CATCHER, "catcher", BEARING_CATCHES, AIM_ANY, SI_USER, CLAIM_SELF,
        false},
    {STRAY_SHELL, "shell", BEARING_SHELL, AIM_SERVER, SI_USER, CLAIM_SELF,
        false},
    {STRAY_KILL, "kill", BEARING_DEFAULT, AIM_SERVER, SI_USER, CLAIM_SELF,
        true},
    {STRAY_SLEEPER, "sleeper", BEARING_SLEEPER, AIM_SERVER, SI_USER, CLAIM_SELF,
        false},
    {STRAY_TGKILL, "tgkill", BEARING_CATCHES, AIM_ANY, SI_TKILL, CLAIM_SELF,
        false},
    {STRAY_SIGQUEUE, "sigqueue", BEARING_CATCHES, AIM_ANY, SI_QUEUE, CLAIM_SELF,
        false},
    {STRAY_FORGER, "forger", BEARING_CATCHES, AIM_SERVER, SI_QUEUE,
        CLAIM_SENDER, false},
    {STRAY_FORGER_AT_CLIENT, "forger at a client", BEARING_CATCHES, AIM_CLIENT,
        SI_QUEUE, CLAIM_SERVER, false},
};

static constexpr bool strays_in_order(void)
{
	for (int i = 0; i < STRAY_KINDS; i++)
		if (g_stray_kinds[i].stray != static_cast<t_stray>(i))
			return (false);
	return (true);
}
static_assert(strays_in_order(), "one row for each t_stray, in its order");

// Every kind of receiver, in the order of t_receiver: between signals, a
// spinning one runs, a sleeping one is in nanosleep, a pausing one in
// pause.
constexpr t_receiver_kind g_receiver_kinds[RECEIVER_KINDS] = {
    {RECEIVER_SERVER, "server", '\0', nullptr},
    {RECEIVER_SPINS, "receiver that spins", 'R', "0"},
    {RECEIVER_SLEEPS, "receiver that sleeps", 'S', "hrtimer_nanosleep"},
    {RECEIVER_PAUSES, "receiver that pauses", 'S', "sys_pause"},
};

static constexpr bool receivers_in_order(void)
{
	for (int i = 0; i < RECEIVER_KINDS; i++)
		if (g_receiver_kinds[i].receiver != static_cast<t_receiver>(i))
			return (false);
	return (true);
}
static_assert(
    receivers_in_order(), "one row for each t_receiver, in its order");

bool plain(const t_sim *s)
{
	return (s->sc->receiver != RECEIVER_SERVER);
}

std::string who(const t_sim *s, int id)
{
	const t_proc *p = &s->procs[id];
	char          text[160];
	const char   *mark = p->newcomer ? ", a newcomer" : "";

	if (p->kind == KIND_CLIENT || p->kind == KIND_PEER)
		snprintf(text, sizeof(text), "%s %d (pid %d%s%s, \"%.24s%s\")",
		    p->kind == KIND_PEER ? "tgkill peer" : "client", id,
		    static_cast<int>(p->pid), mark, p->mount ? ", another /proc" : "",
		    p->text.c_str(), p->text.size() > 24 ? "..." : "");
	else if (p->kind == KIND_SERVER)
		snprintf(text, sizeof(text), "%s (pid %d)",
		    g_receiver_kinds[s->sc->receiver].name, static_cast<int>(p->pid));
	else
		snprintf(text, sizeof(text), "%s %d (pid %d%s)",
		    g_stray_kinds[p->stray].name, id, static_cast<int>(p->pid), mark);
	return (text);
}

static std::string vformat(const char *format, va_list ap)
{
	char text[512];

	vsnprintf(text, sizeof(text), format, ap);
	return (text);
}

void note(t_sim *s, const char *format, ...)
{
	va_list ap;
	char    when[32];

	if (!s->tracing)
		return;
	va_start(ap, format);
	snprintf(when, sizeof(when), "%10.6f s  ",
	    static_cast<double>(s->now - g_t0) / g_second);
	s->trace.push_back(when + vformat(format, ap));
	va_end(ap);
}

// The first failure of a schedule is the one it reports.
void fail(t_sim *s, const char *format, ...)
{
	va_list ap;

	if (!s->failure.empty())
		return;
	va_start(ap, format);
	s->failure = vformat(format, ap);
	va_end(ap);
	char when[48];
	snprintf(when, sizeof(when), " (at %.6f s)",
	    static_cast<double>(s->now - g_t0) / g_second);
	s->failure += when;
	NOTE(s, "FAILS: %s", s->failure.c_str());
}

void known_fault(t_sim *s, t_known known, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	const std::string text = vformat(format, ap);
	va_end(ap);
	if (!(s->allowed & known))
	{
		fail(s, "%s", text.c_str());
		return;
	}
	NOTE(s, "a known fault, let through: %s", text.c_str());
	s->known_met = true;
}

char *dup_text(const char *text)
{
	return (xel_strdup(text));
}

int64_t tick_of(int64_t t)
{
	return (t / g_tick);
}

bool stopped(const t_sim *s, const t_proc *p)
{
	return (s->now < p->stopped_until);
}

bool held_up(const t_sim *s, const t_proc *p)
{
	return (stopped(s, p) || s->now < p->off_until);
}

bool reaped(const t_sim *s, const t_proc *p)
{
	return (p->ended && p->reaped_at <= s->now);
}

static bool born(const t_proc *p)
{
	return (p->kind != KIND_CLIENT || p->state != CLIENT_UNBORN);
}

int number_holder(const t_sim *s, pid_t pid)
{
	for (int i = 0; i < s->nprocs; i++)
		if (s->procs[i].pid == pid && born(&s->procs[i])
		    && !reaped(s, &s->procs[i]))
			return (i);
	return (-1);
}

// A zombie still shows the dispositions it had.
t_stance stance_of(const t_sim *s, const t_proc *p, int sig)
{
	if (!born(p) || reaped(s, p))
		return (STANCE_UNKNOWN);
	if (p->kind == KIND_SERVER)
		return (STANCE_CATCHES);
	// A peer catches the answers, and has no use for SIGUSR2.
	if (p->kind == KIND_PEER)
		return (sig == SIGUSR1 ? STANCE_CATCHES : STANCE_IGNORES);
	if (p->kind == KIND_CLIENT)
	{
		// Forked, both are as its parent had them (at their default
		// action, or SIGUSR1 caught); once it runs its program, at their
		// default action; then SIGUSR1 is blocked for good with a
		// handler, and SIGUSR2 ignored.
		if (p->state == CLIENT_FORKED)
			return (p->parent_catches && sig == SIGUSR1 ? STANCE_CATCHES
			                                            : STANCE_ENDS);
		if (p->state == CLIENT_EXECED)
			return (STANCE_ENDS);
		return (sig == SIGUSR1 ? STANCE_CATCHES : STANCE_IGNORES);
	}
	switch (g_stray_kinds[p->stray].bearing)
	{
	case BEARING_CATCHES:
		return (STANCE_CATCHES);
	case BEARING_SHELL:
		return (s->now >= p->blocks_from && s->now < p->blocks_until
		        ? STANCE_BLOCKS
		        : STANCE_ENDS);
	case BEARING_DEFAULT:
	case BEARING_SLEEPER:
		break;
	}
	return (STANCE_ENDS);
}

// How long an ended process stays a zombie, its number still taken: its
// parent may wait for it at once, or a little later. Only a killed one's
// is chosen in the exhaustive runs, where it matters most.
static int64_t zombie_for(t_sim *s, bool killed)
{
	static const int64_t waits[] = {0, g_ms, 20 * g_ms};

	if (s->ch->mode == CHOOSE_RANDOM)
		return (waits[choose_n(s->ch, 3)]);
	return (killed ? waits[choose_n(s->ch, 2)] : g_ms);
}

void end_process(t_sim *s, t_proc *p, bool killed)
{
	if (p->ended)
		return;
	p->ended = true;
	p->killed = killed;
	p->ended_at = s->now;
	p->reaped_at = s->now + zombie_for(s, killed);
	for (auto &set : p->slot)
		set[0] = set[1] = t_slot{};
	if (p->kind == KIND_CLIENT)
		p->state = CLIENT_DONE;
	NOTE(s, "%s %s", who(s, p->id).c_str(), killed ? "is killed" : "ends");
	// Its descriptors close as it exits: the flock goes with them.
	for (int m = 0; m < g_mounts; m++)
		if (s->lock[m] == p->id)
		{
			s->lock[m] = -1;
			NOTE(s, "the turn%s is free", m ? " of another /proc" : "");
		}
}

void settle(t_sim *s)
{
	for (int i = 0; i < s->nprocs; i++)
	{
		t_proc *p = &s->procs[i];

		if (p->kind == KIND_CLIENT && p->state == CLIENT_UNBORN
		    && p->born_at <= s->now)
		{
			p->state = CLIENT_FORKED;
			p->after_faults = s->now >= s->faults_until;
			p->faults_before = s->faults;
			NOTE(s, "%s is forked", who(s, i).c_str());
			// Nothing can tell its first stage from its second unless a
			// bit its number's last owner sent may be looked into: the
			// exhaustive runs save themselves the difference elsewhere.
			if (!p->newcomer && s->ch->mode == CHOOSE_PATH)
				p->state = CLIENT_READY;
		}
		if (!p->ended && p->ends_at >= 0 && p->ends_at <= s->now)
			end_process(s, p, false);
	}
}

static const char *signal_name(int sig)
{
	return (sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
}

static const char *code_name(int code)
{
	if (code == SI_USER)
		return ("");
	return (code == SI_TKILL ? " (SI_TKILL)" : " (SI_QUEUE)");
}

bool pending_at(const t_proc *p, int sig)
{
	for (const auto &set : p->slot)
		if ((sig != SIGUSR2 && set[0].pending)
		    || (sig != SIGUSR1 && set[1].pending))
			return (true);
	return (false);
}

t_slot *next_pending(t_proc *p, int only, int *sig)
{
	for (auto &set : p->slot)
		for (int i = 0; i < 2; i++)
		{
			*sig = i == 0 ? SIGUSR1 : SIGUSR2;
			if (set[i].pending && (only == 0 || only == *sig))
				return (&set[i]);
		}
	*sig = 0;
	return (nullptr);
}

void deliver(t_sim *s, int from, t_proc *to, int sig, int code, pid_t claimed)
{
	const t_stance stance = stance_of(s, to, sig);
	const t_set    set = code == SI_TKILL ? SET_THREAD : SET_SHARED;
	t_slot        *slot = &to->slot[set][sig == SIGUSR1 ? 0 : 1];

	if (to->ended)
		return;
	// A plain receiver answers whoever its siginfo names: what that does
	// is its own doing, not the client's.
	if (from == 0 && plain(s)
	    && (stance == STANCE_ENDS || stance == STANCE_BLOCKS))
	{
		NOTE(s, "%s -> SIGUSR1 to %s, which it ends", who(s, from).c_str(),
		    who(s, to->id).c_str());
		end_process(s, to, true);
		return;
	}
	if (stance == STANCE_ENDS)
	{
		if (from == 0 && to->kind == KIND_CLIENT && to->state == CLIENT_EXECED)
			known_fault(s, KNOWN_ANSWER_ENDS_NEWCOMER,
			    "the server sent SIGUSR1 to %s, which its parent forked with"
			    " SIGUSR1 caught and which has run its program since: its"
			    " default action ends it",
			    who(s, to->id).c_str());
		else
			fail(s, "%s sent %s to %s, whose default action ends it",
			    who(s, from).c_str(), signal_name(sig), who(s, to->id).c_str());
		end_process(s, to, true);
		return;
	}
	if (stance == STANCE_BLOCKS)
	{
		fail(s,
		    "%s sent %s to %s, which blocks it only until %.6f s: then its"
		    " default action ends it",
		    who(s, from).c_str(), signal_name(sig), who(s, to->id).c_str(),
		    static_cast<double>(to->blocks_until - g_t0) / g_second);
		return;
	}
	// Before its program runs, its parent's handler takes it.
	if (stance == STANCE_IGNORES || to->kind == KIND_STRAY
	    || (to->kind == KIND_CLIENT && to->state == CLIENT_FORKED))
	{
		NOTE(s, "%s -> %s to %s (%s)", who(s, from).c_str(), signal_name(sig),
		    who(s, to->id).c_str(),
		    stance == STANCE_IGNORES ? "ignored" : "caught");
		return;
	}
	NOTE(s, "%s -> %s%s%s to %s%s%s", who(s, from).c_str(), signal_name(sig),
	    code_name(code),
	    claimed != s->procs[from].pid
	        ? (" claiming pid " + std::to_string(claimed)).c_str()
	        : "",
	    who(s, to->id).c_str(), set == SET_THREAD ? "'s thread" : "",
	    slot->pending ? ": merges with the one pending" : "");
	s->merges += slot->pending;
	if (!slot->pending)
	{
		slot->pending = true;
		slot->code = code;
		slot->from = claimed;
		slot->origins = 0;
	}
	slot->origins |= UINT64_C(1) << from;
}

// What /proc shows of the server: its state letter (0: its status cannot
// be read), where it sleeps, and whether a bit is pending there.
typedef struct s_view
{
	char        state;
	const char *wchan;
	bool        bit_pending;
	bool        blocks; // the bits, as it does but asleep in its wait
} t_view;

static bool server_woken(const t_sim *s)
{
	const t_proc *p = &s->procs[0];
	const int64_t deadline = server_deadline(&s->srv);

	return (pending_at(p, 0) || (deadline >= 0 && s->now >= deadline));
}

static t_view server_view(const t_sim *s)
{
	const t_proc          *p = &s->procs[0];
	const bool             pending = pending_at(p, 0);
	const bool             done = s->now >= s->server_until;
	const t_receiver_kind *kind = &g_receiver_kinds[s->sc->receiver];

	if (reaped(s, p))
		return (t_view{'\0', nullptr, false, true});
	if (p->ended)
		return (t_view{'Z', "0", false, true});
	if (stopped(s, p))
		return (t_view{'T', "do_signal_stop", pending, true});
	// A plain receiver blocks both bits in its handler only.
	if (plain(s) && s->took)
		return (t_view{'R', "0", pending, true});
	if (plain(s))
		return (t_view{kind->state, kind->wchan, pending, false});
	switch (s->server_at)
	{
	case AT_WAIT:
		// The block stays lifted as its wait left it until it runs, which
		// puts it back as it takes the signal.
		if (!server_woken(s))
			return (t_view{'S', "do_sigtimedwait", pending, false});
		return (t_view{'R', "0", pending, false});
	case AT_PAUSE:
		if (!done)
			return (t_view{'S', "hrtimer_nanosleep", pending, true});
		break;
	case AT_WRITE:
		if (!done)
			return (t_view{'S', "pipe_write", pending, true});
		break;
	case AT_RUN:
		break;
	}
	return (t_view{'R', "0", pending, true});
}

static const char *stance_name(t_stance stance)
{
	static const char *names[] = {"cannot tell", "SIGUSR1 would end it",
	    "SIGUSR1 blocked", "SIGUSR1 ignored", "SIGUSR1 caught"};

	return (names[stance]);
}

// The server's kernel; ctx is the world. A channel's fd is the id of the
// process it was opened to: it names that one for good, zombie or reaped.

static int64_t sim_now(void *ctx)
{
	return (static_cast<t_sim *>(ctx)->now);
}

// Where others may run first, when the scenario lets them.
static bool server_call(t_sim *s)
{
	if (s->sc->preempt && !s->procs[0].ended)
		server_sleeps(s, AT_RUN, 0);
	return (!s->procs[0].ended);
}

// The channel is the sender's /proc directory, which names that very
// process; the stat line read as it is opened serves the first look at
// it and the look at its end right after (the turn may be asked in
// between), stale as they may be by then.
static t_channel server_open(void *ctx, pid_t pid)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (!server_call(s))
		return (t_channel{pid, -1, 0, -1, -1, 0});
	const int id = number_holder(s, pid);
	s->look_state = 0;
	if (id < 0)
		return (t_channel{pid, -1, 0, -1, -1, 0});
	s->channels++;
	s->look_fd = id;
	s->look_state = 1;
	s->look_stance = stance_of(s, &s->procs[id], g_answer_signal);
	s->look_ended = s->procs[id].ended;
	NOTE(s, "server opens the /proc directory of %s: %s", who(s, id).c_str(),
	    stance_name(s->look_stance));
	const int64_t ticks = tick_of(s->procs[id].born_at);
	return (t_channel{pid, id, 0, ticks, ticks * g_tick, 0});
}

static void server_close(void *ctx, t_channel *to)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	s->look_state = 0;
	if (to->fd >= 0)
		s->channels--;
	to->fd = -1;
}

// A zombie takes the signal and does nothing with it; a reaped process is
// no more (ESRCH).
static int server_answer(void *ctx, t_channel *to)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (!server_call(s) || to->fd < 0)
		return (0);
	s->look_state = 0;
	if (reaped(s, &s->procs[to->fd]))
		return (-1);
	deliver(s, 0, &s->procs[to->fd], g_answer_signal, SI_USER, s->procs[0].pid);
	return (0);
}

static int server_ended(void *ctx, const t_channel *who)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (!server_call(s))
		return (1);
	if (s->look_state == 2 && who->fd == s->look_fd)
	{
		s->look_state = 0;
		return (s->look_ended);
	}
	s->look_state = 0;
	return (who->fd < 0 || s->procs[who->fd].ended);
}

// Through the channel; by number, as /proc/PID is, without one.
static t_stance server_look(void *ctx, const t_channel *to)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (!server_call(s))
		return (STANCE_UNKNOWN);
	if (s->look_state == 1 && to->fd == s->look_fd)
	{
		s->look_state = 2;
		NOTE(s, "server looks at %s: %s, as its directory read when opened",
		    who(s, to->fd).c_str(), stance_name(s->look_stance));
		return (s->look_stance);
	}
	s->look_state = 0;
	const int id = to->fd >= 0 ? to->fd : number_holder(s, to->pid);
	if (id < 0)
		return (STANCE_UNKNOWN);
	const t_stance stance = stance_of(s, &s->procs[id], g_answer_signal);
	NOTE(s, "server looks at %s: %s", who(s, id).c_str(), stance_name(stance));
	return (stance);
}

static void server_pause(void *ctx, int64_t ns)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	NOTE(s, "server pauses for %.3f ms", static_cast<double>(ns) / g_ms);
	s->look_state = 0;
	server_sleeps(s, AT_PAUSE, s->now + ns);
}

// Only the turn on the server's own /proc is seen from there: whether the
// very process behind the channel holds it (a gone one holds nothing), or
// by number without a channel. Then, as the real call does, the holder's
// name, read now (one read at the opening may predate its exec): that read
// serves the first look as the opening's would have. By number its name
// counts only while the number names the channel's process, which a
// channel to nobody never does.
static t_turn server_turn(void *ctx, const t_channel *sender)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (!server_call(s) || s->lock[0] < 0)
		return (TURN_FREE);
	const int     id = s->lock[0];
	const t_proc *holder = &s->procs[id];
	if (sender->fd >= 0 ? id != sender->fd : holder->pid != sender->pid)
		return (TURN_ANOTHERS);
	if (sender->fd < 0)
		return (TURN_SENDERS);
	if (s->look_state == 1 && s->look_fd == id)
	{
		s->look_stance = stance_of(s, holder, g_answer_signal);
		s->look_ended = holder->ended;
	}
	return (holder->shows_waiting ? TURN_SENDERS_WAITING : TURN_SENDERS);
}

// No line is printed that no client sent whole: every bit of a whole line
// came from one client whose text it is, unless a peer that takes no turns
// sent some of them under its own pid. A plain receiver records whatever
// comes, strays and stale bits, and a line of them is its own doing (a
// bit sent to it twice is caught as it goes: client_runs).
void check_line(t_sim *s, const char *text)
{
	uint64_t clients = 0;
	uint64_t common = ~UINT64_C(0);

	if (!text || plain(s))
		return; // a lost text: "(null)", and its client is not told
	for (int i = 0; i < s->nprocs; i++)
		if (s->procs[i].kind == KIND_CLIENT)
			clients |= UINT64_C(1) << i;
	for (t_origins from : s->line_from)
	{
		if (from & g_from_peer)
			return;
		common &= from;
	}
	for (int i = 0; i < s->nprocs; i++)
		if ((common & clients & (UINT64_C(1) << i)) && s->procs[i].text == text)
			return;
	fail(s, "line \"%.40s%s\" printed, which no client sent whole", text,
	    strlen(text) > 40 ? "..." : "");
}

t_line line_out(const t_sim *s, const std::string &text, bool whole)
{
	uint64_t by = ~UINT64_C(0);

	for (t_origins from : s->line_from)
		by &= from;
	return (t_line{text, whole, by});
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

// A write that blocks, for a full pipe or one longer than the pipe holds
// (until the reader has read), sleeps meanwhile; others run.
static void write_blocks(t_sim *s, t_write how, size_t len)
{
	static const int64_t reads[] = {g_ms, 40 * g_ms, 2 * g_second};
	int64_t              for_ns = 0;

	if (how == WRITE_BLOCKS_BRIEFLY)
		for_ns = 30 * g_ms;
	else if (how == WRITE_BLOCKS_LONG)
		for_ns = 6 * g_second;
	else if (how == WRITE_BLOCKS_FAILS)
		for_ns = 2 * g_second;
	if (for_ns > 0 && s->now + for_ns > s->faults_until)
		s->faults_until = s->now + for_ns;
	if (len >= g_pipe_size)
	{
		const int64_t read = reads[choose_n(s->ch, 3)];

		for_ns = read > for_ns ? read : for_ns;
		s->long_lines++;
	}
	if (for_ns == 0)
		return;
	s->server_away.push_back({s->now, s->now + for_ns});
	NOTE(s, "server's write blocks for %.3f s",
	    static_cast<double>(for_ns) / g_second);
	server_sleeps(s, AT_WRITE, s->now + for_ns);
}

static int server_write_line(void *ctx, const char *text)
{
	t_sim      *s = static_cast<t_sim *>(ctx);
	const char *line = text ? text : "(null)";

	if (!server_call(s))
		return (0);
	const t_write how = choose_write(s);
	write_blocks(s, how, strlen(line) + 1);
	if (s->procs[0].ended)
		return (0);
	s->lines_dirty = true;
	switch (how)
	{
	case WRITE_WHOLE:
	case WRITE_BLOCKS_BRIEFLY:
	case WRITE_BLOCKS_LONG:
		s->out.push_back(line_out(s, line, true));
		NOTE(s, "server prints \"%.40s%s\"", line,
		    strlen(line) > 40 ? "..." : "");
		check_line(s, text);
		return (1);
	case WRITE_CUT:
		s->out.push_back(
		    line_out(s, std::string(line, strlen(line) / 2), false));
		NOTE(s, "server's write of \"%.40s\" is cut short", line);
		return (0);
	case WRITE_FAILS:
	case WRITE_BLOCKS_FAILS:
	case WRITE_OUTCOMES:
		break;
	}
	NOTE(s, "server's write of \"%.40s\" fails", line);
	return (0);
}

const t_server_kernel g_sim_server_kernel = {sim_now, server_open, server_close,
    server_answer, server_ended, server_look, server_pause, server_turn,
    server_write_line};

// The client's kernel; ctx is the client's process.

static int64_t client_now(void *ctx)
{
	return (static_cast<t_proc *>(ctx)->sim->now);
}

// From the second of a step's calls on, others may run first where the
// scenario lets them: the idle look's three reads come at three moments.
// A client killed meanwhile does nothing more.
static t_proc *client_call(void *ctx, bool others_first)
{
	t_proc *p = static_cast<t_proc *>(ctx);

	if (others_first && p->calls > 0
	    && (p->sim->sc->preempt & g_preempt_clients) && !p->ended)
		client_sleeps(p->sim, p);
	p->calls++;
	return (p);
}

// Through the server's /proc directory (pidfd_send_signal: to the
// process), never to a later owner of its number; a zombie takes it and
// does nothing.
static int client_send(void *ctx, int sig)
{
	t_proc *p = client_call(ctx, true);
	t_sim  *s = p->sim;

	if (p->ended)
		return (0);
	if (reaped(s, &s->procs[0]))
	{
		errno = ESRCH;
		return (-1);
	}
	s->last_sender = p->id;
	// What a plain receiver recorded since its last line goes before this
	// client's bits.
	if (plain(s) && p->sends == 0 && !s->shadow.empty())
		p->foreign = true;
	p->sends++;
	deliver(s, p->id, &s->procs[0], sig, SI_USER, p->pid);
	return (0);
}

// The server's status as one read gives it: this project's server, which
// names itself so.
t_server_status sim_server_status(const t_sim *s)
{
	const t_view    view = server_view(s);
	t_server_status st = {};

	if (view.state == '\0')
	{
		st.error = ESRCH;
		return (st);
	}
	st.read = 1;
	st.ended = view.state == 'Z';
	st.stopped = view.state == 'T';
	st.bit_pending = view.bit_pending;
	st.blocks_bits = view.blocks;
	st.drops_strays = !plain(s);
	return (st);
}

static t_server_status client_server_status(void *ctx)
{
	return (sim_server_status(client_call(ctx, true)->sim));
}

static int client_server_waits(void *ctx)
{
	static const char *waits[] = {"sigtimedwait", "sys_pause", "sigsuspend"};
	const t_view       view = server_view(client_call(ctx, true)->sim);
	bool               in_wait = false;

	for (const char *wait : waits)
		in_wait = in_wait || (view.wchan && strstr(view.wchan, wait));
	return (in_wait);
}

// sigpending: the thread's own and the shared, both.
static int client_answer_pending(void *ctx)
{
	return (pending_at(client_call(ctx, true), SIGUSR1));
}

// A turn already held is no call (the checks took it).
static int client_take_turn(void *ctx)
{
	t_proc *p = static_cast<t_proc *>(ctx);
	t_sim  *s = p->sim;
	int    *lock = &s->lock[p->turn_lock];

	if (*lock == p->id)
		return (1);
	client_call(ctx, false);
	if (*lock >= 0 || p->ended)
		return (0);
	*lock = p->id;
	p->turn = ++s->turns;
	NOTE(s, "%s takes turn %d%s", who(s, p->id).c_str(), p->turn,
	    p->turn_lock ? " on another /proc" : "");
	// A peer's message under way meets a client's turn.
	for (int i = 1; i < s->nprocs; i++)
		if (s->procs[i].kind == KIND_PEER && s->procs[i].sends > 0)
			s->procs[i].crossed = true;
	return (1);
}

static void client_show(void *ctx, t_shown shown)
{
	client_call(ctx, false)->shows_waiting = (shown == SHOWN_WAITING);
}

// No terminal here: the clients draw no progress (client_start leaves it
// off).
static void client_progress(void *, uint64_t, uint64_t, int64_t)
{
}

const t_client_kernel g_sim_client_kernel = {client_now, client_send,
    client_server_status, client_server_waits, client_answer_pending,
    client_take_turn, client_show, client_progress};
