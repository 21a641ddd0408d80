#ifndef CLIENT_H
# define CLIENT_H

# include <csignal>

// 1: the next bit may go; 0: waiting for the acknowledgement of the last.
extern volatile sig_atomic_t	msg_received;

int		usage(void);
void	send_char(int server_pid, char c);
void	send_message(int server_pid, const char *msg);
void	message_received(int sig_num);

#endif
