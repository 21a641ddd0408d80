// A deterministic simulation of one server and several clients: the real
// steps of both programs (server_step.cpp, client_step.cpp) over a
// simulated kernel (sim_kernel.cpp), driven as their loops drive them
// (sim_run.cpp).
//
// The design, in short:
// - The world is one record: processes with one pending slot per signal
//   (a second signal of a kind merges, the first sender's siginfo kept,
//   SIGUSR1 taken first), the turn, simulated time, the server's output.
//   Time moves only when nothing can run (to the nearest deadline), in the
//   server's pauses, and, in random runs, in steps that take a while.
// - A schedule is the list of choices made wherever more than one thing
//   may happen: which process steps, or which fault comes into play (a
//   stray's signal, a kill, a stop, a number given to a newcomer, a write
//   that fails, blocks or is cut, storage running out). Nothing is
//   snapshotted: a schedule is run again from the start along a prefix of
//   choices, and the explorer walks every path of the small scenarios
//   depth first, then runs seeded random ones of larger scenarios until
//   the time given is up.
// - After every step the checks run (sim_run.cpp, sim_kernel.cpp): a
//   client that exits 0 has its exact line printed once, in turn order; no
//   line that no client sent whole, unless peers that take no turns sent
//   some of its bits; no signal to a process that it would end at its
//   default action; no wait that spins; no client left waiting; every
//   failure told within its bound; no failure where no fault came into
//   play.
// - A failing schedule prints its path or seed, a trace of its last
//   events, and the command that replays it; it then belongs in the table
//   of regressions below, replayed first on every run. A fault of the
//   programs that is known and not mended yet has a row there that must go
//   on failing; meanwhile the other schedules let it happen as the real
//   program would, or keep out of its way (sim.h, t_known).
//
// simulation [--seconds N] [--seed S] [--keep-going] [--trace EVENTS]
//            [--only SCENARIO|random] [--strict] [--cut]
// --strict lets no known fault through; --cut gives each exhaustive
// scenario at most its share of half the time (for slow builds).
// simulation [--trace EVENTS] --replay SCENARIO PATH|SEED
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "sim.h"

uint64_t next_random(uint64_t *state)
{
	uint64_t z = (*state += UINT64_C(0x9e3779b97f4a7c15));

	z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
	z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
	return (z ^ (z >> 31));
}

int choose(t_chooser *ch, const std::vector<double> &weights)
{
	const int n = static_cast<int>(weights.size());
	int       pick = 0;

	if (n <= 1)
		return (0);
	if (ch->mode == CHOOSE_RANDOM)
	{
		double total = 0;

		for (double w : weights)
			total += w;
		double r = static_cast<double>(next_random(&ch->rng) >> 11)
		    / static_cast<double>(UINT64_C(1) << 53) * total;
		while (pick < n - 1 && r >= weights[static_cast<size_t>(pick)])
			r -= weights[static_cast<size_t>(pick++)];
		return (pick);
	}
	if (ch->at < ch->path.size())
		pick = ch->path[ch->at];
	else
		ch->path.push_back(0);
	if (ch->at < ch->width.size())
		ch->stale = ch->stale || ch->width[ch->at] != n;
	else
		ch->width.push_back(n);
	if (pick >= n)
	{
		ch->stale = true;
		pick = 0;
	}
	ch->at++;
	return (pick);
}

int choose_n(t_chooser *ch, int n)
{
	return (choose(ch, std::vector<double>(static_cast<size_t>(n), 1)));
}

// The next path depth first; false when every one has been run.
static bool next_path(t_chooser *ch)
{
	ch->path.resize(ch->at);
	ch->width.resize(ch->at);
	while (!ch->path.empty() && ch->path.back() + 1 >= ch->width.back())
	{
		ch->path.pop_back();
		ch->width.pop_back();
	}
	if (ch->path.empty())
		return (false);
	ch->path.back()++;
	ch->at = 0;
	return (true);
}

// "3:1,17:2": the choices that were not the first option.
static std::string path_text(const t_chooser *ch)
{
	std::string text;

	for (size_t i = 0; i < ch->path.size() && i < ch->at; i++)
		if (ch->path[i] != 0)
			text += (text.empty() ? "" : ",") + std::to_string(i) + ":"
			    + std::to_string(ch->path[i]);
	return (text.empty() ? "-" : text);
}

