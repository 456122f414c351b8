# Cross build for 64-bit Windows with Debian's mingw-w64 compiler in its posix-threads flavour
# (std::thread and std::mutex need it). The runtime is linked statically, so the executables run on a
# bare Windows without extra DLLs. Tests run through wine64 (see the windows preset).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and GoogleTest's test discovery) run under wine (Debian keeps wine64 out of PATH),
# in the build folder's own wine prefix, without wine's diagnostics, in a Chinese locale generated
# into the build folder (scripts/windows-test-env.sh): programs see the ANSI code page 936 (GBK) of a
# Chinese Windows, and file names stay UTF-8 on the build machine.
find_program(MEASURE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MEASURE_WINE NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
    LOCPATH=${CMAKE_BINARY_DIR}/locale ${MEASURE_WINE})
