// A deterministic simulation of one server and several clients: each
// program's own pass of its loop (server_pass, client_pass) over a
// simulated kernel (sim_kernel.cpp), run by a scheduler (sim_run.cpp)
// that takes its choices from a chooser (sim_chooser.cpp).
//
// The design, in short:
// - The world is one record: processes with a pending slot per signal in
//   each of two sets, as Linux keeps them, the thread's own (tkill, tgkill)
//   and the process's shared one (kill, pidfd_send_signal, sigqueue): a
//   second signal of a kind merges within its set only, the first sender's
//   siginfo kept, with its si_code and the si_pid its sender's call gave
//   it (SI_QUEUE may name anyone); the thread's set is taken first, SIGUSR1
//   first within a set. Then the turns (one flock per /proc mount: the
//   server sees only its own), zombies that keep their number until
//   reaped, start times in clock ticks, simulated time, what /proc shows of
//   the server (running, stopped, asleep in its wait, or asleep elsewhere;
//   its pending bits, its blocked ones, its name), and its output. A client
//   is forked with both signals at their default action, then sets up its
//   handlers, then takes its turn. The strays come from one table
//   (sim_kernel.cpp).
// - At the server's pid there may be a plain receiver instead (a table of
//   them: one that spins, sleeps or pauses between signals), whose
//   handlers record every bit, strays' too, and answer with kill(si_pid);
//   and beside the clients peers that take no turns and send with tgkill.
// - The server's step is its pass, run as it is: its pauses and blocked
//   writes (a full pipe, or a line longer than a pipe until the reader has
//   read) let the world go on meanwhile, and so, in the scenarios that say
//   so, does each of its kernel calls, so that a stop lands in the middle
//   of a step; its wait's return is then a step of its own, so that others
//   may look at it with the bit it took in hand. So do a client's kernel
//   calls after the first of a step, so that the idle look's three reads
//   come at three moments. One in the middle of a step lets the others run
//   by calling the scheduler, so these calls nest: one that runs within
//   another's step ends its own, or sleeps, before that one goes on. A
//   fault may also hold either off the processor there for a while. What
//   became of each bit is followed through the program's decisions,
//   wrapped at link time.
// - The client's checks (check_server, open_turn) are not run: they read,
//   with calls that the kernel table does not carry, what no schedule
//   changes (the server's dispositions, users, pid namespace and mounts).
//   What of them bears on the races, the turn taken before the one status
//   read that the first look takes for its own, goes through the client's
//   table in that order (sim_run.cpp: checks_take_turn).
// - Time moves only when nothing can run (to the nearest deadline), and,
//   in random runs, in steps that take a while.
// - A schedule is the list of choices made wherever more than one thing
//   may happen: which process steps, or which fault comes into play (a
//   stray's signal, a kill, a stop, a number given to a newcomer, a write
//   that fails, blocks or is cut, storage running out, a process held up),
//   how long a zombie waits for its parent. Nothing is snapshotted: a
//   schedule is run again from the start along a prefix of choices, and
//   the explorer walks every path of the small scenarios depth first, then
//   runs seeded random ones of larger scenarios, of two families in turn,
//   until the time given is up.
// - After every step the checks run (sim_run.cpp, sim_kernel.cpp): a
//   client that exits 0 has its exact line printed once, in turn order
//   (at a plain receiver, unless that recorded someone else's bit before
//   or among its own); no line that no client sent whole, unless peers
//   that take no turns sent some of its bits under their own pid (so a bit
//   sent again and recorded twice, or a forged one, shows); no bit sent
//   twice to a plain receiver; no bit that the turn's holder sent in its
//   turn dropped or held back, and no bit held back credited to it; no bit
//   credited to a process that started after it was taken; no signal to a
//   process that it would end at its default action; no wait that spins;
//   no client left waiting; every failure told within its bound; no
//   failure where no fault came into play; and a peer whose message had an
//   idle server to itself is served.
// - A failing schedule prints its path or seed, a trace of its last
//   events, and the command that replays it; it then belongs in the table
//   of regressions below, replayed first on every run. A fault of the
//   programs that is known and not mended yet has a row there that must go
//   on failing; meanwhile the other schedules let it happen as the real
//   program would, or keep out of its way (sim.h, t_known).
//
// simulation [--seconds N] [--seed S] [--keep-going] [--trace EVENTS]
//            [--only SCENARIO|random|random races] [--strict] [--cut]
// --strict lets no known fault through; --cut gives each exhaustive
// scenario at most its share of half the time (for slow builds).
// simulation [--trace EVENTS] --replay SCENARIO PATH|SEED
// A replay with --trace shows its trace even when every check holds.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "sim.h"

// The scenarios.

static const std::vector<std::string> g_pair = {"a", "bc"};
// One random scenario in so many has a message longer than a pipe.
static const int g_long_one_in = 32768;

