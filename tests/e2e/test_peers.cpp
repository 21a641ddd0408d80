// Peers written from the protocol alone, as the author of another program
// would try the pair: receivers that take their bits in handlers and wait
// in any way.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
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
	const bool blocks = w.wait == SUSPENDS_BLOCKING || w.wait == WAITS_FOR_INFO;
	sigprocmask(SIG_SETMASK, blocks ? &both : &none, nullptr);
	say_ready(ready);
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

} // namespace
