// The placed rounds: throughput, what its copy and writes cost, and
// admission, each round on two fixed CPUs, on one CPU and unpinned.
//
// Each round takes the next pair of CPUs (0+1, 2+3, ...): the server or a
// reference's receiver on the first, the client or a reference's sender on
// the second; then everything on the first alone; then anywhere. So each
// round holds the pair against references that ran where it ran, and the
// rounds' spread is, pinned, the spread between CPU pairs, which the
// output names. Unpinned, the CPUs a pair of processes gets move its round
// trip by up to twice here: that row is given as its range alone.
//
// The handler-less references run before the pair's message and again
// after it, and the faster of the two counts: a machine whose speed
// drifts within the round cannot give the pair a better moment than the
// references had.
//
// The pair is timed in flow: its n-byte message (fork to exit) less the
// one-character message of the same round and placement (the quickest of
// a few, so that the difference never flatters the pair), which pays
// every fixed cost a message has (fork, exec, the
// client's checks, the turn, admission, the first bit's wake-up, the
// exit); what is left is the 7 x (n - 1) bits between them, with their
// characters appended and written. That needs no change to the programs
// and no watcher beside them, which would take a processor of its own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include "libxel.h"
#include "xel_printf.h"
#include "bench.h"

const size_t g_sizes[] = {1024, 16384, 131071};
const int    g_sizes_count = 3;
const int    g_one_character_runs = 5;
const int    g_admission_runs = 8;

// Above this, the pair against the fastest reference means the
// references were measured wrong: nothing carries a bit faster than a
// round trip.
const double g_ceiling = 1.00;

// One placement and size, a figure of each round.
struct t_rounds
{
	std::vector<double>      refs[DISCIPLINES];
	std::vector<double>      vs[DISCIPLINES];
	std::vector<double>      pair; // bits per second in flow
	std::vector<double>      vs_fastest;
	std::vector<int>         fastest;
	std::vector<double>      whole; // the message, fork to exit
	std::vector<double>      one_character;
	std::vector<double>      copy_share;
	std::vector<double>      writes_share;
	std::vector<double>      server_cpu;
	std::vector<double>      server_faults;
	std::vector<std::string> cpus;
	long                     peak;
};

struct t_admission
{
	std::vector<double>      server;
	std::vector<double>      bare;
	std::vector<double>      admission;
	std::vector<std::string> cpus;
};

t_rounds    g_rounds[PLACEMENTS][g_sizes_count];
t_admission g_admission[PLACEMENTS];
int         g_round_count;

// ---- the shares
// --------------------------------------------------------------

// Building a text of n letters the way the server does: one letter at a
// time, each a new text joined to the text so far.
static double growing_text_seconds(size_t n)
{
	const char   one[2] = {'m', '\0'};
	const double start = seconds_now();
	char        *text = xel_strdup("");

	for (size_t i = 0; i < n && text; i++)
	{
		char *letter = xel_strdup(one);
		char *joined = xel_strjoinfree(text, letter);

		if (!joined)
		{
			free(text);
			free(letter);
		}
		text = joined;
	}
	const double elapsed = seconds_now() - start;
	if (!text || xel_strlen(text) != n)
		fail("the growing text ran out of storage");
	free(text);
	return (elapsed);
}

// Writing a line of n letters the way the server does, into a file in
// memory as the benchmark's server writes: one write a byte.
static double writes_seconds(size_t n)
{
	const std::string line(n, 'm');
	const int         file = memfd_create("lines", MFD_CLOEXEC);

	if (file < 0 || dup2(file, 1) != 1)
		return (-1);
	const double start = seconds_now();
	const int    wrote = xel_printf("%s\n", line.c_str());
	const double elapsed = seconds_now() - start;
	return (wrote == static_cast<int>(n + 1) ? elapsed : -1);
}

// ---- one round
// ---------------------------------------------------------------

