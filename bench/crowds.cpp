// Crowds: N clients started at once against the same N one after
// another, in turn in each round, so that the only difference is the
// crowd (one client at once is one client in a row). On every CPU, and on
// three of them where there are more, since a crowd's start-up weighs
// most on few.
#include <algorithm>
#include "bench.h"

const int g_crowds[] = {1, 10, 100, 500};
const int g_crowd_count = 4;
// Runs of each a round: the small crowds are short, and noisy.
const int g_crowd_runs[] = {20, 2, 1, 1};
const int g_few_cpus = 3;

// Seconds from the first fork until every line is in and every client
// has ended: all started at once, or each once the one before has ended.
static double crowd(t_server &s, int n, bool at_once, const cpu_set_t *cpus)
{
	std::vector<std::string> sent;
	std::vector<std::string> got;
	std::vector<pid_t>       pids;
	bool                     well = true;

	sent.reserve(static_cast<size_t>(n));
	got.reserve(static_cast<size_t>(n));
	pids.reserve(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
	{
		const std::string m = "client " + std::to_string(i) + " ";

		sent.push_back(m + std::string(100 - m.size(), 'm'));
	}
	const double start = seconds_now();
	for (const std::string &m : sent)
	{
		pids.push_back(
		    spawn({g_dir + "/client", std::to_string(s.pid), m}, cpus));
		if (!at_once)
			well = exited_well(pids.back()) && well;
	}
	for (pid_t pid : pids)
		well = (!at_once || exited_well(pid)) && well;
	const double elapsed = seconds_now() - start;
	for (int i = 0; i < n; i++)
		got.push_back(next_line(s));
	std::sort(sent.begin(), sent.end());
	std::sort(got.begin(), got.end());
	if (!well || got != sent)
		fail("in a crowd, a message arrived damaged or a client failed");
	return (elapsed);
}

struct t_crowd_rounds
{
	std::vector<double> at_once;
	std::vector<double> in_a_row;
	std::vector<double> vs;
};

// One round of every crowd on cpus (null: all of them).
static void crowd_round(t_crowd_rounds *rows, const cpu_set_t *cpus, int round)
{
	t_server s = start_server(cpus, cpus);

	for (int c = 0; c < g_crowd_count; c++)
	{
		std::vector<double> at_once;
		std::vector<double> in_a_row;

		for (int i = 0; i < g_crowd_runs[c]; i++)
		{
			const bool first = (round + i) % 2 == 0;

			for (bool now : {first, !first})
				(now ? at_once : in_a_row)
				    .push_back(crowd(s, g_crowds[c], now, cpus));
		}
		rows[c].at_once.push_back(median(at_once));
		rows[c].in_a_row.push_back(median(in_a_row));
		rows[c].vs.push_back(median(at_once) / median(in_a_row));
	}
	stop_server(s);
}

void crowds(int rounds)
{
	const bool     few = cpu_count() > g_few_cpus;
	t_crowd_rounds all[g_crowd_count];
	t_crowd_rounds three[g_crowd_count];

	for (int round = 0; round < rounds; round++)
	{
		crowd_round(all, nullptr, round);
		if (!few)
			continue;
		const cpu_set_t set = cpus_of({nth_cpu(3 * round),
		    nth_cpu(3 * round + 1), nth_cpu(3 * round + 2)});
		crowd_round(three, &set, round);
	}
	FILE *csv = open_csv("crowds.csv",
	    "cpus,clients,at_once_s,at_once_s_low,at_once_s_high,in_a_row_s,"
	    "in_a_row_s_low,in_a_row_s_high,vs_in_a_row,vs_in_a_row_low,"
	    "vs_in_a_row_high");
	printf("Crowds: N clients with 100-byte messages, started at once or one"
	       " after another\n(each once the one before has ended), from the"
	       " first fork until every line is in\nand every client has ended;"
	       " in turn in each round (N = 1: %d of each a round,\nN = 10: %d,"
	       " else %d), the server and the clients on the CPUs named (three:"
	       " the\nround's next three); at once vs in a row: each round's"
	       " ratio. Target: at most 1.05\n\n",
	    g_crowd_runs[0], g_crowd_runs[1], g_crowd_runs[2]);
	printf("%-8s %7s  %-26s %-26s %s\n", "CPUs", "clients", "at once (s)",
	    "in a row (s)", "at once vs in a row");
	for (int set = 0; set < (few ? 2 : 1); set++)
		for (int c = 0; c < g_crowd_count; c++)
		{
			const t_crowd_rounds &row = set == 0 ? all[c] : three[c];
			const std::string     cpus =
                set == 0 ? "all " + std::to_string(cpu_count()) : "three";
			const t_spread v = spread_of(row.vs);

			printf("%-8s %7d  %-26s %-26s %s (%s)\n", cpus.c_str(), g_crowds[c],
			    with_range(spread_of(row.at_once), "%.4f").c_str(),
			    with_range(spread_of(row.in_a_row), "%.4f").c_str(),
			    with_range(v, "%.2f").c_str(),
			    v.median <= 1.05 ? "met" : "not met");
			fprintf(csv, "%s,%d", set == 0 ? "all" : "three", g_crowds[c]);
			csv_spread(csv, spread_of(row.at_once), "%.4f");
			csv_spread(csv, spread_of(row.in_a_row), "%.4f");
			csv_spread(csv, v, "%.3f");
			fputc('\n', csv);
		}
	fclose(csv);
	printf("\n");
}
