// Peers written from the protocol alone, as the author of another program
// would try the pair: receivers that take their bits in handlers and wait
// in any way, senders that wait for each answer in any way or send with
// tgkill, strays that merge with a bit at either kind of receiver, and
// limits that come from the user's side, each told with its true cause.
#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include "processes.h"
#include "stream.h"

namespace
{

// How long an awaited state may take: generous, for valgrind on a loaded
// machine.
const int g_patience_ms = 30000;

const unsigned long long g_both = status_bit(SIGUSR1) | status_bit(SIGUSR2);

// The signal of one bit in a mask of pending signals, or 0 where the mask
// holds none of the bits or both.
int the_bit_in(unsigned long long pending)
{
	if ((pending & g_both) == status_bit(SIGUSR1))
		return (SIGUSR1);
	if ((pending & g_both) == status_bit(SIGUSR2))
		return (SIGUSR2);
	return (0);
}

bool answer_waits(pid_t pid)
{
	return ((pending_signals(pid) & status_bit(SIGUSR1)) != 0);
}

// Stops the client where its receiver has answered its latest bit and the
// answer waits for it: continued, it sends its next bit at once. A client
// stopped before that answer came gets it while stopped; one stopped
// between an answer and its next bit, which the receiver shows by being
// done with every bit while no answer waits, goes on a moment and is
// stopped again.
bool stop_with_its_answer_waiting(
    pid_t client, const std::function<bool()> &receiver_done)
{
	for (int tries = 0; tries < 1000; tries++)
	{
		kill(client, SIGSTOP);
		if (!await_stopped(client, g_patience_ms)
		    || !await_state(
		        [&]
		        {
			        return (answer_waits(client) || receiver_done());
		        },
		        g_patience_ms))
			return (false);
		if (answer_waits(client))
			return (true);
		kill(client, SIGCONT);
		usleep(100);
	}
	return (false);
}

// The client holds its turn and no longer shows that it waits: it has
// seen its receiver idle, and its first bit has gone or goes at once. Not
// a client that has ended already, which holds nothing (a short text may
// be sent whole before the test looks).
bool sends(const t_child &client)
{
	const std::string comm = "/proc/" + std::to_string(client.pid) + "/comm";

	return (await_state(
	            [&]
	            {
		            return (has_exited(client.pid)
		                || (holds_a_lock(client.pid)
		                    && read_file(comm)
		                        != std::string(g_waiting_name) + "\n"));
	            },
	            g_patience_ms)
	    && !has_exited(client.pid));
}

// Where a stray comes from.
typedef enum e_source
{
	A_PROCESS, // kill from a process that lives on, SIGUSR1 blocked
	AN_ENDED_PROCESS, // kill from a process that ended at once
	FORGED, // written by the test, naming the client as its sender
} t_source;

const char *source_name(t_source source)
{
	if (source == A_PROCESS)
		return ("from a process");
	return (source == AN_ENDED_PROCESS ? "from an ended process" : "forged");
}

// A stray's sender that lives on: an answer would wait there, pending.
t_child lingering_stray(pid_t to, int sig)
{
	return (fork_child(AS_THE_TEST, AS_THE_TEST,
	    [=](int ready)
	    {
		    say_ready(ready, kill(to, sig) == 0 ? "sent" : "failed");
		    for (;;)
			    pause();
	    }));
}

// Sends the stray; the sender of A_PROCESS is left in lingering, for the
// caller to look at and end.
bool send_stray(
    t_source source, pid_t to, int sig, pid_t client, t_child &lingering)
{
	if (source == FORGED)
		return (forge(to, sig, client));
	if (source == AN_ENDED_PROCESS)
	{
		const pid_t once = fork();

		if (once == 0)
			_exit(kill(to, sig) == 0 ? 0 : 1);
		return (wait_exit(once, g_patience_ms) == 0);
	}
	lingering = lingering_stray(to, sig);
	return (await_ready(lingering, g_patience_ms) == "sent");
}

// What became of a stray's sender that lived on: answered, or ended.
std::string hurt(t_child &lingering)
{
	std::string what;

	if (lingering.pid <= 0)
		return (what);
	if (has_exited(lingering.pid))
		what = "ended";
	else if (answer_waits(lingering.pid))
		what = "answered";
	end_child(lingering);
	lingering.pid = -1;
	return (what);
}

// What a receiver written the plain way has recorded: shared with the
// test, which reads it while the receiver runs.
typedef struct s_record
{
	volatile sig_atomic_t bits; // taken so far
	volatile sig_atomic_t answered; // and answered
} t_record;

// A receiver of the test's own and its record.
typedef struct s_receiver
{
	t_child   child; // its out gives its ready line, then its lines
	t_record *record;
} t_receiver;

// How a plain receiver spends its time between bits.
typedef enum e_wait
{
	SPINS, // a loop that never sleeps
	PAUSES,
	SLEEPS, // sleep(1)
	USLEEPS, // usleep(100)
	SUSPENDS, // sigsuspend, nothing blocked
	SUSPENDS_BLOCKING, // both blocked but in sigsuspend
	WAITS_FOR_INFO, // both blocked, taken by sigwaitinfo in the loop
	// Both blocked in its first thread, which joins a second that leaves
	// them open and waits in pause(): the kernel hands each bit to the
	// thread that takes it.
	THREAD_TAKES,
} t_wait;

typedef struct s_wait_case
{
	t_wait      wait;
	const char *name; // the name it gives itself, none the server's
	const char *what;
} t_wait_case;

const t_wait_case g_waits[] = {
    {SPINS, "spinner", "spins without sleeping"},
    {PAUSES, "pauser", "waits in pause()"},
    {SLEEPS, "sleeper", "waits in sleep(1)"},
    {USLEEPS, "usleeper", "waits in usleep(100)"},
    {SUSPENDS, "suspender", "waits in sigsuspend()"},
    {SUSPENDS_BLOCKING, "blocksuspender",
        "blocks both but in sigsuspend(), and waits there"},
    {WAITS_FOR_INFO, "infowaiter",
        "blocks both and takes them with sigwaitinfo(), handlers installed"},
};

// The receiver's own, in the forked child.
t_record             *g_record = nullptr;
int                   g_line_fd = -1;
char                  g_line[4096];
size_t                g_line_len = 0;
int                   g_char = 0;
int                   g_char_bits_taken = 0;
volatile sig_atomic_t g_spinning = 1;

// Records the bit and answers whoever the kernel says sent it, as a
// receiver that knows nothing of turns or strays does; prints the line
// before it answers its terminator's last bit.
void record_bit(int sig, pid_t from)
{
	g_char = (g_char << 1) | (sig == SIGUSR1 ? 1 : 0);
	if (++g_char_bits_taken == g_char_bits)
	{
		if (g_char == 0)
		{
			g_line[g_line_len++] = '\n';
			(void)!write(g_line_fd, g_line, g_line_len);
			g_line_len = 0;
		}
		else if (g_line_len < sizeof(g_line) - 1)
			g_line[g_line_len++] = static_cast<char>(g_char);
		g_char = 0;
		g_char_bits_taken = 0;
	}
	g_record->bits = g_record->bits + 1;
	if (from > 0)
		kill(from, SIGUSR1);
	g_record->answered = g_record->answered + 1;
}

void on_bit(int sig, siginfo_t *info, void *context)
{
	(void)context;
	record_bit(sig, info->si_pid);
}

void *take_bits_in_pause(void *both)
{
	pthread_sigmask(SIG_UNBLOCK, static_cast<const sigset_t *>(both), nullptr);
	for (;;)
		pause();
}

[[noreturn]] void be_plain_receiver(const t_wait_case &w, int ready)
{
	struct sigaction act = {};
	sigset_t         both;
	sigset_t         none;
	siginfo_t        info;

	prctl(PR_SET_NAME, w.name);
	g_line_fd = ready;
	act.sa_sigaction = on_bit;
	act.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&both);
	sigaddset(&both, SIGUSR1);
	sigaddset(&both, SIGUSR2);
	sigemptyset(&none);
	act.sa_mask = both;
	sigaction(SIGUSR1, &act, nullptr);
	sigaction(SIGUSR2, &act, nullptr);
	const bool blocks = w.wait == SUSPENDS_BLOCKING || w.wait == WAITS_FOR_INFO
	    || w.wait == THREAD_TAKES;
	sigprocmask(SIG_SETMASK, blocks ? &both : &none, nullptr);
	pthread_t taker;
	if (w.wait == THREAD_TAKES
	    && pthread_create(&taker, nullptr, take_bits_in_pause, &both) != 0)
		_exit(1);
	say_ready(ready);
	if (w.wait == THREAD_TAKES)
		pthread_join(taker, nullptr);
	for (;;)
	{
		if (w.wait == SPINS)
			while (g_spinning)
			{
			}
		else if (w.wait == PAUSES)
			pause();
		else if (w.wait == SLEEPS)
			sleep(1);
		else if (w.wait == USLEEPS)
			usleep(100);
		else if (w.wait == SUSPENDS || w.wait == SUSPENDS_BLOCKING)
			sigsuspend(&none);
		else
		{
			const int sig = sigwaitinfo(&both, &info);

			if (sig > 0)
				record_bit(sig, info.si_pid);
		}
	}
}

