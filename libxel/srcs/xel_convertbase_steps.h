#ifndef XEL_CONVERTBASE_STEPS_H
#define XEL_CONVERTBASE_STEPS_H

#include <cstdint>

// The steps of xel_convertbase_free, for the library and its tests.
int is_base_valid(const char *base);
int is_nbr_valid(const char *nbr, const char *base);
// Sets *error to 1 (and gives 1) when the value does not fit 64 bits.
uint64_t base_2_decimal(const char *nbr, const char *base, int *error);
char    *decimal_2_base(uint64_t decimal, const char *base, int malloc_size);

#endif
