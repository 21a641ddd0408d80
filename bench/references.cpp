// The references: two processes that bounce SIGUSR1 and SIGUSR2, one
// acknowledged bit per round trip, each new pair started afresh and
// warmed with a few hundred untimed trips, as the pair's server is warm.
// Both sides signal through a descriptor of the other's /proc directory,
// as the pair does (pidfd_send_signal); the kill row does the same by
// number. The ways they wait:
// - spinning: the receiver answers in its handler; both sides spin on a
//   flag the handler sets;
// - yielding: the same, giving the processor away with sched_yield;
// - sleeping: the same, asleep in sigsuspend;
// - take-spin: no handler; both sides keep the signals blocked and take
//   them with sigtimedwait and a zero timeout, in a loop;
// - take-spaced: the same, a look every half microsecond: looks back to
//   back contend with the sender for the receiver's signal lock, and cost
//   it a tenth of its round trip here;
// - take-sleep: the same, asleep in sigwaitinfo until one comes;
// - take-handoff: take-sleep, each side giving the processor away right
//   after it signals: on one CPU the peer runs at once and answers before
//   the sender sleeps, one wake-up a trip instead of two (unless another
//   process takes the processor instead);
// - spin-then-sleep: the pair's own way: take-spin for up to 100 us, then
//   asleep in sigwaitinfo, spinning less often after spins that ran out;
//   where both share one CPU, asleep at once.
// A receiver answers only the sender the benchmark started for it, and
// only when the kernel vouches that the signal came from it.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench.h"

const char *const g_discipline_names[DISCIPLINES] = {"spinning", "yielding",
    "sleeping", "take-spin", "take-spaced", "take-sleep", "take-handoff",
    "spin-then-sleep", "the same, kill"};
const char *const g_discipline_columns[DISCIPLINES] = {"spinning", "yielding",
    "sleeping", "take_spin", "take_spaced", "take_sleep", "take_handoff",
    "spin_sleep", "spin_sleep_kill"};

// Untimed trips first; then the timed ones, up to a second for the
// handler-less references, against which the pair is held (a short run
// catches a good moment of the machine more easily than a message that
// lasts seconds does), and 0.15 s for those that cannot be fast there:
// the handlers; spinning on one CPU, which crawls at the scheduler's
// tick; and sleeping at once on two, which pays a wake-up a signal.
const long   g_warm_trips = 300;
const double g_warm_cap = 0.1;
const double g_timed_cap = 0.15;
const double g_taking_cap = 1.0;
const double g_spin_s = 100e-6; // as the programs spin
const double g_spaced_s = 0.5e-6;

bool pays_as_the_pair(e_discipline how)
{
	return (how != SPIN_SLEEP_KILL);
}

static bool takes(e_discipline how)
{
	return (how >= TAKE_SPIN);
}

struct t_outcome
{
	long   trips;
	double seconds;
};

// The peer's /proc directory, which the signals go through, and its
// number, which a vouched sender must have.
struct t_peer
{
	pid_t pid;
	int   dir;
	bool  by_kill;
	bool  spin; // spin-then-sleep spins first
	bool  hands_off; // gives the processor away after each signal
};

t_peer                g_peer = {0, -1, false, false, false};
volatile sig_atomic_t g_flag;

static int open_dir(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid);
	const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (dir < 0)
		_exit(1);
	return (dir);
}

static void signal_peer(int sig)
{
	if (g_peer.by_kill)
		kill(g_peer.pid, sig);
	else
		syscall(SYS_pidfd_send_signal, g_peer.dir, sig, nullptr, 0);
	if (g_peer.hands_off)
		sched_yield();
}

static bool from_peer(const siginfo_t *info)
{
	return ((info->si_code == SI_USER || info->si_code == SI_TKILL)
	    && info->si_pid == g_peer.pid);
}

static void on_answer(int)
{
	g_flag = 1;
}

static void on_bit(int, siginfo_t *info, void *)
{
	if (from_peer(info))
		signal_peer(SIGUSR1);
}

static sigset_t signals_of(std::initializer_list<int> sigs)
{
	sigset_t set;

	sigemptyset(&set);
	for (int sig : sigs)
		sigaddset(&set, sig);
	return (set);
}

