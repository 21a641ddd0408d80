// Faults as a user meets them: bystanders an answer would end, status
// files beyond one page, storage and output that fail, closed standard
// descriptors and strays on one CPU. None may hurt a bystander or cost a
// message silently, and every failure reaches its client at once.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "processes.h"

namespace
{

// How long an awaited state may take: generous, for valgrind on a loaded
// machine. Checks that something does not happen wait far less.
const int g_patience_ms = 30000;
// How soon a client must say that its message failed, from the fault.
const int64_t g_told_within_ms = 1500;

// What a client says when the server took its message but did not
// confirm the line (status 7).
std::string unconfirmed(pid_t server)
{
	return ("client: pid " + std::to_string(server)
	    + " took the message but did not confirm that its line was written:"
	      " the line failed (its standard error says why), or the last bit"
	      " merged there with a signal from another process\n");
}

// What a client says when a bit or its answer was lost (status 8).
bool says_a_bit_was_lost(const std::string &err)
{
	return (err.rfind("client: bit ", 0) == 0
	    && err.find("lost") != std::string::npos
	    && err.find('\n') == err.size() - 1);
}

// Status 8's lines for a stray at the client: a bit or its answer lost,
// the last answer perhaps merged, or (before the first bit) an answer
// perhaps hidden, nothing sent.
bool says_a_stray_cost_it(const std::string &err)
{
	static const char *const causes[] = {
	    "client: a signal from another process came before the first bit",
	    "client: the answer of pid "};

	if (says_a_bit_was_lost(err))
		return (true);
	for (const char *cause : causes)
		if (err.rfind(cause, 0) == 0 && err.find('\n') == err.size() - 1)
			return (true);
	return (false);
}

std::string what_failed_line(const std::string &why)
{
	return ("server: a message could not be written: " + why + "\n");
}

// A bystander: sends the server one signal, then sleeps in sigtimedwait
// for SIGTERM with SIGUSR1 open at its default action, so that an answer
// would end it. It is ready once the signal has gone, and exits 0 when
// SIGTERM comes. in_turn: it takes the turn first, as a client does, on
// its descriptor 3, so that its signal is the turn holder's first bit.
t_child sleeper(pid_t server, int signo, bool in_turn)
{
	return (fork_child(AT_DEFAULT, AT_DEFAULT,
	    [&](int ready)
	    {
		    const struct timespec limit = {60, 0};
		    sigset_t              term;
		    siginfo_t             info;
		    const int             said = fcntl(ready, F_DUPFD_CLOEXEC, 100);

		    if (in_turn)
		    {
			    const std::string dir = "/proc/" + std::to_string(server);
			    const int         turn = open(dir.c_str(), O_RDONLY);

			    if (turn < 0 || (turn != 3 && dup2(turn, 3) != 3)
			        || flock(3, LOCK_EX) != 0)
				    _exit(2);
		    }
		    sigemptyset(&term);
		    sigaddset(&term, SIGTERM);
		    sigprocmask(SIG_BLOCK, &term, nullptr);
		    kill(server, signo);
		    say_ready(said, "sent");
		    _exit(sigtimedwait(&term, &info, &limit) == SIGTERM ? 0 : 1);
	    }));
}

TEST(Faults, SleepersThatSentTheServerOneSignalLiveOn)
{
	struct Sent
	{
		int  signo;
		bool in_turn;
	};
	t_server   s = start_server();
	const Sent sent[] = {{SIGUSR1, false}, {SIGUSR2, false}, {SIGUSR1, false},
	    {SIGUSR1, true}, {SIGUSR2, false}};
	std::vector<t_child> sleepers;

	ASSERT_GT(s.pid, 0);
	for (const Sent &one : sent)
	{
		sleepers.push_back(sleeper(s.pid, one.signo, one.in_turn));
		ASSERT_EQ(await_ready(sleepers.back(), g_patience_ms), "sent");
		// Asleep in its wait again, the server has done with the signal,
		// and any answer to it has gone.
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (asleep_in_its_wait(s.pid));
		    },
		    g_patience_ms))
		    << "the server did not take the signal";
	}
	for (size_t i = 0; i < sleepers.size(); i++)
	{
		const std::string what = "sleeper " + std::to_string(i) + " ("
		    + strsignal(sent[i].signo)
		    + (sent[i].in_turn ? ", in its turn)" : ")");

		EXPECT_FALSE(sigusr1_reached(sleepers[i].pid)) << what;
		kill(sleepers[i].pid, SIGTERM);
		EXPECT_EQ(wait_exit(sleepers[i].pid, g_patience_ms), 0)
		    << what << ": 138 is death by SIGUSR1";
		close_child(sleepers[i]);
	}
	const t_run r = run_client(pid_text(s), "after the sleepers");

	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(await_lines(s, 1, 10000));
	EXPECT_EQ(message_lines(s), std::vector<std::string>{"after the sleepers"});
	stop_server(s);
}