static void one_size(t_rounds &r, t_server &s, const t_place &p, size_t n)
{
	const std::string   message(n, 'm');
	const long          bits = 7 * static_cast<long>(n + 1);
	std::vector<double> one(g_one_character_runs);

	for (int how = 0; how < DISCIPLINES; how++)
		r.refs[how].push_back(
		    reference_rate(static_cast<e_discipline>(how), bits, p));
	std::generate(one.begin(), one.end(),
	    [&]()
	    {
		    return (time_client(s, "m", sender_cpus(p)));
	    });
	const double cpu = cpu_seconds(s.pid);
	const double faults = page_faults(s.pid);
	const double whole = time_client(s, message, sender_cpus(p));
	r.server_cpu.push_back(cpu_seconds(s.pid) - cpu);
	r.server_faults.push_back(page_faults(s.pid) - faults);
	// The handler-less ones again after the pair: the faster of the two
	// counts, the best the machine gave around the pair.
	for (int how = TAKE_SPIN; how < DISCIPLINES; how++)
		r.refs[how].back() = std::max(r.refs[how].back(),
		    reference_rate(static_cast<e_discipline>(how), bits, p));
	const double quickest = *std::min_element(one.begin(), one.end());
	const double in_flow = whole - quickest;
	if (in_flow <= 0)
		fail("a message took less time than one character");
	r.whole.push_back(whole);
	r.one_character.push_back(quickest);
	r.pair.push_back(static_cast<double>(7 * (n - 1)) / in_flow);
	int fastest = -1;
	for (int how = 0; how < DISCIPLINES; how++)
	{
		r.vs[how].push_back(r.pair.back() / r.refs[how].back());
		if (pays_as_the_pair(static_cast<e_discipline>(how))
		    && (fastest < 0 || r.refs[how].back() > r.refs[fastest].back()))
			fastest = how;
	}
	r.fastest.push_back(fastest);
	r.vs_fastest.push_back(r.vs[fastest].back());
	r.copy_share.push_back(
	    measured_in_child(receiver_cpus(p), growing_text_seconds, n) / in_flow);
	r.writes_share.push_back(
	    measured_in_child(receiver_cpus(p), writes_seconds, n) / in_flow);
	r.cpus.push_back(p.cpus);
}

// The first round trips of new senders, to the server and to a bare
// receiver placed as the server is, in turn.
static void admission_round(t_admission &a, t_server &s, const t_place &p)
{
	std::vector<double> server;
	std::vector<double> bare;

	for (int i = 0; i < g_admission_runs; i++)
	{
		server.push_back(first_trip(s.pid, sender_cpus(p), nullptr));
		if (next_line(s) != "m")
			fail("the minimal sender's message arrived damaged");
		t_receiver r = start_bare_receiver(p);
		bare.push_back(first_trip(r.pid, sender_cpus(p), &r));
		stop_receiver(r);
	}
	a.server.push_back(median(server) * 1e6);
	a.bare.push_back(median(bare) * 1e6);
	a.admission.push_back(a.server.back() - a.bare.back());
	a.cpus.push_back(p.cpus);
}

void placed_rounds(int rounds)
{
	const double start = seconds_now();

	g_round_count = rounds;
	for (int round = 0; round < rounds; round++)
	{
		for (int where = 0; where < PLACEMENTS; where++)
		{
			if (!placement_runs(static_cast<e_placement>(where)))
				continue;
			const t_place p = placement(static_cast<e_placement>(where), round);
			t_server      s = start_server(receiver_cpus(p), sender_cpus(p));

			for (int k = 0; k < g_sizes_count; k++)
				one_size(g_rounds[where][k], s, p, g_sizes[k]);
			admission_round(g_admission[where], s, p);
			g_rounds[where][g_sizes_count - 1].peak = peak_kib(s.pid);
			stop_server(s);
		}
		fprintf(stderr, "bench: placed round %d of %d done, %.0f s\n",
		    round + 1, rounds, seconds_now() - start);
	}
}

// ---- output
// ------------------------------------------------------------------

static std::string percent(const t_spread &s)
{
	char cell[64];

	snprintf(cell, sizeof(cell), "%.1f %% (%.1f - %.1f)", 100 * s.median,
	    100 * s.low, 100 * s.high);
	return (cell);
}

// A ratio of the pair's over a reference: pinned, its median and range;
// unpinned, its range alone; unless the reference ran below the pair
// (pinned: in most rounds; unpinned: in every round).
static std::string ratio_cell(const t_spread &s, e_placement where)
{
	char cell[64];

	if (where == UNPINNED ? s.low > g_ceiling : s.median > g_ceiling)
		return ("slower than the pair");
	if (where == UNPINNED)
		snprintf(cell, sizeof(cell), "range %.2f - %.2f", s.low, s.high);
	else
		return (with_range(s, "%.2f"));
	return (cell);
}

// Where the lowest and highest rounds ran: the spread between CPU pairs.
static std::string ratio_with_cpus(const t_rounds &r, e_placement where)
{
	const t_spread s = spread_of(r.vs_fastest);
	char           cell[160];

	if (where == UNPINNED)
		return (ratio_cell(s, where));
	snprintf(cell, sizeof(cell), "%.2f (%.2f on %s - %.2f on %s)", s.median,
	    s.low, r.cpus[s.low_at].c_str(), s.high, r.cpus[s.high_at].c_str());
	return (cell);
}

static bool reference_wrong(const t_rounds &r)
{
	return (median(r.vs_fastest) > g_ceiling);
}

