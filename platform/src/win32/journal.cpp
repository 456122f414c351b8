#include "platform/journal.h"

namespace platform {

// Windows has no journal stream: the service's console lines go to its log files as they are.
JournalStreams journal_streams() {
  return {};
}

}  // namespace platform
