// Every way the client ends, in one table: the exit status and the line
// said on standard error, whose marks name what the record knows: %p the
// server's pid, %w why, %i and %b a byte's place and value, %n and %t the
// bit at hand and the bits in all; and %s the silence limit's seconds.
#include <cstdlib>
#include "libxel.h"
#include "xel_printf.h"
#include "lines.h"
#include "version.h"
#include "client.h"

// What --help says after the usage line.
static const char g_help[] =
    "Sends the message to the server with that pid, one bit per signal\n"
    "(SIGUSR1 for 1, SIGUSR2 for 0), each bit once the server has answered\n"
    "the one before, and writes its own pid first. Exit status 0 once the\n"
    "server has written the message; otherwise a line on standard error\n"
    "says why it could not arrive whole.\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "The manual page xel-client(1) says more.\n";

// One way to end. Lookups go by position and don't read end, which is there so that
// endings_in_order can compare each row with its place.
typedef struct s_ending
{
	t_end       end;
	int         status;
	// Holds marks for say_ending, not printf conversions, so it must not be handed to xel_printf
	// as a format.
	const char *line; // null: nothing on standard error
} t_ending;

// In the order of t_end, so that an end is its own index.
static constexpr t_ending g_endings[] = {
    {END_SENT, 0, nullptr},
    {END_USAGE, 64, nullptr},
    {END_HELP, 0, nullptr},
    {END_VERSION, 0, nullptr},
    {END_BAD_PID, 1,
        "client: \"%w\" is no server pid: it must be a whole number from 1 to"
        " 2147483647"},
    {END_NO_SUCH_PROCESS, 2, "client: no such process: pid %p"},
    {END_NOT_PERMITTED, 2, "client: not permitted to signal pid %p"},
    {END_CANNOT_LOOK, 2, "client: cannot look at pid %p: %w"},
    {END_TURN_FAILED, 2, "client: cannot take a turn at pid %p: %w"},
    {END_GONE, 3, "client: the server has gone away: pid %p"},
    {END_SILENCE, 3, "client: no acknowledgement for %s seconds from pid %p"},
    {END_PENDING_STUCK, 3,
        "client: pid %p %w for %s seconds; nothing was sent"},
    {END_WIDE_BYTE, 4,
        "client: byte %i of the message is %b: only bytes 1 to 127 can be"
        " sent; nothing was sent"},
    {END_NO_SERVER, 5, "client: pid %p is no server (%w); nothing was sent"},
    {END_FOREIGN_USER, 6,
        "client: pid %p runs as a user that may not signal this client;"
        " nothing was sent"},
    {END_FOREIGN_NAMESPACE, 6,
        "client: pid %p lives in another pid namespace, where this client"
        " cannot be answered; nothing was sent"},
    {END_FOREIGN_MOUNT, 6,
        "client: cannot reach pid %p's own /proc, where its turn is taken"
        " (%w); nothing was sent"},
    {END_NOT_CONFIRMED, 7,
        "client: pid %p took the message but did not confirm that its line"
        " was written: the line failed (its standard error says why), or the"
        " last bit merged there with a signal from another process"},
    {END_BIT_LOST, 8,
        "client: bit %n of %t or its answer was lost on the way to pid %p,"
        " most likely merged with a signal from another process"},
    {END_BIT_UNANSWERED, 8,
        "client: pid %p answered bit %n of %t none of the times it went: it"
        " could not serve this client (its standard error says why), or each"
        " time the bit merged there with a signal from another process"},
    {END_LAST_ANSWER_MERGED, 8,
        "client: the answer of pid %p to the last bit may have merged with a"
        " signal from another process: the message may have been printed"},
    {END_FOREIGN_BIT, 8,
        "client: pid %p answered a bit that this client did not send, left"
        " pending by an ended process with this client's number; nothing was"
        " sent"},
    {END_STRAY_BEFORE_FIRST, 8,
        "client: a signal from another process came before the first bit,"
        " which may hide an answer of pid %p to a bit left by an ended process"
        " with this client's number; nothing was sent"},
    {END_OWN_LIMIT, 2,
        "client: this client may not open enough files at once (%w); nothing"
        " was sent"},
};