static t_scenario pair_with(const char *name)
{
	t_scenario sc;

	sc.name = name;
	sc.texts = g_pair;
	sc.write_faults = 0;
	sc.newcomer_text = "z";
	sc.busy = false;
	sc.step_ns = 0;
	sc.preempt = 0;
	sc.concurrent = false;
	sc.receiver = RECEIVER_SERVER;
	return (sc);
}

static t_token token(t_token_kind kind, int who)
{
	return (t_token{kind, who, true, STRAY_CATCHER, false, false, false});
}

// A number given to a client, once its owner has ended.
static t_token newcomer(bool parent_catches)
{
	return (t_token{
	    TOKEN_REUSE, -1, true, STRAY_CATCHER, parent_catches, false, false});
}

// The stray's id: after the server, before the clients.
static t_scenario pair_and_stray(const char *name, t_stray kind)
{
	t_scenario sc = pair_with(name);

	sc.strays = {kind};
	sc.tokens = {token(TOKEN_STRAY, 1)};
	return (sc);
}

static t_scenario pair_and_fault(const char *name, t_token_kind kind, int who)
{
	t_scenario sc = pair_with(name);

	sc.tokens = {token(kind, who)};
	return (sc);
}

static std::vector<t_scenario> exhaustive_scenarios(void)
{
	std::vector<t_scenario> all;

	all.push_back(pair_with("two clients"));
	all.push_back(pair_and_stray("a catcher", STRAY_CATCHER));
	all.push_back(pair_and_stray("a shell", STRAY_SHELL));
	all.push_back(pair_and_stray("the kill command", STRAY_KILL));
	all.push_back(pair_and_stray("a sleeper", STRAY_SLEEPER));
	all.push_back(pair_and_stray("a forger at the server", STRAY_FORGER));
	all.push_back(
	    pair_and_stray("a forger at a client", STRAY_FORGER_AT_CLIENT));
	all.push_back(pair_and_fault("a death", TOKEN_KILL, -1));
	all.push_back(pair_and_fault("a stopped server", TOKEN_STOP, 0));
	all.push_back(pair_and_fault("a stopped client", TOKEN_STOP, -1));
	all.push_back(pair_and_fault("the server killed", TOKEN_KILL_SERVER, 0));
	all.push_back(pair_and_fault("storage runs out", TOKEN_LOSE_TEXT, 0));
	t_scenario writes = pair_with("a write goes wrong");
	writes.write_faults = 1;
	all.push_back(writes);
	// Each through a /proc of its own, whose flock the server does not see.
	t_scenario mounts = pair_with("two clients, two other /procs");
	mounts.mounts = {1, 2};
	all.push_back(mounts);
	// A stop that may land at any of the server's kernel calls.
	t_scenario mid = pair_and_fault("a server stopped mid-step", TOKEN_STOP, 0);
	mid.texts = {"a", "b"};
	mid.preempt = g_preempt_server;
	all.push_back(mid);
	// One client killed at any point, its number given to a newcomer at any
	// point after: the newcomer is the second client, or a stray.
	for (bool client : {true, false})
	{
		t_scenario reuse = pair_and_fault(client ? "a reused number, a client's"
		                                         : "a reused number, a stray's",
		    TOKEN_KILL, -1);
		reuse.texts = {"bc"};
		reuse.tokens.push_back(t_token{
		    TOKEN_REUSE, -1, client, STRAY_CATCHER, false, false, false});
		all.push_back(reuse);
	}
	// The newcomer forked by a process that catches SIGUSR1: until it runs
	// its program it looks like a peer that takes no turns.
	t_scenario caught = pair_and_fault(
	    "a reused number, a client forked by a catcher", TOKEN_KILL, -1);
	caught.texts = {"bc"};
	caught.tokens.push_back(newcomer(true));
	caught.preempt = g_preempt_server;
	caught.concurrent = true;
	all.push_back(caught);
	// A stray SIGUSR1 at the newcomer before its first bit, which the
	// server's answer to a stale bit may merge into.
	t_scenario hidden = pair_and_fault(
	    "a reused number, a stray at the newcomer", TOKEN_KILL, -1);
	hidden.texts = {"b"};
	hidden.strays = {STRAY_FORGER_AT_CLIENT};
	hidden.tokens.push_back(token(TOKEN_STRAY, 1));
	hidden.tokens.push_back(newcomer(false));
	all.push_back(hidden);
	// The same while the server may be stopped in the middle of a step: a
	// bit it took before the newcomer started is no newcomer's.
	t_scenario stale = pair_and_fault(
	    "a reused number, the server stopped mid-step", TOKEN_KILL, -1);
	stale.texts = {"b"};
	stale.tokens.push_back(newcomer(false));
	stale.tokens.push_back(token(TOKEN_STOP, 0));
	stale.tokens.back().mid_step = true;
	stale.preempt = g_preempt_server;
	all.push_back(stale);
	// A plain receiver in the server's place, which records every bit and
	// answers whoever sent it: a bit must never go to it twice.
	t_scenario spins =
	    pair_and_stray("a plain receiver that spins, a catcher", STRAY_CATCHER);
	spins.receiver = RECEIVER_SPINS;
	all.push_back(spins);
	t_scenario sleeps =
	    pair_and_fault("a plain receiver that sleeps, a death", TOKEN_KILL, -1);
	sleeps.receiver = RECEIVER_SLEEPS;
	all.push_back(sleeps);
	t_scenario pauses = pair_and_fault(
	    "a plain receiver that pauses, a reused number", TOKEN_KILL, -1);
	pauses.texts = {"b"};
	pauses.receiver = RECEIVER_PAUSES;
	pauses.tokens.push_back(newcomer(false));
	all.push_back(pauses);
	// A peer that sends with tgkill, one bit per signal, beside a client.
	t_scenario peer = pair_with("a tgkill peer and a client");
	peer.texts = {"a"};
	peer.peers = {t_peer{"", 0, 0}};
	all.push_back(peer);
	// The server off the processor with a bit in hand, and the client too
	// in the middle of its look: the look's reads at three moments.
	t_scenario held = pair_and_fault(
	    "the server and a client held up mid-step", TOKEN_HOLD_UP, 0);
	held.texts = {"a"};
	held.tokens.push_back(token(TOKEN_HOLD_UP, -1));
	held.preempt = g_preempt_server | g_preempt_clients;
	held.concurrent = true;
	all.push_back(held);
	// The newcomer runs its program, shows that it waits and takes the turn
	// between the server's opening of its /proc and its look at the turn.
	t_scenario runs = pair_and_fault(
	    "a reused number, the newcomer runs while the server looks", TOKEN_KILL,
	    -1);
	runs.texts = {"b"};
	runs.tokens.push_back(newcomer(false));
	runs.preempt = g_preempt_server;
	runs.concurrent = true;
	all.push_back(runs);
	// A stale bit held back while a peer's message is under way, its number
	// a newcomer's that takes the turn: the peer sends two bits and ends.
	t_scenario quits = pair_and_fault(
	    "a reused number, a peer that quits midway", TOKEN_KILL, -1);
	quits.texts = {""};
	quits.newcomer_text = "";
	quits.tokens.push_back(newcomer(false));
	quits.peers = {t_peer{"", 0, 2}};
	all.push_back(quits);
	return (all);
}

