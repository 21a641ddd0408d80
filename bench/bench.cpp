// The transport's throughput, start-up, crowd and waiting costs, each
// against references measured in the same rounds, interleaved with it.
//
// throughput.cpp: the pair, timed in flow, against bare signal
//   ping-pongs (references.cpp), round by round on two fixed CPUs, on one
//   CPU and unpinned; what the copy and the writes weigh there; and what
//   admitting a new sender costs over a bare receiver's first answer.
// short.cpp: one character, the client against the least a sender can do
//   and against true.
// crowds.cpp: N clients at once against N in a row.
// machine.cpp: a busy machine, and what waiting costs.
// Every figure is the median of its rounds, with the lowest and highest
// round beside it; the tables go to standard output, the rows also to CSV
// files that bench/figures.sh draws.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include "bench.h"

static const char *const g_parts = "placed,short,crowds,busy,waiting";

// The folder this program lives in, where its own programs are built.
static std::string own_folder()
{
	char         path[4096];
	const size_t n = static_cast<size_t>(
	    std::max<ssize_t>(0, readlink("/proc/self/exe", path, sizeof(path))));
	std::string self(path, std::min(n, sizeof(path)));

	return (self.substr(0, self.rfind('/')));
}

static bool runs(const std::string &parts, const char *part)
{
	return (("," + parts + ",").find(std::string(",") + part + ",")
	    != std::string::npos);
}

// Every part named is one of ours.
static bool known(const std::string &parts)
{
	size_t at = 0;

	while (at <= parts.size())
	{
		const size_t end = std::min(parts.find(',', at), parts.size());

		if (!runs(g_parts, parts.substr(at, end - at).c_str()))
			return (false);
		at = end + 1;
	}
	return (true);
}

int main(int argc, char **argv)
{
	const double      start = seconds_now();
	const int         rounds = (argc > 3) ? atoi(argv[3]) : 7;
	const std::string parts = (argc > 4) ? argv[4] : g_parts;

	if (argc > 5 || rounds < 1 || !known(parts))
	{
		fprintf(stderr,
		    "usage: bench_transport [folder of server and client]"
		    " [folder for the CSV files] [rounds] [parts: %s]\n",
		    g_parts);
		return (64);
	}
	g_dir = (argc > 1) ? argv[1] : ".";
	g_out = (argc > 2) ? argv[2] : ".";
	// A folder for the CSV files that is not there yet is made (one level).
	if (mkdir(g_out.c_str(), 0755) != 0 && errno != EEXIST)
	{
		perror(g_out.c_str());
		return (1);
	}
	g_own = own_folder();
	sched_getaffinity(0, sizeof(g_all), &g_all);
	setvbuf(stdout, nullptr, _IONBF, 0);
	printf("%d CPUs available, %d rounds a figure\n\n", cpu_count(), rounds);
	if (runs(parts, "placed"))
	{
		placed_rounds(rounds);
		print_throughput();
	}
	if (runs(parts, "short"))
		short_message(rounds, 30);
	if (runs(parts, "placed"))
		print_admission();
	if (runs(parts, "crowds"))
		crowds(rounds);
	if (runs(parts, "busy"))
		busy_machine(rounds);
	if (runs(parts, "waiting"))
		waiting();
	printf("CSV files in %s\n", g_out.c_str());
	printf("the whole run: %.0f s\n", seconds_now() - start);
	return (0);
}
