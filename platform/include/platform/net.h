#pragma once
// Sockets as the service and the driver use them: IPv4 stream and datagram sockets with time limits.
// The only header that knows which operating system is underneath; every call reports failure through
// its result and last_net_error(), never by throwing.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

#if defined(_WIN32)
using SOCKET = std::uintptr_t;
#else
using SOCKET = int;
#endif
inline constexpr SOCKET NO_SOCKET = static_cast<SOCKET>(-1);

// The reason of the last failed call on this thread, reduced to what callers decide on.
enum class NetError {
  None,
  WouldBlock,  // nothing to read yet, or a receive time limit expired
  TimedOut,
  Interrupted,
  Invalid,  // the socket is closed or not usable
  Refused,
  Other,
};
NetError last_net_error();

// Starts the socket library for the process (and makes a peer that vanishes mid-send an ordinary send
// error rather than a signal). True on success; call once before any other function here.
bool net_startup();
void net_cleanup();

SOCKET tcp_socket();
SOCKET udp_socket();
void close_socket(SOCKET s);
// Ends both directions; wakes a thread blocked in recv or recvfrom on the same socket.
void shutdown_both(SOCKET s);
// Ends the sending direction only: the peer reads what was sent, then the end of the stream.
void shutdown_send(SOCKET s);

// Lets a server bind its port again at once after a restart, without sharing it with another process.
bool prepare_listener(SOCKET s);
// Binds to `ip` (dotted IPv4 text; empty = every interface) and `port` (0 = any free port).
bool bind_ipv4(SOCKET s, const std::string& ip, std::uint16_t port);
bool listen_socket(SOCKET s, int backlog);
SOCKET accept_socket(SOCKET listener);
// The port the socket is bound to, 0 when unknown.
std::uint16_t local_port(SOCKET s);

// True when `text` is an IPv4 address in dotted form (as inet_pton accepts it).
bool is_ipv4_text(const std::string& text);

// The first IPv4 address of `host` (a name or dotted text) as dotted text; false when it has none.
// A name may take the system's resolver (hosts file, DNS) a few seconds.
bool resolve_ipv4(const std::string& host, std::string& ip);

// Connects a stream socket to ip:port within timeout_ms (0 = no limit). The socket is blocking again
// afterwards. A refused or unreachable peer fails at once.
bool connect_ipv4(SOCKET s, const std::string& ip, std::uint16_t port, std::uint32_t timeout_ms);
bool set_tcp_nodelay(SOCKET s);
// Turns on TCP keepalive: after `idle_s` seconds without traffic the system probes the peer every
// `interval_s` seconds, and a peer that answers none of its probes ends the connection (a reset on the
// next read). Linux gives up after KEEPALIVE_PROBES probes; Windows always sends 10.
bool set_keepalive(SOCKET s, int idle_s, int interval_s);
inline constexpr int KEEPALIVE_PROBES = 6;
// Makes the next close_socket reset the connection instead of ending it in order (an abortive close).
bool set_abortive_close(SOCKET s);
bool set_recv_timeout(SOCKET s, std::uint32_t ms);
bool set_send_timeout(SOCKET s, std::uint32_t ms);

// One send call; the count of bytes sent, or -1.
long send_some(SOCKET s, const void* data, std::size_t size);
// Sends everything, looping over partial sends; false when a send fails or sends nothing.
bool send_all(SOCKET s, const void* data, std::size_t size);
// One receive call: bytes read, 0 when the peer closed, -1 on error (see last_net_error()).
long recv_some(SOCKET s, void* buffer, std::size_t size);

// An IPv4 endpoint in the form sendto needs it.
struct Ipv4Endpoint {
  std::uint32_t address_be = 0;  // network byte order
  std::uint16_t port = 0;
};
// The address as the classic inet_addr parses it (no validation beyond that) with the given port.
Ipv4Endpoint ipv4_endpoint(const std::string& ip, std::uint16_t port);
long send_to(SOCKET s, const void* data, std::size_t size, const Ipv4Endpoint& to);
// One datagram: bytes read or -1; `sender_ip` receives the sender's dotted address text.
long recv_from(SOCKET s, void* buffer, std::size_t size, std::string& sender_ip,
               std::uint16_t* sender_port = nullptr);

// Waits until the socket is readable: 1 readable (or closed by the peer), 0 time limit, -1 error.
int wait_readable(SOCKET s, int timeout_ms);

}  // namespace platform
