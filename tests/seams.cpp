/*
 * Wraps malloc, free and write, passing calls on to the real functions except for an armed failure
 * or a captured write. The wrappers and the test-facing functions share file-level state, which
 * persists between tests until re-armed, reset or restarted.
 */
#include "seams.h"
#include <cstdlib>
#include <unistd.h>

extern "C" void   *__real_malloc(size_t size);
extern "C" void    __real_free(void *p);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

static int                 g_fail_at;
static int                 g_calls;
// Nothing resets this, so compare two readings to find a leak.
static long                g_live;
static bool                g_logging_free;
static std::vector<void *> g_freed;
static bool                g_capturing;
static std::string         g_out;
static std::vector<size_t> g_sizes;

void arm_malloc_failure(int n)
{
	g_fail_at = n;
	g_calls = 0;
}

long live_blocks()
{
	return (g_live);
}

int malloc_calls()
{
	return (g_calls);
}

void reset_free_log()
{
	g_freed.clear();
	g_freed.reserve(64);
	g_logging_free = true;
}

const std::vector<void *> &free_log()
{
	return (g_freed);
}

void start_capture()
{
	g_out.clear();
	g_sizes.clear();
	g_capturing = true;
}

std::string stop_capture()
{
	// The sizes stay readable until the next start_capture.
	g_capturing = false;
	return (g_out);
}

const std::vector<size_t> &write_sizes()
{
	return (g_sizes);
}

extern "C" void *__wrap_malloc(size_t size)
{
	g_calls++;
	// Equality fails one call only: armed with 2, calls 1 and 3 go through.
	if (g_fail_at > 0 && g_calls == g_fail_at)
		return (nullptr);
	void *p = __real_malloc(size);

	if (p)
		g_live++;
	return (p);
}

extern "C" void __wrap_free(void *p)
{
	// push_back could allocate through operator new, never through this
	// seam; the reserve above keeps the common case allocation-free.
	if (g_logging_free && p)
		g_freed.push_back(p);
	// Null was never counted as live.
	if (p)
		g_live--;
	__real_free(p);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (g_capturing && fd == 1)
	{
		g_out.append(static_cast<const char *>(buf), n);
		// Writes of "ab" and "c" give sizes 2 and 1, but one text "abc".
		g_sizes.push_back(n);
		return (static_cast<ssize_t>(n));
	}
	return (__real_write(fd, buf, n));
}