static t_chooser path_chooser(const char *text)
{
	t_chooser ch = {};

	ch.mode = CHOOSE_PATH;
	for (const char *p = text; p && *p && *p != '-';)
	{
		char        *end;
		const size_t at = strtoul(p, &end, 10);
		const int    pick = (*end == ':') ? atoi(end + 1) : 0;

		if (ch.path.size() <= at)
			ch.path.resize(at + 1, 0);
		ch.path[at] = pick;
		p = strchr(end, ',');
		p = p ? p + 1 : nullptr;
	}
	return (ch);
}

static t_chooser random_chooser(uint64_t seed)
{
	t_chooser ch = {};

	ch.mode = CHOOSE_RANDOM;
	ch.rng = seed;
	return (ch);
}

// The scenarios.

static const std::vector<std::string> g_pair = {"a", "bc"};

static t_scenario pair_with(const char *name)
{
	t_scenario sc;

	sc.name = name;
	sc.texts = g_pair;
	sc.write_faults = 0;
	sc.newcomer_text = "z";
	sc.busy = false;
	return (sc);
}

// The stray's id: after the server and the two clients.
static t_scenario pair_and_stray(const char *name, t_kind kind)
{
	t_scenario sc = pair_with(name);

	sc.strays = {kind};
	sc.tokens = {t_token{TOKEN_STRAY, 3, KIND_CLIENT, false}};
	return (sc);
}

static t_scenario pair_and_fault(const char *name, t_token_kind kind, int who)
{
	t_scenario sc = pair_with(name);

	sc.tokens = {t_token{kind, who, KIND_CLIENT, false}};
	return (sc);
}

static std::vector<t_scenario> exhaustive_scenarios(void)
{
	std::vector<t_scenario> all;

	all.push_back(pair_with("two clients"));
	all.push_back(pair_and_stray("a catcher", KIND_CATCHER));
	all.push_back(pair_and_stray("a shell", KIND_SHELL));
	all.push_back(pair_and_stray("the kill command", KIND_KILL));
	all.push_back(pair_and_stray("a sleeper", KIND_SLEEPER));
	all.push_back(pair_and_fault("a death", TOKEN_KILL, -1));
	all.push_back(pair_and_fault("a stopped server", TOKEN_STOP, 0));
	all.push_back(pair_and_fault("a stopped client", TOKEN_STOP, -1));
	all.push_back(pair_and_fault("the server killed", TOKEN_KILL_SERVER, 0));
	all.push_back(pair_and_fault("storage runs out", TOKEN_LOSE_TEXT, 0));
	t_scenario writes = pair_with("a write goes wrong");
	writes.write_faults = 1;
	all.push_back(writes);
	// One client killed at any point, its number given to a newcomer at any
	// point after: the newcomer is the second client, or a stray.
	for (t_kind newcomer : {KIND_CLIENT, KIND_CATCHER})
	{
		t_scenario reuse = pair_and_fault(newcomer == KIND_CLIENT
		        ? "a reused number, a client's"
		        : "a reused number, a stray's",
		    TOKEN_KILL, -1);
		reuse.texts = {"bc"};
		reuse.tokens.push_back(t_token{TOKEN_REUSE, -1, newcomer, false});
		all.push_back(reuse);
	}
	return (all);
}

static int below(uint64_t *rng, int n)
{
	return (static_cast<int>(next_random(rng) % static_cast<uint64_t>(n)));
}

