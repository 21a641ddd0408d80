#include "processes.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "stream.h"

extern char **environ;

int64_t ms_now()
{
	return (std::chrono::duration_cast<std::chrono::milliseconds>(
	    std::chrono::steady_clock::now().time_since_epoch())
	            .count());
}

// The words that run the program: with XEL_MEMCHECK_LOGS, the programs
// run under valgrind, each writing its report to that folder as PID.log
// (without vgdb, whose pipes are named by pid, which a pid namespace
// repeats).
static std::vector<std::string> program_words(const std::string &program)
{
	const char              *logs = getenv("XEL_MEMCHECK_LOGS");
	std::vector<std::string> words;

	if (logs
	    && (program == SERVER_PATH || program == CLIENT_PATH
	        || program == SERVER_FAULT_PATH))
		words = {VALGRIND_PATH, "--quiet", "--vgdb=no", "--leak-check=full",
		    "--show-leak-kinds=definite,indirect",
		    "--errors-for-leak-kinds=definite,indirect",
		    std::string("--log-file=") + logs + "/%p.log"};
	words.push_back(program);
	return (words);
}

std::string shell_command(const std::string &program)
{
	std::string command;

	for (const std::string &word : program_words(program))
	{
		command += command.empty() ? "'" : " '";
		for (char c : word)
			command += c == '\'' ? std::string("'\\''") : std::string(1, c);
		command += "'";
	}
	return (command);
}

// Runs the program, under valgrind as program_words says. Only returns
// when it could not.
static void exec_program(const std::vector<std::string> &argv)
{
	std::vector<std::string> words = program_words(argv[0]);
	std::vector<char *>      args;

	words.insert(words.end(), argv.begin() + 1, argv.end());
	for (std::string &w : words)
		args.push_back(w.data());
	args.push_back(nullptr);
	execve(args[0], args.data(), environ);
}

bool await_state(const std::function<bool()> &done, int timeout_ms)
{
	const auto end = std::chrono::steady_clock::now()
	    + std::chrono::milliseconds(timeout_ms);

	while (!done())
	{
		if (std::chrono::steady_clock::now() >= end)
			return (done());
		usleep(1000);
	}
	return (true);
}

unsigned long long status_field_mask(pid_t pid, const std::string &field)
{
	std::istringstream status(
	    read_file("/proc/" + std::to_string(pid) + "/status"));
	std::string line;

	while (std::getline(status, line))
		if (line.rfind(field + ":", 0) == 0)
			return (std::stoull(line.substr(field.size() + 1), nullptr, 16));
	return (0);
}

unsigned long long pending_signals(pid_t pid)
{
	return (
	    status_field_mask(pid, "ShdPnd") | status_field_mask(pid, "SigPnd"));
}

unsigned long long status_bit(int sig)
{
	return (1ULL << (sig - 1));
}

bool bit_pending(pid_t pid)
{
	return ((pending_signals(pid) & (status_bit(SIGUSR1) | status_bit(SIGUSR2)))
	    != 0);
}

std::string wchan(pid_t pid)
{
	const std::string where =
	    read_file("/proc/" + std::to_string(pid) + "/wchan");

	return (where == "0" ? "" : where);
}

bool sleeps_in_signal_wait(pid_t pid)
{
	return (wchan(pid).find("sigtimedwait") != std::string::npos);
}

bool asleep_in_its_wait(pid_t pid)
{
	// In this order: a bit not pending at the first read was taken before
	// it, and the process waits again only once it has done with it.
	return (!bit_pending(pid) && sleeps_in_signal_wait(pid));
}

bool sigusr1_reached(pid_t pid)
{
	return (
	    (pending_signals(pid) & status_bit(SIGUSR1)) != 0 || has_exited(pid));
}

bool forge(pid_t to, int sig, pid_t claimed)
{
	siginfo_t info = {};

	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = claimed;
	info.si_uid = getuid();
	return (syscall(SYS_rt_sigqueueinfo, to, sig, &info) == 0);
}

