#pragma once
// The TCP command server: accepts connections and cuts each one's bytes into messages at ">", which
// go to the command protocol; replies go back on the connection with the ">" terminator.

#include <chrono>

#include "client_link.h"
#include "command_protocol.h"
#include "config.h"

// Runs the TCP command server on c.server.port (with c's connection bounds) until the stop request;
// returns at once when the listening socket cannot be set up. Waits for its connection threads
// before it returns. `c` is the start-up configuration: a reload changes neither port nor bounds.
void run_tcp_server(const AppConfig& c, CommandProtocol& protocol);

// Serves one connection until the peer closes, its bytes overflow, a reply to it cannot be sent, it
// stays idle for `idle_timeout` (0: never; not while a result of its scan is still to be pushed to it),
// or the stop request.
void handle_client(ClientRef client, CommandProtocol& protocol,
                   std::chrono::seconds idle_timeout = std::chrono::seconds(0));
