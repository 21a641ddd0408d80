// The explorer's walk and the chooser it rests on, on trees whose leaves
// are known: every path run exactly once, a recorded path back to its
// leaf, a path that no longer fits told, and the random picks reproducible
// and as likely as their weights.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include "sim_chooser.h"

// A tree of choices: the width of a choice, given the picks so far (0:
// a leaf).
typedef std::function<int(const std::vector<int> &)> t_tree;

static std::vector<int> walk_once(t_chooser *ch, const t_tree &tree)
{
	std::vector<int> picks;

	for (int width = tree(picks); width > 0; width = tree(picks))
		picks.push_back(choose_n(ch, width));
	return (picks);
}

// Each leaf the explorer reaches, with how often it reached it.
static std::map<std::vector<int>, int> explore_all(const t_tree &tree)
{
	std::map<std::vector<int>, int> leaves;
	t_chooser                       ch = path_chooser(nullptr);

	do
		leaves[walk_once(&ch, tree)]++;
	while (next_path(&ch));
	return (leaves);
}

// The leaves of the tree, counted by recursion over it.
static long count_leaves(const t_tree &tree, std::vector<int> &picks)
{
	const int width = tree(picks);
	long      leaves = 0;

	if (width == 0)
		return (1);
	for (int pick = 0; pick < width; pick++)
	{
		picks.push_back(pick);
		leaves += count_leaves(tree, picks);
		picks.pop_back();
	}
	return (leaves);
}

static t_tree uniform(const std::vector<int> &widths)
{
	return (
	    [widths](const std::vector<int> &picks)
	    {
		    return (picks.size() < widths.size() ? widths[picks.size()] : 0);
	    });
}

TEST(SimulationChooser, ExploresEveryPathOfAUniformTreeOnce)
{
	const std::vector<std::vector<int>> cases = {
	    {1}, {2}, {3, 1, 4, 2}, {2, 2, 2, 2, 2, 2}, {1, 5, 1, 1, 3}};

	for (const std::vector<int> &widths : cases)
	{
		const auto leaves = explore_all(uniform(widths));
		long       product = 1;

		for (int w : widths)
			product *= w;
		EXPECT_EQ(static_cast<long>(leaves.size()), product);
		for (const auto &leaf : leaves)
			EXPECT_EQ(leaf.second, 1) << "a leaf run twice";
	}
}

TEST(SimulationChooser, ExploresATreeWhoseWidthsDependOnEarlierPicks)
{
	// Deeper after a higher pick, and a dead end after a pick of 0.
	const t_tree ragged = [](const std::vector<int> &picks)
	{
		if (picks.empty())
			return (4);
		if (picks.size() > static_cast<size_t>(picks[0]) || picks.back() == 0)
			return (0);
		return (static_cast<int>(picks.size()) + 1);
	};
	std::vector<int> none;
	const auto       leaves = explore_all(ragged);

	EXPECT_EQ(static_cast<long>(leaves.size()), count_leaves(ragged, none));
	EXPECT_GT(leaves.size(), 10u);
	for (const auto &leaf : leaves)
		EXPECT_EQ(leaf.second, 1) << "a leaf run twice";
}

TEST(SimulationChooser, ARecordedPathReplaysToItsLeaf)
{
	const t_tree tree = uniform({3, 1, 4, 2, 5});
	t_chooser    ch = path_chooser(nullptr);
	int          run = 0;

	do
	{
		const std::vector<int> leaf = walk_once(&ch, tree);

		// Every seventh, as a failing schedule's path would be kept.
		if (run++ % 7 != 0)
			continue;
		const std::string text = path_text(&ch);
		t_chooser         again = path_chooser(text.c_str());

		EXPECT_EQ(walk_once(&again, tree), leaf) << "path " << text;
		EXPECT_FALSE(again.stale);
	} while (next_path(&ch));
	EXPECT_EQ(run, 120);
}

TEST(SimulationChooser, APathThatNoLongerFitsIsTold)
{
	t_chooser narrower = path_chooser("1:3");
	t_chooser fits = path_chooser("1:3");

	walk_once(&narrower, uniform({2, 3}));
	EXPECT_TRUE(narrower.stale) << "a pick beyond the options";
	walk_once(&fits, uniform({2, 4}));
	EXPECT_FALSE(fits.stale);

	// Recorded against one tree, replayed against one whose first choice
	// has changed its width.
	t_chooser ch = path_chooser(nullptr);
	walk_once(&ch, uniform({3, 2}));
	ch.at = 0;
	walk_once(&ch, uniform({2, 2}));
	EXPECT_TRUE(ch.stale);
}

TEST(SimulationChooser, RandomPicksRepeatWithTheSeedAndFollowTheWeights)
{
	const std::vector<double> weights = {1, 0, 3};
	t_chooser                 a = random_chooser(42);
	t_chooser                 b = random_chooser(42);
	t_chooser                 other = random_chooser(43);
	std::vector<int>          count(3, 0);
	bool                      differs = false;

	for (int i = 0; i < 4000; i++)
	{
		const int pick = choose(&a, weights);

		ASSERT_EQ(choose(&b, weights), pick);
		differs = differs || choose(&other, weights) != pick;
		count[static_cast<size_t>(pick)]++;
	}
	EXPECT_TRUE(differs) << "another seed, the same picks";
	EXPECT_EQ(count[1], 0) << "an option of weight 0 was picked";
	EXPECT_GT(count[2], 2 * count[0]);
	EXPECT_LT(count[2], 4 * count[0]);
	EXPECT_TRUE(a.path.empty()) << "random picks take no place on a path";
}
