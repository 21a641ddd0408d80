#ifndef STREAM_H
#define STREAM_H

#include <csignal>
#include <cstdint>

// The stream between a client and its server: seven bits a character,
// most significant first, each one signal, answered by the server with one
// signal before the next goes; a character of seven zero bits ends a
// message.
static const int g_char_bits = 7;
// The bit of a character that goes first: 64, then 32 ... 1.
static const int g_first_bit = 1 << (g_char_bits - 1);
static const int g_one_signal = SIGUSR1;
static const int g_zero_signal = SIGUSR2;
static const int g_answer_signal = SIGUSR1;
// How long a client waits for an answer, or for the server to take an
// earlier sender's pending bit, before it gives up.
static const int64_t g_silence_ns = INT64_C(5000000000);

#endif
