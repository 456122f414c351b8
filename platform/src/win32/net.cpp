#include "platform/net.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// After the socket headers, whose types it uses.
#include <mstcpip.h>

#include <cstring>

#include "../common/net_internal.h"

namespace platform {
namespace {

// Since a time limit maps to WouldBlock here, TimedOut does not come from this table; connect_ipv4
// sets it directly when its own wait runs out.
NetError map_wsa(int e) {
  switch (e) {
    case 0:
      return NetError::None;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    // A receive or send time limit ends the call with WSAETIMEDOUT here; callers treat an expired
    // time limit as "nothing yet", as on the other platforms.
    case WSAETIMEDOUT:
      return NetError::WouldBlock;
    case WSAEINTR:
      return NetError::Interrupted;
    case WSAEBADF:
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return NetError::Invalid;
    case WSAECONNREFUSED:
      return NetError::Refused;
    default:
      return NetError::Other;
  }
}

long fail(long result = -1) {
  detail::set_last_net_error(map_wsa(WSAGetLastError()));
  return result;
}

bool fail_false() {
  detail::set_last_net_error(map_wsa(WSAGetLastError()));
  return false;
}

// Windows takes these limits as a DWORD in milliseconds, not as a timeval; 0 means no limit.
bool set_timeout(SOCKET s, int option, std::uint32_t ms) {
  const DWORD value = ms;
  return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Sockets are never inherited by child processes (the service starts none, but a test harness
// that embeds it may).
SOCKET no_inherit(SOCKET s) {
  // A failed socket is passed through without another system call, so the error code is still
  // there for the caller's fail().
  if (s != NO_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// 3000000000 bytes become 2147483647; send_all then offers the remaining 852516353 on a later
// pass, if the first was taken whole.
int clamp_len(std::size_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

}  // namespace

namespace detail {

bool record_failure() {
  return fail_false();
}

bool set_nonblocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

bool connect_pending() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

bool finish_connect(SOCKET s, std::uint32_t timeout_ms) {
  // Success shows in the write set, a failed connect (refused, unreachable) in the except set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout_ms / 1000);
  tv.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
  const int ready = ::select(0, nullptr, &writable, &failed, timeout_ms == 0 ? nullptr : &tv);
  if (ready == 0) {
    detail::set_last_net_error(NetError::TimedOut);
    return false;
  }
  if (ready == SOCKET_ERROR) return fail_false();
  int pending = 0;
  int len = sizeof pending;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) != 0) return fail_false();
  if (pending != 0 || FD_ISSET(s, &failed)) {
    detail::set_last_net_error(pending != 0 ? map_wsa(pending) : NetError::Other);
    return false;
  }
  return set_nonblocking(s, false) || fail_false();
}

}  // namespace detail

bool net_startup() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // WSAStartup can succeed with a lower version than the 2.2 asked for. The low byte is the major
  // number, the high byte the minor one, and the successful start has to be undone before giving
  // up.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return false;
  }
  return true;
}

void net_cleanup() {
  WSACleanup();
}

SOCKET tcp_socket() {
  const SOCKET s = no_inherit(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The cast turns -1 into a value with all bits set, which is Winsock's INVALID_SOCKET.
  if (s == NO_SOCKET) return static_cast<SOCKET>(fail(-1));
  return s;
}

SOCKET udp_socket() {
  const SOCKET s = no_inherit(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s == NO_SOCKET) return static_cast<SOCKET>(fail(-1));
  // A datagram that meets a closed port would otherwise make the next receive fail with a
  // connection reset; a datagram socket has no connection to lose.
  BOOL off = FALSE;
  DWORD returned = 0;
  // The result is not checked: the socket is returned whether or not the setting took effect.
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  return s;
}

void close_socket(SOCKET s) {
  if (s != NO_SOCKET) ::closesocket(s);
}

// Stops traffic both ways; the handle stays allocated until close_socket.
void shutdown_both(SOCKET s) {
  if (s != NO_SOCKET) ::shutdown(s, SD_BOTH);
}

void shutdown_send(SOCKET s) {
  if (s != NO_SOCKET) ::shutdown(s, SD_SEND);
}

bool prepare_listener(SOCKET s) {
  // Windows lets a port in TIME_WAIT be bound again anyway; exclusive use keeps another process from
  // binding the same port beside the service.
  const BOOL one = TRUE;
  return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool listen_socket(SOCKET s, int backlog) {
  if (::listen(s, backlog) != 0) return fail_false();
  return true;
}

SOCKET accept_socket(SOCKET listener) {
  const SOCKET c = no_inherit(::accept(listener, nullptr, nullptr));
  if (c == NO_SOCKET) return static_cast<SOCKET>(fail(-1));
  return c;
}

bool set_tcp_nodelay(SOCKET s) {
  const BOOL one = TRUE;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool set_abortive_close(SOCKET s) {
  // On, with zero seconds: closing discards what is unsent and resets the connection instead of
  // ending it in the normal way.
  const linger l{1, 0};
  return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0;
}

bool set_recv_timeout(SOCKET s, std::uint32_t ms) {
  return set_timeout(s, SO_RCVTIMEO, ms);
}
bool set_keepalive(SOCKET s, int idle_s, int interval_s) {
  // The probe count is the system's own (10) and cannot be set this way.
  tcp_keepalive k{};
  k.onoff = 1;
  k.keepalivetime = static_cast<ULONG>(idle_s) * 1000u;
  k.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000u;
  DWORD returned = 0;
  return WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

bool set_send_timeout(SOCKET s, std::uint32_t ms) {
  return set_timeout(s, SO_SNDTIMEO, ms);
}

long send_some(SOCKET s, const void* data, std::size_t size) {
  const int n = ::send(s, static_cast<const char*>(data), clamp_len(size), 0);
  if (n == SOCKET_ERROR) return fail();
  return n;
}

// False can follow a partial send, so the stream is then at an unknown position for the peer. An
// expired send limit also ends here, because only Interrupted is tried again. Size 0 succeeds
// without a call.
bool send_all(SOCKET s, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = send_some(s, p, size);
    if (n <= 0) {
      if (n < 0 && last_net_error() == NetError::Interrupted) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the bytes received, which may be fewer than asked for; 0 for a TCP connection the peer
// has closed, -1 with the cause recorded.
long recv_some(SOCKET s, void* buffer, std::size_t size) {
  const int n = ::recv(s, static_cast<char*>(buffer), clamp_len(size), 0);
  if (n == SOCKET_ERROR) return fail();
  return n;
}

// inet_addr yields network byte order, so send_to copies the address as it is and converts only
// the port.
Ipv4Endpoint ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  return Ipv4Endpoint{inet_addr(ip.c_str()), port};
}

long send_to(SOCKET s, const void* data, std::size_t size, const Ipv4Endpoint& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port);
  addr.sin_addr.s_addr = to.address_be;
  const int n = ::sendto(s, static_cast<const char*>(data), clamp_len(size), 0,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n == SOCKET_ERROR) return fail();
  return n;
}

long recv_from(SOCKET s, void* buffer, std::size_t size, std::string& sender_ip, std::uint16_t* sender_port) {
  sockaddr_in from{};
  int len = sizeof from;
  const int n =
      ::recvfrom(s, static_cast<char*>(buffer), clamp_len(size), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n == SOCKET_ERROR) {
    // A datagram larger than the buffer arrives cut to it, as on the other platforms.
    if (WSAGetLastError() != WSAEMSGSIZE) return fail();
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  sender_ip = text;
  if (sender_port) *sender_port = ntohs(from.sin_port);
  // The cut datagram came back as SOCKET_ERROR, so its length is given as the full buffer: a
  // 2000-byte datagram read into 1500 bytes returns 1500.
  return n == SOCKET_ERROR ? clamp_len(size) : n;
}

// Gives 1 for readable, 0 when the time ran out and -1 on failure. A closed connection also counts
// as readable, and the receive that follows returns 0.
int wait_readable(SOCKET s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // A negative timeout_ms waits without limit, so the values computed above are not used then; 0
  // only looks and returns at once.
  const int ready = ::select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (ready == SOCKET_ERROR) return static_cast<int>(fail());
  return ready > 0 ? 1 : 0;
}

}  // namespace platform