static int below(uint64_t *rng, int n)
{
	return (static_cast<int>(next_random(rng) % static_cast<uint64_t>(n)));
}

// A larger scenario, all of it from the seed: three to five clients with
// texts of one to eight characters (now and then one longer than a pipe
// holds), some through a /proc of their own, a few strays of any kind and
// several faults.
static const char g_letters[] = "abcdefghijklmnopqrstuvwxyz !?~";

static char letter(uint64_t *rng)
{
	return (g_letters[below(rng, sizeof(g_letters) - 1)]);
}

static t_scenario random_scenario(uint64_t seed)
{
	t_scenario sc;
	uint64_t   rng = seed ^ UINT64_C(0x5eed);
	const int  clients = 3 + below(&rng, 3);

	sc.name = "random";
	for (int i = 0; i < clients; i++)
	{
		std::string text(1, static_cast<char>('A' + i));

		for (int n = below(&rng, 8); n > 0; n--)
			text += letter(&rng);
		sc.texts.push_back(text);
		sc.starts.push_back(below(&rng, 4) == 0 ? 0 : below(&rng, 60) * g_ms);
		sc.mounts.push_back(below(&rng, 5) == 0 ? 1 + below(&rng, 2) : 0);
		sc.unreachable.push_back(below(&rng, 4) == 0);
	}
	for (int n = below(&rng, 4); n > 0; n--)
	{
		sc.strays.push_back(static_cast<t_stray>(below(&rng, STRAY_KINDS)));
		sc.tokens.push_back(
		    token(TOKEN_STRAY, static_cast<int>(sc.strays.size())));
	}
	for (int n = below(&rng, 3); n > 0; n--)
		sc.tokens.push_back(token(TOKEN_KILL, -1));
	for (int n = below(&rng, 3); n > 0; n--)
		sc.tokens.push_back(token(TOKEN_STOP, below(&rng, 2) ? 0 : -1));
	if (below(&rng, 3) == 0)
	{
		const bool    client = below(&rng, 2);
		const t_stray kind = below(&rng, 2) ? STRAY_CATCHER : STRAY_FORGER;

		sc.tokens.push_back(t_token{
		    TOKEN_REUSE, -1, client, kind, below(&rng, 2) != 0, false, false});
	}
	if (below(&rng, 5) == 0)
		sc.tokens.push_back(token(TOKEN_LOSE_TEXT, 0));
	if (below(&rng, 10) == 0)
		sc.tokens.push_back(token(TOKEN_KILL_SERVER, 0));
	sc.write_faults = below(&rng, 4);
	sc.newcomer_text = "new";
	sc.busy = below(&rng, 4) != 0;
	sc.step_ns = 0;
	sc.preempt = sc.busy && below(&rng, 2) ? g_preempt_server : 0;
	sc.concurrent = sc.preempt != 0;
	sc.receiver = RECEIVER_SERVER;
	if (below(&rng, g_long_one_in) == 0)
	{
		// Longer than the pipe: the line's write blocks until it is read.
		std::string &text = sc.texts[static_cast<size_t>(below(&rng, clients))];

		while (text.size() < g_pipe_size + 40)
			text += letter(&rng);
		// A round trip a bit, as a fast machine has it.
		sc.busy = false;
		sc.step_ns = 2000;
		sc.preempt = 0;
	}
	return (sc);
}

