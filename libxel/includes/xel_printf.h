#ifndef XEL_PRINTF_H
#define XEL_PRINTF_H

#include <cstdarg>
#include <cstdint>

// Writes the format to descriptor 1, one write call per byte, and returns
// the number of bytes handed to write, or -1 when a directive fails. The
// words before a failing directive stay written; nothing of it is.
//
// Directives: "%" [flags "#0- +'"] [width: "*" and/or digits]
// ["." precision: "*" and/or digits] ["h"/"l"...] letter of "diuxXcs%p".
// "e", "f", "g", "n" and a missing letter fail.
//
// Two choices of ours:
// - A width or precision whose digits lie outside the int range makes the
//   directive fail (-1): nothing of it is written and no fill is built.
// - The " " flag on a text that the "#" fix-up rearranged ("% #06x" with
//   255 gives "0x00ff" before the space) keeps the prefix whole: the space
//   takes the place of the first fill zero and the prefix moves right by
//   one, " 0x0ff", so the width still holds.
int xel_printf(const char *string, ...);

// Driver and scanner
char *next_word(const char **string);
int   word_length(const char *s);
int   width_precision(const char *s);
char *specifier(char *s);
char *convert_with_flags(char *s, va_list *ap, char *type, int *size);
int   xel_put_word(char *s, char *type, int size);

// Argument conversion
char *xel_convert(va_list *ap, const char *type, char **s);
int   xel_expand_star(int nbr, char **string);
char *conv_i(char c, int64_t i);
char *conv_u(char c, uint64_t i);

// Flag transformation: each step consumes the text it is given and gives
// the text to use from then on; on exhausted storage it releases what it
// holds and gives null.
char *xel_flag_transform(char *s, char *print, const char *type, int *size);
char *xel_precision(char *s, char *print, const char *type);
char *precision_int(char *print, int precision);
char *xel_plus(char *s, char *print, const char *type);
char *xel_sharp(char *s, char *print, const char *type);
char *xel_width(char *s, char *print, int *size, const char *type);
char *width_flags(char *print, char *s, int width, int zero);
char *xel_sharp_again(char *s, char *print, const char *type);
// filled: 1 when the width step put fill in the text.
char *xel_space(char *s, char *print, const char *type, int *size, int filled);
char *put_in_front(const char *prefix, char *print);

#endif
