// The simulated kernel: processes with one pending slot per signal, how
// each stands towards the signals, the turn (one exclusive flock, freed
// when its holder ends), simulated time and the server's output; and the
// two programs' kernel tables filled with it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "libxel.h"
#include "stream.h"
#include "sim.h"

static const char *kind_name(t_kind kind)
{
	static const char *names[] = {
	    "server", "client", "catcher", "shell", "kill", "sleeper"};

	return (names[kind]);
}

std::string who(const t_sim *s, int id)
{
	const t_proc *p = &s->procs[id];
	char          text[128];

	if (p->kind == KIND_CLIENT)
		snprintf(text, sizeof(text), "client %d (pid %d%s, \"%s\")", id,
		    static_cast<int>(p->pid), p->newcomer ? ", a newcomer" : "",
		    p->text);
	else
		snprintf(text, sizeof(text), "%s %d (pid %d%s)", kind_name(p->kind), id,
		    static_cast<int>(p->pid), p->newcomer ? ", a newcomer" : "");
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
	note(s, "FAILS: %s", s->failure.c_str());
}

char *dup_text(const char *text)
{
	return (xel_strdup(text));
}

bool stopped(const t_sim *s, const t_proc *p)
{
	return (s->now < p->stopped_until);
}

bool server_blocked(const t_sim *s)
{
	return (s->write_until > 0);
}

int live_with_pid(const t_sim *s, pid_t pid)
{
	for (int i = 0; i < s->nprocs; i++)
		if (!s->procs[i].ended && s->procs[i].pid == pid)
			return (i);
	return (-1);
}

t_stance stance_of(const t_sim *s, const t_proc *p, int sig)
{
	if (p->ended)
		return (STANCE_UNKNOWN);
	switch (p->kind)
	{
	case KIND_SERVER:
	case KIND_CATCHER:
		return (STANCE_CATCHES);
	case KIND_CLIENT:
		// Before its main has run, both are at their default action; then
		// SIGUSR1 is blocked for good with a handler, SIGUSR2 ignored.
		if (p->state == CLIENT_NOT_STARTED)
			return (STANCE_ENDS);
		return (sig == SIGUSR1 ? STANCE_CATCHES : STANCE_IGNORES);
	case KIND_SHELL:
		return (s->now >= p->blocks_from && s->now < p->blocks_until
		        ? STANCE_BLOCKS
		        : STANCE_ENDS);
	case KIND_KILL:
	case KIND_SLEEPER:
		break;
	}
	return (STANCE_ENDS);
}

void end_process(t_sim *s, t_proc *p, bool killed)
{
	if (p->ended)
		return;
	p->ended = true;
	p->killed = killed;
	p->ended_at = s->now;
	p->slot[0] = t_slot{};
	p->slot[1] = t_slot{};
	if (p->kind == KIND_CLIENT)
		p->state = CLIENT_DONE;
	note(s, "%s %s", who(s, p->id).c_str(), killed ? "is killed" : "ends");
	if (s->holder == p->id)
	{
		s->holder = -1;
		note(s, "the turn is free");
	}
}

void settle(t_sim *s)
{
	for (int i = 0; i < s->nprocs; i++)
	{
		t_proc *p = &s->procs[i];

		if (!p->ended && p->ends_at >= 0 && p->ends_at <= s->now)
			end_process(s, p, false);
	}
}

