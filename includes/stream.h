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
// The names the programs give themselves, which each reads of the other
// in /proc. A program run from a file takes its name from the file's, and
// no file's name holds a "/": neither is shown by accident. The server's
// says that it drops every bit that no turn holder sent; the client's,
// until its first bit, that any bit of its number is an earlier owner's.
static const char g_server_name[] = "xel/server";
static const char g_waiting_name[] = "xel/waiting";

#endif
