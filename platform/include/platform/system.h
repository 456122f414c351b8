#pragma once
// Which system the program was built for, where a text or an accepted argument differs between them
// (the help text, Windows' "/?").

namespace platform {

#if defined(_WIN32)
inline constexpr bool WINDOWS_HOST = true;
#else
inline constexpr bool WINDOWS_HOST = false;
#endif

}  // namespace platform