// A larger scenario, all of it from the seed: three to five clients with
// texts of one to eight characters, a few strays and several faults.
static t_scenario random_scenario(uint64_t seed)
{
	static const t_kind kinds[] = {
	    KIND_CATCHER, KIND_SHELL, KIND_KILL, KIND_SLEEPER};
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz !?~";
	t_scenario        sc;
	uint64_t          rng = seed ^ UINT64_C(0x5eed);
	const int         clients = 3 + below(&rng, 3);

	sc.name = "random";
	for (int i = 0; i < clients; i++)
	{
		std::string text(1, static_cast<char>('A' + i));

		for (int n = below(&rng, 8); n > 0; n--)
			text += letters[below(&rng, sizeof(letters) - 1)];
		sc.texts.push_back(text);
		sc.starts.push_back(below(&rng, 4) == 0 ? 0 : below(&rng, 60) * g_ms);
	}
	for (int n = below(&rng, 4); n > 0; n--)
	{
		sc.strays.push_back(kinds[below(&rng, 4)]);
		sc.tokens.push_back(t_token{TOKEN_STRAY,
		    clients + static_cast<int>(sc.strays.size()), KIND_CLIENT, false});
	}
	for (int n = below(&rng, 3); n > 0; n--)
		sc.tokens.push_back(t_token{TOKEN_KILL, -1, KIND_CLIENT, false});
	for (int n = below(&rng, 3); n > 0; n--)
		sc.tokens.push_back(
		    t_token{TOKEN_STOP, below(&rng, 2) ? 0 : -1, KIND_CLIENT, false});
	if (below(&rng, 3) == 0)
		sc.tokens.push_back(t_token{TOKEN_REUSE, -1,
		    below(&rng, 2) ? KIND_CLIENT : KIND_CATCHER, false});
	if (below(&rng, 5) == 0)
		sc.tokens.push_back(t_token{TOKEN_LOSE_TEXT, 0, KIND_CLIENT, false});
	if (below(&rng, 10) == 0)
		sc.tokens.push_back(t_token{TOKEN_KILL_SERVER, 0, KIND_CLIENT, false});
	sc.write_faults = below(&rng, 4);
	sc.newcomer_text = "new";
	sc.busy = below(&rng, 4) != 0;
	return (sc);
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

static const t_regression g_regressions[] = {
    // Each caught a fault planted in the steps to try the simulation.
    {"a catcher", "70:1,72:1,73:1", 0,
        "a catcher's SIGUSR1 comes before the answer to the last bit: taken"
        " for an answer, it would end the client with exit 0 and no line",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x1653563260ed4ed7),
        "an answer from another than the server, counted", KNOWN_NONE},
    {"a catcher", "31:1", 0,
        "a catcher's bit in the middle of a client's turn: recorded without"
        " the turn check, it shifts that client's bits",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0xecd6786e7d9c2fc9),
        "a stray's bit recorded in another's turn", KNOWN_NONE},
    {"storage runs out", "68:1", 0,
        "the last bit of a lost text: answered before its line, its client"
        " would exit 0 on a (null) line",
        KNOWN_NONE},
    {"a write goes wrong", "30:1", 0,
        "the last bit answered before a line that fails", KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x9496953d04377d0d),
        "the last bit answered early; a kill command answered", KNOWN_NONE},
    {"a shell", "-", 0,
        "a shell's bit: blocked, then at its default action, it must not be"
        " answered",
        KNOWN_NONE},
    {"the kill command", "73:1", 0,
        "the kill command's bit: answered, it would end the command",
        KNOWN_NONE},
    {"a sleeper", "-", 0,
        "a sleeper in sigtimedwait for another signal: SIGUSR1 would end it",
        KNOWN_NONE},
    {"a catcher", "70:1", 0,
        "a catcher's bit in a client's turn, taken for the holder's",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x7d1fce0ab8855d05),
        "a stray's bit taken for the turn holder's", KNOWN_NONE},
    {"a catcher", "70:1,72:1", 0,
        "an answer merged with a catcher's SIGUSR1: the client must say so at"
        " once, not after 5 s, and not wait forever",
        KNOWN_NONE},
    // Faults of the programs that these schedules found, since mended.
    {"a stopped server", "70:1,71:2", 0,
        "stopped for 6 s: at the silence limit the client's wait returned at"
        " once until its next look, a busy loop",
        KNOWN_NONE},
    {"a reused number, a client's", "40:1,41:1,42:1", 0,
        "client 2 is killed with its last bit pending; its number goes to"
        " client 3, which takes the turn while the bit is still pending: the"
        " server takes it for the newcomer's first bit, and the newcomer,"
        " answered before it sent anything, must say so, not send a line one"
        " bit late",
        KNOWN_NONE},
    {"a reused number, a client's", "39:1,40:1,42:1,43:1,44:1", 0,
        "client 1 is killed mid-message; its number goes to client 2 after a"
        " quiet second, before the server has dropped the message: the bit"
        " was admitted through the old, ended channel and answered to nobody",
        KNOWN_NONE},
    {"random", nullptr, UINT64_C(0x915355d337d2afb7),
        "client 1 is killed with a bit pending, which the server takes once"
        " nobody has the number (a channel to nobody); the newcomer with that"
        " number was taken for it and sent no answer",
        KNOWN_NONE},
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
	const char                           *only; // scenarios named so
	double                                share; // --cut: seconds each
	std::map<int, long>                   statuses;
	long                                  merges;
	long                                  lines;
	long                                  cut;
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
}

static double seconds_since(std::chrono::steady_clock::time_point t)
{
	return (std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
	            .count());
}