static std::string fastest_counts(const t_rounds &r)
{
	std::string said;

	for (int how = 0; how < DISCIPLINES; how++)
	{
		const long times = std::count(r.fastest.begin(), r.fastest.end(), how);

		if (times > 0)
			said += std::string(said.empty() ? "" : ", ")
			    + g_discipline_names[how] + " in " + std::to_string(times);
	}
	return (said);
}

static void print_block(e_placement where, int k)
{
	const t_rounds &r = g_rounds[where][k];
	std::string     cpus;

	for (size_t i = 0; i < r.cpus.size() && where != UNPINNED; i++)
		if (std::find(r.cpus.begin(), r.cpus.begin() + static_cast<long>(i),
		        r.cpus[i])
		    == r.cpus.begin() + static_cast<long>(i))
			cpus += (cpus.empty() ? " over " : ", ") + r.cpus[i];
	printf("%s, %zu B, %d rounds%s\n", g_placement_names[where], g_sizes[k],
	    g_round_count, cpus.c_str());
	printf("  %-16s %9s  %-20s %s\n", "reference", "trips/s",
	    "(lowest - highest)", "pair vs it");
	for (int how = 0; how < DISCIPLINES; how++)
	{
		const t_spread rate = spread_of(r.refs[how]);

		printf("  %-16s %9.0f  %-20s %s\n", g_discipline_names[how],
		    rate.median, range(rate, "%.0f").c_str(),
		    ratio_cell(spread_of(r.vs[how]), where).c_str());
	}
	const t_spread pair = spread_of(r.pair);
	printf("  %-16s %9.0f  %-20s bits/s, in flow\n", "the pair", pair.median,
	    range(pair, "%.0f").c_str());
	printf("  a message %s s, fork to exit, less %s s for one character\n",
	    with_range(spread_of(r.whole), "%.4f").c_str(),
	    with_range(spread_of(r.one_character), "%.4f").c_str());
	printf("  server CPU %.0f ms, %.0f faults; of the time in flow, the copy"
	       " %s, the writes %s\n",
	    median(r.server_cpu) * 1000, median(r.server_faults),
	    percent(spread_of(r.copy_share)).c_str(),
	    percent(spread_of(r.writes_share)).c_str());
	if (reference_wrong(r))
		printf("  REFERENCE WRONG: the pair ran at %.2f times the fastest"
		       " reference of its round\n  (the median); one bit takes a"
		       " round trip, so the references were measured\n  wrong"
		       " here, and no ratio against them is given\n",
		    median(r.vs_fastest));
	else
		printf("  vs the fastest reference of each round (%s): %s\n",
		    fastest_counts(r).c_str(), ratio_with_cpus(r, where).c_str());
	printf("\n");
}

static void throughput_csv()
{
	std::string header = "placement,bytes,rounds";

	for (const char *name : g_discipline_columns)
		for (const char *part : {"", "_low", "_high"})
			header += std::string(",") + name + "_trips_per_second" + part;
	for (const char *name : {"pair_bits_per_second", "vs_fastest", "seconds",
	         "one_character_seconds", "copy_share", "writes_share"})
		for (const char *part : {"", "_low", "_high"})
			header += std::string(",") + name + part;
	header += ",fastest_reference_wrong,server_cpu_ms,server_faults,"
	          "server_peak_kib";
	FILE *csv = open_csv("throughput.csv", header.c_str());
	FILE *each = open_csv("throughput_rounds.csv",
	    "placement,bytes,round,cpus,pair_bits_per_second,fastest_reference,"
	    "fastest_trips_per_second,vs_fastest");
	for (int where = 0; where < PLACEMENTS; where++)
		for (int k = 0; k < g_sizes_count && !g_rounds[where][k].pair.empty();
		     k++)
		{
			const t_rounds &r = g_rounds[where][k];

			fprintf(csv, "%s,%zu,%d", g_placement_names[where], g_sizes[k],
			    g_round_count);
			for (const auto &rates : r.refs)
				csv_spread(csv, spread_of(rates), "%.0f");
			csv_spread(csv, spread_of(r.pair), "%.0f");
			csv_spread(csv, spread_of(r.vs_fastest), "%.3f");
			csv_spread(csv, spread_of(r.whole), "%.4f");
			csv_spread(csv, spread_of(r.one_character), "%.5f");
			csv_spread(csv, spread_of(r.copy_share), "%.4f");
			csv_spread(csv, spread_of(r.writes_share), "%.4f");
			fprintf(csv, ",%d,%.0f,%.0f,%ld\n", reference_wrong(r) ? 1 : 0,
			    median(r.server_cpu) * 1000, median(r.server_faults),
			    g_rounds[where][g_sizes_count - 1].peak);
			for (size_t i = 0; i < r.pair.size(); i++)
				fprintf(each, "%s,%zu,%zu,%s,%.0f,%s,%.0f,%.3f\n",
				    g_placement_names[where], g_sizes[k], i + 1,
				    r.cpus[i].c_str(), r.pair[i],
				    g_discipline_names[r.fastest[i]], r.refs[r.fastest[i]][i],
				    r.vs_fastest[i]);
		}
	fclose(csv);
	fclose(each);
}

