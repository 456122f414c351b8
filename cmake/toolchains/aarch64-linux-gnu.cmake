# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compiler (crossbuild-essential-arm64)
# against the arm64 builds of the libraries, installed beside this machine's own (multiarch:
# /usr/lib/aarch64-linux-gnu, scripts/arm64-deps.sh). Programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and pkg-config files of the arm64 builds only; programs (help2man, gzip) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and anything CMake runs of this build) run under qemu-user; the arm64 dynamic loader
# and libraries are the multiarch ones installed under / .
find_program(MEASURE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEASURE_QEMU_AARCH64})
