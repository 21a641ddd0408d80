#ifndef SIM_CHOOSER_H
#define SIM_CHOOSER_H

// Where a simulated schedule's choices come from: a recorded path, which
// the explorer walks depth first over every branch of a small scenario,
// or a seeded generator for the large random ones. Nothing is
// snapshotted: a schedule is run again from the start along a path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef enum e_choice_mode
{
	CHOOSE_PATH, // the recorded path, then the first option
	CHOOSE_RANDOM,
} t_choice_mode;

typedef struct s_chooser
{
	t_choice_mode    mode;
	std::vector<int> path; // the pick at each choice
	std::vector<int> width; // how many options each had
	size_t           at; // the next choice
	uint64_t         rng;
	bool             stale; // the path does not fit the choices met
} t_chooser;

uint64_t next_random(uint64_t *state);
// One of the options, each as likely as its weight in random runs; the
// next on the path in the others. A single option is no choice and takes
// no place on the path.
int choose(t_chooser *ch, const std::vector<double> &weights);
int choose_weighted(t_chooser *ch, const double *weights, int n);
// Each of n as likely as the others.
int choose_n(t_chooser *ch, int n);

// "3:1,17:2" (the choices that were not the first option; "-": none), as
// path_text writes it and a replay reads it.
t_chooser   path_chooser(const char *text);
t_chooser   random_chooser(uint64_t seed);
std::string path_text(const t_chooser *ch);
// After a run along ch: the next path depth first, false when every one
// has been run.
bool next_path(t_chooser *ch);

#endif
