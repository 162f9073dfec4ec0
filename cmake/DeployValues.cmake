# The eight build-time values that the settings templates carry, read from the
# key=value file named by DEPLOY_VALUES.
#
# The same reading and checking runs twice: at configure time (included from
# the top CMakeLists.txt) so a bad file stops the build early, and at build
# time from EmbedTemplates.cmake, which fills the templates and adds the
# check that each value reads back from YAML as written. Values are
# passwords: no message here ever shows one, not even part of one, so a
# failure names the key, the line and the rule it breaks.

set(DEPLOY_VALUE_KEYS publicHost erpHost erpUser dbPass idKey1 devAuth consolePass erpPass)

# Why each key's rule exists: the templates write every value plain, so a
# value must read back as the same YAML scalar, and must hold no "%" since the
# filled templates may hold no "%" but their placeholders.
function(_deploy_value_rule key out_regex out_text)
  if(key STREQUAL "erpUser")
    set(regex "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
    set(text "must be exactly 11 digits")
  elseif(key STREQUAL "devAuth")
    set(regex "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
    set(text "must be exactly 6 digits")
  elseif(key STREQUAL "erpPass")
    set(regex "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
    set(text "must be exactly 8 digits")
  elseif(key STREQUAL "idKey1")
    set(regex "^[A-Za-z]+$")
    set(text "must be one or more ASCII letters")
  elseif(key STREQUAL "consolePass")
    set(regex "^[A-Za-z0-9]+$")
    set(text "must be one or more ASCII letters and digits")
  elseif(key STREQUAL "dbPass")
    # Printable ASCII without the blank: letters, digits and punctuation.
    set(regex "^[!-~]+$")
    set(text "must be one or more ASCII letters, digits and punctuation characters (no blank, no control character)")
  else()  # publicHost, erpHost
    set(label "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")
    set(regex "^${label}(\\.${label})*$")
    set(text "must be a host name: labels of letters, digits and inner hyphens, separated by single dots")
  endif()
  set(${out_regex} "${regex}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

# Appends to `failures` (in the caller) one line per rule that `value` breaks.
function(_deploy_value_check key value)
  set(found "${failures}")
  _deploy_value_rule("${key}" regex rule)
  if(NOT value MATCHES "${regex}")
    set(hint "")
    if(value STREQUAL "")
      set(hint " (it is empty)")
    endif()
    string(APPEND found "  ${key}: ${rule}${hint}\n")
  endif()
  if(key MATCHES "Host$")
    string(LENGTH "${value}" length)
    if(length GREATER 253)
      string(APPEND found "  ${key}: must be a host name of at most 253 characters\n")
    endif()
    # CMake's regular expressions have no {n}.
    string(REPEAT "[^.]" 64 too_long_label)
    if(value MATCHES "${too_long_label}")
      string(APPEND found "  ${key}: must be a host name whose labels have at most 63 characters\n")
    endif()
  endif()
  if(value MATCHES "%")
    string(APPEND found "  ${key}: must not hold \"%\"\n")
  endif()
  set(failures "${found}" PARENT_SCOPE)
endfunction()

# Reads and checks the values file `file`. On success sets DEPLOY_VALUE_<key>
# in the caller for each of the eight keys; on any failure stops with one
# message listing every problem found.
#
#   deploy_values_read(<file> [READ_BACK_TOOL <values_read_back>])
#
# With READ_BACK_TOOL, every value must also read back from the templates,
# where it stands plain, as the same text. That rule is the program's own
# (src/yaml_scalar.h), so it is checked by the host tool the build makes from
# it (tools/values_read_back.cpp), and only once the build has made it: the
# build step that fills the templates passes it, the configure step cannot.
function(deploy_values_read file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "READ_BACK_TOOL" "")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "DEPLOY_VALUES: no values file at ${file}")
  endif()
  file(READ "${file}" content)
  set(failures "")
  set(line_number 0)
  # Lines are split by hand: a CMake list would break values that hold ";",
  # "[" or "]". (file(READ) has already dropped the CR of CRLF line ends.)
  while(NOT content STREQUAL "")
    math(EXPR line_number "${line_number} + 1")
    string(FIND "${content}" "\n" end)
    if(end EQUAL -1)
      set(line "${content}")
      set(content "")
    else()
      string(SUBSTRING "${content}" 0 ${end} line)
      math(EXPR rest "${end} + 1")
      string(SUBSTRING "${content}" ${rest} -1 content)
    endif()
    if(line MATCHES "^#" OR line MATCHES "^[ \t\r]*$")
      continue()
    endif()
    string(FIND "${line}" "=" equals)
    if(equals EQUAL -1)
      string(APPEND failures "  line ${line_number}: not a key=value line\n")
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${equals} key)
    math(EXPR start "${equals} + 1")
    string(SUBSTRING "${line}" ${start} -1 value)
    if(NOT key IN_LIST DEPLOY_VALUE_KEYS)
      # The text before "=" is not echoed: on a mistyped line it may well be
      # part of a password.
      set(hint "")
      foreach(known IN LISTS DEPLOY_VALUE_KEYS)
        string(TOLOWER "${known}" known_lower)
        string(TOLOWER "${key}" key_lower)
        if(known_lower STREQUAL key_lower)
          set(hint " (did you mean ${known}? keys are case-sensitive)")
        endif()
      endforeach()
      string(APPEND failures "  line ${line_number}: unknown key${hint}\n")
      continue()
    endif()
    if(DEFINED seen_${key})
      string(APPEND failures "  ${key}: given twice (lines ${seen_${key}} and ${line_number})\n")
      continue()
    endif()
    set(seen_${key} ${line_number})
    set(value_${key} "${value}")
    _deploy_value_check("${key}" "${value}")
  endwhile()
  foreach(key IN LISTS DEPLOY_VALUE_KEYS)
    if(NOT DEFINED seen_${key})
      string(APPEND failures "  ${key}: missing\n")
    endif()
  endforeach()
  if(arg_READ_BACK_TOOL)
    # The tool prints "<key>: <rule>" lines and never a value.
    execute_process(COMMAND "${arg_READ_BACK_TOOL}" "${file}" ${DEPLOY_VALUE_KEYS}
                    RESULT_VARIABLE status OUTPUT_VARIABLE broken ERROR_VARIABLE error)
    if(status EQUAL 1)
      string(REGEX REPLACE "([^\n]*\n)" "  \\1" broken "${broken}")
      string(APPEND failures "${broken}")
    elseif(NOT status EQUAL 0)
      message(FATAL_ERROR "DEPLOY_VALUES: ${arg_READ_BACK_TOOL} could not check ${file} (${status}): ${error}")
    endif()
  endif()
  if(NOT failures STREQUAL "")
    string(JOIN ", " keys ${DEPLOY_VALUE_KEYS})
    message(FATAL_ERROR "DEPLOY_VALUES: the values file ${file} is not usable:\n${failures}"
                        "Each of ${keys} must be given once, as key=value.")
  endif()
  foreach(key IN LISTS DEPLOY_VALUE_KEYS)
    set(DEPLOY_VALUE_${key} "${value_${key}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Configure time: check the file now and configure again whenever it changes.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(DEPLOY_VALUES_EXAMPLE "${PROJECT_SOURCE_DIR}/config/values.example")
  file(REAL_PATH "${DEPLOY_VALUES}" _deploy_values_real BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
  file(REAL_PATH "${DEPLOY_VALUES_EXAMPLE}" _deploy_values_example_real)
  set(DEPLOY_VALUES_ARE_EXAMPLE OFF)
  if(_deploy_values_real STREQUAL _deploy_values_example_real)
    set(DEPLOY_VALUES_ARE_EXAMPLE ON)
  elseif(EXISTS "${_deploy_values_real}" AND NOT IS_DIRECTORY "${_deploy_values_real}")
    # A copy of the example file is still the example values.
    file(SHA256 "${_deploy_values_real}" _deploy_values_hash)
    file(SHA256 "${_deploy_values_example_real}" _deploy_values_example_hash)
    if(_deploy_values_hash STREQUAL _deploy_values_example_hash)
      set(DEPLOY_VALUES_ARE_EXAMPLE ON)
    endif()
  endif()
  if(DEPLOY_REQUIRE_REAL_VALUES AND DEPLOY_VALUES_ARE_EXAMPLE)
    message(FATAL_ERROR
      "DEPLOY_VALUES names the example values file config/values.example (or a copy of it), "
      "whose values are fake. This build requires real values (DEPLOY_REQUIRE_REAL_VALUES is ON): "
      "configure with -DDEPLOY_VALUES=/path/to/values.")
  endif()
  deploy_values_read("${_deploy_values_real}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_deploy_values_real}")
  set(DEPLOY_VALUES_FILE "${_deploy_values_real}")
  # Nothing else at configure time needs the values: drop them from scope.
  foreach(_deploy_key IN LISTS DEPLOY_VALUE_KEYS)
    unset(DEPLOY_VALUE_${_deploy_key})
  endforeach()
endif()
