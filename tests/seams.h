#ifndef SEAMS_H
#define SEAMS_H

#include <cstddef>
#include <string>
#include <vector>

// Link-time seams (-Wl,--wrap) around malloc, free and write, so that tests
// can fail the N-th allocation, see which blocks were released, and capture
// every write call the library makes to descriptor 1.

// Allocation: after arm_malloc_failure(n) the n-th malloc from then on
// fails (0 disarms). malloc_calls() counts calls since the last arming.
void arm_malloc_failure(int n);
int  malloc_calls();

// Blocks obtained through malloc and not yet released.
long live_blocks();

// Releases since the last reset, in order.
void                       reset_free_log();
const std::vector<void *> &free_log();

// While capturing, writes to descriptor 1 are recorded and not performed.
void                       start_capture();
std::string                stop_capture();
const std::vector<size_t> &write_sizes();

#endif
