#ifndef SERVER_H
# define SERVER_H

# include <atomic>
# include <csignal>
# include <cstdint>
# include <sys/types.h>

// The character under assembly and the message so far. count_bits and
// character are shared with the signal handlers; text belongs to the main
// loop alone.
typedef struct s_message
{
	std::atomic<uint32_t>	count_bits;
	std::atomic<char>		character;
	char					*text;
}	t_message;

// What the handlers note beside the record: a bit that arrived while a
// complete character still waited for the main loop (held back, and
// answered once it is recorded), who sent the latest bit, and how many bits
// have come, so the main loop can tell when the stream has gone quiet.
typedef struct s_line
{
	std::atomic<int>		held;
	std::atomic<int>		held_bit;
	std::atomic<pid_t>		held_pid;
	std::atomic<pid_t>		last_pid;
	std::atomic<uint32_t>	bits_seen;
}	t_line;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern t_message	message;
extern t_line		line;

void	sig_handler_1(int sig_num, siginfo_t *info, void *context);
void	sig_handler_2(int sig_num, siginfo_t *info, void *context);
void	init_message(void);
void	concat_msg(void);

#endif
