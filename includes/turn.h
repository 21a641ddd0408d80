#ifndef TURN_H
#define TURN_H

#include <sys/stat.h>
#include <sys/types.h>

// The turn on a server: clients take it with an exclusive flock on the
// server's /proc directory, and these are the ways to see who holds it.

// Who holds the turn on the process behind the directory: the process
// whose exclusive flock on that directory /proc/locks shows. 0 when
// nobody holds it, -1 when /proc/locks cannot be read. Slow: reading
// /proc/locks waits for the kernel to lock out every flock call on the
// machine, which takes milliseconds.
pid_t turn_holder_from_locks(int proc_dir);
// 1 when someone holds the turn, 0 when nobody does, -1 when that cannot
// be told; a shared lock taken and released at once finds out (on a
// descriptor that takes no turn itself).
int turn_held_probe(int proc_dir);
// 1 when pid holds the turn through one of its descriptors, as its
// /proc/PID/fdinfo shows, 0 when it does not, -1 when that cannot be seen.
// sender_dir: its /proc directory, already open (-1: opened here).
int holds_turn_full_look(int sender_dir, pid_t pid, int proc_dir);
// The quick test, which only a holder passes: 1 when one of the
// descriptors a client takes its turn on (see holds_turn_full_look) shows pid's
// exclusive flock on the directory that dir describes, 0 otherwise.
// sender_dir: its /proc directory, open.
int holds_turn_quick_look(int sender_dir, pid_t pid, const struct stat *dir);

#endif
