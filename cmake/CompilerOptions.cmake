# Warnings and floating-point rules shared by every target.
#
# No -ffast-math and no floating-point contraction anywhere: the driver's filters and the
# point conversion are defined bit for bit on plain IEEE arithmetic.
option(MEASURE_WERROR "Treat compiler warnings as errors" OFF)
option(MEASURE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

add_library(measure_options INTERFACE)
target_compile_options(measure_options INTERFACE -Wall -Wextra -ffp-contract=off)
if(MEASURE_WERROR)
  target_compile_options(measure_options INTERFACE -Werror)
endif()

# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): fortified libc
# calls, stack protector, format checks, position-independent executables, read-only relocations
# bound at start (bind-now), and the processor's control-flow protection. On for `make package`.
option(MEASURE_HARDENING "Build with Debian's hardening flags" OFF)
if(MEASURE_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                      -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
