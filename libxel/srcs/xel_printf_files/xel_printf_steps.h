#ifndef XEL_PRINTF_STEPS_H
#define XEL_PRINTF_STEPS_H

#include <cstdarg>
#include <cstdint>

// The steps of xel_printf, for the library and its tests: they pass a
// directive's head s, its tail type, its converted text print and its byte
// count size from one stage to the next.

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
