#ifndef SERVER_KERNEL_H
#define SERVER_KERNEL_H

#include <sys/stat.h>
#include "proc.h"

// What the real kernel behind the server's decisions keeps for itself
// (server_kernel.cpp): the calls of g_server_kernel take it as their
// context.

// The stat line read as the latest sender was opened, which the first look
// at it and at its end, right after, take for their own.
typedef enum e_look_state
{
	LOOK_STALE, // used, or anything else came between
	LOOK_FOR_STANCE, // the first look may take it
	LOOK_FOR_END, // the first look took it; the end may
} t_look_state;

typedef struct s_server_os
{
	int proc_dir; // the server's own /proc directory: the turns
	// What fstat says of it, which the turn's lock lines name; valid while
	// proc_known is set.
	struct stat  proc_stat;
	int          proc_known;
	int          line_cut; // the last line went out only in part
	int          look_fd;
	t_look_state look_state;
	t_stat_look  look;
	// Whether the quick look at the turn, made just before that line was
	// read, saw the sender hold it.
	int look_holds_turn;
} t_server_os;

// Opens the server's own /proc directory.
void server_os_start(t_server_os *os);

#endif
