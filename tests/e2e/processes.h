#ifndef PROCESSES_H
#define PROCESSES_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Real processes for the end-to-end tests. The test process keeps SIGUSR1
// and SIGUSR2 blocked for its whole life and takes them with sigtimedwait,
// so it can stand in for either program; children start with every signal
// unblocked and at its default action, but SIGPIPE, which they keep
// ignored as the test does: a server whose reader has gone says so on
// standard error rather than die of it.

typedef struct s_child
{
	pid_t pid;
	int   out; // read end of the child's standard output, or -1
	int   err; // read end of its standard error, or -1
} t_child;

t_child spawn(const std::vector<std::string> &argv,
    const std::vector<std::string>           &env = {});
// As spawn, and prepare runs in the child right before the program starts,
// its standard output and error already on the pipes: to give it limits,
// groups, a CPU or descriptors of its own. It may only do what a forked
// child may.
t_child spawn_prepared(
    const std::vector<std::string> &argv, const std::function<void()> &prepare);
// The first CPU this test may run on, for processes that are to share it.
int one_cpu();
// In a child, as a preparation: it runs on that one CPU only (-1: where it
// may), or ends with 126.
void pin_to(int cpu);
// Exit status, or 128 + signal; -1 when it did not end within timeout_ms
// (or is no child of ours).
// A program run under valgrind (XEL_MEMCHECK_LOGS) that reported an error
// fails the test here.
int wait_exit(pid_t pid, int timeout_ms);
// The same check for a program that ended without the test waiting for
// it, such as one a script started in the background.
void check_memcheck_log(pid_t pid);
// A shell command that runs the program as spawn would, under valgrind
// when the programs run under memcheck: a script that starts a program
// with exec keeps the pid that wait_exit then checks.
std::string shell_command(const std::string &program);
// 1 when the child has ended, reaped or not yet: a zombie still answers
// kill(pid, 0), so the kernel is asked whether it has exited.
int has_exited(pid_t pid);
// Milliseconds on the monotonic clock.
int64_t ms_now();
// Polls the condition every millisecond until it holds, or timeout_ms has
// passed: whether it held.
bool await_state(const std::function<bool()> &done, int timeout_ms);
// One mask line of /proc/PID/status ("SigBlk", "ShdPnd", ...); 0 when
// there is none.
unsigned long long status_field_mask(pid_t pid, const std::string &field);
// The signals pending at the process, its own and its threads'.
unsigned long long pending_signals(pid_t pid);
// The bit of a signal in such a mask.
unsigned long long status_bit(int sig);
// A bit (SIGUSR1 or SIGUSR2) pending at the process, not taken yet.
bool bit_pending(pid_t pid);
// Where the process sleeps, as /proc/PID/wchan names it: "" while it runs
// or is about to.
std::string wchan(pid_t pid);
// Asleep in a wait for signals (sigtimedwait, sigwaitinfo).
bool sleeps_in_signal_wait(pid_t pid);
// Asleep in its wait for signals with none of the bits pending: done with
// every bit it took, as a client judges it.
bool asleep_in_its_wait(pid_t pid);
// A SIGUSR1 has reached a process that leaves it blocked or at its
// default action: it waits there (ending the process, until it is
// reaped), or the process has ended.
bool sigusr1_reached(pid_t pid);
// A signal whose sender information the sender wrote itself, as any
// process may: sigqueue's code, naming whichever process it likes (0:
// none, as the kernel or another pid namespace would).
bool forge(pid_t to, int sig, pid_t claimed);
// Gives the test process a name (as a receiver of bits, the server's, so
// that a client takes it for this project's server); the name before.
std::string name_this_process(const std::string &name);
// The server program runs and takes both signals: what a client checks
// before its first bit (for a server whose pid line cannot be read). Under
// valgrind, once it sleeps in its wait.
bool ready_as_server(pid_t pid);
// The whole file, or as much as could be read (a file of /proc may go
// away with its process half-way).
std::string read_file(const std::string &path);
// A copy of a program in a folder of its own that every user may enter:
// the checkout may lie where only its owner can (a clone under /root or in
// a fresh mktemp -d), and another user could not run the built one there.
// The copy's path, or "" if it could not be made.
std::string reachable_copy(const std::string &program);
// Removes such a copy and its folder; 0 when both went.
int remove_copy(const std::string &copy);
// Whether the process holds a flock, as the fdinfo of its descriptors
// tells it: a client holds one on its server's /proc directory for its
// whole turn. (Not /proc/locks: one reading of it can take tens of
// milliseconds, as long as a short turn lasts.)
bool holds_a_lock(pid_t pid);
// Everything the descriptor gives until end of file (or timeout_ms).
std::string read_all(int fd, int timeout_ms);
// Reads into buf until it holds `lines` newlines or timeout_ms passes.
bool read_lines(int fd, std::string &buf, size_t lines, int timeout_ms);
void close_child(t_child &c);
// Kills the child, reaps it and closes its pipes.
void end_child(t_child &c);

// How a child forked by the test takes SIGUSR1 or SIGUSR2.
typedef enum e_disposition
{
	AS_THE_TEST, // blocked and caught, as in the test process
	AT_DEFAULT, // open at its default action: it would end the child
	IGNORED, // open and ignored
	CAUGHT, // open and caught by a handler that does nothing
	BLOCKED, // blocked, at its default action
} t_disposition;

