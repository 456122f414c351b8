#pragma once
// The processor as this process may use it.

namespace platform {

// The cores this process may run on (its affinity, which a pinned benchmark or a container narrows),
// at least 1.
unsigned usable_cores();

}  // namespace platform
