// How the server waits: asleep when nothing is under way, and never past a
// bit. Its signals stay blocked outside the wait; sigsuspend lets them in
// and sleeps in one step, so a bit that arrives between the loop's last
// look and the wait ends the wait at once. While a message streams in and
// more than one CPU is allowed, a short spin with the signals open comes
// first: the next bit is usually a round trip away, and a spinning
// receiver takes it sooner than a sleeping one wakes; after spins that ran
// out it spins less often (process.h). On one CPU the spin would only keep
// the sender from running, so the wait sleeps at once.
// While a message is unfinished an interval timer (SIGALRM) wakes the wait
// four times a second to look at a quiet sender; at a message boundary
// nothing does. (ppoll's own timeout would cost a timer set up for every
// bit, a tenth of the round trip on one CPU.)
#include <cerrno>
#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
# define XEL_LEAK_CHECK 1
#elif defined(__has_feature)
# if __has_feature(address_sanitizer)
#  define XEL_LEAK_CHECK 1
# endif
#endif
#ifdef XEL_LEAK_CHECK
# include <sanitizer/lsan_interface.h>
#endif
#include "process.h"
#include "server.h"

static const int64_t          g_stale_ns = 1000000000;
static const int              g_stop_signals[] = {SIGHUP, SIGINT, SIGTERM};
static const struct itimerval g_watch_period = {{0, 250000}, {0, 250000}};

static sigset_t g_open;
static sigset_t g_bits;
static t_spin   g_spin;

// Blocks the bits, the stop signals and the watch timer's SIGALRM for
// good; g_open is the mask the wait lets them in with.
void shut_signals(void)
{
	sigset_t shut;

	sigemptyset(&shut);
	sigaddset(&shut, SIGUSR1);
	sigaddset(&shut, SIGUSR2);
	sigaddset(&shut, SIGALRM);
	for (int sig : g_stop_signals)
		sigaddset(&shut, sig);
	sigprocmask(SIG_BLOCK, &shut, &g_open);
	sigdelset(&g_open, SIGUSR1);
	sigdelset(&g_open, SIGUSR2);
	sigdelset(&g_open, SIGALRM);
	for (int sig : g_stop_signals)
		sigdelset(&g_open, sig);
	g_spin = spin_start();
	sigemptyset(&g_bits);
	sigaddset(&g_bits, SIGUSR1);
	sigaddset(&g_bits, SIGUSR2);
}

void open_bits(int open)
{
	if (g_spin.budget > 0)
		sigprocmask(open ? SIG_UNBLOCK : SIG_BLOCK, &g_bits, nullptr);
}

static void note_stop(int sig_num)
{
	line.stop.store(sig_num);
}

static void tick(int sig_num)
{
	(void)sig_num;
}

// A stop signal lets the main loop release the message first. One that
// was ignored when the server started (a background job of a script) stays
// ignored, as a shell would have it. SIGALRM only wakes the wait.
void catch_stop_signals(void)
{
	struct sigaction act = {};
	struct sigaction before = {};

	act.sa_handler = note_stop;
	sigfillset(&act.sa_mask);
	for (int sig : g_stop_signals)
	{
		sigaction(sig, nullptr, &before);
		if (before.sa_handler != SIG_IGN)
			sigaction(sig, &act, nullptr);
	}
	act.sa_handler = tick;
	sigaction(SIGALRM, &act, nullptr);
}

// Ends the way the signal would have ended it, with nothing left held, so
// that a leak checker sees only what was lost for real.
void stop_server(int sig)
{
	sigset_t only;

	free(message.text);
	message.text = nullptr;
#ifdef XEL_LEAK_CHECK
	__lsan_do_leak_check();
#endif
	signal(sig, SIG_DFL);
	sigemptyset(&only);
	sigaddset(&only, sig);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	raise(sig);
	// cppcheck-suppress unreachableCode
	_exit(128 + sig);
}

// Drops an unfinished message whose bits stopped a second ago and whose
// last sender has ended. Every bit puts the next look a second later; a
// look finds a live sender (a paused one) and looks again a second on.
void watch_for_stale_message(void)
{
	static int64_t  next_look;
	static uint32_t watched;
	const uint32_t  bits = line.bits_seen.load();
	const int64_t   now = now_ns();

	if (bits != watched || next_look == 0)
	{
		watched = bits;
		next_look = now + g_stale_ns;
		return;
	}
	if (now < next_look)
		return;
	next_look = now + g_stale_ns;
	if (message_unfinished(0) && pid_has_ended(line.last_pid.load()))
		drop_message();
}

// After the loop kept the signals shut for long (its output blocked), the
// bits that waited meanwhile are looked at before they are taken: one whose
// sender has ended since gave up waiting for its answer, and belongs to no
// message; taking it would shift the next sender's message by a bit.
static int take_waiting_bits(void)
{
	const struct timespec none = {0, 0};
	sigset_t              bits;
	siginfo_t             info;
	int                   sig;
	int                   taken = 0;

	sigemptyset(&bits);
	sigaddset(&bits, SIGUSR1);
	sigaddset(&bits, SIGUSR2);
	while ((sig = sigtimedwait(&bits, &info, &none)) > 0)
	{
		if (pid_has_ended(info.si_pid))
			continue;
		if (sig == SIGUSR1)
			sig_handler_1(sig, &info, nullptr);
		else
			sig_handler_2(sig, &info, nullptr);
		taken = 1;
	}
	return (taken);
}

static int spin_for_bit(uint32_t seen, int64_t window)
{
	const int64_t end = now_ns() + window;
	sigset_t      shut;

	sigprocmask(SIG_SETMASK, &g_open, &shut);
	while (line.bits_seen.load() == seen && !line.stop.load() && now_ns() < end)
		cpu_relax();
	sigprocmask(SIG_SETMASK, &shut, nullptr);
	return (line.bits_seen.load() != seen || line.stop.load());
}

// Sleeps until a signal comes in. The watch timer runs while the message
// is unfinished, so that a quiet sender is looked at; it is switched only
// when that changes, once or twice a message.
static void sleep_for_bit(void)
{
	static int                    watching;
	static const struct itimerval off = {};
	const int                     unfinished = message_unfinished(0);

	if (unfinished != watching)
	{
		setitimer(ITIMER_REAL, unfinished ? &g_watch_period : &off, nullptr);
		watching = unfinished;
	}
	sigsuspend(&g_open);
}

void wait_for_bits(void)
{
	static uint32_t last_seen;
	static int64_t  shut_since;
	const uint32_t  seen = line.bits_seen.load();
	const int       streaming = (seen != last_seen);
	int             came = 0;

	last_seen = seen;
	if (message.count_bits.load() == 7 || line.held.load() || line.stop.load())
		return;
	if (shut_since != 0 && now_ns() - shut_since > g_stale_ns)
		came = take_waiting_bits();
	if (!came && streaming)
	{
		const int64_t window = spin_window(&g_spin);

		if (window > 0)
		{
			came = spin_for_bit(seen, window);
			spin_outcome(&g_spin, came);
		}
	}
	if (!came)
		sleep_for_bit();
	shut_since = now_ns();
}