// The same, with what races of the programs' calls need besides (drawn
// apart, so that each seed draws the same base): the clients' calls
// preempted too, mostly; or a plain receiver in the server's place; or
// peers that take no turns, sending with tgkill.
static t_scenario racing_scenario(uint64_t seed)
{
	t_scenario sc = random_scenario(seed);
	uint64_t   rng = seed ^ UINT64_C(0x7ace5);

	sc.name = "random races";
	if (sc.step_ns == 0 && below(&rng, 4) != 0)
	{
		sc.preempt = g_preempt_server | g_preempt_clients;
		sc.concurrent = true;
	}
	if (below(&rng, 4) == 0)
	{
		// It writes no line that fails, and keeps no text to lose.
		sc.receiver =
		    static_cast<t_receiver>(1 + below(&rng, RECEIVER_KINDS - 1));
		sc.write_faults = 0;
		std::erase_if(sc.tokens,
		    [](const t_token &t)
		    {
			    return (t.kind == TOKEN_LOSE_TEXT);
		    });
		return (sc);
	}
	for (int n = below(&rng, 3); n > 0; n--)
	{
		std::string text;

		for (int k = below(&rng, 4); k > 0; k--)
			text += letter(&rng);
		sc.peers.push_back(t_peer{text, below(&rng, 60) * g_ms, 0});
	}
	return (sc);
}

// The families of random scenarios, each drawn from a seed.
typedef struct s_family
{
	const char *name;
	t_scenario (*draw)(uint64_t seed);
} t_family;

static const t_family g_families[] = {
    {"random", random_scenario},
    {"random races", racing_scenario},
};

static const t_family *family(const char *name)
{
	for (const t_family &f : g_families)
		if (strcmp(f.name, name) == 0)
			return (&f);
	return (nullptr);
}

// Schedules that once failed (or that caught a fault planted to try the
// simulation), replayed first on every run. A row marked with a known
// fault of the programs is known to fail: it must go on failing until the
// fault is mended (then its mark goes), and meanwhile every other
// schedule lets that fault happen as the real program would.
typedef struct s_regression
{
	const char *scenario;
	const char *path; // exhaustive scenarios: the choices
	uint64_t    seed; // random ones
	const char *what;
	t_known     known;
} t_regression;

