#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "wait.h"

// How long a client waits for an answer, or for the server to be idle
// before its first bit, before it gives up: the lines that say so, and
// the documents, name its seconds.
static const int64_t g_silence_ns = INT64_C(5000000000);

// The gate of the next bit: 1, it may go; 0, the acknowledgement of the
// last is awaited. send_char sends only through an open gate and shuts it;
// the acknowledgement opens it, and so does the step that lets the first
// bit go.
extern volatile sig_atomic_t msg_received;

// How a client ends: each with its exit status and its line
// (client_end.cpp holds the one table of them).
typedef enum e_end
{
	END_NONE = -1, // nothing ends the client: every check so far passed
	END_SENT,
	END_USAGE,
	END_HELP,
	END_VERSION,
	END_BAD_PID,
	END_NO_SUCH_PROCESS,
	END_NOT_PERMITTED,
	END_CANNOT_LOOK,
	END_TURN_FAILED,
	END_GONE,
	END_SILENCE,
	END_PENDING_STUCK,
	END_WIDE_BYTE,
	END_NO_SERVER,
	END_FOREIGN_USER,
	END_FOREIGN_NAMESPACE,
	END_FOREIGN_MOUNT,
	END_NOT_CONFIRMED,
	END_BIT_LOST,
	END_BIT_UNANSWERED,
	END_LAST_ANSWER_MERGED,
	END_FOREIGN_BIT,
	END_STRAY_BEFORE_FIRST,
	END_OWN_LIMIT,
} t_end;

// One read of the server's status file: all that a look needs of it.
typedef struct s_server_status
{
	int read; // 0: it could not be read whole (error says why)
	int error;
	int ended; // a zombie, or dead
	int stopped; // by a signal, or by a tracer
	int bit_pending; // SIGUSR1 or SIGUSR2, for it or for one of its threads
	int blocks_bits; // SIGUSR1 or SIGUSR2 blocked: it takes them itself
	// It names itself as a server of this project, which drops every bit
	// that no turn holder sent: what the rules that send a bit again rest
	// on (no plain receiver shows that name by accident).
	int drops_strays;
} t_server_status;

// What the client shows of itself, where the server can see it.
typedef enum e_shown
{
	SHOWN_WAITING, // it holds or seeks the turn and has sent no bit yet
	SHOWN_SENDING,
} t_shown;

// All that the sending rules ask of the kernel; the program fills it with
// the real calls, a test with a kernel of its own. The idle look's three
// reads are three calls, since others run between them.
typedef struct s_client_kernel
{
	int64_t (*now)(void *ctx);
	// 0 when sent; -1 with errno set (EPERM, ESRCH).
	int (*send)(void *ctx, int sig);
	t_server_status (*server_status)(void *ctx);
	// 1 while the server sleeps in a wait for signals, as its wchan names
	// it; 0 while it is anywhere else, or that cannot be read.
	int (*server_waits)(void *ctx);
	// 1 while a SIGUSR1 is pending here.
	int (*answer_pending)(void *ctx);
	// 1 when the turn is ours, 0 while another holds it, -1 with errno set.
	int (*take_turn)(void *ctx);
	void (*show)(void *ctx, t_shown shown);
	// Draws the line of progress on standard error, a terminal: sent of
	// total bits, in elapsed ns since the first; total 0 clears it.
	void (*progress)(void *ctx, uint64_t sent, uint64_t total, int64_t elapsed);
} t_client_kernel;

// What a look at the server finds.
typedef enum e_seen
{
	SEEN_IDLE, // done with every bit it took, and no answer on its way here
	SEEN_GONE,
	SEEN_UNREADABLE, // its status could not be read (why says why)
	SEEN_STOPPED,
	SEEN_PENDING, // a bit waits there
	SEEN_BUSY, // it takes its bits itself and is not asleep waiting for them
	SEEN_ANSWER_HERE, // a SIGUSR1 waits here
} t_seen;

typedef enum e_phase
{
	PHASE_TURN,
	PHASE_PENDING, // waiting until no earlier bit is pending at the server
	PHASE_SENDING,
	PHASE_DONE,
} t_phase;

// What the loop is to do after a step.
typedef enum e_act
{
	ACT_WAIT, // for an answer or the deadline
	ACT_AWAIT_TURN, // sleep until the turn is free, then step again
	ACT_END, // end as end says
} t_act;

