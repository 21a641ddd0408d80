// The short message: one character, 14 bits, from the fork to the
// sender's exit (after the last answer, which comes once the line is
// written), for the client, the minimal sender (the least a sender can do
// and still be served), the checked sender (the same, making every call
// the client makes before its first bit), and true, which sends nothing;
// the floors linked as the client is, and the same linked dynamically
// beside them.
#include <unistd.h>
#include "bench.h"

#ifndef BENCH_STATIC
# define BENCH_STATIC 0
#endif

// How the benchmark's own floors are linked: as the client is.
static const char *const g_linked = BENCH_STATIC ? "static" : "dynamic";

enum e_short
{
	CLIENT,
	MINIMAL,
	CHECKED,
	MINIMAL_DYNAMIC,
	OWN_TRUE,
	BIN_TRUE,
	SENDERS,
};

static double time_true(const std::string &program)
{
	const double start = seconds_now();
	const pid_t  pid = spawn({program}, nullptr);

	if (!exited_well(pid))
		fail("true failed");
	return (seconds_now() - start);
}

static double time_one(t_server &s, e_short who)
{
	switch (who)
	{
	case CLIENT:
		return (time_client(s, "m", nullptr));
	case MINIMAL:
		return (time_sender(s, g_own + "/minimal_sender", "m", nullptr));
	case CHECKED:
		return (time_sender(s, g_own + "/checked_sender", "m", nullptr));
	case MINIMAL_DYNAMIC:
		return (
		    time_sender(s, g_own + "/minimal_sender_dynamic", "m", nullptr));
	case OWN_TRUE:
		return (time_true(g_own + "/bench_true"));
	default:
		return (time_true("/bin/true"));
	}
}

// target 0: a figure for comparison, with no target of its own.
static void ratio_row(const std::string &what, const t_spread &s, double target)
{
	printf("%-40s %7.2f    %-17s", what.c_str(), s.median,
	    range(s, "%.2f").c_str());
	if (target > 0)
		printf(" target: at most %.2f (%s)", target,
		    s.median <= target ? "met" : "not met");
	printf("\n");
}

// Each round runs them batch times each, in turn, each going first in
// turn, and keeps each one's median.
void short_message(int rounds, int batch)
{
	const std::string linked = std::string(" (") + g_linked + ")";
	const std::string names[SENDERS] = {"the client" + linked,
	    "the minimal sender" + linked, "the checked sender" + linked,
	    "the minimal sender (dynamic)", "the benchmark's own true" + linked,
	    "/bin/true (dynamic)"};
	// The figure's labels.
	const char *const   keys[SENDERS] = {"client", "minimal sender",
	      "checked sender", "minimal (dynamic)", "own true", "/bin/true"};
	t_server            s = start_server(nullptr, nullptr);
	std::vector<double> us[SENDERS];
	std::vector<double> vs[SENDERS];

	for (int round = 0; round < rounds; round++)
	{
		std::vector<double> runs[SENDERS];

		for (int i = 0; i < batch; i++)
			for (int k = 0; k < SENDERS; k++)
			{
				const int who = (i + k) % SENDERS;

				runs[who].push_back(time_one(s, static_cast<e_short>(who)));
			}
		for (int who = 0; who < SENDERS; who++)
			us[who].push_back(median(runs[who]) * 1e6);
		for (int who = 0; who < SENDERS; who++)
			vs[who].push_back(us[CLIENT].back() / us[who].back());
	}
	stop_server(s);
	FILE *csv = open_csv("short.csv", "who,us,us_low,us_high");
	printf("The short message: one character, 14 bits, from fork to exit, after"
	       " the last answer\n(%d rounds of %d runs each, in turn; each round's"
	       " median, then the median of the\nrounds and the lowest and highest"
	       " round; unpinned)\n\n",
	    rounds, batch);
	for (int who = 0; who < SENDERS; who++)
	{
		const t_spread t = spread_of(us[who]);

		printf("%-40s %7.0f us %s\n", names[who].c_str(), t.median,
		    range(t, "%.0f").c_str());
		fprintf(csv, "%s", keys[who]);
		csv_spread(csv, t, "%.1f");
		fputc('\n', csv);
	}
	fclose(csv);
	ratio_row(
	    "client vs the minimal sender" + linked, spread_of(vs[MINIMAL]), 1.10);
	ratio_row(
	    "client vs the checked sender" + linked, spread_of(vs[CHECKED]), 1.05);
	ratio_row("client vs true" + linked, spread_of(vs[OWN_TRUE]), 1.40);
	ratio_row("client vs the minimal sender (dynamic)",
	    spread_of(vs[MINIMAL_DYNAMIC]), 0);
	ratio_row("client vs /bin/true (dynamic)", spread_of(vs[BIN_TRUE]), 0);
	printf("\n");
}
