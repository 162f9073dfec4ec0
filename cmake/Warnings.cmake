# One interface target carries the warning set, linked by product and test code alike.
add_library(lumeo_warnings INTERFACE)
target_compile_options(lumeo_warnings INTERFACE -Wall -Wextra -Wpedantic
  # Test cases name only the fields they set (C++20 designated initialisers);
  # GCC 12 and clang 14 would warn about every field left at its default. A
  # target says so with this property; the option has to come after -Wextra,
  # which clang reads in order.
  $<$<BOOL:$<TARGET_PROPERTY:LUMEO_PARTIAL_INITIALISERS>>:-Wno-missing-field-initializers>)

# The development and sanitizer presets turn warnings into errors, so a new
# warning cannot land unseen. Off by default: a packager's newer compiler may
# warn about things this one does not, and must still build the release.
option(LUMEO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(LUMEO_WARNINGS_AS_ERRORS)
  target_compile_options(lumeo_warnings INTERFACE -Werror)
endif()