bool ready_as_server(pid_t pid)
{
	const unsigned long long both = status_bit(SIGUSR1) | status_bit(SIGUSR2);
	const std::string        status =
	    read_file("/proc/" + std::to_string(pid) + "/status");

	// Under valgrind the process bears the tool's name and catches every
	// signal itself from the start: the server is ready once it sleeps in
	// its wait.
	if (getenv("XEL_MEMCHECK_LOGS"))
		return (sleeps_in_signal_wait(pid));
	return (status.rfind("Name:\t" + std::string(g_server_name) + "\n", 0) == 0
	    && ((status_field_mask(pid, "SigBlk")
	            | status_field_mask(pid, "SigCgt"))
	           & both)
	        == both);
}

t_child spawn_prepared(
    const std::vector<std::string> &argv, const std::function<void()> &prepare)
{
	int     out[2];
	int     err[2];
	t_child c;

	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		abort();
	c.pid = fork();
	if (c.pid == 0)
	{
		sigset_t none;

		// A test that fails half-way must not leave a server spinning, and
		// a group of its own keeps a stray kill(0, ...) among its members.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		setpgid(0, 0);
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGUSR1, SIG_DFL);
		signal(SIGUSR2, SIG_DFL);
		dup2(out[1], 1);
		dup2(err[1], 2);
		prepare();
		exec_program(argv);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	c.out = out[0];
	c.err = err[0];
	return (c);
}

int one_cpu()
{
	cpu_set_t ours;

	if (sched_getaffinity(0, sizeof(ours), &ours) != 0)
		return (0);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &ours))
			return (cpu);
	return (0);
}

void pin_to(int cpu)
{
	cpu_set_t only;

	if (cpu < 0)
		return;
	CPU_ZERO(&only);
	CPU_SET(cpu, &only);
	if (sched_setaffinity(0, sizeof(only), &only) != 0)
		_exit(126);
}

t_child spawn(
    const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	return (spawn_prepared(argv,
	    [&env]
	    {
		    for (const std::string &e : env)
			    putenv(const_cast<char *>(e.c_str()));
	    }));
}

// Under valgrind each program writes a log named after its pid (valgrind
// runs in the program's own process). Its errors and leaks are the lines
// that begin with "==PID=="; lines that begin with "--" are valgrind's own
// notes, such as a system call it does not know (the client's signalling
// through a pid descriptor, with its fallback to kill).
void check_memcheck_log(pid_t pid)
{
	const char *dir = getenv("XEL_MEMCHECK_LOGS");

	if (!dir)
		return;
	const std::string path =
	    std::string(dir) + "/" + std::to_string(pid) + ".log";
	std::ifstream log(path);
	std::string   line;
	std::string   errors;

	if (!log)
		return;
	while (std::getline(log, line))
		if (line.rfind("--", 0) != 0)
			errors += line + "\n";
	EXPECT_EQ(errors, "") << "valgrind, pid " << pid;
	unlink(path.c_str());
}

int wait_exit(pid_t pid, int timeout_ms)
{
	const int64_t end = ms_now() + timeout_ms;
	int           status;

	while (ms_now() < end)
	{
		const pid_t r = waitpid(pid, &status, WNOHANG);

		if (r == pid)
		{
			check_memcheck_log(pid);
			return (WIFEXITED(status) ? WEXITSTATUS(status)
			                          : 128 + WTERMSIG(status));
		}
		if (r < 0 && errno == ECHILD)
			return (-1); // not ours, or reaped already
		usleep(1000);
	}
	return (-1);
}

int has_exited(pid_t pid)
{
	siginfo_t info = {};

	if (waitid(
	        P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)
	    != 0)
		return (1);
	return (info.si_pid == pid);
}

std::string read_file(const std::string &path)
{
	const int   fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	std::string text;
	char        chunk[4096];
	ssize_t     n;

	if (fd < 0)
		return (text);
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		text.append(chunk, static_cast<size_t>(n));
	close(fd);
	return (text);
}