// 400 supplementary groups of ten digits: a status file of about 5.8 KB,
// beyond a read of one page.
void join_400_groups()
{
	std::vector<gid_t> groups;

	for (gid_t g = 0; g < 400; g++)
		groups.push_back(2000000000 + g);
	if (setgroups(groups.size(), groups.data()) != 0)
		_exit(126);
}

void as_it_is()
{
}

TEST(Faults, AServerAndAClientWith400GroupsTalk)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: setgroups, which a user namespace made by"
		                " an ordinary user denies";
	struct Case
	{
		bool        server_groups;
		bool        client_groups;
		const char *what;
	};
	const Case cases[] = {
	    {true, false, "the server has 400 groups"},
	    {false, true, "the client has 400 groups"},
	    {true, true, "both have 400 groups"},
	};

	for (const Case &c : cases)
	{
		t_server s =
		    start_server_prepared(c.server_groups ? join_400_groups : as_it_is);

		ASSERT_GT(s.pid, 0) << c.what;
		t_child client = spawn_prepared({CLIENT_PATH, pid_text(s), c.what},
		    c.client_groups ? join_400_groups : as_it_is);
		if (c.server_groups)
		{
			EXPECT_GT(
			    read_file("/proc/" + pid_text(s) + "/status").size(), 4096u)
			    << "a status file of one page: the case shows nothing";
		}
		const int         status = wait_exit(client.pid, g_patience_ms);
		const std::string err = read_all(client.err, 100);

		EXPECT_EQ(status, 0) << c.what << ": " << err;
		EXPECT_EQ(err, "") << c.what;
		await_lines(s, 1, status == 0 ? 10000 : 100);
		EXPECT_EQ(message_lines(s), std::vector<std::string>{c.what});
		close_child(client);
		stop_server(s);
	}
}

// This server fails every allocation of exactly 50 bytes: the join that
// would make a 49-character text.
TEST(Faults, ALostMessageIsReportedAndTheNextIsExact)
{
	t_server s = start_server(SERVER_FAULT_PATH, {"XEL_FAIL_SIZE=50"});
	struct Case
	{
		std::string text;
		int         status;
	};
	const Case cases[] = {
	    {"before", 0}, {std::string(60, 'L'), 7}, {"after", 0}};

	ASSERT_GT(s.pid, 0);
	for (const Case &c : cases)
	{
		const t_run r = run_client(pid_text(s), c.text, g_patience_ms);

		EXPECT_EQ(r.status, c.status) << c.text << ": " << r.err;
		EXPECT_EQ(r.err, c.status ? unconfirmed(s.pid) : "") << c.text;
	}
	ASSERT_TRUE(await_lines(s, 3, 10000));
	EXPECT_EQ(message_lines(s),
	    (std::vector<std::string>{"before", "(null)", "after"}));
	stop_server(s);
}