static constexpr size_t g_ending_count = sizeof(g_endings) / sizeof(*g_endings);

// Runs at compile time, in the assertion below. With the rows of END_TURN_FAILED (8) and END_GONE
// (9) swapped, row 8 would hold 9 and the build would stop.
static constexpr bool endings_in_order(void)
{
	for (size_t i = 0; i < g_ending_count; i++)
		if (g_endings[i].end != static_cast<t_end>(i))
			return (false);
	return (true);
}
// The loop sees just the rows that exist, so a missing last row would pass it; the count catches
// that. An end added after END_OWN_LIMIT needs its row here and its name in this test.
static_assert(endings_in_order() && g_ending_count == END_OWN_LIMIT + 1,
    "one ending for each t_end, in its order");

// No bounds check: end must be below end_count(). END_NONE, which main takes as leave to go on,
// has no row and must not come here.
static const t_ending *ending(t_end end)
{
	return (&g_endings[end]);
}

int end_status(t_end end)
{
	return (ending(end)->status);
}

const char *end_line(t_end end)
{
	return (ending(end)->line);
}

size_t end_count(void)
{
	return (g_ending_count);
}

// The line with its marks filled in, in one write.
static void say_ending(const t_client *c, const char *line)
{
	// Text that doesn't fit is cut: both loops stop at 1023 bytes, which leaves room for the
	// terminator.
	char   out[1024];
	size_t len = 0;

	for (const char *p = line; *p && len < sizeof(out) - 1; p++)
	{
		// Declared beside piece, since the digits piece points to must last until they are copied
		// below.
		t_digits    number = {};
		const char *piece = nullptr;

		// A "%" that ends the line is no mark and is copied as it stands.
		if (*p == '%' && p[1])
		{
			// Steps onto the mark's letter; the loop's own step then passes it. For pid 4242, "pid
			// %p:" comes out as "pid 4242:".
			p++;
			if (*p == 'p')
				number = decimal(c->server_pid);
			else if (*p == 'i')
				number = decimal(static_cast<int64_t>(c->byte_at));
			else if (*p == 'b')
				number = decimal(c->byte);
			else if (*p == 'n')
				number = decimal(static_cast<int64_t>(c->sent));
			else if (*p == 't')
				number = decimal(static_cast<int64_t>(c->total));
			else if (*p == 's')
				number = decimal(g_silence_ns / 1000000000);
			// A missing why becomes an empty text, not null: null means "no mark" below, and would
			// print the letter w.
			piece = (*p == 'w') ? (c->why ? c->why : "") : number.text;
		}
		if (!piece)
			out[len++] = *p;
		// Copied without another look for marks, so a "%" in why, which may quote the user's own
		// argument, stays a plain character.
		for (; piece && *piece && len < sizeof(out) - 1; piece++)
			out[len++] = *piece;
	}
	out[len] = '\0';
	say_line(out, nullptr);
}

// Does not return, and main relies on that: its checks call this without a return after them. Ends
// reached before client_start has set server_pid (a bad pid, a wide byte, the file limit) have
// lines without %p, so a new early end must keep to fields already filled in.
void client_end(const t_client *c, t_end end)
{
	const t_ending *e = ending(end);

	// Usage comes first, as the help text is written to follow it. A usage error has no line of
	// its own, so this is all it says.
	if (end == END_USAGE || end == END_HELP)
		usage();
	if (end == END_HELP)
		xel_printf("%s", g_help);
	if (end == END_VERSION)
		xel_printf("client (xel signals) %s\n", XEL_VERSION);
	if (e->line)
		say_ending(c, e->line);
	// The status comes from the same row as the line, so the two cannot disagree.
	exit(e->status);
}