bool holds_a_lock(pid_t pid)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
	DIR              *fds = opendir(dir.c_str());
	bool              held = false;

	if (!fds)
		return (false);
	for (struct dirent *fd; !held && (fd = readdir(fds));)
	{
		if (fd->d_name[0] == '.')
			continue;
		held = read_file(dir + "/" + fd->d_name).find("FLOCK")
		    != std::string::npos;
	}
	closedir(fds);
	return (held);
}

// Appends what one read gives within 50 ms; false at end of file.
static bool read_some(int fd, std::string &buf)
{
	struct pollfd p = {fd, POLLIN, 0};
	char          chunk[65536];

	if (poll(&p, 1, 50) <= 0)
		return (true);
	const ssize_t n = read(fd, chunk, sizeof(chunk));
	if (n <= 0)
		return (false);
	buf.append(chunk, static_cast<size_t>(n));
	return (true);
}

std::string read_all(int fd, int timeout_ms)
{
	const int64_t end = ms_now() + timeout_ms;
	std::string   got;

	while (ms_now() < end && read_some(fd, got))
	{
	}
	return (got);
}

static size_t count_lines(const std::string &s)
{
	return (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')));
}

bool read_lines(int fd, std::string &buf, size_t lines, int timeout_ms)
{
	const int64_t end = ms_now() + timeout_ms;

	while (count_lines(buf) < lines && ms_now() < end && read_some(fd, buf))
	{
	}
	return (count_lines(buf) >= lines);
}

void close_child(t_child &c)
{
	if (c.out >= 0)
		close(c.out);
	if (c.err >= 0)
		close(c.err);
	c.out = -1;
	c.err = -1;
}

void end_child(t_child &c)
{
	kill(c.pid, SIGKILL);
	wait_exit(c.pid, 5000);
	close_child(c);
}

static void does_nothing(int)
{
}

static void take_as(int sig, t_disposition how)
{
	sigset_t one;

	if (how == AS_THE_TEST)
		return;
	signal(sig,
	    how == IGNORED ? SIG_IGN : (how == CAUGHT ? does_nothing : SIG_DFL));
	sigemptyset(&one);
	sigaddset(&one, sig);
	sigprocmask(how == BLOCKED ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
}

t_child fork_child(t_disposition usr1, t_disposition usr2,
    const std::function<void(int ready)> &body)
{
	int ready[2];

	if (pipe2(ready, O_CLOEXEC) != 0)
		abort();
	t_child c = {fork(), ready[0], -1};
	if (c.pid == 0)
	{
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		close(ready[0]);
		take_as(SIGUSR1, usr1);
		take_as(SIGUSR2, usr2);
		body(ready[1]);
		_exit(0);
	}
	close(ready[1]);
	return (c);
}

void say_ready(int ready, const std::string &line)
{
	const std::string whole = line + "\n";

	(void)!write(ready, whole.data(), whole.size());
}

std::string await_ready(const t_child &c, int timeout_ms)
{
	std::string line;

	if (!read_lines(c.out, line, 1, timeout_ms))
		return ("");
	return (line.substr(0, line.find('\n')));
}

t_run run_client(
    const std::string &server_pid, const std::string &msg, int timeout_ms)
{
	t_child c = spawn({CLIENT_PATH, server_pid, msg});
	t_run   r;

	r.status = wait_exit(c.pid, timeout_ms);
	if (r.status < 0)
	{
		kill(c.pid, SIGKILL);
		wait_exit(c.pid, 5000);
	}
	r.out = read_all(c.out, 200);
	r.err = read_all(c.err, 200);
	close_child(c);
	return (r);
}

std::string outcome_of(t_child &c, int timeout_ms)
{
	const int status = wait_exit(c.pid, timeout_ms);

	if (status < 0)
	{
		kill(c.pid, SIGKILL);
		wait_exit(c.pid, 10000);
	}
	const std::string err = read_all(c.err, 200);
	close_child(c);
	return ("exit " + std::to_string(status) + ", said \"" + err + "\"");
}

std::string own_pid()
{
	return (std::to_string(getpid()));
}

t_taken take_signal_after(int ms, pid_t peer)
{
	// In poll, as the server pauses within a step: no wait for signals.
	// (await_state sleeps in nanosleep.)
	poll(nullptr, 0, ms);
	if (peer > 0)
		await_state(
		    [peer]
		    {
			    return (has_exited(peer) || asleep_in_its_wait(peer));
		    },
		    30000);
	return (take_signal(0));
}

t_taken take_signal(int timeout_ms)
{
	sigset_t        set;
	siginfo_t       info;
	struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
	t_taken         t = {0, 0};

	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	int signo;
	do
		signo = sigtimedwait(&set, &info, &ts);
	while (signo < 0 && errno == EINTR);
	if (signo > 0)
	{
		t.signo = signo;
		t.from = info.si_pid;
	}
	return (t);
}

t_child paced_sender(pid_t pid, const std::vector<int> &bits, size_t stop_after,
    int patience_ms, bool in_turn)
{
	t_child c = {fork(), -1, -1};

	if (c.pid == 0)
	{
		// The signals stay blocked, as in the test process: answers wait
		// for take_signal. A stopped member of a process group that the
		// kernel finds orphaned gets SIGHUP: it must outlive that.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		signal(SIGHUP, SIG_IGN);
		if (in_turn)
		{
			const std::string dir = "/proc/" + std::to_string(pid);
			const int         turn =
			    open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

			if (turn < 0 || flock(turn, LOCK_EX) != 0)
				_exit(2);
		}
		for (size_t i = 0; i < bits.size(); i++)
		{
			if (i == stop_after)
				raise(SIGSTOP);
			kill(pid, bits[i] ? SIGUSR1 : SIGUSR2);
			const t_taken t = take_signal(patience_ms);
			if (t.signo != SIGUSR1 || t.from != pid)
				_exit(1);
		}
		_exit(0);
	}
	return (c);
}

bool await_stopped(pid_t pid, int timeout_ms)
{
	const int64_t end = ms_now() + timeout_ms;
	siginfo_t     info = {};

	while (ms_now() < end)
	{
		info.si_pid = 0;
		if (waitid(P_PID, static_cast<id_t>(pid), &info,
		        WSTOPPED | WNOHANG | WNOWAIT)
		        == 0
		    && info.si_pid == pid && info.si_code == CLD_STOPPED)
			return (true);
		// One that has ended will never stop.
		if (has_exited(pid))
			return (false);
		usleep(1000);
	}
	return (false);
}

// The server's pid, from its first line, once it comes.
static t_server started(const t_child &c)
{
	t_server s = {c, 0, ""};

	if (read_lines(s.child.out, s.out, 1, 30000))
		s.pid = std::stoi(s.out.substr(0, s.out.find('\n')));
	return (s);
}

t_server start_server(
    const std::string &path, const std::vector<std::string> &env)
{
	return (started(spawn({path}, env)));
}

t_server start_server_prepared(
    const std::function<void()> &prepare, const std::vector<std::string> &argv)
{
	return (started(spawn_prepared(argv, prepare)));
}

t_server start_server_on_full_disk()
{
	const t_child c = spawn({"/bin/sh", "-c",
	    "exec " + shell_command(SERVER_PATH) + " >/dev/full"});
	const bool    ready = await_state(
        [&]
        {
            return (ready_as_server(c.pid));
        },
        30000);

	return (t_server{c, ready ? c.pid : 0, ""});
}

bool await_lines(t_server &s, size_t lines, int timeout_ms)
{
	return (read_lines(s.child.out, s.out, lines + 1, timeout_ms));
}

std::vector<std::string> message_lines(const t_server &s)
{
	std::vector<std::string> lines;
	size_t                   at = s.out.find('\n');

	if (at == std::string::npos)
		return (lines);
	at++;
	for (size_t nl; (nl = s.out.find('\n', at)) != std::string::npos;
	     at = nl + 1)
		lines.push_back(s.out.substr(at, nl - at));
	return (lines);
}

std::vector<std::string> lines_so_far(t_server &s)
{
	s.out += read_all(s.child.out, 100);
	return (message_lines(s));
}

// Waits up to timeout_ms for the server to end, and reaps it: whether it
// has ended, with its wait status (-1: reaped elsewhere, unknown). Its pid
// is forgotten then, since the number may soon be another process's.
static bool reaped(t_server &s, int timeout_ms, int &status)
{
	const int64_t end = ms_now() + timeout_ms;
	pid_t         r;

	if (s.child.pid <= 0)
		return (false);
	while ((r = waitpid(s.child.pid, &status, WNOHANG)) == 0 && ms_now() < end)
		usleep(1000);
	if (r == 0)
		return (false);
	if (r < 0)
		status = -1;
	else
		check_memcheck_log(s.child.pid);
	s.child.pid = 0;
	return (true);
}

// How it ended, the signal by its name, and what it wrote on standard
// error.
static std::string end_words(const t_server &s, int status)
{
	std::string words;

	if (status < 0)
		words = "an unknown status (it was reaped elsewhere)";
	else if (WIFEXITED(status))
		words = "exit status " + std::to_string(WEXITSTATUS(status));
	else
	{
		const char *name = sigabbrev_np(WTERMSIG(status));

		words = "signal "
		    + (name ? "SIG" + std::string(name) : strsignal(WTERMSIG(status)))
		    + (WCOREDUMP(status) ? " (core dumped)" : "");
	}
	const std::string err = s.child.err >= 0 ? read_all(s.child.err, 200) : "";
	return (words
	    + (err.empty() ? ", nothing on its standard error"
	                   : ", and on its standard error:\n" + err));
}

std::string server_end(t_server &s, int timeout_ms)
{
	int status = 0;

	if (!reaped(s, timeout_ms, status))
		return ("");
	return (end_words(s, status));
}

void stop_server(t_server &s)
{
	int status = 0;

	if (reaped(s, 0, status))
		ADD_FAILURE() << "the server ended on its own: "
		              << end_words(s, status);
	else if (s.child.pid > 0)
	{
		kill(s.child.pid, SIGTERM);
		if (!reaped(s, 30000, status))
		{
			ADD_FAILURE() << "the server lives on after its stop signal";
			end_child(s.child);
		}
		else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
			ADD_FAILURE() << "the server did not end by its stop signal: "
			              << end_words(s, status);
	}
	close_child(s.child);
	s.child.pid = 0;
}

std::string pid_text(const t_server &s)
{
	return (std::to_string(s.pid));
}

std::vector<int> bits_of(const std::string &text)
{
	std::vector<int> bits;

	for (size_t i = 0; i <= text.size(); i++)
	{
		const int c =
		    (i < text.size()) ? static_cast<unsigned char>(text[i]) : 0;

		for (int mask = g_first_bit; mask; mask >>= 1)
			bits.push_back((c & mask) ? 1 : 0);
	}
	return (bits);
}

std::string random_text(unsigned seed, size_t len, int lo, int hi)
{
	std::mt19937                       gen(seed);
	std::uniform_int_distribution<int> byte(lo, hi);
	std::string                        s;

	for (size_t i = 0; i < len; i++)
		s.push_back(static_cast<char>(byte(gen)));
	return (s);
}

// Set in the first process of a namespace made by in_own_pid_namespace,
// and so in every process forked there.
static bool g_in_own_pid_namespace = false;

static void write_whole(int fd, const std::string &text)
{
	for (size_t at = 0; at < text.size();)
	{
		const ssize_t n = write(fd, text.data() + at, text.size() - at);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += static_cast<size_t>(n);
	}
}

static int failed_checks()
{
	const testing::TestInfo *test =
	    testing::UnitTest::GetInstance()->current_test_info();
	int failed = 0;

	for (int i = 0; test && i < test->result()->total_part_count(); i++)
		failed += test->result()->GetTestPartResult(i).failed() ? 1 : 0;
	return (failed);
}

static bool write_file(const std::string &path, const std::string &text)
{
	const int  fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	const bool whole = fd >= 0
	    && write(fd, text.data(), text.size())
	        == static_cast<ssize_t>(text.size());

	if (fd >= 0)
		close(fd);
	return (whole);
}

// Why unshare(CLONE_NEWUSER) failed, where the kernel's settings say so.
static std::string no_user_namespace(int error)
{
	if (read_file("/proc/sys/kernel/unprivileged_userns_clone") == "0\n")
		return ("kernel.unprivileged_userns_clone is 0: no user namespace for"
		        " an ordinary user");
	if (read_file("/proc/sys/user/max_user_namespaces") == "0\n")
		return ("user.max_user_namespaces is 0: no user namespaces");
	return (std::string("no user namespace for an ordinary user here: ")
	    + strerror(error));
}

std::string become_root_of_own_user_namespace()
{
	const std::string uid = std::to_string(geteuid());
	const std::string gid = std::to_string(getegid());

	if (geteuid() == 0)
		return ("");
	if (unshare(CLONE_NEWUSER) != 0)
		return (no_user_namespace(errno));
	// An ordinary user maps a group only where setgroups is denied.
	if (!write_file("/proc/self/setgroups", "deny")
	    || !write_file("/proc/self/uid_map", "0 " + uid + " 1")
	    || !write_file("/proc/self/gid_map", "0 " + gid + " 1"))
		return (std::string("could not map this user as root of a user "
		                    "namespace of its own: ")
		    + strerror(errno));
	return ("");
}

// The namespace's first process: /proc is mounted anew there, as it must
// be by a process of the namespace it is to show. An empty file system
// lies beneath it, so that a /proc unmounted in a mount namespace made
// there shows nothing, not the machine's (which a user namespace may not
// unmount: it came from a namespace above).
[[noreturn]] static void be_first_in_namespace(
    const std::function<std::string()> &body, int report)
{
	const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (mount("none", "/proc", "tmpfs", flags, "mode=0555") != 0
	    || mount("proc", "/proc", "proc", flags, nullptr) != 0)
	{
		write_whole(
		    report, std::string("could not mount /proc: ") + strerror(errno));
		_exit(1);
	}
	g_in_own_pid_namespace = true;
	const int   failed = failed_checks(); // the test's own, before the fork
	std::string found = body();
	if (failed_checks() > failed)
		found += " (and a check inside the namespace failed: see above)";
	write_whole(report, found);
	fflush(stdout); // what the failed checks said
	_exit(0);
}

// Makes the namespaces, then waits for their first process. Valgrind's
// logs are named after pids, which repeat from one namespace to the next:
// each namespace gets a folder of its own for them.
[[noreturn]] static void make_namespace(
    const std::function<std::string()> &body, int report)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	const std::string no_user = become_root_of_own_user_namespace();
	if (!no_user.empty())
	{
		write_whole(report, no_user);
		_exit(1);
	}
	if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0
	    || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
	{
		write_whole(report,
		    std::string("could not make the namespaces: ") + strerror(errno));
		_exit(1);
	}
	const char *logs = getenv("XEL_MEMCHECK_LOGS");
	std::string own_logs;
	if (logs)
	{
		own_logs =
		    std::string(logs) + "/pid-namespace-" + std::to_string(getpid());
		mkdir(own_logs.c_str(), 0755);
		setenv("XEL_MEMCHECK_LOGS", own_logs.c_str(), 1);
	}
	const pid_t first = fork();
	if (first == 0)
		be_first_in_namespace(body, report);
	close(report);
	int   status = 0;
	pid_t r;
	do
		r = waitpid(first, &status, 0);
	while (r < 0 && errno == EINTR);
	if (logs)
		rmdir(own_logs.c_str()); // stays if a log was left unread
	if (r != first)
		_exit(1);
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::string in_own_pid_namespace(
    const std::function<std::string()> &body, int timeout_ms)
{
	int report[2];

	if (pipe2(report, O_CLOEXEC) != 0)
		abort();
	fflush(stdout); // or the children would print it again
	const pid_t child = fork();
	if (child == 0)
	{
		close(report[0]);
		make_namespace(body, report[1]);
	}
	close(report[1]);
	// End of file once the first process and all it forked have ended: the
	// kernel ends the rest of a namespace whose first process ends.
	std::string found = read_all(report[0], timeout_ms);
	close(report[0]);
	int status = wait_exit(child, 10000);
	if (status < 0)
	{
		kill(child, SIGKILL);
		wait_exit(child, 10000);
		return (found + " (the namespace did not end within "
		    + std::to_string(timeout_ms) + " ms)");
	}
	if (status != 0)
		found += " (the namespace's first process ended with status "
		    + std::to_string(status) + ")";
	return (found);
}

bool next_pid_will_be(pid_t pid)
{
	if (!g_in_own_pid_namespace || pid < 2)
		return (false);
	const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return (false);
	const std::string last = std::to_string(pid - 1);
	const bool        wound = write(fd, last.data(), last.size())
	    == static_cast<ssize_t>(last.size());
	close(fd);
	return (wound);
}

// What one namespace of the test's own finds: whether its counter winds.
static const std::string &own_namespace_probe()
{
	static const std::string found = in_own_pid_namespace(
	    []
	    {
		    return (std::string(next_pid_will_be(100) ? "wound" : "stuck"));
	    },
	    30000);

	return (found);
}

std::string why_no_own_pid_namespace()
{
	const std::string &found = own_namespace_probe();

	if (found == "wound" || found == "stuck")
		return ("");
	// Without the note on how the namespace's first process ended.
	return (found.substr(0, found.find(" (the namespace")));
}

std::string why_no_pid_winding()
{
	const std::string &found = own_namespace_probe();

	if (found == "stuck")
		return ("/proc/sys/kernel/ns_last_pid cannot be written in a pid "
		        "namespace of the test's own");
	return (why_no_own_pid_namespace());
}

void as_root(const std::function<void()> &body)
{
	if (geteuid() == 0)
	{
		body();
		return;
	}
	EXPECT_EQ(in_own_pid_namespace(
	              [&]
	              {
		              body();
		              return (std::string());
	              }),
	    "");
}

std::string why_not_as_root()
{
	return (geteuid() == 0 ? "" : why_no_own_pid_namespace());
}

std::string reachable_copy(const std::string &program)
{
	char              dir[] = "/tmp/xel-copy-XXXXXX";
	const std::string image = read_file(program);

	if (image.empty() || !mkdtemp(dir) || chmod(dir, 0755) != 0)
		return ("");
	const std::string path =
	    std::string(dir) + program.substr(program.rfind('/'));
	const int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
	const bool whole = fd >= 0
	    && write(fd, image.data(), image.size())
	        == static_cast<ssize_t>(image.size())
	    && fchmod(fd, 0755) == 0;

	if (fd >= 0)
		close(fd);
	if (!whole)
	{
		unlink(path.c_str());
		rmdir(dir);
		return ("");
	}
	return (path);
}

int remove_copy(const std::string &copy)
{
	if (unlink(copy.c_str()) != 0)
		return (-1);
	return (rmdir(copy.substr(0, copy.rfind('/')).c_str()));
}

std::string name_this_process(const std::string &name)
{
	char before[16] = {};

	prctl(PR_GET_NAME, before);
	prctl(PR_SET_NAME, name.c_str());
	return (before);
}
