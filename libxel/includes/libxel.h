#ifndef LIBXEL_H
#define LIBXEL_H

#include <cstddef>
#include <cstdint>

// Ownership: every routine that gives a new heap text hands it to its
// caller, who releases it with free. Only the routines whose name ends in
// "free" take their text arguments.
//
// Text positions and lengths are int counts, so no text the library builds
// by joining may exceed XEL_TEXT_MAX bytes with its terminator; a join that
// would is refused with null.
#define XEL_TEXT_MAX static_cast<size_t>(2147483647)

// Memory and strings
void  *xel_memset(void *b, int c, size_t len);
void   xel_bzero(void *s, size_t n);
void  *xel_memmove(void *dst, const void *src, size_t len);
size_t xel_strlen(const char *str);
// Searches the terminator too; bytes read as signed chars.
char *xel_strchr(const char *s, int c);
// The first letter of set, in the order of set, that occurs in s; the
// result points into set.
char *xel_strchrset(const char *s, const char *set);
// Compares bytes as unsigned values.
int xel_strcmp(const char *s1, const char *s2);
// Zero-filled; size 0 gives null without allocating.
void *xel_memalloc(size_t size);
// size + 1 zero bytes; null for SIZE_MAX.
char *xel_strnew(size_t size);
char *xel_strdup(const char *src);
// Null for a null argument or a result over XEL_TEXT_MAX.
char *xel_strjoin(const char *s1, const char *s2);
// As xel_strjoin; on success releases s1 then s2, on null releases nothing.
char *xel_strjoinfree(char *s1, char *s2);
// Neither argument may be null. Always consumes both texts: on success,
// and also when it gives null (storage exhausted or result over
// XEL_TEXT_MAX), so the caller never has anything left to release.
char *xel_concat_free(char *str1, char *str2);
// 1 when texts of these lengths joined, with a terminator, fit XEL_TEXT_MAX.
int xel_join_fits(size_t len1, size_t len2);

// Decimal text and output
// Never fails: no digits give 0; the value wraps to its low 32 bits, and
// reading stops past 922337203685477579 with -1 (or 0 when negative).
int   xel_atoi(const char *str);
char *xel_itoa(int64_t n);
char *xel_utoa(uint64_t n);
// One write of one byte, retried when a signal interrupted it or, on an
// output left non-blocking, once the output can take it; errno is left as
// it was when the byte got out, and says why when it did not.
void xel_putchar_fd(char c, int fd);
void xel_putnbr_fd(int n, int fd);
void xel_putnbrendl_fd(int n, int fd);
void xel_putnbrendl(int n);

// Base conversion. Gives the number in base_to and releases nbr, which is
// also released when storage runs out while building the result; when the
// input is refused or exceeds 64 bits, nbr stays with the caller.
char *xel_convertbase_free(
    char *nbr, const char *base_from, const char *base_to);

#endif