static void report(t_explorer *e, const t_scenario *sc, const char *how,
    const char *replay, const std::string &failure, t_chooser *again)
{
	const t_outcome traced = run_schedule(sc, again, true, e->allowed);
	const size_t    from =
        traced.trace.size() > e->shown ? traced.trace.size() - e->shown : 0;

	e->failures++;
	printf("simulation: FAILED: scenario \"%s\", %s, after %ld schedules in"
	       " %.2f s:\n  %s\n  replay: simulation --replay \"%s\" %s\n"
	       "  trace (the last %zu of %zu events):\n",
	    sc->name.c_str(), how, e->schedules, seconds_since(e->start),
	    failure.c_str(), sc->name.c_str(), replay, traced.trace.size() - from,
	    traced.trace.size());
	for (size_t i = from; i < traced.trace.size(); i++)
		printf("    %s\n", traced.trace[i].c_str());
	fflush(stdout);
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

static bool run_random(t_explorer *e, uint64_t seed)
{
	const t_scenario sc = random_scenario(seed);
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
	if (strcmp(name, "random") == 0)
		return (run_random(e, seed));
	const t_scenario *sc = find_scenario(all, name);
	if (!sc)
	{
		printf("simulation: no scenario \"%s\"\n", name);
		e->failures++;
		return (false);
	}
	t_chooser       ch = path_chooser(path);
	const t_outcome out = run_schedule(sc, &ch, false, e->allowed);
	count(e, &out);
	if (out.failure.empty())
		return (true);
	t_chooser again = path_chooser(path);
	report(e, sc, (std::string("regression path ") + path).c_str(), path,
	    out.failure, &again);
	return (false);
}

// A known-failing row must still fail, with its fault not let through.
static bool replay_known(
    t_explorer *e, const std::vector<t_scenario> &all, const t_regression *r)
{
	const bool        random = strcmp(r->scenario, "random") == 0;
	const t_scenario  drawn = random_scenario(r->seed);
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
			e.shown = strtoul(av[++i], nullptr, 10);
		else if (strcmp(av[i], "--only") == 0 && i + 1 < ac)
			e.only = av[++i];
		else if (strcmp(av[i], "--strict") == 0)
			e.allowed = 0;
		else if (strcmp(av[i], "--cut") == 0)
			e.share = -1;
		else if (strcmp(av[i], "--replay") == 0 && i + 2 < ac)
		{
			const bool ok = replay(
			    &e, all, av[i + 1], av[i + 2], strtoull(av[i + 2], nullptr, 0));

			printf("simulation: the schedule %s\n",
			    ok ? "passes every check" : "fails");
			return (ok ? 0 : 1);
		}
		else
		{
			printf("usage: simulation [--seconds N] [--seed S] [--keep-going]"
			       " [--trace EVENTS] [--only SCENARIO|random] [--strict]"
			       " [--cut]\n"
			       "       simulation [--trace EVENTS] --replay SCENARIO"
			       " PATH|SEED\n");
			return (64);
		}
	}
	if (e.share < 0)
		e.share = budget / 2 / static_cast<double>(all.size());
	printf("simulation: %zu regressions, %zu exhaustive scenarios, then"
	       " random schedules from seed %" PRIu64 " for %.0f s in all\n",
	    sizeof(g_regressions) / sizeof(*g_regressions), all.size(), base,
	    budget);
	for (const t_regression &r : g_regressions)
		if (!(r.known ? replay_known(&e, all, &r)
		              : replay(&e, all, r.scenario, r.path, r.seed))
		    && !e.keep_going)
			return (1);
	for (const t_scenario &sc : all)
		if ((!e.only || sc.name.find(e.only) != std::string::npos)
		    && !explore(&e, &sc) && !e.keep_going)
			return (1);
	for (long n = 0; seconds_since(e.start) < budget
	     && (!e.only || strcmp(e.only, "random") == 0);
	     n++)
	{
		if (!run_random(&e, schedule_seed(base, n)) && !e.keep_going)
			return (1);
		progress(&e, "random");
	}
	const double took = seconds_since(e.start);
	std::string  exits;
	for (const auto &status : e.statuses)
		exits += " " + std::to_string(status.second) + " with "
		    + std::to_string(status.first) + ",";
	printf("simulation: clients exited%s %ld signals merged, %ld lines"
	       " printed and %ld cut short\n",
	    exits.c_str(), e.merges, e.lines, e.cut);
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