static const std::vector<t_regression> g_regressions = {
    // Each caught a fault planted in the programs to try the simulation.
    {"a catcher", "70:1,72:1,73:1", 0,
        "a catcher's SIGUSR1 comes before the answer to the last bit: taken"
        " for an answer, it would end the client with exit 0 and no line",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x48f2eae8b2543442),
        "an answer from another than the server, counted", KNOWN_NONE},
    {"a catcher", "31:1", 0,
        "a catcher's bit in the middle of a client's turn: recorded without"
        " the turn check, it shifts that client's bits",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x9496953d04377d0d),
        "a stray's bit recorded in another's turn", KNOWN_NONE},
    {"storage runs out", "68:1", 0,
        "the last bit of a lost text: answered before its line, its client"
        " would exit 0 on a (null) line",
        KNOWN_NONE},
    {"a write goes wrong", "30:1", 0,
        "the last bit answered before a line that fails", KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x5a0052b913b21d24),
        "the last bit answered before its line", KNOWN_NONE},
    {"a shell", "-", 0,
        "a shell's bit: blocked, then at its default action, it must not be"
        " answered",
        KNOWN_NONE},
    {"the kill command", "74:2", 0,
        "the kill command's bit: answered, it would end the command",
        KNOWN_NONE},
    {"a sleeper", "-", 0,
        "a sleeper in sigtimedwait for another signal: SIGUSR1 would end it",
        KNOWN_NONE},
    {"a catcher", "70:1", 0,
        "a catcher's bit in a client's turn, taken for the holder's",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x3b661134509236a1),
        "a stray's bit taken for the turn holder's", KNOWN_NONE},
    {"a catcher", "70:1,72:1", 0,
        "an answer merged with a catcher's SIGUSR1: the client must say so at"
        " once, not after 5 s, and not wait forever",
        KNOWN_NONE},
    {"a forger at a client", "70:1,72:1", 0,
        "a SIGUSR1 queued with a siginfo that claims the server's pid: taken"
        " for an answer, the client sends its next bit early",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x7852b8f16b0c2e46),
        "a forged sender taken at its word", KNOWN_NONE},
    {"a reused number, the server stopped mid-step", "59:2,61:1", 0,
        "the server takes client 1's bit, is stopped before it looks at the"
        " sender; client 1 ends, its number goes to a newcomer that starts"
        " two ticks later: a bit taken before the newcomer started must not"
        " be credited to it",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x46a5d23f5de50688),
        "a bit credited to a newcomer that started after it was taken",
        KNOWN_NONE},
    {"a plain receiver that spins, a catcher", "100:1,101:1,103:1", 0,
        "a catcher's SIGUSR2 at a plain receiver, into which the client's bit"
        " merges: sent again, it is recorded twice",
        KNOWN_NONE},
    {"the server and a client held up mid-step", "33:1,39:1", 0,
        "the idle look reads the answer pending here before the server's"
        " status: the server, off the processor with the last bit in hand,"
        " answers between the two, and the client takes it for idle",
        KNOWN_NONE},
    {"a reused number, the newcomer runs while the server looks",
        "59:1,62:1,63:1,65:1", 0,
        "the holder's name as read when the server opened its /proc: the"
        " newcomer has run its program, shown that it waits and taken the"
        " turn since, and its number's stale bit goes down as its first",
        KNOWN_NONE},
    {"a reused number, a peer that quits midway", "4:1,5:2,7:2,8:2", 0,
        "a stale bit held back while a peer's message is under way, its"
        " number a newcomer's that takes the turn: the newcomer's first bit,"
        " taken for the held sender's next, is dropped",
        KNOWN_NONE},
    {"random races", nullptr, UINT64_C(0xaec905c3b143d28d),
        "the same bit held back and then credited to the newcomer, which"
        " holds the turn by then",
        KNOWN_NONE},
    // Faults of the programs that these schedules found, since mended.
    {"a stopped server", "70:1,71:2", 0,
        "stopped for 6 s: at the silence limit the client's wait returned at"
        " once until its next look, a busy loop",
        KNOWN_NONE},
    {"a reused number, a client's", "41:1,43:1,44:1,45:1", 0,
        "client 1 is killed with its last bit pending; its number goes to"
        " client 2, which takes the turn while the bit is still pending: the"
        " server takes it for the newcomer's first bit, and the newcomer,"
        " answered before it sent anything, must say so, not send a line one"
        " bit late",
        KNOWN_NONE},
    {"a reused number, a client's", "39:1", 0,
        "client 1 is killed with a bit pending, which the server takes once"
        " nobody has the number (a channel to nobody); the newcomer with that"
        " number must not be taken for it",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0xcc251a870f965c4a),
        "a channel to nobody taken for a newcomer's", KNOWN_NONE},
    {"a forger at the server", "70:1", 0,
        "a SIGUSR1 queued with a siginfo that claims the sending client's"
        " pid, taken for that client's bit: its line is wrong and it exits 0",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x557c90cdf67a28db),
        "a forged SIGUSR2 at the server, taken for the sending client's bit",
        KNOWN_NONE},
    {"a reused number, a client's", "41:1,43:1,45:1", 0,
        "client 1 is killed with its last bit pending; its number goes to a"
        " newcomer while the server takes that bit: the turn read before the"
        " server's looks paused was acted on after them, and the newcomer took"
        " the pausing server for idle and sent its first bit, one bit late",
        KNOWN_NONE},
    {"a reused number, the server stopped mid-step", "59:1,62:1,71:1", 0,
        "the same, with the server stopped in the middle of its looks",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x15f1871d4c1d5124),
        "a killed client's pending bits continued with a newcomer's (its"
        " tgkill stray no longer merges, in a set of its own)",
        KNOWN_NONE},
    {"two clients, two other /procs", "12:1,13:1,15:1,16:1", 0,
        "each client sees the server through a /proc of its own: their turns"
        " were on locks that the server and the other do not see, and their"
        " bits mixed",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0xd420f115455c308b),
        "a client through another /proc, served as one that takes no turn",
        KNOWN_NONE},
    {"a reused number, a stray at the newcomer", "27:1,29:1,30:1,31:1,32:1", 0,
        "client 2 is killed with its last bit pending, a newcomer gets its"
        " number and a forged SIGUSR1 waits at the newcomer; the server takes"
        " the stale bit for the newcomer's first and answers it, the answer"
        " merges into the forged signal, and the newcomer, taking it for a"
        " stray, finds the server idle and sends its stream a bit behind",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0xbf1d365e4b3bfcb4),
        "the same with a forged SIGUSR1 (SI_QUEUE) at the newcomer: it exits 0"
        " and its line is not printed",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x1acc1bd77b72d0dc),
        "the same with a SIGUSR1 that a thread signaller sent as itself"
        " (SI_TKILL; since that one waits in the thread's own set, it no"
        " longer merges with the answer)",
        KNOWN_NONE},
    // Known to fail: a fault of the programs, not mended yet.
    {"a reused number, a client forked by a catcher", "87:1,90:1,95:1", 0,
        "client 1 is killed with its last bit pending; a newcomer with its"
        " number, forked by a process that catches SIGUSR1, is looked at"
        " with SIGUSR1 caught, runs its program, and the answer to the stale"
        " bit ends it",
        KNOWN_ANSWER_ENDS_NEWCOMER},
    {"random", nullptr, UINT64_C(0x2e3565e94a74c2ad),
        "the same on a busy machine", KNOWN_ANSWER_ENDS_NEWCOMER},
    {"random", nullptr, UINT64_C(0x386c1a95dd7944b7),
        "client 3 is killed with a bit pending; the newcomer with its number,"
        " forked by a process that catches SIGUSR1, is credited with that bit"
        " as a peer that takes no turns; the server is stopped, and the"
        " newcomer's first bit in its turn, after a quiet second, goes after"
        " the stale one: it exits 0 and its line is not printed (mended: the"
        " holder's first bit drops bits its number sent without a turn)",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x79944b576a80b96b),
        "the same with the newcomer stopped for 6 s", KNOWN_NONE},
    // Schedules the simulation itself got wrong once.
    {"random", nullptr, UINT64_C(0xcb603b2aca1c7786),
        "a stop in the middle of a step on the deadline makes the next"
        " deadline come at once, once: no spin",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x3dfe2d1cccdac384),
        "a client that waits 5 s for a stopped server, run late on a busy"
        " machine: its bound counts its own wait, not the machine's delay",
        KNOWN_NONE},
    // A line longer than the pipe: its write blocks until the reader reads.
    {"random", nullptr, UINT64_C(0x81b66e73f5158b3e),
        "a message of 65576 bytes among four others", KNOWN_NONE},
};

