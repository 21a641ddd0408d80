#ifndef SIM_H
#define SIM_H

// The simulated world shared by the kernel (sim_kernel.cpp), the runner
// that drives both programs' loops over it (sim_run.cpp) and the explorer
// (sim_main.cpp). See sim_main.cpp for the design.
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "client.h"
#include "server.h"
#include "sim_chooser.h"

const int64_t g_ms = 1000000;
const int64_t g_second = 1000000000;
// Simulated time starts here, so that no deadline is near zero; the
// machine booted at 0.
const int64_t g_t0 = g_second;
// The clock tick in which /proc gives a process's start time.
const int64_t g_tick = 10 * g_ms;
const int     g_max_procs = 48;
// The /proc mounts: the server's own (0), and two of containers.
const int    g_mounts = 3;
const size_t g_pipe_size = 65536;

typedef enum e_kind
{
	KIND_SERVER, // this project's server, or a plain receiver (t_receiver)
	KIND_CLIENT,
	KIND_STRAY,
	KIND_PEER, // a sender that takes no turns (t_peer)
} t_kind;

// What runs at the server's pid: this project's server, or a plain
// receiver, whose handlers record every bit, strays included, and answer
// each with kill(si_pid); it blocks both bits inside them and neither
// outside, does not name itself xel/server, and between signals spins,
// sleeps or pauses.
typedef enum e_receiver
{
	RECEIVER_SERVER,
	RECEIVER_SPINS,
	RECEIVER_SLEEPS,
	RECEIVER_PAUSES,
	RECEIVER_KINDS,
} t_receiver;

// The one table of them (sim_kernel.cpp), in the order of t_receiver:
// how /proc shows a plain one between its signals.
typedef struct s_receiver_kind
{
	t_receiver  receiver;
	const char *name;
	char        state;
	const char *wchan;
} t_receiver_kind;

extern const t_receiver_kind g_receiver_kinds[RECEIVER_KINDS];

// A peer that takes no turns: one process that sends its text a bit per
// signal with tgkill (to the server's thread: SI_TKILL), each on the
// server's answer to the one before, and gives up after a silence.
typedef struct s_peer
{
	std::string text;
	int64_t     start; // after g_t0
	int         quits_after; // bits it sends before it ends (0: all)
} t_peer;

// How a stray stands towards both signals.
typedef enum e_bearing
{
	BEARING_CATCHES,
	BEARING_SHELL, // blocks them around a fork, else their default action
	BEARING_DEFAULT, // their default action (the kill command)
	BEARING_SLEEPER, // in sigtimedwait for another signal: the default
} t_bearing;

// Whom a stray's signal goes to.
typedef enum e_aim
{
	AIM_SERVER,
	AIM_ANY, // the server or a client that has set up its handlers
	AIM_CLIENT,
} t_aim;

// The sender its siginfo names.
typedef enum e_claim
{
	CLAIM_SELF,
	CLAIM_SENDER, // the client whose bit the server was sent last
	CLAIM_SERVER,
} t_claim;

typedef enum e_stray
{
	STRAY_CATCHER,
	STRAY_SHELL,
	STRAY_KILL,
	STRAY_SLEEPER,
	STRAY_TGKILL,
	STRAY_SIGQUEUE,
	STRAY_FORGER,
	STRAY_FORGER_AT_CLIENT,
	STRAY_KINDS,
} t_stray;

// The one table of the strays (sim_kernel.cpp), in the order of t_stray.
typedef struct s_stray_kind
{
	t_stray     stray;
	const char *name;
	t_bearing   bearing;
	t_aim       aim;
	int         si_code; // how it sends: SI_USER (kill), SI_TKILL, SI_QUEUE
	t_claim     claim;
	bool        ends; // one signal, then it ends
} t_stray_kind;

extern const t_stray_kind g_stray_kinds[STRAY_KINDS];

typedef enum e_client_state
{
	CLIENT_UNBORN, // not forked yet
	CLIENT_FORKED, // as its parent had them: their default action, or
	               // SIGUSR1 caught when its parent catches it
	CLIENT_EXECED, // its program runs: what was caught is at its default
	CLIENT_READY, // SIGUSR1 blocked and caught, SIGUSR2 ignored: main goes on
	CLIENT_AWAITS_TURN, // asleep in flock
	CLIENT_WAITS, // for a SIGUSR1 or its deadline
	CLIENT_DONE,
} t_client_state;

// One pending slot of a standard signal: a second of the same kind merges
// into it, and the first sender's siginfo is kept. origins: every sender
// merged into it, one bit per process.
typedef struct s_slot
{
	bool     pending;
	int      code;
	pid_t    from; // as the siginfo says
	uint64_t origins;
} t_slot;

// Where a signal waits until it is taken: the thread's own set (tkill,
// tgkill) or the process's shared one (kill, pidfd_send_signal, sigqueue).
// Two of a kind merge only within a set, and the thread's own set is
// taken from first; /proc shows the two as SigPnd and ShdPnd.
typedef enum e_set
{
	SET_THREAD,
	SET_SHARED,
	SETS,
} t_set;

