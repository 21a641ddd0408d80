// The one wait: the signals a program takes stay blocked for good, and
// the wait takes the next of them itself with its information, first
// spinning where that can pay (the peer runs elsewhere and answers within
// a few round trips), then asleep until a signal comes or the one-shot
// timer rings at the record's deadline.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sched.h>
#include "wait.h"

int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// A few round trips: an answer that takes longer is not worth a CPU's
// time.
static const int64_t g_spin_ns = 100000;

t_spin spin_start(pid_t peer)
{
	t_spin    spin = {0, 0, 1};
	cpu_set_t ours;
	cpu_set_t theirs;

	if (sched_getaffinity(0, sizeof(ours), &ours) != 0)
		return (spin);
	if (CPU_COUNT(&ours) > 1
	    || (peer > 0 && sched_getaffinity(peer, sizeof(theirs), &theirs) == 0
	        && !CPU_EQUAL(&ours, &theirs)))
		spin.budget = g_spin_ns;
	return (spin);
}

int64_t spin_window(t_spin *spin)
{
	if (spin->skip > 0)
	{
		spin->skip--;
		return (0);
	}
	return (spin->budget);
}

void spin_outcome(t_spin *spin, int caught)
{
	if (caught)
	{
		spin->backoff = 1;
		return;
	}
	spin->skip = spin->backoff;
	if (spin->backoff < 64)
		spin->backoff *= 2;
}

void wake_start(t_wake *wake, int sig)
{
	wake->sig = sig;
	wake->armed = -1;
	wake->ok = -1;
}

// Made the first time a deadline needs it: a short message whose answers
// all come within the spin makes none.
static void wake_make(t_wake *wake)
{
	struct sigevent ring = {};

	ring.sigev_notify = SIGEV_SIGNAL;
	ring.sigev_signo = wake->sig;
	wake->ok = timer_create(CLOCK_MONOTONIC, &ring, &wake->id) == 0;
}

void wake_by(t_wake *wake, int64_t deadline)
{
	if (deadline < 0)
		return;
	if (wake->ok < 0)
		wake_make(wake);
	if (!wake->ok || (wake->armed >= 0 && wake->armed <= deadline))
		return;
	const struct itimerspec at = {
	    {0, 0}, {deadline / 1000000000, deadline % 1000000000}};
	if (timer_settime(wake->id, TIMER_ABSTIME, &at, nullptr) == 0)
		wake->armed = deadline;
}

void wake_rang(t_wake *wake)
{
	wake->armed = -1;
}

static int wait_until(
    const sigset_t *set, t_wake *wake, int64_t deadline, siginfo_t *info)
{
	int sig;

	wake_by(wake, deadline);
	do
	{
		if (deadline < 0 || wake->ok > 0)
			sig = sigwaitinfo(set, info);
		else
		{
			const int64_t         left = deadline - now_ns();
			const struct timespec timeout = {left > 0 ? left / 1000000000 : 0,
			    left > 0 ? left % 1000000000 : 0};

			sig = sigtimedwait(set, info, &timeout);
		}
	} while (sig < 0 && errno == EINTR);
	if (sig == wake->sig)
		wake_rang(wake);
	if (sig == wake->sig || sig < 0)
		return (0);
	return (sig);
}

int take_next_signal(const sigset_t *set, t_spin *spin, t_wake *wake,
    int64_t deadline, siginfo_t *info)
{
	static const struct timespec none = {0, 0};
	const int64_t                window = spin ? spin_window(spin) : 0;
	int                          sig = -1;

	if (window > 0)
	{
		const int64_t end = now_ns() + window;

		do
			sig = sigtimedwait(set, info, &none);
		while (sig < 0 && now_ns() < end);
		spin_outcome(spin, sig > 0 && sig != wake->sig);
	}
	if (sig < 0)
		return (wait_until(set, wake, deadline, info));
	if (sig != wake->sig)
		return (sig);
	wake_rang(wake);
	return (0);
}

pid_t vouched_sender(const siginfo_t *info)
{
	if (info->si_code != SI_USER && info->si_code != SI_TKILL)
		return (0);
	return (info->si_pid);
}
