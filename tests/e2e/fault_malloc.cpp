// Linked into a test build of the server with -Wl,--wrap=malloc: fails
// every allocation of exactly XEL_FAIL_SIZE bytes.
#include <cstdlib>

extern "C" void *__real_malloc(size_t size);

extern "C" void *__wrap_malloc(size_t size)
{
	static long fail_size = -2;

	if (fail_size == -2)
	{
		const char *v = getenv("XEL_FAIL_SIZE");

		fail_size = v ? atol(v) : -1;
	}
	if (static_cast<long>(size) == fail_size)
		return (nullptr);
	return (__real_malloc(size));
}