// Forks a child that dies with the test, takes SIGUSR1 and SIGUSR2 as
// usr1 and usr2 say, and runs body, which may say that the child is ready
// (say_ready on the descriptor it is given) and then goes on as long as it
// likes; the child exits 0 if body returns. The child's out is where its
// ready line arrives.
t_child fork_child(t_disposition usr1, t_disposition usr2,
    const std::function<void(int ready)> &body);
void    say_ready(int ready, const std::string &line = "ready");
// The line the child said it is ready with; "" when none came within
// timeout_ms.
std::string await_ready(const t_child &c, int timeout_ms = 30000);

// Runs a client to its end: status, standard output, standard error.
typedef struct s_run
{
	int         status;
	std::string out;
	std::string err;
} t_run;

t_run run_client(const std::string &server_pid, const std::string &msg,
    int timeout_ms = 120000);
// A child's end, as a case compares it: "exit STATUS, said \"ERR\"", its
// standard error; one that had not ended within timeout_ms is killed
// (exit -1). Its pipes are closed.
std::string outcome_of(t_child &c, int timeout_ms = 120000);
// The test process's pid as a client takes it on its command line, where
// the test stands in for the server.
std::string own_pid();

// One signal taken by the test: which, and from whom. signo 0: none came.
typedef struct s_taken
{
	int   signo;
	pid_t from;
} t_taken;

t_taken take_signal(int timeout_ms);
// Waits as a busy server would, not asleep in a signal wait (a client that
// finds its server asleep there with nothing pending takes a late answer
// for a lost one), for ms and then, where peer is given, until the peer
// has ended or sleeps in its wait with no bit pending: whatever it would
// send by then, for what it took and for its deadlines within those ms,
// it has sent. Then takes a signal if one came meanwhile.
t_taken take_signal_after(int ms, pid_t peer = 0);

// A sender of the test's own, forked: sends the bits to pid one at a time,
// each after the answer to the one before, and ends; after stop_after of
// them it stops itself (SIGSTOP) until continued. It exits 0 when every
// bit was answered, 1 when an answer did not come within patience_ms. It
// takes no turn, unless in_turn: then it first takes the turn as a client
// does (an exclusive flock on /proc/PID), and exits 2 if it cannot.
t_child paced_sender(pid_t pid, const std::vector<int> &bits,
    size_t stop_after = SIZE_MAX, int patience_ms = 10000,
    bool in_turn = false);
// Waits until the child is stopped.
bool await_stopped(pid_t pid, int timeout_ms);

typedef struct s_server
{
	t_child     child;
	pid_t       pid;
	std::string out; // everything read so far, the pid line included
} t_server;

t_server start_server(const std::string &path = SERVER_PATH,
    const std::vector<std::string>      &env = {});
// As start_server, run as argv says, prepare running in it as in
// spawn_prepared. pid 0: no pid line came.
t_server start_server_prepared(const std::function<void()> &prepare,
    const std::vector<std::string> &argv = {SERVER_PATH});
// The server run by /bin/sh with its output on /dev/full, its pid the
// shell's (which execs it); pid 0 when it did not get ready to serve.
t_server start_server_on_full_disk();
// Reads until the server has written `lines` message lines after its pid.
bool await_lines(t_server &s, size_t lines, int timeout_ms = 120000);
// The message lines, without the pid line.
std::vector<std::string> message_lines(const t_server &s);
// Drains the server's output so far, and gives its message lines.
std::vector<std::string> lines_so_far(t_server &s);
// How the server ended, once it has (waiting up to timeout_ms for that):
// "exit status N" or "signal SIGNAME", and what it wrote on standard
// error; "" while it runs. An ended server is reaped here, so its status
// is told once, and stop_server then leaves it be.
std::string server_end(t_server &s, int timeout_ms = 0);
// Ends the server with SIGTERM, which it must die of: a sanitized build
// that finds a leak ends otherwise, and so fails the test. A server that
// had ended on its own fails the test too, with how it ended.
void stop_server(t_server &s);
// The server's pid as a client takes it on its command line.
std::string pid_text(const t_server &s);

// The bits of a text and its terminator, as the stream carries them.
std::vector<int> bits_of(const std::string &text);
std::string      random_text(unsigned seed, size_t len, int lo, int hi);

// Where the test does not run as root: makes the calling process (one of
// the test's children, with one thread) root of a user namespace of its
// own, its user and group mapped to the test's, so that it may make pid
// and mount namespaces of its own. "" when done, or not needed; else why
// not (the kernel allows no user namespaces to an ordinary user, say).
std::string become_root_of_own_user_namespace();
// Runs body as the first process (pid 1) of a pid namespace of its own,
// with mounts of its own and a fresh /proc, so that the numbers of /proc
// are that namespace's; every process left there ends with it. Not as
// root, all that is in a user namespace of its own too, as root there.
// What body returned, or why it could not run or did not end within
// timeout_ms. Checks inside it (EXPECT) cannot fail the test: body says
// what it found, and the test checks that.
std::string in_own_pid_namespace(
    const std::function<std::string()> &body, int timeout_ms = 120000);
// Inside in_own_pid_namespace only (the machine's counter is not the
// test's): the next process forked there gets pid. False if it could not
// be wound.
bool next_pid_will_be(pid_t pid);
// Why in_own_pid_namespace cannot run here, or next_pid_will_be cannot
// wind its counter: "" when it can, else what a case that needs it skips
// with.
std::string why_no_own_pid_namespace();
std::string why_no_pid_winding();
// Runs the case with root's rights over mounts: as it is where the test
// runs as root, else in in_own_pid_namespace, where its checks count as
// the test's. why_not_as_root: "" when it can, else why not.
void        as_root(const std::function<void()> &body);
std::string why_not_as_root();

#endif
