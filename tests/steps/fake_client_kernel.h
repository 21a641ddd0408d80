#ifndef FAKE_CLIENT_KERNEL_H
#define FAKE_CLIENT_KERNEL_H

// A kernel of the tests' own under the client's steps: its time moves only
// when the test moves it, and the server is what its fields say, at every
// read, so that how soon each ending comes, and why, is exact.
#include <cstdint>
#include <vector>
#include "client.h"

const pid_t   g_fake_server = 4242;
const pid_t   g_fake_stray = 4343;
const int64_t g_fake_ms = 1000000;

struct t_fake_drawing
{
	int64_t  at;
	uint64_t sent;
	uint64_t total; // 0: the line cleared
	int64_t  elapsed;
};

struct t_fake_client
{
	int64_t now = 1000 * g_fake_ms;
	int     clock_reads = 0;
	// The server, as its status and wchan show it: by default this
	// project's, asleep in its wait with nothing pending.
	bool ended = false;
	bool stopped = false;
	bool pending = false; // a bit, there
	bool blocks = true; // its bits, taking them itself
	bool waits = true; // asleep in a wait for signals
	bool drops_strays = true; // its name says so
	int  read_error = 0; // its status cannot be read, for this reason
	bool answer_here = false; // a SIGUSR1 pending at the client
	// What the client did: every signal it sent, what it showed of itself
	// and after how many signals, and every drawing of progress (the
	// default: none, off a terminal).
	std::vector<int>                        sent;
	std::vector<std::pair<t_shown, size_t>> shown;
	std::vector<t_fake_drawing>             drawn;
	int                                     status_reads = 0;
};

extern const t_client_kernel g_fake_client_kernel;

#endif