// Running and reporting.

typedef struct s_explorer
{
	std::chrono::steady_clock::time_point start;
	std::chrono::steady_clock::time_point progress;
	long                                  schedules;
	long                                  exhaustive;
	long                                  random;
	long                                  random_failed;
	int                                   failures;
	bool                                  keep_going;
	unsigned                              allowed;
	long                                  known_met;
	size_t                                shown; // events of a trace
	bool                                  traced; // --trace was given
	bool                                  replaying; // shows even a pass
	const char                           *only; // scenarios named so
	double                                share; // --cut: seconds each
	std::map<int, long>                   statuses;
	long                                  merges;
	long                                  lines;
	long                                  cut;
	long                                  resent;
	long                                  long_lines;
} t_explorer;

static void count(t_explorer *e, const t_outcome *out)
{
	e->schedules++;
	e->known_met += out->known_met;
	for (int status : out->statuses)
		e->statuses[status]++;
	e->merges += out->merges;
	e->lines += out->lines;
	e->cut += out->cut;
	e->resent += out->resent;
	e->long_lines += out->long_lines;
}

static double seconds_since(std::chrono::steady_clock::time_point t)
{
	return (std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
	            .count());
}

// The last events of the schedule along again.
static void show_trace(
    const t_explorer *e, const t_scenario *sc, t_chooser *again)
{
	const t_outcome traced = run_schedule(sc, again, true, e->allowed);
	const size_t    from =
        traced.trace.size() > e->shown ? traced.trace.size() - e->shown : 0;

	printf("  trace (the last %zu of %zu events):\n",
	    traced.trace.size() - from, traced.trace.size());
	for (size_t i = from; i < traced.trace.size(); i++)
		printf("    %s\n", traced.trace[i].c_str());
	fflush(stdout);
}

static void report(t_explorer *e, const t_scenario *sc, const char *how,
    const char *replay, const std::string &failure, t_chooser *again)
{
	e->failures++;
	printf("simulation: FAILED: scenario \"%s\", %s, after %ld schedules in"
	       " %.2f s:\n  %s\n  replay: simulation --replay \"%s\" %s\n",
	    sc->name.c_str(), how, e->schedules, seconds_since(e->start),
	    failure.c_str(), sc->name.c_str(), replay);
	show_trace(e, sc, again);
}