// The pid line takes a few bytes, and each message line 60: the fifth
// passes 300 bytes.
TEST(Faults, AFileSizeLimitCostsOnlyTheLinesPastIt)
{
	char      path[] = "/tmp/xel-fsize-XXXXXX";
	const int fd = mkstemp(path);

	ASSERT_GE(fd, 0);
	t_child  c = spawn_prepared({SERVER_PATH},
	     [fd]
	     {
            const struct rlimit limit = {300, 300};

            dup2(fd, 1);
            close(fd);
            setrlimit(RLIMIT_FSIZE, &limit);
        });
	t_server s = {c, 0, ""};

	close(fd);
	ASSERT_TRUE(await_state(
	    [&]
	    {
		    return (read_file(path).find('\n') != std::string::npos);
	    },
	    g_patience_ms))
	    << "no pid line";
	s.pid = std::stoi(read_file(path));
	std::vector<std::string> sent;
	int                      lost = 0;
	for (unsigned i = 0; i < 8; i++)
	{
		sent.push_back(
		    "line " + std::to_string(i) + " " + random_text(i, 52, 'a', 'z'));
		const t_run r = run_client(pid_text(s), sent.back(), g_patience_ms);
		const std::string file = read_file(path);

		if (r.status == 0)
		{
			EXPECT_NE(file.find("\n" + sent.back() + "\n"), std::string::npos)
			    << "confirmed but not whole in the file: " << sent.back();
		}
		else
		{
			EXPECT_EQ(r.status, 7) << sent.back() << ": " << r.err;
			EXPECT_EQ(r.err, unconfirmed(s.pid)) << sent.back();
			lost++;
		}
		const std::string end = server_end(s);
		if (!end.empty())
		{
			ADD_FAILURE() << "the server ended at message " << i << ": " << end;
			close_child(s.child);
			unlink(path);
			return;
		}
	}
	EXPECT_GT(lost, 0) << "no line passed the limit: the case shows nothing";
	std::string err;
	std::string want;
	for (int i = 0; i < lost; i++)
		want += what_failed_line("File too large");
	read_lines(s.child.err, err, static_cast<size_t>(lost), 5000);
	err += read_all(s.child.err, 100);
	EXPECT_EQ(err, want) << "each failed line said once";
	stop_server(s);
	unlink(path);
}

// The server's output is a pipe of one page, non-blocking on its side; the
// test reads it slowly, so the server outruns it and the pipe fills up.
TEST(Faults, ANonBlockingPipeReadSlowlyGetsEveryLineWhole)
{
	t_server s = start_server_prepared(
	    []
	    {
		    fcntl(1, F_SETPIPE_SZ, 4096);
		    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
	    });
	std::vector<std::string> sent;
	std::vector<t_child>     clients;

	ASSERT_GT(s.pid, 0);
	for (unsigned i = 0; i < 4; i++)
	{
		sent.push_back(random_text(100 + i, 3000, ' ', '~'));
		clients.push_back(spawn({CLIENT_PATH, pid_text(s), sent.back()}));
	}
	// A client ends well only once its line is out: when all have ended,
	// what is left to read is what failed clients left.
	std::vector<int> status(clients.size(), -1);
	const int64_t    end = ms_now() + 60000;
	size_t           running = clients.size();
	while (ms_now() < end && running > 0)
	{
		struct pollfd p = {s.child.out, POLLIN, 0};
		char          chunk[128];

		if (poll(&p, 1, 0) == 1)
		{
			const ssize_t n = read(s.child.out, chunk, sizeof(chunk));

			if (n <= 0)
				break;
			s.out.append(chunk, static_cast<size_t>(n));
		}
		for (size_t i = 0; i < clients.size(); i++)
			if (status[i] < 0
			    && (status[i] = wait_exit(clients[i].pid, 1)) >= 0)
				running--;
		usleep(10000);
	}
	s.out += read_all(s.child.out, 300);
	for (size_t i = 0; i < clients.size(); i++)
	{
		EXPECT_EQ(status[i], 0)
		    << "client " << i << ": " << read_all(clients[i].err, 100);
		if (status[i] < 0)
			end_child(clients[i]);
		close_child(clients[i]);
	}
	std::vector<std::string> got = message_lines(s);
	std::sort(got.begin(), got.end());
	std::sort(sent.begin(), sent.end());
	EXPECT_EQ(got.size(), sent.size());
	EXPECT_TRUE(got == sent) << "a line was cut, lost or mixed";
	EXPECT_EQ(read_all(s.child.err, 100), "");
	stop_server(s);
}

