/*
 * Implements the socket layer on POSIX calls for IPv4. Functions that report a reason turn errno
 * into a NetError and store it as the thread's last error, through fail() where a count or socket
 * is returned and fail_false() where a bool is; the option setters return false and record
 * nothing. send_all builds on send_some and reads that stored error to decide whether to go on.
 * finish_connect takes over a connect already under way on a non-blocking socket.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "../common/net_internal.h"

namespace platform {
namespace {

NetError map_errno(int e) {
  switch (e) {
    case 0:
      return NetError::None;
    // EAGAIN and EWOULDBLOCK are one number on Linux, and a repeated case label would not compile,
    // hence the #if. An expired SO_RCVTIMEO or SO_SNDTIMEO also arrives here, so it is reported as
    // WouldBlock and not as TimedOut.
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return NetError::WouldBlock;
    case ETIMEDOUT:
      return NetError::TimedOut;
    case EINTR:
      return NetError::Interrupted;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case ENOTCONN:
      return NetError::Invalid;
    case ECONNREFUSED:
      return NetError::Refused;
    default:
      return NetError::Other;
  }
}

// Reads errno, so call it directly after the failed call, before anything else can change it.
// `result` lets the socket makers return NO_SOCKET where the transfers return -1.
long fail(long result = -1) {
  detail::set_last_net_error(map_errno(errno));
  return result;
}

bool fail_false() {
  detail::set_last_net_error(map_errno(errno));
  return false;
}

// Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. 0 gives a
// zero timeval, which the system takes as no timeout.
bool set_timeout(SOCKET s, int option, std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

namespace detail {

bool record_failure() {
  return fail_false();
}

// Changes O_NONBLOCK alone and keeps the other status flags. A failure is left in errno for the
// caller to record.
bool set_nonblocking(SOCKET s, bool on) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool connect_pending() {
  return errno == EINPROGRESS;
}

bool finish_connect(SOCKET s, std::uint32_t timeout_ms) {
  pollfd pfd{s, POLLOUT, 0};
  int ready;
  do {
    // poll takes 0 as "do not wait" and a negative value as no limit, so 0 is passed on as -1.
    ready = ::poll(&pfd, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    detail::set_last_net_error(NetError::TimedOut);
    return false;
  }
  if (ready < 0) return fail_false();
  // A refused or failed connect also reports writability here; the pending error tells them apart.
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return fail_false();
  if (pending != 0) {
    // SO_ERROR hands the connect's error over as a value and not in errno, so it is mapped
    // directly.
    detail::set_last_net_error(map_errno(pending));
    return false;
  }
  // fail_false() always returns false; it is here to record errno when the switch back to blocking
  // fails.
  return set_nonblocking(s, false) || fail_false();
}

}  // namespace detail

bool net_startup() {
  // A client that closes its connection before its reply must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void net_cleanup() {}

SOCKET tcp_socket() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return static_cast<SOCKET>(fail(NO_SOCKET));
  return s;
}

SOCKET udp_socket() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return static_cast<SOCKET>(fail(NO_SOCKET));
  return s;
}

void close_socket(SOCKET s) {
  if (s != NO_SOCKET) ::close(s);
}

void shutdown_both(SOCKET s) {
  // The descriptor stays open after this and still needs close_socket.
  if (s != NO_SOCKET) ::shutdown(s, SHUT_RDWR);
}

void shutdown_send(SOCKET s) {
  if (s != NO_SOCKET) ::shutdown(s, SHUT_WR);
}

bool prepare_listener(SOCKET s) {
  const int one = 1;
  // Must be set before bind to have its effect: a restarted program can then take its port again
  // while old connections linger in TIME_WAIT.
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool listen_socket(SOCKET s, int backlog) {
  if (::listen(s, backlog) != 0) return fail_false();
  return true;
}

SOCKET accept_socket(SOCKET listener) {
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return static_cast<SOCKET>(fail(NO_SOCKET));
  return c;
}

bool set_tcp_nodelay(SOCKET s) {
  const int one = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool set_keepalive(SOCKET s, int idle_s, int interval_s) {
  const int one = 1;
  const int probes = KEEPALIVE_PROBES;
  // After idle_s seconds without traffic a probe goes out every interval_s, and the connection is
  // dropped once KEEPALIVE_PROBES of them stay unanswered. The chain stops at the first option
  // refused; those before it stay set.
  return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
         setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
         setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 &&
         setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool set_abortive_close(SOCKET s) {
  // Lingering on with zero seconds makes close discard unsent data and reset the connection.
  const linger l{1, 0};
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool set_recv_timeout(SOCKET s, std::uint32_t ms) {
  return set_timeout(s, SO_RCVTIMEO, ms);
}
bool set_send_timeout(SOCKET s, std::uint32_t ms) {
  return set_timeout(s, SO_SNDTIMEO, ms);
}

long send_some(SOCKET s, const void* data, std::size_t size) {
  const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
  if (n < 0) return fail();
  return static_cast<long>(n);
}

bool send_all(SOCKET s, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = send_some(s, p, size);
    if (n <= 0) {
      // Only an interrupted send is repeated. Any other failure, a send timeout included, ends the
      // loop, and part of the data may already have gone out.
      if (n < 0 && last_net_error() == NetError::Interrupted) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long recv_some(SOCKET s, void* buffer, std::size_t size) {
  const ssize_t n = ::recv(s, buffer, size, 0);
  // A result of 0 is no failure: the peer has ended its sending side.
  if (n < 0) return fail();
  return static_cast<long>(n);
}

Ipv4Endpoint ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  // The address is kept in network byte order, the port in host order until send_to converts it.
  return Ipv4Endpoint{inet_addr(ip.c_str()), port};
}

long send_to(SOCKET s, const void* data, std::size_t size, const Ipv4Endpoint& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port);
  addr.sin_addr.s_addr = to.address_be;
  const ssize_t n =
      ::sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n < 0) return fail();
  return static_cast<long>(n);
}

long recv_from(SOCKET s, void* buffer, std::size_t size, std::string& sender_ip, std::uint16_t* sender_port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // On failure the sender's address and port are left as they were.
  if (n < 0) return fail();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  sender_ip = text;
  if (sender_port) *sender_port = ntohs(from.sin_port);
  return static_cast<long>(n);
}

int wait_readable(SOCKET s, int timeout_ms) {
  pollfd pfd{s, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeout_ms);
  if (ready < 0) return static_cast<int>(fail());
  // poll also reports errors and hang-ups unasked, so 1 means that a receive will not block, not
  // that data is there.
  return ready > 0 ? 1 : 0;
}

}  // namespace platform
