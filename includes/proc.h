#ifndef PROC_H
#define PROC_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Another process as /proc tells it: its directory, which names it for as
// long as it is open, its files read whole, whether it has ended, when it
// started, and how it stands towards a signal.

// A descriptor of the directory /proc/PID: it names that very process for
// as long as it is open, whatever becomes of the number. -1 when there is
// no such process (or /proc does not show it).
int proc_open(pid_t pid);
// The whole file name of the directory, however long, as a heap text for
// the caller to release; null, with errno set, when it could not be read
// whole: that means "cannot tell", never a verdict.
char *proc_read(int proc_dir, const char *name);
// The same, into buf (size bytes) while the file fits there, and into a
// heap text beyond: what was read, for proc_release, or null as above.
// (A process that reads a few small files needs no heap at all.)
char *proc_read_in(int proc_dir, const char *name, char *buf, size_t size);
void  proc_release(char *text, const char *buf);
// Calls each(name, arg) for every entry of the directory dir (a thread's
// number in task/, a descriptor's in fd/), "." and ".." left out, until
// one gives other than 0: what that one gave; 0 when none did; -1, with
// errno set, when the directory could not be listed further.
int proc_entries(int dir, int (*each)(const char *name, void *arg), void *arg);
// 1 when the process behind the directory has ended: gone, a zombie
// waiting for its parent, or already on its way out.
int process_has_ended(int proc_dir);
// The same, by number, for a process whose directory is not open.
int pid_has_ended(pid_t pid);
// When the process of that number started (clock ticks since boot): with
// its number, it names one process for good. -1 when there is none.
int64_t process_start_time(pid_t pid);
int64_t process_start_time_at(int proc_dir);
// The value of a hexadecimal mask line of a status file ("SigCgt:",
// "ShdPnd:", "CapEff:" ...); 0 when there is none.
uint64_t status_mask(const char *status, const char *key);
// What a status file read whole says: whether its State line shows the
// process ended (a zombie, or dead; one just on its way out is seen only
// in its stat line), and whether one of the signals in bits is pending
// for it or for one of its threads.
int status_says_ended(const char *status);
int status_pending(const char *status, uint64_t bits);
// The letter of its State line ('T' stopped, 't' stopped by a tracer,
// 'S' asleep ...); '\0' when there is none.
char status_state(const char *status);
// Whether the process names itself so (its Name line, which it may set).
int status_name_is(const char *status, const char *name);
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
// The same rule on the same masks, as the stat line shows them: only for
// signals 1 to 31, and cheaper to read than the status.
t_stance stat_stance(const char *stat, int sig);
// All that one read of the stat line tells of a process: its start time
// (-1: not known), whether it has ended (as process_has_ended), and how
// it stands towards sig.
typedef struct s_stat_look
{
	int64_t  start_ticks;
	int      ended;
	t_stance stance;
	char     name[16]; // the name it gives itself; empty when not known
} t_stat_look;

t_stat_look process_stat_look(int proc_dir, int sig);
// 1 when the signal may go now; a blocking stance is for the caller to
// look at again.
int stance_is_harmless(t_stance stance);

#endif