typedef struct s_sim t_sim;

typedef struct s_proc
{
	t_sim  *sim;
	int     id; // one per process ever: a channel's generation
	pid_t   pid;
	t_kind  kind;
	t_stray stray;
	int64_t born_at; // when it was forked: its start time
	bool    ended;
	bool    killed; // ended by the simulation, not by its own exit
	int64_t ended_at;
	int64_t reaped_at; // its number is free from then on; -1: alive
	int64_t stopped_until;
	int64_t off_until; // off the processor, as a busy machine has it
	std::vector<std::pair<int64_t, int64_t>> stops;
	std::vector<std::pair<int64_t, int64_t>> late; // run late or held up
	t_slot slot[SETS][2]; // each set's SIGUSR1, SIGUSR2
	int    calls; // a client's kernel calls in the step under way
	// A stray.
	bool    sent;
	int64_t blocks_from;
	int64_t blocks_until;
	int64_t ends_at; // -1: lives on
	// A client.
	std::string    text;
	t_client       rec;
	t_client_state state;
	int            mount; // the /proc it sees the server through
	bool           reaches_root; // it may look at the server's own root
	int            turn_lock; // the mount whose lock its turn is
	int            turn; // its place in the order of turns; 0: none yet
	int            status; // its exit status once it has exited
	long           sends; // signals it sent the server
	bool           newcomer;
	bool           parent_catches; // forked by one that catches SIGUSR1
	bool           after_faults; // started once every fault had passed
	bool           shows_waiting; // its name says it has sent no bit yet
	int            faults_before; // how many had come into play then
	// At a plain receiver: it recorded a bit that this client did not
	// send, after its last line before this client's first bit.
	bool foreign;
	// A peer: when it may send its first bit, when its latest went, and
	// whether a client's turn or another peer's message came meanwhile.
	int64_t sends_from;
	int64_t sent_at;
	bool    crossed;
	long    quits_after;
} t_proc;

typedef enum e_token_kind
{
	TOKEN_STRAY, // the stray sends its signal
	TOKEN_KILL, // a client is killed
	TOKEN_STOP, // the server or a client is stopped for a while
	TOKEN_REUSE, // an ended process's number goes to a newcomer
	TOKEN_LOSE_TEXT, // storage runs out in the middle of a message
	TOKEN_KILL_SERVER,
	// The server, or a client, is off the processor for a while in the
	// middle of a step (to /proc it runs).
	TOKEN_HOLD_UP,
} t_token_kind;

// A fault that may come into play once, between any two steps, or while
// the server is in the middle of one.
typedef struct s_token
{
	t_token_kind kind;
	int          who; // the stray, the server (0), or -1: any client
	bool         client; // TOKEN_REUSE: the newcomer is a client ...
	t_stray      newcomer; // ... or a stray of this kind
	bool         parent_catches; // a client forked by one that catches SIGUSR1
	bool         mid_step; // only while the server is in the middle of one
	bool         used;
} t_token;

typedef struct s_scenario
{
	std::string              name;
	std::vector<std::string> texts; // one client each
	std::vector<int64_t>     starts; // after g_t0; none: all at once
	std::vector<int>         mounts; // of each client; none: the server's
	std::vector<bool>        unreachable; // ... whose root it may not see
	std::vector<t_stray>     strays;
	std::vector<t_token>     tokens;
	int                      write_faults; // lines whose write may go wrong
	std::string              newcomer_text;
	bool                     busy; // steps take random time (random runs)
	int64_t                  step_ns; // or each this long
	// Others run while a program is in the middle of a step, at each of
	// its kernel calls (in the server's pauses and blocked writes they
	// always do): the server's (its wait's return is then a step of its
	// own), and the client's from the second call of a step on.
	unsigned preempt;
	// In an exhaustive run, others' steps too (not only faults) may come
	// there while the server runs (a random run always lets them).
	bool                concurrent;
	t_receiver          receiver;
	std::vector<t_peer> peers;
} t_scenario;

const unsigned g_preempt_server = 1;
const unsigned g_preempt_clients = 2;

// Faults of the programs that are known and not mended yet: while one is
// listed (a known-failing row of the regression table), the simulation
// counts a schedule that meets it and leaves that schedule there, instead
// of failing every schedule that meets it.
typedef enum e_known
{
	KNOWN_NONE = 0,
	// The server credits a stale bit to a newcomer with its number that
	// its parent forked with SIGUSR1 caught; the first look shows it
	// caught, the newcomer runs its program (SIGUSR1 at its default
	// action) before the answer, and the answer ends it.
	KNOWN_ANSWER_ENDS_NEWCOMER = 1,
} t_known;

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
	uint64_t    by; // who sent every bit of it, among others
} t_line;

// Where the server is, as its state and wchan in /proc tell it.
typedef enum e_server_at
{
	AT_WAIT, // in its one wait: asleep, or woken by a signal or its timer
	AT_RUN, // in the middle of a step, on a processor or waiting for one
	AT_PAUSE, // asleep in a pause within a step
	AT_WRITE, // asleep in a line's write that blocks
} t_server_at;

