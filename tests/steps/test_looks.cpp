// The server's looks at a sender, against real processes of the test's
// own: whether it holds the turn, wherever its lock stands among its
// descriptors, and how it takes SIGUSR1 as its stat line tells it, which
// must be what its status tells.
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "proc.h"
#include "turn.h"

namespace
{

// A child that opens dir on descriptor fd and takes the lock `how` on it
// (0: none), then waits to be killed; back once it holds the lock.
pid_t start_holder(const std::string &dir, int fd, int how)
{
	int ready[2];

	if (pipe(ready) != 0)
		abort();
	const pid_t pid = fork();
	if (pid == 0)
	{
		// Out of the way of the descriptor asked for.
		const int done = fcntl(ready[1], F_DUPFD, 100);
		const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY);

		if (opened != fd)
		{
			dup2(opened, fd);
			close(opened);
		}
		if (how != 0 && flock(fd, how) != 0)
			_exit(1);
		if (write(done, "x", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char x;
	EXPECT_EQ(read(ready[0], &x, 1), 1);
	close(ready[0]);
	return (pid);
}

void end_holder(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// The turn on the test process, as a server's: held by the sender only
// through an exclusive lock on this very directory, on whichever of its
// descriptors, the likely ones first or any other; its directory open
// already or not.
TEST(Looks, TheTurnIsSeenOnAnyDescriptorOfItsHolder)
{
	const std::string own = "/proc/" + std::to_string(getpid());
	struct Case
	{
		int         fd;
		int         how;
		bool        elsewhere; // the lock is on another directory
		int         held;
		const char *what;
	};
	const Case cases[] = {
	    {3, LOCK_EX, false, 1, "on the first after the standard ones"},
	    {4, LOCK_EX, false, 1, "on the next"},
	    {9, LOCK_EX, false, 1, "further on"},
	    {0, LOCK_EX, false, 1, "on a standard one"},
	    {3, LOCK_SH, false, 0, "a shared lock"},
	    {3, 0, false, 0, "no lock"},
	    {3, LOCK_EX, true, 0, "a lock on another directory"},
	};
	const int   proc_dir = open(own.c_str(), O_RDONLY | O_DIRECTORY);
	struct stat dir;

	ASSERT_GE(proc_dir, 0);
	ASSERT_EQ(fstat(proc_dir, &dir), 0);
	for (const Case &c : cases)
	{
		const pid_t holder =
		    start_holder(c.elsewhere ? std::string("/tmp") : own, c.fd, c.how);
		const int theirs = proc_open(holder);
		// The quick test looks only where a client takes its turn, and
		// passes nobody who does not hold it.
		const int quick = c.held && (c.fd == 3 || c.fd == 4);

		EXPECT_EQ(holds_turn(theirs, holder, proc_dir), c.held) << c.what;
		EXPECT_EQ(holds_turn(-1, holder, proc_dir), c.held) << c.what;
		EXPECT_EQ(shows_turn(theirs, holder, &dir), quick) << c.what;
		EXPECT_EQ(shows_turn(theirs, holder + 1, &dir), 0)
		    << c.what << ": another's lock";
		end_holder(holder);
		EXPECT_EQ(holds_turn(theirs, holder, proc_dir), 0)
		    << c.what << ": a process that is gone holds nothing";
		EXPECT_EQ(shows_turn(theirs, holder, &dir), 0)
		    << c.what << ": a process that is gone holds nothing";
		close(theirs);
	}
	close(proc_dir);
}

// A stat line of the test's own: the name, then fields 3 to 52, with the
// masks of blocked, ignored and caught signals (fields 32 to 34) given.
std::string stat_line(const std::string &name, unsigned long blocked,
    unsigned long ignored, unsigned long caught, int fields = 52)
{
	std::string line = "42 (" + name + ") S";

	for (int field = 4; field <= fields; field++)
	{
		unsigned long value = static_cast<unsigned long>(field);

		if (field == 32)
			value = blocked;
		else if (field == 33)
			value = ignored;
		else if (field == 34)
			value = caught;
		line += " " + std::to_string(value);
	}
	return (line + "\n");
}

TEST(Looks, TheStatLineGivesTheStanceOfASignal)
{
	const unsigned long usr1 = 1UL << (SIGUSR1 - 1);
	const unsigned long usr2 = 1UL << (SIGUSR2 - 1);
	struct Case
	{
		std::string line;
		int         sig;
		t_stance    stance;
	};
	const Case cases[] = {
	    {stat_line("server", usr1, 0, usr1 | usr2), SIGUSR1, STANCE_CATCHES},
	    {stat_line("server", 0, usr1, 0), SIGUSR1, STANCE_IGNORES},
	    {stat_line("server", usr1, 0, 0), SIGUSR1, STANCE_BLOCKS},
	    {stat_line("server", usr2, usr2, usr2), SIGUSR1, STANCE_ENDS},
	    {stat_line("a) (b) S 1 2", 0, 0, usr1), SIGUSR1, STANCE_CATCHES},
	    {stat_line("a) (b) S 1 2", usr1, 0, 0), SIGUSR1, STANCE_BLOCKS},
	    {stat_line("server", 0, 0, usr2), SIGUSR2, STANCE_CATCHES},
	    {stat_line("server", 0, 0, usr1, 32), SIGUSR1, STANCE_UNKNOWN},
	    {"42 (server) S 1 2 3", SIGUSR1, STANCE_UNKNOWN},
	    {stat_line("server", 0, 0, ~0UL >> 33), SIGRTMIN, STANCE_UNKNOWN},
	};

	for (const Case &c : cases)
		EXPECT_EQ(stat_stance(c.line.c_str(), c.sig), c.stance) << c.line;
	EXPECT_EQ(stat_stance(nullptr, SIGUSR1), STANCE_UNKNOWN);
}

// A child whose SIGUSR1 is caught, ignored, blocked, or at its default.
pid_t start_taker(int how)
{
	int ready[2];

	if (pipe(ready) != 0)
		abort();
	const pid_t pid = fork();
	if (pid == 0)
	{
		sigset_t usr1;

		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
		if (how == 1)
			signal(SIGUSR1, [](int) {});
		else if (how == 2)
			signal(SIGUSR1, SIG_IGN);
		else
		{
			signal(SIGUSR1, SIG_DFL);
			if (how == 3)
				sigprocmask(SIG_BLOCK, &usr1, nullptr);
		}
		if (write(ready[1], "x", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char x;
	EXPECT_EQ(read(ready[0], &x, 1), 1);
	close(ready[0]);
	return (pid);
}

// The stat line and the status are two readings of the same masks: on a
// live process they agree, and one read of the stat line also gives its
// start time and whether it has ended.
TEST(Looks, TheStatLineAndTheStatusAgree)
{
	const t_stance expected[] = {
	    STANCE_ENDS, STANCE_CATCHES, STANCE_IGNORES, STANCE_BLOCKS};

	for (int how = 0; how < 4; how++)
	{
		const pid_t       pid = start_taker(how);
		const int         dir = proc_open(pid);
		const t_stat_look look = process_stat_look(dir, SIGUSR1);

		EXPECT_EQ(look.stance, expected[how]) << how;
		EXPECT_EQ(look.stance, process_stance(dir, SIGUSR1)) << how;
		EXPECT_EQ(look.ended, 0) << how;
		EXPECT_EQ(look.start_ticks, process_start_time(pid)) << how;
		EXPECT_GT(look.start_ticks, 0) << how;
		end_holder(pid);
		const t_stat_look gone = process_stat_look(dir, SIGUSR1);
		EXPECT_EQ(gone.ended, 1) << how;
		EXPECT_EQ(gone.stance, STANCE_UNKNOWN) << how;
		close(dir);
	}
}

} // namespace