void print_throughput()
{
	printf("Throughput: the pair against a bare signal ping-pong\n\n"
	       "Each round runs the references and the pair on two fixed CPUs"
	       " (the receiving side\non the first), then on the first alone,"
	       " then unpinned; the rounds move over CPU\npairs. The references"
	       " answer through a descriptor of the peer's /proc directory,\nas"
	       " the pair does (kill: by number); those without a handler run"
	       " before and\nafter the pair, and the faster of the two counts."
	       " The pair is timed in flow: its\nmessage, fork to exit, less the"
	       " quickest of %d one-character messages of the same\nround, for"
	       " the 7 x (n - 1) bits between them. pair vs it: the pair's bits"
	       " per second\nover the reference's trips per second, each round's;"
	       " the median (lowest - highest).\n\n",
	    g_one_character_runs);
	for (int where = 0; where < PLACEMENTS; where++)
		for (int k = 0; k < g_sizes_count && !g_rounds[where][k].pair.empty();
		     k++)
			print_block(static_cast<e_placement>(where), k);
	printf("In short: the pair in flow against the fastest reference of each"
	       " round; copy and\nwrites: their share of the pair's time in flow,"
	       " in the same placement and round\n\n");
	printf("%-15s %-9s %11s  %-26s %-20s %s\n", "placement", "message",
	    "pair bits/s", "vs the fastest", "copy", "writes");
	for (int where = 0; where < PLACEMENTS; where++)
		for (int k = 0; k < g_sizes_count && !g_rounds[where][k].pair.empty();
		     k++)
		{
			const t_rounds   &r = g_rounds[where][k];
			const e_placement at = static_cast<e_placement>(where);
			const std::string label = std::to_string(g_sizes[k]) + " B";

			printf("%-15s %-9s %11.0f  %-26s %-20s %s\n",
			    g_placement_names[where], label.c_str(), median(r.pair),
			    reference_wrong(r)
			        ? "REFERENCE WRONG"
			        : ratio_cell(spread_of(r.vs_fastest), at).c_str(),
			    percent(spread_of(r.copy_share)).c_str(),
			    percent(spread_of(r.writes_share)).c_str());
		}
	printf("\n");
	throughput_csv();
}

void print_admission()
{
	FILE *csv = open_csv("admission.csv",
	    "placement,server_us,server_us_low,server_us_high,bare_us,bare_us_low,"
	    "bare_us_high,admission_us,admission_us_low,admission_us_high");

	printf("Admitting a new sender: the minimal sender's first round trip to"
	       " the server, and to\na bare receiver that only answers and waits"
	       " as an idle server does (asleep, then\nspinning a while after"
	       " each signal where that pays), placed as the server is, in\nthe"
	       " same rounds (%d of each a round, in turn; each round's median)."
	       " Admission is\nthe first trip to the server less the one to the"
	       " bare receiver: the wake-up and\nthe first answer taken away."
	       " Target: under 100 us\n\n",
	    g_admission_runs);
	printf("%-15s %-24s %-24s %s\n", "placement", "to the server",
	    "to a bare receiver", "admission");
	for (int where = 0; where < PLACEMENTS; where++)
	{
		const t_admission &a = g_admission[where];

		if (a.admission.empty())
			continue;
		const t_spread    admit = spread_of(a.admission);
		const std::string to_server =
		    with_range(spread_of(a.server), "%.0f") + " us";
		const std::string to_bare =
		    with_range(spread_of(a.bare), "%.0f") + " us";
		std::string admitted = with_range(admit, "%.0f") + " us";
		if (where == UNPINNED)
		{
			char cell[64];

			snprintf(cell, sizeof(cell), "range %.0f - %.0f us", admit.low,
			    admit.high);
			admitted = cell;
		}
		else
			admitted += admit.median < 100 ? " (met)" : " (not met)";
		printf("%-15s %-24s %-24s %s\n", g_placement_names[where],
		    to_server.c_str(), to_bare.c_str(), admitted.c_str());
		fprintf(csv, "%s", g_placement_names[where]);
		csv_spread(csv, spread_of(a.server), "%.1f");
		csv_spread(csv, spread_of(a.bare), "%.1f");
		csv_spread(csv, admit, "%.1f");
		fputc('\n', csv);
	}
	fclose(csv);
	printf("\n");
}
