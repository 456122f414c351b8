#pragma once
// What the two systems' socket code shares (common/net.cpp) and what each provides for it.

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace platform::detail {

// The thread's last error (common/net.cpp), as last_net_error() reads it.
void set_last_net_error(NetError e);

// Provided by each system's net.cpp.
// Records the system's error of the call that just failed as the thread's last error; false.
bool record_failure();
bool set_nonblocking(SOCKET s, bool on);
// True when the connect that just returned an error is under way rather than failed.
bool connect_pending();
// The rest of connect_ipv4 once the non-blocking connect is under way: waits for it at most
// `timeout_ms` (0: without a limit) with the system's own call; true with the socket blocking again,
// false with the thread's last error set.
bool finish_connect(SOCKET s, std::uint32_t timeout_ms);

// Shared (common/net.cpp).
// `ip` as an address with `port`; an empty `ip` is every interface. False for text that is no IPv4
// address.
bool make_address(const std::string& ip, std::uint16_t port, sockaddr_in& addr);

}  // namespace platform::detail
