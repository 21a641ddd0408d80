// Signals from outside a client's turn, senders that end, and peers that
// take no turns: none may cost a message silently, nor hurt anyone.
#include <gtest/gtest.h>
#include "processes.h"