// The mask now, with these signals let through.
static sigset_t opened(const sigset_t &these)
{
	sigset_t mask;

	sigprocmask(SIG_BLOCK, nullptr, &mask);
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&these, sig) == 1)
			sigdelset(&mask, sig);
	return (mask);
}

static void wait_once(e_discipline how, const sigset_t &open)
{
	if (how == SPINNING)
		cpu_relax();
	else if (how == YIELDING)
		sched_yield();
	else
		sigsuspend(&open);
}

// The spin of spin-then-sleep backs off as the programs' does: a spin
// that ran out makes the next waits sleep at once, twice as many after
// each miss in a row, up to 64.
struct t_backoff
{
	int skip;
	int backoff;
};

t_backoff g_backoff = {0, 1};

static bool spin_now()
{
	if (g_backoff.skip == 0)
		return (true);
	g_backoff.skip--;
	return (false);
}

static void spin_ran_out(bool caught)
{
	if (caught)
	{
		g_backoff.backoff = 1;
		return;
	}
	g_backoff.skip = g_backoff.backoff;
	g_backoff.backoff = std::min(64, 2 * g_backoff.backoff);
}

// One of the blocked signals of set from the peer, without a handler, in
// the reference's way; spin: whether spin-then-sleep may spin this time.
static void take(e_discipline how, const sigset_t &set, bool spin)
{
	static const struct timespec zero = {0, 0};
	siginfo_t                    info;

	if (how == TAKE_SPIN)
		for (;;)
			if (sigtimedwait(&set, &info, &zero) > 0 && from_peer(&info))
				return;
	if (how == TAKE_SPACED)
		for (;;)
		{
			if (sigtimedwait(&set, &info, &zero) > 0 && from_peer(&info))
				return;
			for (const double next = seconds_now() + g_spaced_s;
			     seconds_now() < next;)
				cpu_relax();
		}
	if (how >= SPIN_SLEEP && spin && spin_now())
	{
		const double until = seconds_now() + g_spin_s;
		bool         caught = false;

		do
			caught = sigtimedwait(&set, &info, &zero) > 0 && from_peer(&info);
		while (!caught && seconds_now() < until);
		spin_ran_out(caught);
		if (caught)
			return;
	}
	for (;;)
		if (sigwaitinfo(&set, &info) > 0 && from_peer(&info))
			return;
}

// Told its sender's number on tell, says on ready that it may be sent to;
// answers every bit, in its handler or taking it, until stopped. The
// first wait of spin-then-sleep sleeps, as an idle server's does.
[[noreturn]] static void receiver(e_discipline how, int tell, int ready)
{
	const sigset_t   bits = signals_of({SIGUSR1, SIGUSR2});
	struct sigaction act = {};

	sigprocmask(SIG_BLOCK, &bits, nullptr);
	const sigset_t open = opened(bits);
	if (!takes(how))
	{
		act.sa_sigaction = on_bit;
		act.sa_flags = SA_SIGINFO;
		act.sa_mask = bits;
		sigaction(SIGUSR1, &act, nullptr);
		sigaction(SIGUSR2, &act, nullptr);
	}
	write_whole(ready, "r", 1);
	if (!read_whole(tell, &g_peer.pid, sizeof(g_peer.pid)))
		_exit(0);
	g_peer.dir = open_dir(g_peer.pid);
	write_whole(ready, "r", 1);
	for (bool spin = false; takes(how); spin = g_peer.spin)
	{
		take(how, bits, spin);
		signal_peer(SIGUSR1);
	}
	if (how != SLEEPING)
		sigprocmask(SIG_SETMASK, &open, nullptr);
	for (;;)
		wait_once(how, open);
}

static void one_trip(
    e_discipline how, long n, const sigset_t &open, const sigset_t &answer)
{
	const int sig = (n & 1) ? SIGUSR1 : SIGUSR2;

	if (takes(how))
	{
		signal_peer(sig);
		take(how, answer, g_peer.spin);
		return;
	}
	g_flag = 0;
	signal_peer(sig);
	while (g_flag != 1)
		wait_once(how, open);
}

