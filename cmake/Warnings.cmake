# One interface target carries the warning set, linked by product and test code alike.
add_library(lumeo_warnings INTERFACE)
target_compile_options(lumeo_warnings INTERFACE -Wall -Wextra -Wpedantic)

# The development and sanitizer presets turn warnings into errors, so a new
# warning cannot land unseen. Off by default: a packager's newer compiler may
# warn about things this one does not, and must still build the release.
option(LUMEO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(LUMEO_WARNINGS_AS_ERRORS)
  target_compile_options(lumeo_warnings INTERFACE -Werror)
endif()