static const char *signal_name(int sig)
{
	return (sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
}

void deliver(t_sim *s, int from, t_proc *to, int sig)
{
	const t_stance stance = stance_of(s, to, sig);
	t_slot        *slot = &to->slot[sig == SIGUSR1 ? 0 : 1];

	if (to->ended)
		return;
	if (stance == STANCE_ENDS)
	{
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
	if (stance == STANCE_IGNORES || to->kind == KIND_CATCHER)
	{
		note(s, "%s -> %s to %s (%s)", who(s, from).c_str(), signal_name(sig),
		    who(s, to->id).c_str(),
		    stance == STANCE_IGNORES ? "ignored" : "caught");
		return;
	}
	note(s, "%s -> %s to %s%s", who(s, from).c_str(), signal_name(sig),
	    who(s, to->id).c_str(),
	    slot->pending ? ": merges with the one pending" : "");
	s->merges += slot->pending;
	if (!slot->pending)
	{
		slot->pending = true;
		slot->from = s->procs[from].pid;
		slot->origins = 0;
	}
	slot->origins |= UINT64_C(1) << from;
}

// The server's kernel; ctx is the world. A channel's fd is the id of the
// process it was opened to, so it reaches nobody once that one has ended.

static int64_t sim_now(void *ctx)
{
	return (static_cast<t_sim *>(ctx)->now);
}

static t_channel server_open(void *ctx, pid_t pid)
{
	t_sim    *s = static_cast<t_sim *>(ctx);
	const int id = live_with_pid(s, pid);

	if (id < 0)
		return (t_channel{pid, -1, 0, -1, -1});
	s->channels++;
	return (t_channel{pid, id, 0, -1, -1});
}

static void server_close(void *ctx, t_channel *to)
{
	if (to->fd >= 0)
		static_cast<t_sim *>(ctx)->channels--;
	to->fd = -1;
}

static int server_answer(void *ctx, t_channel *to)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	if (to->fd < 0)
		return (0);
	if (s->procs[to->fd].ended)
		return (-1);
	deliver(s, 0, &s->procs[to->fd], g_answer_signal);
	return (0);
}

static int server_ended(void *ctx, const t_channel *who)
{
	return (who->fd < 0 || static_cast<t_sim *>(ctx)->procs[who->fd].ended);
}

// By number, as /proc/PID is: whoever has that number now.
static t_stance server_look(void *ctx, const t_channel *who)
{
	t_sim    *s = static_cast<t_sim *>(ctx);
	const int id = live_with_pid(s, who->pid);

	settle(s);
	if (id < 0)
		return (STANCE_UNKNOWN);
	return (stance_of(s, &s->procs[id], g_answer_signal));
}

static void server_pause(void *ctx, int64_t ns)
{
	t_sim *s = static_cast<t_sim *>(ctx);

	s->now += ns;
	settle(s);
}

static t_turn server_turn(void *ctx, const t_channel *sender)
{
	const t_sim *s = static_cast<t_sim *>(ctx);

	if (s->holder < 0)
		return (TURN_FREE);
	return (
	    s->procs[s->holder].pid == sender->pid ? TURN_SENDERS : TURN_ANOTHERS);
}

// No line is printed that no client sent whole: every bit of a whole line
// came from one client whose text it is, unless a peer that takes no turns
// sent some of them.
void check_line(t_sim *s, const char *text)
{
	uint64_t clients = 0;
	uint64_t common = ~UINT64_C(0);

	if (!text)
		return; // a lost text: "(null)", and its client is not told
	for (int i = 0; i < s->nprocs; i++)
		if (s->procs[i].kind == KIND_CLIENT)
			clients |= UINT64_C(1) << i;
	for (uint64_t from : s->line_from)
	{
		if (!(from & clients))
			return;
		common &= from;
	}
	for (int i = 0; i < s->nprocs; i++)
		if ((common & clients & (UINT64_C(1) << i))
		    && strcmp(s->procs[i].text, text) == 0)
			return;
	fail(s, "line \"%s\" printed, which no client sent whole", text);
}

static int server_write_line(void *ctx, const char *text)
{
	t_sim      *s = static_cast<t_sim *>(ctx);
	const char *line = text ? text : "(null)";

	s->lines_dirty = true;
	switch (s->writing_as)
	{
	case WRITE_WHOLE:
	case WRITE_BLOCKS_BRIEFLY:
	case WRITE_BLOCKS_LONG:
		s->out.push_back(t_line{line, true});
		note(s, "server prints \"%s\"", line);
		check_line(s, text);
		return (1);
	case WRITE_CUT:
		s->out.push_back(t_line{std::string(line, strlen(line) / 2), false});
		note(s, "server's write of \"%s\" is cut after \"%s\"", line,
		    s->out.back().text.c_str());
		return (0);
	case WRITE_FAILS:
	case WRITE_BLOCKS_FAILS:
	case WRITE_OUTCOMES:
		break;
	}
	note(s, "server's write of \"%s\" fails", line);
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

// Through the server's /proc directory: never to a later owner of its
// number.
static int client_send(void *ctx, int sig)
{
	t_proc *p = static_cast<t_proc *>(ctx);
	t_sim  *s = p->sim;

	if (s->procs[0].ended)
	{
		errno = ESRCH;
		return (-1);
	}
	deliver(s, p->id, &s->procs[0], sig);
	return (0);
}

static int client_server_ended(void *ctx)
{
	return (static_cast<t_proc *>(ctx)->sim->procs[0].ended);
}

// Asleep in its wait: alive, not stopped, not blocked in a write.
static t_late client_late(void *ctx)
{
	const t_proc *p = static_cast<t_proc *>(ctx);
	const t_sim  *s = p->sim;
	const t_proc *server = &s->procs[0];

	if (server->ended || stopped(s, server) || server_blocked(s))
		return (LATE_WAIT);
	if (server->slot[0].pending || server->slot[1].pending
	    || p->slot[0].pending)
		return (LATE_WAIT);
	return (LATE_NONE_COMING);
}

static int client_take_turn(void *ctx)
{
	t_proc *p = static_cast<t_proc *>(ctx);
	t_sim  *s = p->sim;

	if (s->holder == p->id)
		return (1);
	if (s->holder >= 0)
		return (0);
	s->holder = p->id;
	p->turn = ++s->turns;
	note(s, "%s takes turn %d", who(s, p->id).c_str(), p->turn);
	return (1);
}

static int client_pending_at_server(void *ctx)
{
	const t_proc *client = static_cast<t_proc *>(ctx);
	const t_proc *server = &client->sim->procs[0];

	// An answer pending at the client is taken first, and a stopped server
	// may hold a bit it has just taken, as the real one's check says.
	return (server->slot[0].pending || server->slot[1].pending
	    || client->slot[0].pending
	    || (!server->ended && stopped(client->sim, server)));
}

// No terminal here: the clients draw no progress (client_start leaves it
// off).
static void client_progress(void *, uint64_t, uint64_t, int64_t)
{
}

const t_client_kernel g_sim_client_kernel = {client_now, client_send,
    client_server_ended, client_late, client_take_turn,
    client_pending_at_server, client_progress};
