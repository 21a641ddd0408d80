// How the server waits: the bits and the stop signals stay blocked for
// good and one wait takes them itself, one at a time with its information,
// so none is missed, none interrupts the loop, and the next bit stays
// pending while the loop copies or writes. The wait ends at the deadline
// its caller computes from the record (a look at a quiet or held
// sender), which a one-shot timer marks (wait.h: t_wake); with nothing
// to look at it sleeps until a signal comes. While
// a message streams in and its sender may run on another CPU, the wait
// first spins in sigtimedwait with no timeout: the next bit is usually a
// round trip away, and a spinning receiver takes it sooner than a sleeping
// one wakes; after spins that ran out it spins less often (wait.h).
// Where both share one CPU a spin would only keep the sender from running:
// it sleeps at once.
#include <cerrno>
#include <unistd.h>
#include "server_wait.h"

static const int g_stop_signals[] = {SIGHUP, SIGINT, SIGTERM};

void waits_start(t_waits *w)
{
	sigemptyset(&w->taken);
	sigaddset(&w->taken, SIGUSR1);
	sigaddset(&w->taken, SIGUSR2);
	sigaddset(&w->taken, SIGRTMIN);
	for (int sig : g_stop_signals)
	{
		struct sigaction before = {};

		sigaction(sig, nullptr, &before);
		if (before.sa_handler != SIG_IGN)
			sigaddset(&w->taken, sig);
	}
	sigprocmask(SIG_BLOCK, &w->taken, nullptr);
	w->spin = spin_start(0);
	w->streaming = 0;
	wake_start(&w->wake, SIGRTMIN);
}

// Runs only while a line is written: ends the server as the signal would
// have, there and then.
static void end_now(int sig_num)
{
	signal(sig_num, SIG_DFL);
	raise(sig_num);
}

void catch_stop_signals(const t_waits *w)
{
	struct sigaction act = {};

	act.sa_handler = end_now;
	sigfillset(&act.sa_mask);
	for (int sig : g_stop_signals)
		if (sigismember(&w->taken, sig))
			sigaction(sig, &act, nullptr);
}

void stops_open(int open)
{
	sigset_t stops;

	sigemptyset(&stops);
	for (int sig : g_stop_signals)
		sigaddset(&stops, sig);
	sigprocmask(open ? SIG_UNBLOCK : SIG_BLOCK, &stops, nullptr);
}

void waits_meet(t_waits *w, pid_t peer)
{
	w->spin = spin_start(peer);
}

int wait_for_signal(
    t_waits *w, int64_t deadline, int mid_message, siginfo_t *info)
{
	const int sig = take_next_signal(&w->taken,
	    w->streaming && mid_message ? &w->spin : nullptr, &w->wake, deadline,
	    info);

	w->streaming = (sig == SIGUSR1 || sig == SIGUSR2);
	return (sig);
}
