// Whose turn it is, and whether the server may answer a sender it has not
// answered before.
//
// Who holds the turn is asked of the sender's own descriptors, not of
// /proc/locks, whose reading stalls every flock call on the machine for
// milliseconds; only a sender whose descriptors are hidden from the
// server (another user's) is looked up there.
//
// A client catches SIGUSR1; a peer of another kind may ignore it, or block
// it and take it in sigtimedwait. A shell's built-in kill makes the shell
// the sender, and the answer would end it; the kill command, one process
// per bit, has usually ended by the time its bit is taken, and gets a few
// milliseconds to do so.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>
#include "process.h"
#include "server_peer.h"

static const int g_grace_looks = 6;

// How the process stands towards SIGUSR1 on one look: 2 it takes it (it
// catches or ignores it, or sleeps in sigtimedwait), 1 it only blocks it,
// 0 it would end of it.
static int stance(int dir)
{
	char           status[4096];
	char           wchan[64];
	const uint64_t usr1 = signal_bit(SIGUSR1);

	if (proc_read(dir, "status", status, sizeof(status)) <= 0)
		return (0);
	if ((status_mask(status, "\nSigCgt:") | status_mask(status, "\nSigIgn:"))
	    & usr1)
		return (2);
	proc_read(dir, "wchan", wchan, sizeof(wchan));
	if (strstr(wchan, "sigtimedwait"))
		return (2);
	return ((status_mask(status, "\nSigBlk:") & usr1) ? 1 : 0);
}

// A process that only blocks SIGUSR1 may be about to take it in
// sigtimedwait, or may be a shell blocking everything around a fork, which
// the answer would end a moment later: it is answered only while it keeps
// it blocked through the grace looks.
t_peer peer_state(pid_t pid)
{
	const struct timespec pause = {0, 1000000};
	const int             dir = proc_open(pid);
	t_peer                state = PEER_UNSAFE;
	int                   blocked = 1;

	if (dir < 0)
		return ((errno == ENOENT || errno == ESRCH) ? PEER_GONE : PEER_UNSAFE);
	for (int look = 0; look < g_grace_looks && state == PEER_UNSAFE; look++)
	{
		int now;

		if (look > 0)
			nanosleep(&pause, nullptr);
		now = stance(dir);
		if (process_has_ended(dir))
			state = PEER_GONE;
		else if (now == 2)
			state = PEER_ANSWERS;
		blocked = blocked && now == 1;
	}
	close(dir);
	if (state == PEER_UNSAFE && blocked)
		state = PEER_ANSWERS;
	return (state);
}

t_turn whose_turn(pid_t sender, int proc_dir)
{
	const int held = turn_is_held(proc_dir);
	int       senders;

	if (held == 0)
		return (TURN_FREE);
	senders = holds_turn(sender, proc_dir);
	if (senders < 0)
	{
		const pid_t holder = turn_holder(proc_dir);

		if (holder <= 0)
			return (TURN_FREE);
		senders = (holder == sender);
	}
	return (senders ? TURN_SENDERS : TURN_ANOTHERS);
}

t_answer answer_channel(pid_t pid)
{
	t_answer to = {pid, -1, 0};

	to.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (to.fd < 0 && errno == ENOSYS)
		to.by_number = 1;
	return (to);
}

// A tool such as valgrind may know how to open a pid descriptor but not
// how to signal through one.
void answer_with(t_answer *to)
{
	if (to->fd >= 0
	    && syscall(SYS_pidfd_send_signal, to->fd, SIGUSR1, nullptr, 0) != 0
	    && errno == ENOSYS)
	{
		answer_close(to);
		to->by_number = 1;
	}
	if (to->by_number)
		kill(to->pid, SIGUSR1);
}

void answer_close(t_answer *to)
{
	if (to->fd >= 0)
		close(to->fd);
	to->fd = -1;
	to->by_number = 0;
}
