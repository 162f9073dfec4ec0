# Build step (cmake -P): fills the build-time values into the five settings
# templates and writes them as a C++ source of byte arrays, one per service of
# cmake/Services.cmake, in the order of its list and so of ServiceId.
#
#   -DSOURCE_DIR=<repository>  -DVALUES=<values file>  -DOUTPUT=<generated .cpp>
#   -DREAD_BACK_TOOL=<values_read_back, built from the program's YAML rule>
#
# The values are read from the file here, never passed on a command line,
# where `ninja -v` and build logs would show them. Nothing here prints one.
#
# Markers in the templates have the form @key@, e.g. @publicHost@. They are
# replaced in one pass from left to right, so a value that itself holds
# "@erpHost@" is written as it stands.

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/DeployValues.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Services.cmake")

deploy_values_read("${VALUES}" READ_BACK_TOOL "${READ_BACK_TOOL}")

function(fill_markers text out)
  set(filled "")
  while(TRUE)
    string(FIND "${text}" "@" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${open} before)
    math(EXPR after_open "${open} + 1")
    string(SUBSTRING "${text}" ${after_open} -1 text)
    string(FIND "${text}" "@" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${template}: unmatched \"@\"")
    endif()
    string(SUBSTRING "${text}" 0 ${close} key)
    if(NOT key IN_LIST DEPLOY_VALUE_KEYS)
      message(FATAL_ERROR "${template}: unknown marker @${key}@")
    endif()
    string(APPEND filled "${before}${DEPLOY_VALUE_${key}}")
    math(EXPR after_close "${close} + 1")
    string(SUBSTRING "${text}" ${after_close} -1 text)
  endwhile()
  set(${out} "${filled}${text}" PARENT_SCOPE)
endfunction()

# CMake's regular expressions have no {n}: sixteen bytes to a line, spelt out.
string(REPEAT "'\\\\x..'," 16 sixteen_bytes)

list(LENGTH LUMEO_SERVICES count)
set(arrays "")
set(table "")
foreach(name IN LISTS LUMEO_SERVICES)
  set(template "${SOURCE_DIR}/templates/${name}.yaml.tpl")
  file(READ "${template}" text)
  fill_markers("${text}" filled)
  # Hex, one character literal per byte: no escaping questions, exact length,
  # and no terminating NUL counted in the text.
  string(HEX "${filled}" hex)
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "constexpr char k_${name}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {k_${name}, sizeof k_${name}},  // ServiceId::${name}\n")
endforeach()

set(source "// Generated at build time from the templates and the values file: do not edit.
#include \"templates_data.h\"

namespace lumeo {
namespace {
${arrays}}  // namespace

static_assert(kServiceCount == ${count}, \"services.h was generated from another service list\");

const std::array<std::string_view, kServiceCount> kTemplateTexts = {{
${table}}};

}  // namespace lumeo
")

# An unchanged text leaves the file alone, so nothing is compiled again.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
# The generated source holds the passwords: readable by its owner only.
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(WRITE "${OUTPUT}.part" "${source}")
file(CHMOD "${OUTPUT}.part" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
