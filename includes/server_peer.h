#ifndef SERVER_PEER_H
#define SERVER_PEER_H

#include <sys/types.h>

// Whether a sender may be answered: an answer must never end a process.
typedef enum e_peer
{
	PEER_ANSWERS, // it catches or ignores SIGUSR1, takes it in
	              // sigtimedwait, or keeps it blocked
	PEER_GONE, // it has ended: its bit counts, no answer is sent
	PEER_UNSAFE, // SIGUSR1 would end it
} t_peer;

t_peer peer_state(pid_t pid);

// How an answer reaches a sender: through a pid descriptor, which names
// that very process for good (its number may go to another once it has
// ended), or by number where the kernel has no such descriptors; or not at
// all, for a sender that has ended.
typedef struct s_answer
{
	pid_t pid;
	int   fd; // a pid descriptor, or -1
	int   by_number; // no pid descriptors here: kill
} t_answer;

// Opened before the sender is looked at, so that both name one process.
t_answer answer_channel(pid_t pid);
void     answer_with(t_answer *to);
void     answer_close(t_answer *to);

// Whose turn it is on this server (its /proc directory), as far as a
// sender is concerned.
typedef enum e_turn
{
	TURN_FREE,
	TURN_SENDERS,
	TURN_ANOTHERS,
} t_turn;

t_turn whose_turn(pid_t sender, int proc_dir);

#endif
