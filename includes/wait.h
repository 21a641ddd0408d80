#ifndef WAIT_H
#define WAIT_H

#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// The one wait of each program, and what it rests on: the monotonic clock,
// the spin that may come before a sleep, and the timer that wakes a sleep
// at the record's deadline.

int64_t now_ns(void);
// How long a wait may spin before it sleeps. A spin pays only while the
// peer runs on another CPU and answers within a few round trips: not when
// both may run on one and the same CPU, where it would only keep the peer
// from running; and a spin that runs out (the peer shares this CPU for
// now, as a new process often does at first, or the machine is busy)
// makes the next waits sleep at once, twice as many after each miss in a
// row, up to 64. A process pinned to one CPU whose peer may run elsewhere
// spins too: asleep, each bit would cost it a wake-up from another CPU.
typedef struct s_spin
{
	int64_t budget;
	int     skip;
	int     backoff;
} t_spin;

// peer: the process at the other end, or 0 while it is not known.
t_spin spin_start(pid_t peer);
// The spin this wait may take: 0 to sleep at once.
int64_t spin_window(t_spin *spin);
void    spin_outcome(t_spin *spin, int caught);

// What wakes a program's one wait at the deadline its record computes: a
// one-shot timer that raises sig, armed at the deadline and moved only
// when the deadline comes earlier. A deadline that moves later (each bit
// moves it) costs nothing: the timer rings at the old one, the program
// finds its deadline not yet reached, and the timer is armed anew. (A
// timeout of the wait's own would arm and cancel a kernel timer for every
// bit, a tenth of a round trip on one CPU.) The timer is made the first
// time a deadline is armed; without one (ok 0: it could not be made), the
// wait takes the deadline as its timeout.
typedef struct s_wake
{
	timer_t id;
	int     sig;
	int     ok; // 1: made; 0: it cannot be; -1: not made yet
	int64_t armed; // the deadline it rings at; -1: none
} t_wake;

void wake_start(t_wake *wake, int sig);
// Makes sure the wait wakes by the deadline (-1: none needed).
void wake_by(t_wake *wake, int64_t deadline);
// Its signal was taken: nothing is armed now.
void wake_rang(t_wake *wake);
// Takes the next of the signals in set: first spinning (sigtimedwait with
// no timeout) for the window spin allows, when spin is given, then asleep
// until the deadline (-1: none). The signal, or 0 once the deadline may
// have passed (the caller looks) or the wake rang. A wait cut short by a
// stop and a continue waits again.
int take_next_signal(const sigset_t *set, t_spin *spin, t_wake *wake,
    int64_t deadline, siginfo_t *info);
// Who sent a signal the wait took, as far as the kernel vouches for it:
// si_pid where si_code says the kernel filled it in (kill, and
// pidfd_send_signal without information, give SI_USER; tkill and tgkill
// SI_TKILL, which the C library's wait hands on as SI_USER); 0 for any
// other code, whose si_pid the sender wrote itself (sigqueue,
// rt_sigqueueinfo), naming any process it liked.
pid_t vouched_sender(const siginfo_t *info);

#endif
