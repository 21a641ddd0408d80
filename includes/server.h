#ifndef SERVER_H
#define SERVER_H

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/types.h>

// The character under assembly and the message so far. count_bits and
// character are shared with the signal handlers; text belongs to the main
// loop alone.
typedef struct s_message
{
	std::atomic<uint32_t> count_bits;
	std::atomic<char>     character;
	char                 *text;
} t_message;

// What the handlers note beside the record: a bit held back for the main
// loop (one that arrived while a complete character still waited, or the
// first from a new sender while another's message may be unfinished), who
// sent the latest recorded bits and whether more than one in a row, how
// many bits have come at all, and a request to stop.
typedef struct s_line
{
	std::atomic<int>      held;
	std::atomic<int>      held_bit;
	std::atomic<pid_t>    held_pid;
	std::atomic<pid_t>    last_pid;
	std::atomic<uint32_t> run;
	std::atomic<uint32_t> bits_seen;
	std::atomic<int>      stop;
} t_line;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern t_message message;
extern t_line    line;

void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
void init_message(void);
void concat_msg(void);

// 1 while a message has bits or characters but no terminator yet; pending
// is a complete character already taken out of the record.
int message_unfinished(char pending);
// Forgets the unfinished message: text, character and count.
void drop_message(void);

// The waiting side (server_wait.cpp). The server's signals stay blocked
// except inside wait_for_bits, so the handlers only ever run there.
void shut_signals(void);
void catch_stop_signals(void);
void wait_for_bits(void);
// Lets the two bit signals in (1) or shuts them again (0) around slow work
// that leaves the record alone; only where more than one CPU is allowed,
// since on one the bits could not be answered any sooner.
void              open_bits(int open);
void              watch_for_stale_message(void);
[[noreturn]] void stop_server(int sig);

#endif
