#ifndef SERVER_PEER_H
#define SERVER_PEER_H

#include <sys/types.h>

// Whether a sender may be answered: an answer must never end a process.
typedef enum e_peer
{
	PEER_ANSWERS, // it catches, blocks or ignores SIGUSR1, or takes it in
	              // sigtimedwait
	PEER_GONE, // it has ended: its bit counts, no answer is sent
	PEER_UNSAFE, // SIGUSR1 would end it
} t_peer;

t_peer peer_state(pid_t pid);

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
