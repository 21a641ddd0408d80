/*
 * Callbacks through which the client's steps reach a test's t_fake_client, passed back as ctx:
 * they answer from the fields the test set and log signals, notices and drawings for it to check.
 */
#include "fake_client_kernel.h"

namespace
{

t_fake_client *fake(void *ctx)
{
	return (static_cast<t_fake_client *>(ctx));
}

int64_t fake_now(void *ctx)
{
	fake(ctx)->clock_reads++;
	return (fake(ctx)->now);
}

int fake_send(void *ctx, int sig)
{
	fake(ctx)->sent.push_back(sig);
	return (0);
}

t_server_status fake_server_status(void *ctx)
{
	const t_fake_client *f = fake(ctx);
	t_server_status      st = {};

	// Counted before the error return, so failed reads count too.
	fake(ctx)->status_reads++;
	if (f->read_error != 0)
	{
		st.error = f->read_error;
		return (st);
	}
	st.read = 1;
	st.ended = f->ended;
	st.stopped = f->stopped;
	st.bit_pending = f->pending;
	st.blocks_bits = f->blocks;
	st.drops_strays = f->drops_strays;
	return (st);
}

int fake_server_waits(void *ctx)
{
	return (fake(ctx)->waits);
}

int fake_answer_pending(void *ctx)
{
	return (fake(ctx)->answer_here);
}

int fake_take_turn(void *)
{
	return (1);
}

void fake_show(void *ctx, t_shown shown)
{
	// Pairing with the signals sent so far records order: 0 means shown before the first bit.
	fake(ctx)->shown.push_back({shown, fake(ctx)->sent.size()});
}

void fake_progress(void *ctx, uint64_t sent, uint64_t total, int64_t elapsed)
{
	fake(ctx)->drawn.push_back(
	    t_fake_drawing{fake(ctx)->now, sent, total, elapsed});
}

} // namespace

// Initialised by position, so the order must match t_client_kernel's members.
const t_client_kernel g_fake_client_kernel = {fake_now, fake_send,
    fake_server_status, fake_server_waits, fake_answer_pending, fake_take_turn,
    fake_show, fake_progress};
