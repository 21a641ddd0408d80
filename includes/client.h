#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>
#include <cstdint>

// 1: the next bit may go; 0: waiting for the acknowledgement of the last.
extern volatile sig_atomic_t msg_received;
// How long the client waits for an answer, or for the server to take an
// earlier sender's pending bit.
static const int64_t g_silence_ns = INT64_C(5000000000);

int  usage(void);
void send_char(int server_pid, char c);
void send_message(int server_pid, const char *msg);
// Stays installed for SIGUSR1, so the client shows it catches it; the
// signal itself stays blocked and the wait calls this for each answer.
void message_received(int sig_num);

// Exit statuses beyond 0.
static const int g_bad_pid = 1;
static const int g_undeliverable = 2;
static const int g_no_answer = 3;
static const int g_wide_byte = 4;
static const int g_no_server = 5;
static const int g_cannot_answer = 6;
static const int g_usage = 64;

// The target (client_target.cpp): checked before the first bit, named by
// a descriptor of its /proc directory from then on.
int  is_pid_text(const char *s);
void open_server(int server_pid);
void take_turn(int server_pid);
// Waits until no bit of an earlier sender is pending at the server: ours
// would merge with one of the same kind.
void await_pending_bits(int server_pid);
int  server_has_ended(void);
int  send_bit(int sig);

#endif
