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
