#ifndef SIM_H
#define SIM_H

// The simulated world shared by the kernel (sim_kernel.cpp), the runner
// that drives both programs' steps over it (sim_run.cpp) and the
// explorer (sim_main.cpp). See sim_main.cpp for the design.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "client.h"
#include "server.h"

const int64_t g_ms = 1000000;
const int64_t g_second = 1000000000;
// Simulated time starts here, so that no deadline is near zero.
const int64_t g_t0 = g_second;
const int     g_max_procs = 48;

typedef enum e_kind
{
	KIND_SERVER,
	KIND_CLIENT,
	KIND_CATCHER, // catches both signals
	KIND_SHELL, // blocks both around a fork, else their default action
	KIND_KILL, // the kill command: one signal, then it ends
	KIND_SLEEPER, // in sigtimedwait for another signal
} t_kind;

typedef enum e_client_state
{
	CLIENT_NOT_STARTED,
	CLIENT_AWAITS_TURN, // asleep in flock
	CLIENT_WAITS, // for a SIGUSR1 or its deadline
	CLIENT_DONE,
} t_client_state;

// One pending slot of a standard signal: a second of the same kind
// merges into it, and the first sender's siginfo is kept. origins: every
// sender merged into it, one bit per process.
typedef struct s_slot
{
	bool     pending;
	pid_t    from;
	uint64_t origins;
} t_slot;

typedef struct s_sim t_sim;

typedef struct s_proc
{
	t_sim  *sim;
	int     id; // one per process ever: a channel's generation
	pid_t   pid;
	t_kind  kind;
	bool    ended;
	bool    killed; // ended by the simulation, not by its own exit
	int64_t ended_at;
	int64_t stopped_until;
	std::vector<std::pair<int64_t, int64_t>> stops;
	t_slot                                   slot[2]; // SIGUSR1, SIGUSR2
	// A stray.
	bool    sent;
	int64_t blocks_from;
	int64_t blocks_until;
	int64_t ends_at; // -1: lives on
	// A client.
	char           text[64];
	t_client       rec;
	t_client_state state;
	int64_t        start_at;
	int            turn; // its place in the order of turns; 0: none yet
	int            status; // its exit status once it has exited
	bool           newcomer;
	bool           after_faults; // started once every fault had passed
	int            faults_before; // how many had come into play then
} t_proc;

typedef enum e_token_kind
{
	TOKEN_STRAY, // the stray sends its signal
	TOKEN_KILL, // a client is killed
	TOKEN_STOP, // the server or a client is stopped for a while
	TOKEN_REUSE, // an ended process's number goes to a newcomer
	TOKEN_LOSE_TEXT, // storage runs out in the middle of a message
	TOKEN_KILL_SERVER,
} t_token_kind;

// A fault that may come into play once, between any two steps.
typedef struct s_token
{
	t_token_kind kind;
	int          who; // the stray, the server (0), or -1: any client
	t_kind       newcomer; // TOKEN_REUSE: a client or a catcher
	bool         used;
} t_token;

typedef struct s_scenario
{
	std::string              name;
	std::vector<std::string> texts; // one client each
	std::vector<int64_t>     starts; // after g_t0; none: all at once
	std::vector<t_kind>      strays;
	std::vector<t_token>     tokens;
	int                      write_faults; // lines whose write may go wrong
	std::string              newcomer_text;
	bool                     busy; // steps take random time (random runs)
} t_scenario;

// Faults of the programs that are known and not mended yet: while one is
// listed (a known-failing row of the regression table), the simulation
// lets it happen as the real program would and counts it, instead of
// failing every schedule that meets it. None is known now.
typedef enum e_known
{
	KNOWN_NONE = 0,
} t_known;

// Where the choices come from: the explorer's path, or a seeded
// generator.
typedef enum e_choice_mode
{
	CHOOSE_PATH, // the recorded path, then the first option
	CHOOSE_RANDOM,
} t_choice_mode;

typedef struct s_chooser
{
	t_choice_mode    mode;
	std::vector<int> path;
	std::vector<int> width;
	size_t           at;
	uint64_t         rng;
	bool             stale; // the path does not fit this code
} t_chooser;

int      choose(t_chooser *ch, const std::vector<double> &weights);
int      choose_n(t_chooser *ch, int n);
uint64_t next_random(uint64_t *state);

// What a line write does: chosen when the server starts it.
typedef enum e_write
{
	WRITE_WHOLE,
	WRITE_FAILS, // nothing went out
	WRITE_CUT, // part of it went out, then it failed
	WRITE_BLOCKS_BRIEFLY, // then whole
	WRITE_BLOCKS_LONG, // then whole
	WRITE_BLOCKS_FAILS, // then it fails
	WRITE_OUTCOMES,
} t_write;

typedef struct s_line
{
	std::string text;
	bool        whole; // with its newline; a cut line is only part
} t_line;

struct s_sim
{
	int64_t now;
	t_proc  procs[g_max_procs];
	int     nprocs;
	int     holder; // the process holding the turn; -1: nobody
	int     turns;
	// The server (procs[0]) and what the kernel knows of it.
	t_server_record       srv;
	t_message             msg;
	int                   channels;
	t_write               writing_as;
	int64_t               write_until; // blocked in a write until then; 0
	std::vector<uint64_t> shadow; // who sent each bit under way
	std::vector<uint64_t> line_from; // ... each bit of the line to write
	uint64_t              held_from;
	std::vector<t_line>   out;
	std::vector<std::pair<int64_t, int64_t>> server_away; // stopped, or
	                                                      // blocked writing
	// The run.
	const t_scenario    *sc;
	t_chooser           *ch;
	std::vector<t_token> tokens;
	int                  write_faults_left;
	int                  faults; // how many have come into play
	int64_t     faults_until; // when the last stop or blocked write ends
	bool        lines_dirty;
	long        steps;
	long        steps_now; // at this instant
	std::string failure;
	bool        tracing;
	std::vector<std::string> trace;
	unsigned                 allowed; // t_known faults let through
	bool                     known_met;
	long                     merges;
};

// The kernel (sim_kernel.cpp).
extern const t_server_kernel g_sim_server_kernel;
extern const t_client_kernel g_sim_client_kernel;
std::string                  who(const t_sim *s, int id);
void                         note(t_sim *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void fail(t_sim *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A signal from one process to another, as the kernel delivers it.
void     deliver(t_sim *s, int from, t_proc *to, int sig);
t_stance stance_of(const t_sim *s, const t_proc *p, int sig);
void     end_process(t_sim *s, t_proc *p, bool killed);
// Applies what time alone brings (a kill command ends).
void  settle(t_sim *s);
bool  stopped(const t_sim *s, const t_proc *p);
bool  server_blocked(const t_sim *s);
int   live_with_pid(const t_sim *s, pid_t pid);
void  check_line(t_sim *s, const char *text);
char *dup_text(const char *text);

// The runner (sim_run.cpp): one schedule of a scenario, from the start.
typedef struct s_outcome
{
	std::string              failure; // empty: every check held
	std::vector<std::string> trace;
	long                     steps;
	bool                     known_met; // a known fault came into play
	// What the schedule went through, to show what the runs cover.
	std::vector<int> statuses; // of the clients that exited
	long             merges;
	long             lines;
	long             cut;
} t_outcome;

t_outcome run_schedule(
    const t_scenario *sc, t_chooser *ch, bool tracing, unsigned allowed);

#endif
