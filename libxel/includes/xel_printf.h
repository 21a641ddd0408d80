#ifndef XEL_PRINTF_H
#define XEL_PRINTF_H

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

#endif
