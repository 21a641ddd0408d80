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
#include <unistd.h>
#include "proc.h"
#include "turn.h"
#include "processes.h"

namespace
{

// A child that opens dir on descriptor fd and takes the lock `how` on it
// (0: none), then waits to be killed; back once it holds the lock.
t_child start_holder(const std::string &dir, int fd, int how)
{
	t_child c = fork_child(AS_THE_TEST, AS_THE_TEST,
	    [&dir, fd, how](int ready)
	    {
		    // Out of the way of the descriptor asked for.
		    const int done = fcntl(ready, F_DUPFD_CLOEXEC, 100);
		    const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY);

		    if (opened != fd)
		    {
			    dup2(opened, fd);
			    close(opened);
		    }
		    if (how != 0 && flock(fd, how) != 0)
			    _exit(1);
		    say_ready(done);
		    pause();
	    });

	EXPECT_EQ(await_ready(c, 10000), "ready");
	return (c);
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
		t_child held =
		    start_holder(c.elsewhere ? std::string("/tmp") : own, c.fd, c.how);
		const pid_t holder = held.pid;
		const int   theirs = proc_open(holder);
		// The quick test looks only where a client takes its turn, and
		// passes nobody who does not hold it.
		const int quick = c.held && (c.fd == 3 || c.fd == 4);

		EXPECT_EQ(holds_turn_full_look(theirs, holder, proc_dir), c.held)
		    << c.what;
		EXPECT_EQ(holds_turn_full_look(-1, holder, proc_dir), c.held) << c.what;
		EXPECT_EQ(holds_turn_quick_look(theirs, holder, &dir), quick) << c.what;
		EXPECT_EQ(holds_turn_quick_look(theirs, holder + 1, &dir), 0)
		    << c.what << ": another's lock";
		end_child(held);
		EXPECT_EQ(holds_turn_full_look(theirs, holder, proc_dir), 0)
		    << c.what << ": a process that is gone holds nothing";
		EXPECT_EQ(holds_turn_quick_look(theirs, holder, &dir), 0)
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

// A child whose SIGUSR1 is at its default, caught, ignored or blocked
// (how: 0 to 3).
t_child start_taker(int how)
{
	static const t_disposition usr1[] = {AT_DEFAULT, CAUGHT, IGNORED, BLOCKED};
	t_child                    c = fork_child(usr1[how], AS_THE_TEST,
	                       [](int ready)
	                       {
            say_ready(ready);
            pause();
        });

	EXPECT_EQ(await_ready(c, 10000), "ready");
	return (c);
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
		t_child           taker = start_taker(how);
		const pid_t       pid = taker.pid;
		const int         dir = proc_open(pid);
		const t_stat_look look = process_stat_look(dir, SIGUSR1);

		EXPECT_EQ(look.stance, expected[how]) << how;
		EXPECT_EQ(look.stance, process_stance(dir, SIGUSR1)) << how;
		EXPECT_EQ(look.ended, 0) << how;
		EXPECT_EQ(look.start_ticks, process_start_time(pid)) << how;
		EXPECT_GT(look.start_ticks, 0) << how;
		end_child(taker);
		const t_stat_look gone = process_stat_look(dir, SIGUSR1);
		EXPECT_EQ(gone.ended, 1) << how;
		EXPECT_EQ(gone.stance, STANCE_UNKNOWN) << how;
		close(dir);
	}
}

} // namespace