// A bit under way at the server: who sent it, one bit per process, and
// g_from_peer when one that is no client sent it under its own pid: a peer
// that takes no turns, whose bits may garble a line.
typedef uint64_t t_origins;
const t_origins  g_from_peer = UINT64_C(1) << 63;

struct s_sim
{
	int64_t now;
	t_proc  procs[g_max_procs];
	int     nprocs;
	int     lock[g_mounts]; // who holds each mount's turn; -1: nobody
	int     turns;
	int     last_sender; // the client whose bit the server was sent last
	// The server (procs[0]) and what the kernel knows of it.
	t_server_record srv;
	t_message       msg;
	int             channels;
	t_server_at     server_at;
	int64_t         server_until; // a pause's or a blocked write's end
	bool            in_step;
	// The signal its wait took, for the pass that has not run yet (a step
	// of its own where the scenario preempts the server), or that a plain
	// receiver's handler runs for.
	bool      took;
	int       took_sig;
	siginfo_t took_info;
	// Who sit in the middle of a step, innermost last: only that one may go
	// on (each one's wait for the others is a call on the stack).
	std::vector<int> mid;
	// A plain receiver's text so far (its character is in msg).
	std::string plain_text;
	// The stat line read as the latest channel was opened: for the first
	// look (look_state 1), then for the end (2); 0, used or stale.
	int      look_fd;
	int      look_state;
	t_stance look_stance;
	bool     look_ended;
	// Who sent each bit under way, oldest first, and each bit of the line
	// being written; the bit in hand and the one held back, with when the
	// server's clock took them.
	std::vector<t_origins>                   shadow;
	std::vector<t_origins>                   line_from;
	t_origins                                taken_from;
	t_origins                                held_from;
	int64_t                                  held_taken_at;
	std::vector<t_line>                      out;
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
	long        steps_allowed; // beyond the usual, for long messages
	long        steps_now; // at this instant
	std::string failure;
	bool        tracing;
	std::vector<std::string> trace;
	unsigned                 allowed; // t_known faults let through
	bool                     known_met; // and the schedule was left there
	long                     merges;
	long                     resent; // bits a client sent again
	long                     long_lines; // lines longer than the pipe
};

// The kernel (sim_kernel.cpp).
extern const t_server_kernel g_sim_server_kernel;
extern const t_client_kernel g_sim_client_kernel;
std::string                  who(const t_sim *s, int id);
void                         note(t_sim *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void fail(t_sim *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A line of the trace, whose arguments (names made for it) are worked out
// only while a trace is kept.
#define NOTE(s, ...) ((s)->tracing ? note((s), __VA_ARGS__) : (void)0)
// A known fault of the programs comes into play: let through, the
// schedule is counted and left there; otherwise it fails.
void known_fault(t_sim *s, t_known known, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A signal from one process to another, as the kernel delivers it, with
// the siginfo the sender's call gives it (SI_TKILL: to its thread).
void deliver(t_sim *s, int from, t_proc *to, int sig, int code, pid_t claimed);
// Whether sig (0: either bit) is pending at p, in either set; and the slot
// the kernel takes next of them (its signal in *sig), null when none.
bool    pending_at(const t_proc *p, int sig);
t_slot *next_pending(t_proc *p, int only, int *sig);
// The server's pid is a plain receiver's.
bool     plain(const t_sim *s);
t_stance stance_of(const t_sim *s, const t_proc *p, int sig);
void     end_process(t_sim *s, t_proc *p, bool killed);
// Applies what time alone brings: a client forked, a kill command ended,
// a zombie reaped.
void settle(t_sim *s);
bool stopped(const t_sim *s, const t_proc *p);
// Stopped, or off the processor: it cannot run now.
bool held_up(const t_sim *s, const t_proc *p);
// The process that has the number now (alive, or a zombie), or -1.
int  number_holder(const t_sim *s, pid_t pid);
bool reaped(const t_sim *s, const t_proc *p);
void check_line(t_sim *s, const char *text);
// The line whose bits line_from holds, as it goes out.
t_line line_out(const t_sim *s, const std::string &text, bool whole);
char  *dup_text(const char *text);
// The server's tick of a time, as /proc counts start times.
int64_t tick_of(int64_t t);

// What one read of the server's status tells a client.
t_server_status sim_server_status(const t_sim *s);

// The runner (sim_run.cpp). The server sleeps at where, until the time
// given (AT_PAUSE, AT_WRITE) or for as long as others run first (AT_RUN):
// the world goes on meanwhile, and the call returns when the server runs
// again.
void server_sleeps(t_sim *s, t_server_at where, int64_t until);
// A client in the middle of a step lets others run first, and goes on
// when it is chosen again, or has ended.
void client_sleeps(t_sim *s, t_proc *p);
// One schedule of a scenario, from the start.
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
	long             resent;
	long             long_lines;
} t_outcome;

t_outcome run_schedule(
    const t_scenario *sc, t_chooser *ch, bool tracing, unsigned allowed);

#endif