// The client's one record, which main owns.
typedef struct s_client
{
	const t_client_kernel *kernel;
	void                  *kernel_ctx; // what the kernel's calls work on
	pid_t                  server_pid;
	int                    server_dir; // its /proc directory, which names it
	// The same directory as the server sees it, whose flock is the turn:
	// server_dir itself, unless this client sees the server through a
	// /proc mount of its own.
	int turn_dir;
	int turn_held; // the checks took the turn
	// The checks' read of the server's status, made with the turn held,
	// which the first look takes for its own (once, while checked is set).
	t_server_status checked_status;
	int             checked;
	// What the latest read of it said of its name.
	int     drops_strays;
	int     signals_by_number; // no pid descriptors here: kill
	t_phase phase;
	char    own_name[16]; // its name before it showed that it waits
	// The bit that goes next: this byte of the message (its terminating
	// zero last), this bit of it.
	const char *msg;
	size_t      at;
	int         mask;
	uint64_t    sent;
	uint64_t    total;
	int64_t     phase_start;
	int64_t     sent_at; // when a look first saw the latest bit out
	int64_t     next_look;
	uint64_t    looked_sent; // bits out at the last look
	uint64_t    stray_at; // bits out when the latest stray SIGUSR1 came
	int         resends; // times the latest bit went again
	// The line of progress, drawn only where standard error is a
	// terminal: first a second after the first bit, then every so often,
	// at a deadline of its own (never on an answer).
	int     on_terminal;
	int64_t first_bit_at;
	int64_t progress_at;
	int     progress_shown;
	size_t  progress_len; // of the line drawn last
	t_end   end;
	// What the end's line names.
	const char *why;
	size_t      byte_at;
	int         byte;
	// The wait.
	sigset_t taken;
	t_spin   spin;
	t_wake   wake;
} t_client;

void usage(void);
void message_received(int sig_num);

// The sending rules (client_step.cpp): a step of the record for each
// event, an answer (from whom), the turn come free, or the deadline.
typedef enum e_event
{
	EVENT_GO,
	EVENT_ANSWER,
	EVENT_DEADLINE,
} t_event;

void  client_start(t_client *c, const t_client_kernel *kernel, void *kernel_ctx,
     pid_t server_pid, const char *msg);
t_act client_step(t_client *c, t_event event, pid_t from);
// One pass of the loop, after its wait: what the wait took (sig 0: the
// deadline may have passed) as the event for the steps. main and the
// simulation both run the client this way.
t_act client_pass(t_client *c, int sig, const siginfo_t *info);
// When the record next needs the loop back without an answer; -1: never.
int64_t client_deadline(const t_client *c);
// Sends the bit of the current character that the mask selects, most
// significant first, and moves on to the next; the terminating zero byte
// goes as the terminator. 0 when sent, 1 when the gate was shut (nothing
// sent), -1 with errno set when the signal could not go.
int send_char(t_client *c);
// Runs the steps until the record says how it ends.
t_end send_message(t_client *c);

// The one way out: the end's line on standard error (the usage line on
// standard output), then its exit status.
[[noreturn]] void client_end(const t_client *c, t_end end);
int               end_status(t_end end);
// The end's line on standard error with its marks unfilled, null when it
// says nothing there; and how many ends there are, every t_end below it.
const char *end_line(t_end end);
size_t      end_count(void);

// Before the first bit (client_target.cpp): a server this client can
// reach and that takes its bits; END_NONE when it is one.
t_end check_server(t_client *c);
// The turn (client_turn.cpp): the server's directory as the server sees
// it, whose flock it is (END_NONE; END_FOREIGN_MOUNT, why set, when that
// is out of reach); taking it, 1 when it is ours, 0 while another holds it, -1
// with errno set; the waiting notice, naming the holder; and sleeping until the
// turn is ours, -1 with errno set on failure.
t_end open_turn(t_client *c);
int   take_turn(const t_client *c);
void  say_waiting(const t_client *c);
int   await_turn(const t_client *c);

// What one read of a server's status file (null: it could not be read,
// errno says why) tells a look; and, where it has more threads than one,
// what theirs add: a bit pending for any of them, and a bit goes at once
// to one that leaves it open, so such a receiver takes its bits itself
// only where every thread blocks them.
t_server_status server_status_of(const char *status);
void add_threads(int proc_dir, const char *status, t_server_status *st);

// The real kernel's drawing of progress (client_progress.cpp).
void draw_progress(void *ctx, uint64_t sent, uint64_t total, int64_t elapsed);

extern const t_client_kernel g_client_kernel;

#endif
