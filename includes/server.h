#ifndef SERVER_H
#define SERVER_H

#include <csignal>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include "proc.h"
#include "server_wait.h"

// The character under assembly and the message so far.
typedef struct s_message
{
	uint32_t count_bits;
	char     character;
	char    *text;
} t_message;

extern t_message message;

// A channel to a sender, which its answers and looks take: a descriptor
// that names that very process for good (its number may go to another
// once it has ended), or its number where such a descriptor cannot carry
// signals, the process then known by its start time.
typedef struct s_channel
{
	pid_t pid;
	int   fd; // -1: none
	int   signals_by_number;
	// When the process started, -1 when not known: in clock ticks since
	// boot as /proc gives it (with the number, it names one process for
	// good), and the same on the monotonic clock, to compare with when a
	// bit was taken.
	int64_t start_ticks;
	int64_t start_ns;
	// Its /proc directory could not be opened for want of descriptors or
	// memory here: nothing can be told of it.
	int unseen;
} t_channel;

// Whose turn it is on this server, as far as a sender is concerned.
typedef enum e_turn
{
	TURN_FREE,
	TURN_SENDERS,
	// The sender holds it, and shows that it has not sent its first bit
	// yet: it sends once it has seen this server idle, so a bit of its
	// number is an earlier owner's.
	TURN_SENDERS_WAITING,
	TURN_ANOTHERS,
} t_turn;

// All that the decisions ask of the kernel; the program fills it with the
// real calls, a test with a kernel of its own. kernel_ctx, passed to every
// call, is what the calls work on (the program's record, or the test's
// kernel).
typedef struct s_server_kernel
{
	int64_t (*now)(void *ctx);
	// Opened when a sender is first seen, before it is looked at, so that
	// the looks and the answers reach one process.
	t_channel (*open)(void *ctx, pid_t pid);
	void (*close)(void *ctx, t_channel *to);
	// 0 when sent; -1 when the process behind the channel has ended.
	int (*answer)(void *ctx, t_channel *to);
	// 1 when it has ended, or is on its way out.
	int (*ended)(void *ctx, const t_channel *who);
	// One look at how it takes SIGUSR1 now.
	t_stance (*look)(void *ctx, const t_channel *who);
	void (*pause)(void *ctx, int64_t ns);
	t_turn (*turn)(void *ctx, const t_channel *sender);
	// 1 when the line and its newline went out whole.
	int (*write_line)(void *ctx, const char *text);
} t_server_kernel;

// How many bits in a row the latest sender's are: a turnless peer's
// message is under way once it has sent more than one.
typedef enum e_bits_run
{
	RUN_NONE,
	RUN_ONE,
	RUN_MORE,
} t_bits_run;

// The server's one record, which main owns: the stream's state around
// message, and what the wait needs.
typedef struct s_server_record
{
	t_message             *msg;
	const t_server_kernel *kernel;
	void                  *kernel_ctx;
	pid_t                  self;
	// Who sent the latest recorded bits (pid 0: nobody now), and how many
	// in a row.
	t_channel  last;
	t_bits_run run;
	// The turn its first bit came with: a peer that takes no turns, or a
	// client with its turn.
	t_turn last_turn;
	// A new sender's first bit, held back unanswered while another peer's
	// message is under way.
	int       held;
	int       held_bit;
	t_channel held_to;
	// The terminator's last bit awaits its line, which is ready to be
	// written (null when the text was lost) while writing is set.
	int     answer_after_line;
	int     writing;
	char   *line;
	int64_t last_bit; // when the latest bit came
	int64_t next_look; // when to look at the senders again
	t_waits wait;
} t_server_record;

// What became of a bit.
typedef enum e_bit_taken
{
	TAKEN_RECORDED, // recorded, answered unless it ended a message
	TAKEN_HELD, // held back, unanswered
	TAKEN_DROPPED, // a stray, or from a sender it could harm or not answer
} t_bit_taken;

// The handlers stay installed (a client looks for them), but only the
// loop calls them, with the record as context.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
void init_message(void);
// Consumes a complete character: appended, or the finished message made
// the line to write.
void concat_msg(t_server_record *s);
// One pass of the loop, after its wait: the bit it took (SIGUSR1 or
// SIGUSR2, with its information) or, with sig 0, a deadline that may have
// passed, handed to the steps; then the line, if one is ready, written.
// main and the simulation both run the server this way.
void server_pass(t_server_record *s, int sig, siginfo_t *info);

// The decisions (server_step.cpp): a step of the record for each event.
void        server_start(t_server_record *s, t_message *msg,
           const t_server_kernel *kernel, void *ctx, pid_t self);
t_bit_taken take_bit(t_server_record *s, int bit, pid_t pid);
// The line has been written, whole or not.
void line_written(t_server_record *s, int whole);
// When the record next needs a look at its senders; -1: never.
int64_t server_deadline(const t_server_record *s);
void    deadline_reached(t_server_record *s);
int     message_unfinished(const t_server_record *s);

// The real kernel (server_kernel.cpp), whose context is a t_server_os
// (server_kernel.h).
extern const t_server_kernel g_server_kernel;

#endif
