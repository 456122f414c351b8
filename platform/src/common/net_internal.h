#pragma once
// What the two systems' socket code shares (common/net.cpp) and what each provides for it.

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace platform::detail {

// Provided by each system's net.cpp.
void set_last_net_error(NetError e);
// Records the system's error of the call that just failed as the thread's last error; false.
bool record_failure();
bool set_nonblocking(SOCKET s, bool on);
// True when the connect that just returned an error is under way rather than failed.
bool connect_pending();

// Shared (common/net.cpp).
// `ip` as an address with `port`; an empty `ip` is every interface. False for text that is no IPv4
// address.
bool make_address(const std::string& ip, std::uint16_t port, sockaddr_in& addr);

enum class ConnectStart { Connected, Pending, Failed };
// The start of connect_ipv4: the address, a non-blocking connect and its immediate outcome (the socket
// is blocking again when it connected at once). Pending leaves the waiting to the system's own call;
// Failed has set the thread's last error.
ConnectStart start_connect(SOCKET s, const std::string& ip, std::uint16_t port);

}  // namespace platform::detail
