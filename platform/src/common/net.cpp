// The socket calls that read the same on both systems.

#include <cstring>

#include "net_internal.h"

namespace platform {

namespace {
// One value per thread, so a failure on one thread never overwrites the reason another is about to
// read.
thread_local NetError t_last_error = NetError::None;
}  // namespace

namespace detail {

void set_last_net_error(NetError e) {
  t_last_error = e;
}

bool make_address(const std::string& ip, std::uint16_t port, sockaddr_in& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Empty text means every interface, which suits binding only; connect_ipv4 rejects it before
  // calling here.
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

}  // namespace detail

NetError last_net_error() {
  return t_last_error;
}

bool connect_ipv4(SOCKET s, const std::string& ip, std::uint16_t port, std::uint32_t timeout_ms) {
  sockaddr_in addr{};
  if (ip.empty() || !detail::make_address(ip, port, addr)) {
    // Bad address text is not a failed socket call, so the reason is set directly instead of
    // through record_failure.
    detail::set_last_net_error(NetError::Invalid);
    return false;
  }
  // A blocking connect would wait as long as the system likes; non-blocking mode lets
  // finish_connect apply timeout_ms.
  if (!detail::set_nonblocking(s, true)) return detail::record_failure();
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // Connected at once, so only blocking mode has to be restored.
    return detail::set_nonblocking(s, false) || detail::record_failure();
  }
  if (!detail::connect_pending()) return detail::record_failure();
  return detail::finish_connect(s, timeout_ms);
}

bool bind_ipv4(SOCKET s, const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  if (!detail::make_address(ip, port, addr)) {
    detail::set_last_net_error(NetError::Invalid);
    return false;
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return detail::record_failure();
  return true;
}

std::uint16_t local_port(SOCKET s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // The port arrives in network byte order.
  return ntohs(addr.sin_port);
}

bool is_ipv4_text(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool resolve_ipv4(const std::string& host, std::string& ip) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  char text[INET_ADDRSTRLEN] = {};
  const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  // Only the first address is used, and ip keeps its old value on failure.
  if (ok) ip = text;
  return ok;
}

}  // namespace platform
