#ifndef SERVER_WAIT_H
#define SERVER_WAIT_H

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include "wait.h"

// How the server waits: the bits and the stop signals stay blocked for
// good, and one wait takes them one at a time, until a deadline.
typedef struct s_waits
{
	sigset_t taken;
	t_spin   spin;
	int      streaming; // the last signal taken was a bit
	t_wake   wake;
} t_waits;

// Blocks the signals the wait takes, before anything can send them. A
// stop signal that was ignored when the server started (a background job
// of a script, nohup) stays ignored, as a shell would have it, and is not
// taken.
void waits_start(t_waits *w);
// A stop signal is taken by the wait, except while a line is written
// (stops_open): there it ends the server at once, since a write to a
// full pipe may never return.
void catch_stop_signals(const t_waits *w);
void stops_open(int open);
// The sender whose bits come now: whether a spin can pay depends on where
// it may run.
void waits_meet(t_waits *w, pid_t peer);
// The next signal and its information, or 0 once the deadline (on the
// monotonic clock; -1: none) may have passed: the caller looks. It spins
// first only in the middle of a message: after one ends, the next
// client's look must find the server asleep in its wait.
int wait_for_signal(
    t_waits *w, int64_t deadline, int mid_message, siginfo_t *info);

#endif
