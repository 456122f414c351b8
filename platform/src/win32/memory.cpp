#include "platform/memory.h"

namespace platform {

// The Windows heap already serves blocks this large from separate virtual allocations, which go back
// to the system when they are freed: nothing to set.
void return_large_blocks_when_freed() {}

}  // namespace platform
