#ifndef SERVER_H
#define SERVER_H

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include "server_peer.h"

// The character under assembly and the message so far. The bit handlers
// run only inside the main loop (the bits stay blocked and the loop takes
// them), so the record needs no guard.
typedef struct s_message
{
	uint32_t count_bits;
	char     character;
	char    *text;
} t_message;

// What is known about the senders beside the record: who sent the latest
// recorded bits (and how to answer it) and whether more than one in a row,
// a new sender's first bit held back unanswered while another's message is
// under way, whether the last sender is owed the answer to a terminator's
// last bit until its line is written, and whether the bit at hand follows
// a second without bits.
typedef struct s_line
{
	t_answer last;
	int      run;
	int      held;
	int      held_bit;
	t_answer held_to;
	int      owed;
	int      quiet;
	pid_t    self;
	int      proc_dir;
} t_line;

extern t_message message;
extern t_line    line;

void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
void init_message(void);
void concat_msg(void);

// 1 while a message has bits or characters but no terminator yet.
int message_unfinished(void);
// Forgets the unfinished message: text, character and count.
void drop_message(void);
// On the watch timer: a message whose sender has ended is dropped, after
// a second of quiet, or at once when another sender's bit waits for it.
void              watch_message(int quiet);
[[noreturn]] void stop_server(int sig);

#endif