// Ready once its ready line came.
t_receiver start_receiver(const t_wait_case &w)
{
	void *shared = mmap(nullptr, sizeof(t_record), PROT_READ | PROT_WRITE,
	    MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	if (shared == MAP_FAILED)
		abort();
	t_receiver r = {{-1, -1, -1}, static_cast<t_record *>(shared)};
	r.record->bits = 0;
	r.record->answered = 0;
	r.child = fork_child(AS_THE_TEST, AS_THE_TEST,
	    [&](int ready)
	    {
		    g_record = r.record;
		    be_plain_receiver(w, ready);
	    });
	if (await_ready(r.child, g_patience_ms) != "ready")
		ADD_FAILURE() << w.what << ": the receiver did not start";
	// The test's own name is inherited by what it forks, and may be the
	// server's: a receiver by that name would not be plain.
	EXPECT_EQ(read_file("/proc/" + std::to_string(r.child.pid) + "/comm"),
	    std::string(w.name) + "\n");
	return (r);
}

int bits_taken(const t_receiver &r)
{
	return (r.record->bits);
}

// Done with every bit that came: none pending there, each taken answered.
bool receiver_done(const t_receiver &r)
{
	return ((pending_signals(r.child.pid) & g_both) == 0
	    && r.record->answered == r.record->bits);
}

void end_receiver(t_receiver &r)
{
	end_child(r.child);
	munmap(r.record, sizeof(t_record));
	r.record = nullptr;
}

// A receiver that catches both bits and answers each from its handler,
// whatever it does between them, is served: each message arrives exact,
// every bit once, and each client says it was sent.
TEST(Peers, PlainReceiversOfEveryWaitAreServed)
{
	const int messages = 3;

	for (const t_wait_case &w : g_waits)
	{
		t_receiver  r = start_receiver(w);
		const auto  pid = std::to_string(r.child.pid);
		std::string printed;
		std::string want;
		int         bits = 0;

		for (int i = 0; i < messages; i++)
		{
			const std::string text = random_text(
			    static_cast<unsigned>(i * 31 + w.wait), 300, ' ', '~');
			const t_run run = run_client(pid, text);

			EXPECT_EQ(run.status, 0) << w.what << ": " << run.err;
			EXPECT_EQ(run.err, "") << w.what;
			want += text + "\n";
			bits += static_cast<int>(bits_of(text).size());
			EXPECT_TRUE(read_lines(r.child.out, printed,
			    static_cast<size_t>(i + 1), run.status == 0 ? 10000 : 100))
			    << w.what << ": message " << i << " not printed";
		}
		printed += read_all(r.child.out, 100);
		EXPECT_TRUE(printed == want)
		    << w.what << ": printed \"" << printed << "\"";
		EXPECT_EQ(bits_taken(r), bits) << w.what;
		end_receiver(r);
	}
}

// A receiver whose bits another thread than its first takes, asleep in
// pause() with both open, is as ready as one thread that does so: the
// first thread's own status, which blocks both, and where it sleeps (in
// the join) say nothing of the thread that takes them.
TEST(Peers, AReceiverWhoseOtherThreadTakesTheBitsIsServed)
{
	const t_wait_case w = {THREAD_TAKES, "threadtaker",
	    "blocks both in its first thread, another takes them in pause()"};
	t_receiver        r = start_receiver(w);
	const std::string text = random_text(7, 300, ' ', '~');
	const t_run       run = run_client(std::to_string(r.child.pid), text);
	std::string       printed;

	EXPECT_EQ(run.status, 0) << w.what << ": " << run.err;
	EXPECT_TRUE(
	    read_lines(r.child.out, printed, 1, run.status == 0 ? 10000 : 100));
	EXPECT_EQ(printed, text + "\n") << w.what;
	EXPECT_EQ(bits_taken(r), static_cast<int>(bits_of(text).size()));
	end_receiver(r);
}

// A client stopped with its answer waiting, its receiver stopped with a
// stray of the kind of the client's next bit pending, and a process of the
// test's own that sent it and lives on.
typedef struct s_merged
{
	const t_wait_case *wait;
	t_receiver         receiver;
	t_child            client;
	t_child            stray;
	int                taken; // bits the receiver had taken before the merge
	size_t             total;
} t_merged;

// The client's next bit merges into the stray at the stopped receiver,
// which then records it and answers the stray's sender, as a plain
// receiver does. The premises are checked as it goes: "" when all held.
std::string merge_at_plain_receiver(t_merged &m, const std::string &text)
{
	const std::vector<int> bits = bits_of(text);

	m.receiver = start_receiver(*m.wait);
	m.client = spawn({CLIENT_PATH, std::to_string(m.receiver.child.pid), text});
	m.stray = {-1, -1, -1};
	m.total = bits.size();
	if (!sends(m.client))
		return ("the client took no turn");
	if (!stop_with_its_answer_waiting(m.client.pid,
	        [&]
	        {
		        return (receiver_done(m.receiver));
	        }))
		return ("the client did not stop with an answer waiting");
	m.taken = bits_taken(m.receiver);
	if (m.taken <= 0 || static_cast<size_t>(m.taken) >= bits.size())
		return ("stopped at bit " + std::to_string(m.taken));
	const pid_t receiver = m.receiver.child.pid;
	const int   sig = bits[static_cast<size_t>(m.taken)] ? SIGUSR1 : SIGUSR2;
	kill(receiver, SIGSTOP);
	if (!await_stopped(receiver, g_patience_ms))
		return ("the receiver did not stop");
	m.stray = lingering_stray(receiver, sig);
	if (await_ready(m.stray, g_patience_ms) != "sent"
	    || the_bit_in(pending_signals(receiver)) != sig)
		return ("the stray is not pending alone");
	kill(m.client.pid, SIGCONT);
	if (!await_state(
	        [&]
	        {
		        return (asleep_in_its_wait(m.client.pid));
	        },
	        g_patience_ms))
		return ("the client did not send its bit");
	if (the_bit_in(pending_signals(receiver)) != sig)
		return ("the bit did not merge into the stray");
	kill(receiver, SIGCONT);
	if (!await_state(
	        [&]
	        {
		        return (bits_taken(m.receiver) == m.taken + 1
		            && answer_waits(m.stray.pid));
	        },
	        g_patience_ms))
		return ("the receiver did not answer the stray's sender");
	return ("");
}

// The receiver recorded the client's bit and answered the stray's sender:
// a bit sent again would be one too many there. The client must send
// nothing more, wait for its answer up to the silence limit, and say what
// it knows. The rounds run side by side, each at a receiver of another
// wait, so that the silences overlap.
TEST(Peers, ABitMergedIntoAStrayAtAPlainReceiverIsNeverSentAgain)
{
	const std::string     text = random_text(41, 300, ' ', '~');
	std::vector<t_merged> rounds;

	for (const t_wait_case &w : g_waits)
	{
		rounds.push_back(
		    {&w, {{-1, -1, -1}, nullptr}, {-1, -1, -1}, {-1, -1, -1}, 0, 0});
		const std::string wrong = merge_at_plain_receiver(rounds.back(), text);

		EXPECT_EQ(wrong, "") << w.what;
	}
	for (t_merged &m : rounds)
	{
		const std::string receiver = std::to_string(m.receiver.child.pid);
		const std::string silent = "exit 3, said \"client: no acknowledgement"
		                           " for 5 seconds from pid "
		    + receiver + "\n\"";
		const std::string lost = "exit 8, said \"client: bit "
		    + std::to_string(m.taken + 1) + " of " + std::to_string(m.total)
		    + " or its answer was lost on the way to pid " + receiver
		    + ", most likely merged with a signal from another process\n\"";
		const std::string got = outcome_of(m.client);

		EXPECT_TRUE(got == silent || got == lost)
		    << m.wait->what << ": " << got;
		EXPECT_EQ(bits_taken(m.receiver), m.taken + 1)
		    << m.wait->what << ": bits sent after the merge";
		EXPECT_EQ(read_all(m.receiver.child.out, 100), "")
		    << m.wait->what << ": a line printed";
		if (m.stray.pid > 0)
			end_child(m.stray);
		end_receiver(m.receiver);
	}
}

// Stops the server, once it is done with every bit it took.
bool stop_server_idle(pid_t server)
{
	if (!await_state(
	        [&]
	        {
		        return (asleep_in_its_wait(server));
	        },
	        g_patience_ms))
		return (false);
	kill(server, SIGSTOP);
	return (await_stopped(server, g_patience_ms));
}

// The stopped client's next bit goes into the stopped server, where the
// stray of its kind waits: the client is continued until it has sent it.
bool send_into_the_stray(pid_t client, pid_t server, int sig)
{
	if (the_bit_in(pending_signals(server)) != sig)
		return (false);
	kill(client, SIGCONT);
	return (await_state(
	            [&]
	            {
		            return (asleep_in_its_wait(client));
	            },
	            g_patience_ms)
	    && the_bit_in(pending_signals(server)) == sig);
}

// On one CPU, as on a small machine: one stray of the kind of the client's
// next bit waits at the stopped server when that bit comes, and the bit
// merges into it, keeping the stray's sender. This server drops it, as
// every bit from anyone but its turn's holder; the client finds it idle
// with its bit unanswered, sends that bit again, and its message arrives
// whole. Every bit of the text but its terminator's is a 1, so that the
// stray's kind is the next bit's: a terminator's bit, should the client
// get that far before it is stopped, would not merge, and the round would
// show nothing (it is told).
TEST(Peers, OneStrayAtThisServerOnOneCpuCostsNothing)
{
	const int         rounds = 30;
	const int         cpu = sched_getcpu();
	const std::string text(1000, '\x7f');
	const auto        pin = [cpu]
	{
		cpu_set_t only;

		CPU_ZERO(&only);
		CPU_SET(cpu, &only);
		if (sched_setaffinity(0, sizeof(only), &only) != 0)
			_exit(126);
	};
	t_server                 s = {spawn_prepared({SERVER_PATH}, pin), 0, ""};
	std::vector<std::string> printed;

	ASSERT_TRUE(read_lines(s.child.out, s.out, 1, g_patience_ms));
	s.pid = std::stoi(s.out);
	const auto server_done = [&]
	{
		return (asleep_in_its_wait(s.pid));
	};
	for (int round = 0; round < rounds; round++)
	{
		const t_source    source = static_cast<t_source>(round % 3);
		const std::string what = std::string(source_name(source)) + ", round "
		    + std::to_string(round);
		t_child client = spawn_prepared({CLIENT_PATH, pid_text(s), text}, pin);
		t_child stray = {-1, -1, -1};

		ASSERT_TRUE(sends(client)) << what;
		ASSERT_TRUE(stop_with_its_answer_waiting(client.pid, server_done))
		    << what;
		ASSERT_TRUE(stop_server_idle(s.pid)) << what;
		ASSERT_TRUE(send_stray(source, s.pid, SIGUSR1, client.pid, stray))
		    << what;
		ASSERT_TRUE(send_into_the_stray(client.pid, s.pid, SIGUSR1))
		    << what << ": the bit did not merge (the terminator's?)";
		kill(s.pid, SIGCONT);
		// The rounds repeat one case: the first that fails tells.
		ASSERT_EQ(outcome_of(client), "exit 0, said \"\"") << what;
		printed.push_back(text);
		EXPECT_TRUE(await_lines(s, printed.size(), 10000)) << what;
		ASSERT_TRUE(message_lines(s) == printed) << what << ": a line wrong";
		EXPECT_EQ(hurt(stray), "") << what;
	}
	stop_server(s);
}

// How a plain sender waits for each answer.
typedef enum e_answer_wait
{
	SPINS_IN_SIGTIMEDWAIT, // SIGUSR1 blocked, zero timeout, over and over
	SPINS_ON_A_FLAG, // set by its handler
	USLEEPS_ON_A_FLAG, // usleep(100) between looks at the flag
	SUSPENDS_FOR_IT, // SIGUSR1 blocked but in sigsuspend
} t_answer_wait;

// How it sends each bit.
typedef enum e_send
{
	BY_KILL, // to the process: SI_USER
	BY_TGKILL, // to its thread: SI_TKILL
	BY_TKILL,
} t_send;

volatile sig_atomic_t g_answered = 0;

void on_answer(int sig)
{
	(void)sig;
	g_answered = 1;
}

int send_bit(pid_t to, int sig, t_send how)
{
	if (how == BY_TGKILL)
		return (static_cast<int>(syscall(SYS_tgkill, to, to, sig)));
	if (how == BY_TKILL)
		return (static_cast<int>(syscall(SYS_tkill, to, sig)));
	return (kill(to, sig));
}

// Whether the answer came; each call waits a little, or not at all.
bool answered(t_answer_wait wait, const sigset_t *usr1, const sigset_t *open)
{
	static const struct timespec none = {0, 0};

	if (wait == SPINS_IN_SIGTIMEDWAIT)
		return (sigtimedwait(usr1, nullptr, &none) == SIGUSR1);
	if (wait == USLEEPS_ON_A_FLAG && !g_answered)
		usleep(100);
	if (wait == SUSPENDS_FOR_IT && !g_answered)
		sigsuspend(open);
	return (g_answered != 0);
}

// A sender written the plain way: its handler installed (a peer that
// takes its answers with sigtimedwait must have one too), each bit sent on
// the answer to the one before. 0 when every bit was answered, 1 when an
// answer did not come within 10 seconds, 2 when a bit could not be sent.
int send_plainly(
    pid_t to, const std::string &text, t_answer_wait wait, t_send how)
{
	struct sigaction act = {};
	sigset_t         usr1;
	sigset_t         open;

	act.sa_handler = on_answer;
	sigemptyset(&act.sa_mask);
	sigaction(SIGUSR1, &act, nullptr);
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	const bool blocks =
	    wait == SPINS_IN_SIGTIMEDWAIT || wait == SUSPENDS_FOR_IT;
	sigprocmask(blocks ? SIG_BLOCK : SIG_UNBLOCK, &usr1, nullptr);
	sigprocmask(SIG_SETMASK, nullptr, &open);
	sigdelset(&open, SIGUSR1);
	for (int bit : bits_of(text))
	{
		const int64_t end = ms_now() + 10000;

		g_answered = 0;
		if (send_bit(to, bit ? SIGUSR1 : SIGUSR2, how) != 0)
			return (2);
		while (!answered(wait, &usr1, &open))
			if (ms_now() >= end)
				return (1);
	}
	return (0);
}

// Peers that take no turn, each sending a kill per bit and waiting for its
// answer in its own way, or sending to the server's thread (tgkill,
// tkill), whose sender the kernel fills in as it does for kill: each is
// served, and each message arrives exact. (The C library's sigwaitinfo
// reports a thread's signal as SI_USER, so that the server never sees
// SI_TKILL itself.)
TEST(Peers, PlainSendersAreServedByThisServer)
{
	struct Case
	{
		t_answer_wait wait;
		t_send        how;
		const char   *what;
	};
	const Case cases[] = {
	    {SPINS_IN_SIGTIMEDWAIT, BY_KILL, "kill, spins in sigtimedwait"},
	    {SPINS_ON_A_FLAG, BY_KILL, "kill, spins on its handler's flag"},
	    {USLEEPS_ON_A_FLAG, BY_KILL, "kill, polls the flag in usleep(100)"},
	    {SUSPENDS_FOR_IT, BY_KILL, "kill, waits in sigsuspend"},
	    {SUSPENDS_FOR_IT, BY_TGKILL, "tgkill, waits in sigsuspend"},
	    {SPINS_ON_A_FLAG, BY_TKILL, "tkill, spins on its handler's flag"},
	};
	t_server s = start_server();

	ASSERT_GT(s.pid, 0);
	for (size_t i = 0; i < sizeof(cases) / sizeof(*cases); i++)
	{
		const Case       &c = cases[i];
		const std::string text =
		    random_text(static_cast<unsigned>(60 + i), 300, ' ', '~');
		const pid_t server = s.pid;
		t_child     sender = fork_child(AS_THE_TEST, AS_THE_TEST,
		        [&](int ready)
		        {
                close(ready);
                _exit(send_plainly(server, text, c.wait, c.how));
            });
		const int   status = wait_exit(sender.pid, 120000);

		EXPECT_EQ(status, 0) << c.what << " (1: an answer did not come)";
		if (status < 0)
			end_child(sender);
		close_child(sender);
		EXPECT_TRUE(await_lines(s, i + 1, status == 0 ? 10000 : 100)) << c.what;
		const std::vector<std::string> lines = message_lines(s);
		EXPECT_TRUE(lines.size() == i + 1 && lines.back() == text) << c.what;
	}
	stop_server(s);
}

// The limit on open files, set in a child before it runs its program,
// with the standard three open and `given` more, as a shell would start
// it with some of its own: what the test's own runner leaves open to its
// children (CTest does) would count against the limit too.
std::function<void()> files_limit(rlim_t soft, rlim_t hard, int given = 0)
{
	return (
	    [soft, hard, given]
	    {
		    const struct rlimit limit = {soft, hard};

		    if (close_range(3, ~0U, 0) != 0
		        || setrlimit(RLIMIT_NOFILE, &limit) != 0)
			    _exit(126);
		    for (int i = 0; i < given; i++)
			    if (open("/dev/null", O_RDONLY) < 0)
				    _exit(126);
	    });
}

// The server is short of descriptors from the start, by the user's limit:
// it says so and serves nobody, never leaving its clients to blame strays;
// with only its soft limit low, it raises that and serves. The programs
// run outside valgrind here (through env), which keeps a dozen descriptors
// of its own and shows its program a limit lowered by them.
TEST(Peers, AServerShortOfFilesSaysSoAtStart)
{
	struct Case
	{
		rlim_t soft;
		rlim_t hard;
		int    given; // open files beyond the standard three
		bool   serves;
	};
	const Case cases[] = {{4, 4, 0, false}, {5, 5, 0, false}, {9, 9, 0, false},
	    {10, 10, 0, true}, {4, 64, 0, true}, {10, 10, 5, false},
	    {15, 15, 5, true}};

	for (const Case &c : cases)
	{
		const std::string what = "soft " + std::to_string(c.soft) + ", hard "
		    + std::to_string(c.hard) + ", " + std::to_string(c.given)
		    + " more open";
		t_server s = {spawn_prepared({"/usr/bin/env", SERVER_PATH},
		                  files_limit(c.soft, c.hard, c.given)),
		    0, ""};

		if (!c.serves)
		{
			const int status = wait_exit(s.child.pid, g_patience_ms);

			EXPECT_EQ(status, 1) << what;
			if (status < 0)
				end_child(s.child);
			EXPECT_EQ(read_all(s.child.err, 200),
			    "server: it may open only " + std::to_string(c.soft)
			        + " files at once, and it needs "
			        + std::to_string(10 + c.given) + " to serve clients\n")
			    << what;
			EXPECT_EQ(read_all(s.child.out, 100), "") << what;
			close_child(s.child);
			continue;
		}
		ASSERT_TRUE(read_lines(s.child.out, s.out, 1, g_patience_ms))
		    << what << ": " << read_all(s.child.err, 100);
		s.pid = std::stoi(s.out);
		const std::string text = "served with " + what;
		const t_run       r = run_client(pid_text(s), text);

		EXPECT_EQ(r.status, 0) << what << ": " << r.err;
		EXPECT_TRUE(await_lines(s, 1, 10000)) << what;
		EXPECT_EQ(message_lines(s), std::vector<std::string>{text}) << what;
		EXPECT_EQ(read_all(s.child.err, 100), "") << what;
		stop_server(s);
	}
}

// A client short of descriptors names its own limit, not its server; with
// only its soft limit low it raises that and is served. Outside valgrind,
// as above.
TEST(Peers, AClientShortOfFilesNamesItsOwnLimit)
{
	struct Case
	{
		rlim_t soft;
		rlim_t hard;
		bool   served;
	};
	const Case cases[] = {
	    {4, 4, false}, {5, 5, false}, {6, 6, true}, {4, 64, true}};
	t_server                 s = start_server();
	std::vector<std::string> printed;

	ASSERT_GT(s.pid, 0);
	for (const Case &c : cases)
	{
		const std::string what = "soft " + std::to_string(c.soft) + ", hard "
		    + std::to_string(c.hard);
		const std::string text = "from a client with " + what;
		t_child           client =
		    spawn_prepared({"/usr/bin/env", CLIENT_PATH, pid_text(s), text},
		        files_limit(c.soft, c.hard));

		if (c.served)
		{
			EXPECT_EQ(outcome_of(client), "exit 0, said \"\"") << what;
			printed.push_back(text);
			EXPECT_TRUE(await_lines(s, printed.size(), 10000)) << what;
			continue;
		}
		EXPECT_EQ(outcome_of(client),
		    "exit 2, said \"client: this client may not open enough files at"
		    " once (its limit is "
		        + std::to_string(c.soft)
		        + ", and it needs 6); nothing was sent\n\"")
		    << what;
	}
	EXPECT_EQ(message_lines(s), printed);
	stop_server(s);
}

// One bit, one step, from a client stopped with its answer waiting and
// the server asleep in its wait to the same a bit later: the server is
// stopped and the client continued until its next bit waits there, then
// the client is stopped and the server continued until it has answered.
// The bit's signal, or 0 where a step did not come about.
int step_one_bit(pid_t client, pid_t server)
{
	int bit = 0;

	kill(server, SIGSTOP);
	if (!await_stopped(server, g_patience_ms))
		return (0);
	kill(client, SIGCONT);
	if (!await_state(
	        [&]
	        {
		        bit = the_bit_in(pending_signals(server));
		        return (bit != 0);
	        },
	        g_patience_ms))
		return (0);
	kill(client, SIGSTOP);
	if (!await_stopped(client, g_patience_ms))
		return (0);
	kill(server, SIGCONT);
	if (!await_state(
	        [&]
	        {
		        return (answer_waits(client) && asleep_in_its_wait(server));
	        },
	        g_patience_ms))
		return (0);
	return (bit);
}

// Steps the client to where the answer to its terminator's sixth bit waits
// for it, its text all 1s before that: "" when it got there, or why not.
// A client that was past its 1s when first stopped cannot be placed.
std::string step_to_the_last_bit(const t_child &client, pid_t server)
{
	int zeros = 0;

	if (!sends(client))
		return ("the client took no turn");
	if (!stop_with_its_answer_waiting(client.pid,
	        [&]
	        {
		        return (asleep_in_its_wait(server));
	        }))
		return ("the client did not stop with an answer waiting");
	int bit = step_one_bit(client.pid, server);
	if (bit != SIGUSR1)
		return ("the first step gave signal " + std::to_string(bit));
	while (zeros < g_char_bits - 1)
	{
		bit = step_one_bit(client.pid, server);
		if (bit == 0 || (zeros > 0 && bit != SIGUSR2))
			return ("a step gave signal " + std::to_string(bit) + " after "
			    + std::to_string(zeros) + " of the terminator's bits");
		zeros += bit == SIGUSR2;
	}
	return ("");
}

// The last bit merges into a stray of its kind at the stopped server, and
// the server, which drops the stray's sender, answers nothing: the client
// cannot tell that from a line that failed, so its line names both; the
// server's standard error, which would say why a line failed, stays
// empty. The next client is served exactly.
TEST(Peers, ALastBitMergedIntoAStrayAtThisServerNamesBothCauses)
{
	const t_source           sources[] = {A_PROCESS, AN_ENDED_PROCESS, FORGED};
	t_server                 s = start_server();
	std::vector<std::string> printed;
	std::vector<std::string> merged;
	size_t                   made = 0;

	ASSERT_GT(s.pid, 0);
	for (t_source source : sources)
	{
		const std::string what = source_name(source);
		std::string       placed = "not tried";
		std::string       tried;
		t_child           client = {-1, -1, -1};
		std::string       forced;

		// A client that could not be placed may have run on to the end of
		// its message meanwhile, its line printed (and it may have been
		// stopped before it took the last answer): every try of the test
		// sends a text of its own length, and those lines are no fault.
		// On a loaded machine a short text can go whole between two of the
		// test's looks, before the test stops the client: each try's text
		// is twice as long as the one before, the first short, since every
		// bit from where the client is stopped to its last is stepped
		// through.
		for (int tries = 0; tries < 5 && !placed.empty(); tries++)
		{
			if (client.pid > 0)
			{
				end_child(client);
				kill(s.pid, SIGCONT);
			}
			forced = std::string((size_t{50} << tries) + made++, '\x7f');
			client = spawn({CLIENT_PATH, pid_text(s), forced});
			placed = step_to_the_last_bit(client, s.pid);
			if (!placed.empty())
				tried += "\n  " + std::to_string(forced.size())
				    + " bytes: " + placed
				    + (has_exited(client.pid) ? " (the client had ended)" : "");
		}
		ASSERT_EQ(placed, "") << what << ", its tries:" << tried;
		merged.push_back(forced);
		t_child stray = {-1, -1, -1};
		ASSERT_TRUE(stop_server_idle(s.pid)) << what;
		ASSERT_TRUE(send_stray(source, s.pid, SIGUSR2, client.pid, stray))
		    << what;
		ASSERT_TRUE(send_into_the_stray(client.pid, s.pid, SIGUSR2)) << what;
		kill(s.pid, SIGCONT);
		EXPECT_EQ(outcome_of(client),
		    "exit 7, said \"client: pid " + pid_text(s)
		        + " took the message but did not confirm that its line was"
		          " written: the line failed (its standard error says why),"
		          " or the last bit merged there with a signal from another"
		          " process\n\"")
		    << what;
		EXPECT_EQ(hurt(stray), "") << what;
		const t_run next = run_client(pid_text(s), "next, " + what);
		EXPECT_EQ(next.status, 0) << what << ": " << next.err;
		printed.push_back("next, " + what);
		EXPECT_TRUE(await_lines(s, printed.size(), 10000)) << what;
		std::vector<std::string> lines;
		for (const std::string &line : lines_so_far(s))
			if (line.find_first_not_of('\x7f') != std::string::npos
			    || std::find(merged.begin(), merged.end(), line)
			        != merged.end())
				lines.push_back(line);
		EXPECT_EQ(lines, printed) << what;
		EXPECT_EQ(read_all(s.child.err, 100), "") << what;
	}
	stop_server(s);
}

} // namespace