static void progress(t_explorer *e, const char *doing)
{
	if (seconds_since(e->progress) < 2)
		return;
	e->progress = std::chrono::steady_clock::now();
	printf("simulation: %5.1f s, %ld schedules (%s), %s\n",
	    seconds_since(e->start), e->schedules, doing,
	    e->failures ? "FAILURES" : "every check held so far");
	fflush(stdout);
}

// Every path of one scenario (with --cut, those its share of the time
// allows); false when one failed.
static bool explore(t_explorer *e, const t_scenario *sc)
{
	t_chooser  ch = path_chooser(nullptr);
	long       runs = 0;
	char       doing[128];
	const auto start = std::chrono::steady_clock::now();
	bool       more = true;

	snprintf(doing, sizeof(doing), "exhaustive: %s", sc->name.c_str());
	do
	{
		const t_outcome out = run_schedule(sc, &ch, false, e->allowed);

		count(e, &out);
		runs++;
		e->exhaustive++;
		if (!out.failure.empty())
		{
			const std::string path = path_text(&ch);
			t_chooser         again = path_chooser(path.c_str());
			const std::string how = "exhaustive schedule "
			    + std::to_string(runs) + ", path " + path;

			report(e, sc, how.c_str(), path.c_str(), out.failure, &again);
			return (false);
		}
		progress(e, doing);
		more = next_path(&ch);
	} while (more && (e->share <= 0 || seconds_since(start) < e->share));
	printf("simulation: %-32s %8ld schedules, %s\n", (sc->name + ":").c_str(),
	    runs, more ? "cut short (--cut)" : "every one explored");
	fflush(stdout);
	return (true);
}

static bool run_random(t_explorer *e, const t_family *f, uint64_t seed)
{
	const t_scenario sc = f->draw(seed);
	t_chooser        ch = random_chooser(seed);
	const t_outcome  out = run_schedule(&sc, &ch, false, e->allowed);
	char             text[32];

	count(e, &out);
	e->random++;
	if (out.failure.empty())
		return (true);
	// With --keep-going, the first failing seed is shown, the rest counted.
	if (e->random_failed++ > 0)
		return (false);
	snprintf(text, sizeof(text), "0x%016" PRIx64, seed);
	t_chooser again = random_chooser(seed);
	report(e, &sc, (std::string("random seed ") + text).c_str(), text,
	    out.failure, &again);
	return (false);
}

static const t_scenario *find_scenario(
    const std::vector<t_scenario> &all, const char *name)
{
	for (const t_scenario &sc : all)
		if (sc.name == name)
			return (&sc);
	return (nullptr);
}

static bool replay(t_explorer *e, const std::vector<t_scenario> &all,
    const char *name, const char *path, uint64_t seed)
{
	const t_family *f = family(name);
	if (f && !e->replaying)
		return (run_random(e, f, seed));
	const bool        random = f != nullptr;
	const t_scenario  drawn = random ? f->draw(seed) : t_scenario{};
	const t_scenario *sc = random ? &drawn : find_scenario(all, name);
	if (!sc)
	{
		printf("simulation: no scenario \"%s\"\n", name);
		e->failures++;
		return (false);
	}
	t_chooser       ch = random ? random_chooser(seed) : path_chooser(path);
	const t_outcome out = run_schedule(sc, &ch, false, e->allowed);
	t_chooser       again = random ? random_chooser(seed) : path_chooser(path);
	count(e, &out);
	if (out.failure.empty())
	{
		if (e->replaying)
			show_trace(e, sc, &again);
		return (true);
	}
	report(e, sc, (std::string("regression path ") + path).c_str(), path,
	    out.failure, &again);
	return (false);
}

// A known-failing row must still fail, with its fault not let through.
static bool replay_known(
    t_explorer *e, const std::vector<t_scenario> &all, const t_regression *r)
{
	const t_family   *f = family(r->scenario);
	const bool        random = f != nullptr;
	const t_scenario  drawn = random ? f->draw(r->seed) : t_scenario{};
	const t_scenario *sc = random ? &drawn : find_scenario(all, r->scenario);
	t_chooser ch = random ? random_chooser(r->seed) : path_chooser(r->path);
	char      which[32];

	snprintf(which, sizeof(which), "0x%016" PRIx64, r->seed);
	if (!random)
		snprintf(which, sizeof(which), "%s", r->path);
	if (!sc)
		return (false);
	const t_outcome out = run_schedule(sc, &ch, false, e->allowed & ~r->known);
	count(e, &out);
	if (!out.failure.empty())
	{
		printf("simulation: known fault, not mended yet (\"%s\" %s): %s\n"
		       "  %s\n",
		    r->scenario, which, r->what, out.failure.c_str());
		return (true);
	}
	e->failures++;
	printf("simulation: the known-failing row \"%s\" %s passes now: the"
	       " fault is mended, so drop the row's mark and the check is whole"
	       " again\n",
	    r->scenario, which);
	return (false);
}

