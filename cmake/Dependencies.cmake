# Libraries from Debian's archive. Static archives are preferred so the shipped
# binary needs nothing but glibc, and so a failure's call stack is symbolised
# against one object instead of every shared library the process has loaded.
# The archives are found directly rather than through pkg-config: none of these
# libraries needs another library linked after it, so their .pc files would add
# nothing but a tool to the build's requirements.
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

# libbacktrace ships with GCC, in its own library directory, with backtrace.h
# in the include directory beside it. The compiler that builds the program
# finds it: GCC itself, or clang (the fuzz targets), which searches the GCC
# installation it links against. The header is taken from beside the archive,
# since clang's own include directory does not have it.
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE _backtrace_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
cmake_path(NORMAL_PATH _backtrace_archive)
get_filename_component(_gcc_include "${_backtrace_archive}" DIRECTORY)
set(_gcc_include "${_gcc_include}/include")
# A compiler that does not find the file prints its bare name.
if(NOT IS_ABSOLUTE "${_backtrace_archive}" OR NOT EXISTS "${_backtrace_archive}"
   OR NOT EXISTS "${_gcc_include}/backtrace.h")
  message(FATAL_ERROR "libbacktrace not found: GCC's libbacktrace.a and backtrace.h are required")
endif()
add_library(dep_backtrace INTERFACE)
# Only backtrace.h is taken from GCC's include directory: a copy is made so the
# rest of GCC's private headers never shadow the compiler's own.
file(COPY "${_gcc_include}/backtrace.h" DESTINATION "${PROJECT_BINARY_DIR}/backtrace-include")
target_include_directories(dep_backtrace SYSTEM INTERFACE "${PROJECT_BINARY_DIR}/backtrace-include")
target_link_libraries(dep_backtrace INTERFACE "${_backtrace_archive}")

# fmt is used from its headers alone: no shared libfmt at run time. Its
# out-of-line part (the formatting engine behind fmt::format) is compiled
# once, in trel/fmt.cpp, instead of in every file that formats: in fmt's
# header-only mode each such file instantiates and compiles the whole engine
# again, which doubled their compile times. So FMT_HEADER_ONLY stays off.
add_library(dep_fmt INTERFACE)
get_target_property(_fmt_include fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(dep_fmt SYSTEM INTERFACE ${_fmt_include})
# Locale-aware formatting is never used; without this fmt links std::locale
# and with it most of libstdc++'s locale machinery.
target_compile_definitions(dep_fmt INTERFACE FMT_STATIC_THOUSANDS_SEPARATOR=0x2C)
