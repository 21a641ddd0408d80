// The line of progress, drawn on standard error where that is a terminal.
#include <cerrno>
#include <cstdint>
#include <unistd.h>
#include "lines.h"
#include "stream.h"
#include "client.h"

static size_t append(char *line, size_t len, size_t room, const char *piece)
{
	while (*piece && len < room)
		line[len++] = *piece++;
	return (len);
}

// One write a drawing: the line over the one before (spaces where that
// one was longer), or only spaces to clear it, the cursor back at the
// start of the line, where an ending line then stands.
void draw_progress(void *ctx, uint64_t sent, uint64_t total, int64_t elapsed)
{
	t_client *c = static_cast<t_client *>(ctx);
	char      line[256];
	size_t    len = append(line, 0, sizeof(line), "\r");
	size_t    text = 0;

	if (total > 0)
	{
		const uint64_t bytes = total / g_char_bits - 1;
		const uint64_t done =
		    sent / g_char_bits < bytes ? sent / g_char_bits : bytes;
		const uint64_t rate = elapsed > 0
		    ? done * 1000000000 / static_cast<uint64_t>(elapsed)
		    : 0;

		len = append(line, len, sizeof(line), "client: sent ");
		len = append(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(done)).text);
		len = append(line, len, sizeof(line), " of ");
		len = append(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(bytes)).text);
		len = append(line, len, sizeof(line), " bytes, ");
		len = append(
		    line, len, sizeof(line), decimal(static_cast<int64_t>(rate)).text);
		len = append(line, len, sizeof(line), " bytes a second");
		text = len - 1;
	}
	for (size_t i = text; i < c->progress_len && len < sizeof(line) - 1; i++)
		line[len++] = ' ';
	if (total == 0)
		line[len++] = '\r';
	c->progress_len = text;
	while (write(2, line, len) < 0 && errno == EINTR)
	{
	}
}
