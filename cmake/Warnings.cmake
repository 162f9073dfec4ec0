# One interface target carries the warning set, linked by product and test code alike.
add_library(lumeo_warnings INTERFACE)
target_compile_options(lumeo_warnings INTERFACE -Wall -Wextra -Wpedantic)