// The CPU time the process has taken so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
	const std::string stat =
	    read_file("/proc/" + std::to_string(pid) + "/stat");
	const size_t       name_end = stat.rfind(')');
	std::istringstream fields(
	    name_end == std::string::npos ? "" : stat.substr(name_end + 2));
	std::string field;
	long        utime = -1;
	long        stime = -1;

	// After the name: the state is field 3, utime 14 and stime 15.
	for (int i = 3; i <= 13 && fields >> field; i++)
	{
	}
	fields >> utime >> stime;
	return (utime < 0 || stime < 0 ? -1 : utime + stime);
}

// The write calls the process has made so far, whatever they gave.
long write_calls(pid_t pid)
{
	const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
	const size_t      at = io.find("syscw: ");

	return (at == std::string::npos ? -1 : std::stol(io.substr(at + 7)));
}

// Behind a full pipe that it may not block on, the server waits for room
// asleep: its line comes out once the pipe is read, and meanwhile it takes
// far less CPU time than the time that passes.
TEST(Faults, AServerBehindAFullNonBlockingPipeWaitsAsleep)
{
	t_server s = start_server_prepared(
	    []
	    {
		    fcntl(1, F_SETPIPE_SZ, 4096);
		    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
	    });
	ASSERT_GT(s.pid, 0);
	// Filled through a descriptor of the test's own, in lines of its own.
	const std::string junk = std::string(63, '#') + "\n";
	const int         fd = open(("/proc/" + pid_text(s) + "/fd/1").c_str(),
	            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	size_t            junk_lines = 0;
	ASSERT_GE(fd, 0);
	while (write(fd, junk.data(), junk.size()) > 0)
		junk_lines++;
	EXPECT_EQ(errno, EAGAIN);
	close(fd);
	const long writes = write_calls(s.pid);
	ASSERT_GE(writes, 0);
	t_child client = spawn({CLIENT_PATH, pid_text(s), "x"});

	ASSERT_TRUE(await_state(
	    [&]
	    {
		    return (write_calls(s.pid) > writes);
	    },
	    g_patience_ms))
	    << "the server did not try to write the line";
	const long    ticks = cpu_ticks(s.pid);
	const int64_t from = ms_now();
	// A measure, not a wait for something: a server that spins takes most
	// of this second, however slow the machine, as long as it runs at all.
	usleep(1000000);
	const long took_ms =
	    (cpu_ticks(s.pid) - ticks) * 1000 / sysconf(_SC_CLK_TCK);
	const int64_t passed_ms = ms_now() - from;
	EXPECT_LT(took_ms, passed_ms / 5)
	    << "ms of CPU time behind a full pipe, in " << passed_ms << " ms";
	// An answer before the line would have come before the write: the
	// client has it pending, or has taken it and does not wait again.
	await_state(
	    [&]
	    {
		    return (has_exited(client.pid) || asleep_in_its_wait(client.pid));
	    },
	    g_patience_ms);
	EXPECT_FALSE(has_exited(client.pid)) << "answered before its line was out";
	ASSERT_TRUE(await_lines(s, junk_lines + 1, g_patience_ms));
	EXPECT_EQ(wait_exit(client.pid, g_patience_ms), 0)
	    << read_all(client.err, 100);
	std::vector<std::string> want(junk_lines, junk.substr(0, 63));
	want.push_back("x");
	EXPECT_EQ(message_lines(s), want);
	close_child(client);
	stop_server(s);
}

// The fault is the moment the server says that it could not write the
// line; its client must end within the bound of it.
TEST(Faults, AClientOfAServerOnAFullDiskIsToldAtOnce)
{
	t_server s = start_server_on_full_disk();

	ASSERT_GT(s.pid, 0) << "not ready to serve";
	std::string err;
	for (size_t i = 1; i <= 2; i++)
	{
		const std::string text = "lost on a full disk, " + std::to_string(i);
		t_child           client = spawn({CLIENT_PATH, pid_text(s), text});

		ASSERT_TRUE(read_lines(s.child.err, err, i, g_patience_ms))
		    << "the server did not say that the line was lost";
		const int64_t     fault = ms_now();
		const int         status = wait_exit(client.pid, g_patience_ms);
		const int64_t     took = ms_now() - fault;
		const std::string said = read_all(client.err, 100);

		EXPECT_EQ(status, 7) << text << ": " << said;
		EXPECT_EQ(said, unconfirmed(s.pid)) << text;
		EXPECT_LT(took, g_told_within_ms) << text << ": ms after the fault";
		close_child(client);
	}
	err += read_all(s.child.err, 100);
	EXPECT_EQ(err,
	    what_failed_line("No space left on device")
	        + what_failed_line("No space left on device"));
	EXPECT_FALSE(has_exited(s.pid));
	stop_server(s);
}

// A process of the test's own, on the given CPU: sends target one SIGUSR1
// and lingers. It blocks and catches SIGUSR1, as the test does, so no
// answer could end it. Its ready line gives the moment it sent (ms_now).
t_child stray_on(int cpu, pid_t target)
{
	return (fork_child(AS_THE_TEST, AS_THE_TEST,
	    [&](int ready)
	    {
		    pin_to(cpu);
		    const int64_t at = ms_now();
		    kill(target, SIGUSR1);
		    say_ready(ready, std::to_string(at));
		    for (;;)
			    pause();
	    }));
}

// A stray SIGUSR1 merges with a pending bit or answer of the same kind,
// and standard signals do not queue: the message may be lost, but then
// its client must say so at once, and a client that ends well must have
// its exact line printed.
TEST(Faults, AStrayOnOneCpuLeavesTheMessageWholeOrReportedAtOnce)
{
	const int  cpu = one_cpu();
	const auto pin = [cpu]
	{
		pin_to(cpu);
	};
	const std::string text = random_text(11, 4000, ' ', '~');
	struct Case
	{
		bool to_server;
		int  after_ms; // from the start of the client's turn
	};
	const Case cases[] = {{false, 10}, {false, 40}, {false, 80}, {true, 10},
	    {true, 40}, {true, 80}};

	for (const Case &c : cases)
	{
		const std::string what = std::string("a stray to the ")
		    + (c.to_server ? "server " : "client ") + std::to_string(c.after_ms)
		    + " ms into its turn";
		t_server s = start_server_prepared(pin);

		ASSERT_GT(s.pid, 0) << what;
		t_child client = spawn_prepared({CLIENT_PATH, pid_text(s), text}, pin);
		ASSERT_TRUE(await_state(
		    [&]
		    {
			    return (holds_a_lock(client.pid) || has_exited(client.pid));
		    },
		    g_patience_ms))
		    << what;
		usleep(static_cast<useconds_t>(c.after_ms) * 1000);
		t_child stray = stray_on(cpu, c.to_server ? s.pid : client.pid);
		const std::string sent_at = await_ready(stray, g_patience_ms);
		ASSERT_NE(sent_at, "") << what;
		const int         status = wait_exit(client.pid, g_patience_ms);
		const int64_t     took = ms_now() - std::stoll(sent_at);
		const std::string err = read_all(client.err, 100);

		if (status == 0)
		{
			EXPECT_TRUE(await_lines(s, 1, 10000)) << what;
			s.out += read_all(s.child.out, 100);
			const std::vector<std::string> got = message_lines(s);
			EXPECT_TRUE(got == std::vector<std::string>{text})
			    << what << ": exit 0 with " << got.size()
			    << " lines, the first of " << (got.empty() ? 0 : got[0].size())
			    << " bytes";
		}
		else
		{
			EXPECT_TRUE(status == 7 || status == 8)
			    << what << ": status " << status << ", " << err;
			EXPECT_TRUE(status != 7 || err == unconfirmed(s.pid))
			    << what << ": " << err;
			EXPECT_TRUE(status != 8 || says_a_stray_cost_it(err))
			    << what << ": " << err;
			EXPECT_LT(took, g_told_within_ms)
			    << what << ": ms from the stray to the client's end, status "
			    << status;
		}
		// Whatever became of it, the next message is exact.
		const t_run next = run_client(pid_text(s), "after the stray");
		EXPECT_EQ(next.status, 0) << what << ": " << next.err;
		s.out += read_all(s.child.out, 100);
		const std::vector<std::string> lines = message_lines(s);
		EXPECT_TRUE(!lines.empty() && lines.back() == "after the stray")
		    << what;
		end_child(stray);
		close_child(client);
		stop_server(s);
	}
}

// A child's preparation that closes the descriptors.
std::function<void()> closing(const std::vector<int> &fds)
{
	return (
	    [fds]
	    {
		    for (int fd : fds)
			    close(fd);
	    });
}

std::string fds_text(const std::vector<int> &fds)
{
	std::string text = "closed:";

	for (int fd : fds)
		text += " " + std::to_string(fd);
	return (text);
}

// With nowhere to print, the server ends at once, non-zero, saying why
// where its standard error is open; a closed standard input or error is
// taken by /dev/null, not by a descriptor the server opens later, and the
// server carries messages as usual. The server runs outside valgrind
// here (through env): valgrind's own log would take a closed number.
TEST(Faults, AServerWithoutStandardOutputEndsAndOneWithoutTheOthersWorks)
{
	const std::vector<std::string> server = {"/usr/bin/env", SERVER_PATH};
	const std::vector<int> no_output[] = {{1}, {0, 1}, {1, 2}, {0, 1, 2}};
	const std::vector<int> no_input_or_errors[] = {{0}, {2}, {0, 2}};

	for (const std::vector<int> &closed : no_output)
	{
		t_child   c = spawn_prepared(server, closing(closed));
		const int status = wait_exit(c.pid, 2000);

		EXPECT_TRUE(status > 0 && status < 128)
		    << fds_text(closed) << ": status " << status << " (-1: running)";
		if (status < 0)
			end_child(c);
		if (std::find(closed.begin(), closed.end(), 2) == closed.end())
		{
			const std::string err = read_all(c.err, 200);

			EXPECT_TRUE(err.rfind("server: ", 0) == 0
			    && err.find('\n') == err.size() - 1)
			    << fds_text(closed) << ": \"" << err << "\"";
		}
		close_child(c);
	}
	for (const std::vector<int> &closed : no_input_or_errors)
	{
		t_server s = start_server_prepared(closing(closed), server);

		ASSERT_GT(s.pid, 0) << fds_text(closed);
		for (int fd : closed)
		{
			char          target[256] = {};
			const ssize_t n = readlink(
			    ("/proc/" + pid_text(s) + "/fd/" + std::to_string(fd)).c_str(),
			    target, sizeof(target) - 1);

			EXPECT_STREQ(n > 0 ? target : "(closed)", "/dev/null")
			    << fds_text(closed) << ", descriptor " << fd;
		}
		const t_run r = run_client(pid_text(s), fds_text(closed));

		EXPECT_EQ(r.status, 0) << fds_text(closed) << ": " << r.err;
		ASSERT_TRUE(await_lines(s, 1, 10000)) << fds_text(closed);
		EXPECT_EQ(message_lines(s), std::vector<std::string>{fds_text(closed)});
		stop_server(s);
	}
}

} // namespace