// What the schedules went through.
static void say_coverage(const t_explorer *e)
{
	std::string exits;

	for (const auto &status : e->statuses)
		exits += " " + std::to_string(status.second) + " with "
		    + std::to_string(status.first) + ",";
	printf("simulation: clients exited%s %ld signals merged, %ld bits sent"
	       " again, %ld lines printed (%ld longer than a pipe) and %ld cut"
	       " short\n",
	    exits.c_str(), e->merges, e->resent, e->lines, e->long_lines, e->cut);
}

static uint64_t schedule_seed(uint64_t base, long n)
{
	uint64_t state = base * UINT64_C(1000003) + static_cast<uint64_t>(n);

	return (next_random(&state));
}

int main(int ac, char **av)
{
	double                        budget = 20;
	uint64_t                      base = 1;
	t_explorer                    e = {};
	const std::vector<t_scenario> all = exhaustive_scenarios();

	e.start = std::chrono::steady_clock::now();
	e.progress = e.start;
	e.shown = 40;
	for (const t_regression &r : g_regressions)
		e.allowed |= r.known;
	for (int i = 1; i < ac; i++)
	{
		if (strcmp(av[i], "--seconds") == 0 && i + 1 < ac)
			budget = atof(av[++i]);
		else if (strcmp(av[i], "--seed") == 0 && i + 1 < ac)
			base = strtoull(av[++i], nullptr, 0);
		else if (strcmp(av[i], "--keep-going") == 0)
			e.keep_going = true;
		else if (strcmp(av[i], "--trace") == 0 && i + 1 < ac)
		{
			e.shown = strtoul(av[++i], nullptr, 10);
			e.traced = true;
		}
		else if (strcmp(av[i], "--only") == 0 && i + 1 < ac)
			e.only = av[++i];
		else if (strcmp(av[i], "--strict") == 0)
			e.allowed = 0;
		else if (strcmp(av[i], "--cut") == 0)
			e.share = -1;
		else if (strcmp(av[i], "--replay") == 0 && i + 2 < ac)
		{
			e.replaying = e.traced;
			const bool ok = replay(
			    &e, all, av[i + 1], av[i + 2], strtoull(av[i + 2], nullptr, 0));

			say_coverage(&e);
			printf("simulation: the schedule %s\n",
			    ok ? "passes every check" : "fails");
			return (ok ? 0 : 1);
		}
		else
		{
			printf("usage: simulation [--seconds N] [--seed S] [--keep-going]"
			       " [--trace EVENTS] [--only SCENARIO|random[ races]]"
			       " [--strict]"
			       " [--cut]\n"
			       "       simulation [--trace EVENTS] --replay SCENARIO"
			       " PATH|SEED\n");
			return (64);
		}
	}
	if (e.share < 0)
		e.share = budget / 2 / static_cast<double>(all.size());
	printf("simulation: %zu regressions, %zu exhaustive scenarios, then"
	       " random schedules of two families from seed %" PRIu64
	       " for %.0f s in all\n",
	    g_regressions.size(), all.size(), base, budget);
	for (const t_regression &r : g_regressions)
		if (!(r.known ? replay_known(&e, all, &r)
		              : replay(&e, all, r.scenario, r.path, r.seed))
		    && !e.keep_going)
			return (1);
	for (const t_scenario &sc : all)
		if ((!e.only || sc.name.find(e.only) != std::string::npos)
		    && !explore(&e, &sc) && !e.keep_going)
			return (1);
	// The families in turn, each with the seeds the one before had.
	for (long n = 0; seconds_since(e.start) < budget; n++)
	{
		const t_family *f = &g_families[n % 2];

		if (e.only && !strstr(f->name, e.only))
		{
			if (!strstr(g_families[(n + 1) % 2].name, e.only))
				break;
			continue;
		}
		if (!run_random(&e, f, schedule_seed(base, n / 2)) && !e.keep_going)
			return (1);
		progress(&e, f->name);
	}
	const double took = seconds_since(e.start);
	say_coverage(&e);
	if (e.known_met)
		printf("simulation: known faults let through in %ld schedules\n",
		    e.known_met);
	if (e.random_failed)
		printf("simulation: %ld of %ld random schedules failed\n",
		    e.random_failed, e.random);
	printf("simulation: %ld schedules in %.1f s (%ld exhaustive over %zu"
	       " scenarios, %ld random): %.0f schedules a second; %s\n",
	    e.schedules, took, e.exhaustive, all.size(), e.random,
	    static_cast<double>(e.schedules) / took,
	    e.failures ? "SOME FAILED" : "every check held");
	return (e.failures ? 1 : 0);
}
