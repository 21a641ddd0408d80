#ifndef PROCESS_H
#define PROCESS_H

#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// What both programs need beyond the library: a clock, the state of
// another process as /proc tells it, and error lines that leave whole.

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
// bit, a tenth of a round trip on one CPU.) Without such a timer (ok 0),
// the wait takes the deadline as its timeout.
typedef struct s_wake
{
	timer_t id;
	int     sig;
	int     ok;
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

// A descriptor of the directory /proc/PID: it names that very process for
// as long as it is open, whatever becomes of the number. -1 when there is
// no such process (or /proc does not show it).
int proc_open(pid_t pid);
// The whole file name of the directory, however long, as a heap text for
// the caller to release; null, with errno set, when it could not be read
// whole: that means "cannot tell", never a verdict.
char *proc_read(int proc_dir, const char *name);
// 1 when the process behind the directory has ended: gone, a zombie
// waiting for its parent, or already on its way out.
int process_has_ended(int proc_dir);
// The same, by number, for a process whose directory is not open.
int pid_has_ended(pid_t pid);
// When the process of that number started (clock ticks since boot): with
// its number, it names one process for good. -1 when there is none.
int64_t process_start_time(pid_t pid);
// The value of a hexadecimal mask line of a status file ("SigCgt:",
// "ShdPnd:", "CapEff:" ...); 0 when there is none.
uint64_t status_mask(const char *status, const char *key);
// The bit of a signal in such a mask.
uint64_t signal_bit(int sig);

// How a process stands towards a signal, from its status file read whole.
// This alone decides whether the signal may be sent without harm: caught
// or ignored, always; blocked (and neither), only while it stays blocked,
// for a process may block a signal for a moment (a shell around a fork)
// or block it to take it in sigtimedwait, where the kernel lifts the block
// for the wait and /proc cannot tell which signal it waits for; open at
// its default action, never; and never what cannot be told.
typedef enum e_stance
{
	STANCE_UNKNOWN, // gone, or its status could not be read whole
	STANCE_ENDS, // the signal is open at its default action
	STANCE_BLOCKS, // blocked, neither caught nor ignored
	STANCE_IGNORES,
	STANCE_CATCHES,
} t_stance;

t_stance signal_stance(const char *status, int sig);
t_stance process_stance(int proc_dir, int sig);
// 1 when the signal may go now; a blocking stance is for the caller to
// look at again.
int stance_is_harmless(t_stance stance);

// The one reader of pid texts: a whole decimal number from 1 to
// 2147483647, white space and one "+" allowed in front. 1 with *pid set,
// or 0.
int parse_pid(const char *text, pid_t *pid);

// A closed standard input or error is opened on /dev/null, so that no
// descriptor opened later takes its number and gets what was meant for
// it; 0 when standard output is closed.
int standard_descriptors(void);
// Who holds the turn on the process behind the directory: the process
// whose exclusive flock on that directory /proc/locks shows. 0 when
// nobody holds it, -1 when /proc/locks cannot be read. Slow: reading
// /proc/locks waits for the kernel to lock out every flock call on the
// machine, which takes milliseconds.
pid_t turn_holder(int proc_dir);
// 1 when someone holds the turn, 0 when nobody does, -1 when that cannot
// be told; a shared lock taken and released at once finds out (on a
// descriptor that takes no turn itself).
int turn_is_held(int proc_dir);
// 1 when pid holds the turn through one of its descriptors, as its
// /proc/PID/fdinfo shows, 0 when it does not, -1 when that cannot be seen.
int holds_turn(pid_t pid, int proc_dir);

typedef struct s_digits
{
	char text[24];
} t_digits;

t_digits decimal(int64_t n);
// Writes the pieces, up to a null one, and a newline on standard error in
// a single write, so that lines of processes failing together never mix.
void say_line(const char *piece, ...);

#endif
