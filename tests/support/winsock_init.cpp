// Linked into every test program for Windows: sockets need the socket library started first, which
// the service's main does for itself.
#include <cstdlib>

#include "platform/net.h"

namespace {

struct SocketLibrary {
  SocketLibrary() {
    if (!platform::net_startup()) std::abort();
  }
  ~SocketLibrary() { platform::net_cleanup(); }
};

const SocketLibrary g_socket_library;

}  // namespace
