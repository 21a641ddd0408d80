// The chooser and the explorer's walk: a path is a pick for each choice
// met; the walk raises the last pick that has options left and drops
// what came after it, so that every leaf of the tree of choices is run
// once, whatever the widths (which may depend on earlier picks).
#include <cstdlib>
#include <cstring>
#include "sim_chooser.h"

uint64_t next_random(uint64_t *state)
{
	uint64_t z = (*state += UINT64_C(0x9e3779b97f4a7c15));

	z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
	z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
	return (z ^ (z >> 31));
}

// weights null: each as likely as the others.
static int choose_random(t_chooser *ch, const double *weights, int n)
{
	double total = 0;
	int    pick = 0;

	for (int i = 0; i < n; i++)
		total += weights ? weights[i] : 1;
	double r = static_cast<double>(next_random(&ch->rng) >> 11)
	    / static_cast<double>(UINT64_C(1) << 53) * total;
	if (!weights)
		return (r < n ? static_cast<int>(r) : n - 1);
	while (pick < n - 1 && r >= weights[pick])
		r -= weights[pick++];
	return (pick);
}

static int choose_on_path(t_chooser *ch, int n)
{
	int pick = 0;

	if (ch->at < ch->path.size())
		pick = ch->path[ch->at];
	else
		ch->path.push_back(0);
	if (ch->at < ch->width.size())
		ch->stale = ch->stale || ch->width[ch->at] != n;
	else
		ch->width.push_back(n);
	if (pick >= n)
	{
		ch->stale = true;
		pick = 0;
	}
	ch->at++;
	return (pick);
}

int choose_weighted(t_chooser *ch, const double *weights, int n)
{
	if (n <= 1)
		return (0);
	if (ch->mode == CHOOSE_RANDOM)
		return (choose_random(ch, weights, n));
	return (choose_on_path(ch, n));
}

int choose(t_chooser *ch, const std::vector<double> &weights)
{
	return (
	    choose_weighted(ch, weights.data(), static_cast<int>(weights.size())));
}

int choose_n(t_chooser *ch, int n)
{
	return (choose_weighted(ch, nullptr, n));
}

bool next_path(t_chooser *ch)
{
	ch->path.resize(ch->at);
	ch->width.resize(ch->at);
	while (!ch->path.empty() && ch->path.back() + 1 >= ch->width.back())
	{
		ch->path.pop_back();
		ch->width.pop_back();
	}
	if (ch->path.empty())
		return (false);
	ch->path.back()++;
	ch->at = 0;
	return (true);
}

std::string path_text(const t_chooser *ch)
{
	std::string text;

	for (size_t i = 0; i < ch->path.size() && i < ch->at; i++)
		if (ch->path[i] != 0)
			text += (text.empty() ? "" : ",") + std::to_string(i) + ":"
			    + std::to_string(ch->path[i]);
	return (text.empty() ? "-" : text);
}

t_chooser path_chooser(const char *text)
{
	t_chooser ch = {};

	ch.mode = CHOOSE_PATH;
	for (const char *p = text; p && *p && *p != '-';)
	{
		char        *end;
		const size_t at = strtoul(p, &end, 10);
		const int    pick = (*end == ':') ? atoi(end + 1) : 0;

		if (ch.path.size() <= at)
			ch.path.resize(at + 1, 0);
		ch.path[at] = pick;
		p = strchr(end, ',');
		p = p ? p + 1 : nullptr;
	}
	return (ch);
}

t_chooser random_chooser(uint64_t seed)
{
	t_chooser ch = {};

	ch.mode = CHOOSE_RANDOM;
	ch.rng = seed;
	return (ch);
}