// Up to most trips, or cap seconds; the clock is read every 16 trips.
static t_outcome trips_for(e_discipline how, long most, double cap,
    const sigset_t &open, const sigset_t &answer)
{
	const double start = seconds_now();
	t_outcome    out = {0, 0};

	while (out.trips < most && out.seconds < cap)
	{
		for (int i = 0; i < 16 && out.trips < most; i++, out.trips++)
			one_trip(how, out.trips, open, answer);
		out.seconds = seconds_now() - start;
	}
	return (out);
}

// Once told to go: the warm trips, then the timed ones, which it reports
// on result.
[[noreturn]] static void sender(
    e_discipline how, long trips, double cap, int go, int result)
{
	const sigset_t answer = signals_of({SIGUSR1});

	sigprocmask(SIG_BLOCK, &answer, nullptr);
	const sigset_t open = opened(answer);
	signal(SIGUSR1, takes(how) ? SIG_DFL : on_answer);
	if (how == SPINNING || how == YIELDING)
		sigprocmask(SIG_SETMASK, &open, nullptr);
	await_byte(go, "a reference's sender was not told to go");
	g_peer.dir = open_dir(g_peer.pid);
	trips_for(how, g_warm_trips, g_warm_cap, open, answer);
	const t_outcome out = trips_for(how, trips, cap, open, answer);
	write_whole(result, &out, sizeof(out));
	_exit(0);
}

static double timed_cap(e_discipline how, const t_place &p)
{
	const bool spins =
	    how == SPINNING || how == TAKE_SPIN || how == TAKE_SPACED;
	const bool sleeps = how == TAKE_SLEEP || how == TAKE_HANDOFF;

	if (!takes(how) || (spins && !spins_pay(p)) || (sleeps && spins_pay(p)))
		return (g_timed_cap);
	return (g_taking_cap);
}

t_receiver start_receiver(e_discipline how, const t_place &p)
{
	int        tell[2];
	int        ready[2];
	t_receiver r;

	if (pipe2(tell, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
		fail("no pipe");
	g_peer.by_kill = (how == SPIN_SLEEP_KILL);
	g_peer.spin = spins_pay(p);
	g_peer.hands_off = (how == TAKE_HANDOFF);
	r.pid = child();
	if (r.pid == 0)
	{
		close(tell[1]);
		close(ready[0]);
		place(receiver_cpus(p));
		receiver(how, tell[0], ready[1]);
	}
	close(tell[0]);
	close(ready[1]);
	r.tell = tell[1];
	r.ready = ready[0];
	// Its mask and handlers first: an early bit would end it.
	await_byte(r.ready, "a reference's receiver did not start");
	return (r);
}

t_receiver start_bare_receiver(const t_place &p)
{
	return (start_receiver(SPIN_SLEEP, p));
}

void receiver_answers(t_receiver &r, pid_t sender)
{
	write_whole(r.tell, &sender, sizeof(sender));
	await_byte(r.ready, "a receiver did not take its sender");
}

void stop_receiver(t_receiver &r)
{
	close(r.tell);
	close(r.ready);
	stop(r.pid);
}

double reference_rate(e_discipline how, long trips, const t_place &p)
{
	int        go[2];
	int        result[2];
	t_outcome  out = {0, 0};
	t_receiver r = start_receiver(how, p);

	if (pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
		fail("no pipe");
	g_peer.pid = r.pid;
	const pid_t from = child();
	if (from == 0)
	{
		close(go[1]);
		close(result[0]);
		place(sender_cpus(p));
		sender(how, trips, timed_cap(how, p), go[0], result[1]);
	}
	close(go[0]);
	close(result[1]);
	receiver_answers(r, from);
	write_whole(go[1], "g", 1);
	const bool got = read_whole(result[0], &out, sizeof(out));
	close(go[1]);
	close(result[0]);
	waitpid(from, nullptr, 0);
	stop_receiver(r);
	if (!got || out.seconds <= 0)
		fail("a reference stopped");
	return (static_cast<double>(out.trips) / out.seconds);
}
