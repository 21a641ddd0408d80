#ifndef LINES_H
#define LINES_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// What both programs read and say beyond the library: pid texts, numbers
// as text, whole lines on standard error, and the standard descriptors
// they rest on.

// The one reader of pid texts: a whole decimal number from 1 to
// 2147483647, white space and one "+" allowed in front. 1 with *pid set,
// or 0.
int parse_pid(const char *text, pid_t *pid);

// A closed standard input or error is opened on /dev/null, so that no
// descriptor opened later takes its number and gets what was meant for
// it.
void fill_standard_descriptors(void);
// 1 while standard output is open.
int standard_output_open(void);
// Makes sure that need files may be open at once, raising the soft limit
// where the hard one allows: 0 when they may, else the limit that stays.
long files_short(long need);
// How many files are open now: those a program was given count against
// its limit too.
long files_open(void);

typedef struct s_digits
{
	char text[24];
} t_digits;

t_digits decimal(int64_t n);
// Writes the pieces, up to a null one, and a newline on standard error in
// a single write, so that lines of processes failing together never mix.
void say_line(const char *piece, ...);
// The same pieces, as far as they fit, in out as one text.
void say_into(char *out, size_t size, const char *piece, ...);

#endif
