# Libraries from Debian's archive. Static archives are preferred so the shipped
# binary needs nothing but glibc, and so a failure's call stack is symbolised
# against one object instead of every shared library the process has loaded.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

function(lumeo_static_library target header archive dynamic)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  if(DEPLOY_STATIC)
    find_library(${target}_LIBRARY NAMES ${archive} ${dynamic} REQUIRED)
  else()
    find_library(${target}_LIBRARY NAMES ${dynamic} ${archive} REQUIRED)
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE})
  target_link_libraries(${target} INTERFACE ${${target}_LIBRARY})
endfunction()

lumeo_static_library(dep_yaml yaml.h libyaml.a yaml)
lumeo_static_library(dep_md md5.h libmd.a md)
lumeo_static_library(dep_utf8proc utf8proc.h libutf8proc.a utf8proc)
# utf8proc's header marks its functions dllimport-style unless told it is static.
target_compile_definitions(dep_utf8proc INTERFACE UTF8PROC_STATIC)

# libbacktrace ships with GCC, in the compiler's own directories.
execute_process(COMMAND gcc -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE _backtrace_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-file-name=include
                OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${_backtrace_archive}" OR NOT EXISTS "${_gcc_include}/backtrace.h")
  message(FATAL_ERROR "libbacktrace not found: GCC's libbacktrace.a and backtrace.h are required")
endif()
add_library(dep_backtrace INTERFACE)
# Only backtrace.h is taken from GCC's include directory: a copy is made so the
# rest of GCC's private headers never shadow the compiler's own.
file(COPY "${_gcc_include}/backtrace.h" DESTINATION "${PROJECT_BINARY_DIR}/backtrace-include")
target_include_directories(dep_backtrace SYSTEM INTERFACE "${PROJECT_BINARY_DIR}/backtrace-include")
target_link_libraries(dep_backtrace INTERFACE "${_backtrace_archive}")

# fmt is used header-only: no shared libfmt at run time.
add_library(dep_fmt INTERFACE)
target_link_libraries(dep_fmt INTERFACE fmt::fmt-header-only)
# Locale-aware formatting is never used; without this fmt links std::locale
# and with it most of libstdc++'s locale machinery.
target_compile_definitions(dep_fmt INTERFACE FMT_STATIC_THOUSANDS_SEPARATOR=0x2C)
