#ifndef BENCH_H
#define BENCH_H

// What the benchmark's parts share: statistics, its own processes, where
// they run, the real programs, and the output.
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

// ---- statistics (common.cpp) -----------------------------------------------

// A figure over rounds: the median, and the lowest and highest round with
// their indexes (which CPUs a round ran on, say).
struct t_spread
{
	double median;
	double low;
	double high;
	size_t low_at;
	size_t high_at;
};

double   median(std::vector<double> v);
t_spread spread_of(const std::vector<double> &v);
// "(low - high)" in format.
std::string range(const t_spread &s, const char *format);
// "0.91 (0.85 - 0.97)".
std::string with_range(const t_spread &s, const char *format);

// ---- processes (common.cpp) ------------------------------------------------

double            seconds_now();
[[noreturn]] void fail(const char *why);
void              cpu_relax();
// A process of the benchmark's own, which ends with it (0 in the child).
pid_t child();
// Only ever a child of the benchmark's.
void stop(pid_t pid);
void stop_all(const std::vector<pid_t> &pids);
bool exited_well(pid_t pid);
bool read_whole(int fd, void *to, size_t size);
bool write_whole(int fd, const void *from, size_t size);
// Waits for one byte on fd: a child saying it is ready.
void   await_byte(int fd, const char *who);
double cpu_seconds(pid_t pid);
double page_faults(pid_t pid);
long   peak_kib(pid_t pid);
// A child that runs measure where cpus says (null: anywhere) and hands
// back the seconds it reports.
double measured_in_child(
    const cpu_set_t *cpus, double (*measure)(size_t), size_t n);

// ---- placement (common.cpp) ------------------------------------------------

extern cpu_set_t g_all;

int cpu_count();
// The n-th allowed CPU (modulo their count), alone or as a set.
int       nth_cpu(int n);
cpu_set_t cpus_of(const std::vector<int> &cpus);
void      place(const cpu_set_t *cpus);

// Where a round runs the pair and the references: on two fixed CPUs (the
// receiving side, the server or a reference's receiver, on the first; the
// sending side on the second), on the first of them alone, or wherever the
// scheduler puts them.
enum e_placement
{
	FIXED_PAIR,
	ONE_CPU,
	UNPINNED,
	PLACEMENTS,
};

struct t_place
{
	e_placement where;
	cpu_set_t   receiver;
	cpu_set_t   sender;
	std::string cpus; // "CPUs 3+4", "CPU 3", ""
};

extern const char *const g_placement_names[PLACEMENTS];

// The placement for a round: rounds move over CPU pairs, 0+1, 2+3, ...
t_place          placement(e_placement where, int round);
bool             placement_runs(e_placement where);
const cpu_set_t *receiver_cpus(const t_place &p);
const cpu_set_t *sender_cpus(const t_place &p);
// Whether a waiting side may spin there: as the programs decide it, only
// where the peer may run on another CPU.
bool spins_pay(const t_place &p);

// ---- references (references.cpp) ------------------------------------------

enum e_discipline
{
	SPINNING,
	YIELDING,
	SLEEPING,
	TAKE_SPIN,
	TAKE_SPACED,
	TAKE_SLEEP,
	TAKE_HANDOFF,
	SPIN_SLEEP,
	SPIN_SLEEP_KILL,
	DISCIPLINES,
};

extern const char *const g_discipline_names[DISCIPLINES];
extern const char *const g_discipline_columns[DISCIPLINES];

// Whether it answers as the pair does (through a descriptor): the pair is
// held against these; the kill row shows what that costs.
bool pays_as_the_pair(e_discipline how);
// Round trips per second between a new sender and receiver placed so, up
// to trips timed ones after the warm ones.
double reference_rate(e_discipline how, long trips, const t_place &p);

// A receiver that only answers, waiting as an idle server does: asleep
// until a signal comes, then spinning a while for the next where that
// pays. It answers one sender, which the benchmark names once it has
// started it.
struct t_receiver
{
	pid_t pid;
	int   tell; // where the sender's number goes
	int   ready;
};

t_receiver start_bare_receiver(const t_place &p);
void       receiver_answers(t_receiver &r, pid_t sender);
void       stop_receiver(t_receiver &r);

// ---- the real programs (programs.cpp) --------------------------------------

extern std::string g_dir; // the server and client
extern std::string g_own; // the benchmark's own programs

// A child with standard output on out (or /dev/null), standard error on
// /dev/null, and no other descriptor; gate: see programs.cpp.
pid_t spawn(const std::vector<std::string> &argv, const cpu_set_t *cpus,
    int out = -1, int gate = -1);

// A server writes its lines to a file in memory, as it would to a file
// of a user's: no reader wakes for each of its one-byte writes, and a
// message is over when its sender ends, after the last answer.
struct t_server
{
	pid_t       pid;
	int         out;
	off_t       read_at;
	std::string buf;
};

// Warm: it has carried ten messages, from clients placed as cpus says.
t_server start_server(const cpu_set_t *cpus, const cpu_set_t *client_cpus);
void     stop_server(t_server &s);
// The server's next line, waiting up to 5 s for it.
std::string next_line(t_server &s);
// The next line of a pipe, buf holding what came after it.
std::string pipe_line(int fd, std::string &buf);
// Seconds from the fork of a sender to its exit, after the last answer
// and so after the line; the line is checked.
double time_sender(t_server &s, const std::string &program,
    const std::string &message, const cpu_set_t *cpus);
double time_client(
    t_server &s, const std::string &message, const cpu_set_t *cpus);
// The minimal sender's first round trip to pid, in seconds; bare: the
// receiver pid is, told to answer it.
double first_trip(pid_t to, const cpu_set_t *cpus, t_receiver *bare);

// ---- output (common.cpp) ---------------------------------------------------

extern std::string g_out;

FILE *open_csv(const char *name, const char *header);
void  csv_spread(FILE *csv, const t_spread &s, const char *format);

// ---- the parts
// ---------------------------------------------------------------

// throughput.cpp: the placed rounds (throughput, its shares, admission).
void placed_rounds(int rounds);
void print_throughput();
void print_admission();
// short.cpp
void short_message(int rounds, int batch);
// crowds.cpp
void crowds(int rounds);
// machine.cpp
void busy_machine(int rounds);
void waiting();

#endif
