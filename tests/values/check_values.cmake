# The check of the build-time values file (cmake/DeployValues.cmake), run as
# a test (cmake -P):
#   -DWORK_DIR=<scratch directory>  -DREAD_BACK_TOOL=<values_read_back>
# Each case is the example values file with one value changed, read by a
# child cmake as the build reads it. A value that a YAML 1.1 or 1.2 reader
# would read back as something else is refused, with a message that names
# the key and the rule and never the value: values are passwords.
cmake_minimum_required(VERSION 3.25)
set(top "${CMAKE_CURRENT_LIST_DIR}/../..")
file(READ "${top}/config/values.example" example)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(problems "")

# Runs the check on the example with `key` set to `value`; sets `status` and
# `output` (both channels) in the caller.
function(run_case key value)
  string(REGEX REPLACE "\n${key}=[^\n]*" "\n${key}=${value}" text "${example}")
  set(file "${WORK_DIR}/values")
  file(WRITE "${file}" "${text}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DVALUES=${file}" "-DREAD_BACK_TOOL=${READ_BACK_TOOL}"
                          -P "${CMAKE_CURRENT_LIST_DIR}/read_values.cmake"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

set(word_rule "must not be a word that a YAML reader reads as null, a boolean or a merge")
set(float_word_rule "must not be a word that a YAML reader reads as an infinite or not-a-number float")
set(date_rule "must not begin like a date")
set(zero_rule "must not be a number with a leading zero")
set(number_rule "must not be a number other than plain decimal digits")
set(long_rule "must not be a number of more than 18 digits")
set(plain_rule "must read back as the same plain YAML scalar")

# key, value, the rule broken. Values pass the key's own character rules, so
# the YAML rule alone refuses them.
set(refused
  "idKey1|null|${word_rule}"
  "idKey1|Null|${word_rule}"
  "idKey1|NULL|${word_rule}"
  "dbPass|~|${word_rule}"
  "idKey1|true|${word_rule}"
  "idKey1|False|${word_rule}"
  "idKey1|yes|${word_rule}"
  "consolePass|Off|${word_rule}"
  "idKey1|y|${word_rule}"
  "idKey1|N|${word_rule}"
  "dbPass|<<|${word_rule}"
  "dbPass|=|${word_rule}"
  "publicHost|on|${word_rule}"
  "dbPass|.inf|${float_word_rule}"
  "dbPass|-.Inf|${float_word_rule}"
  "dbPass|.NaN|${float_word_rule}"
  "consolePass|nan|${float_word_rule}"
  "dbPass|2024-01-01|${date_rule}"
  "dbPass|2001-12-14t21:59:43.10-05:00|${date_rule}"
  "publicHost|2024-01-01|${date_rule}"
  "devAuth|012345|${zero_rule}"
  "erpPass|01234567|${zero_rule}"
  "erpUser|00000000001|${zero_rule}"
  "dbPass|-0123|${zero_rule}"
  "consolePass|0x1F|${number_rule}"
  "consolePass|0o17|${number_rule}"
  "consolePass|0b101|${number_rule}"
  "consolePass|1e3|${number_rule}"
  "dbPass|+123|${number_rule}"
  "dbPass|-0|${number_rule}"
  "dbPass|1_000|${number_rule}"
  "dbPass|1,000|${number_rule}"
  "dbPass|1:20|${number_rule}"
  "dbPass|190:20:30|${number_rule}"
  "dbPass|20:30.15|${number_rule}"
  "dbPass|1.5|${number_rule}"
  "dbPass|.5|${number_rule}"
  "dbPass|5.|${number_rule}"
  "dbPass|6.8523015e+5|${number_rule}"
  "dbPass|1.2.3e+5|${number_rule}"
  "dbPass|0x1p3|${number_rule}"
  "consolePass|1234567890123456789|${long_rule}"
  "dbPass|-1234567890123456789|${long_rule}"
  "dbPass|&anchor|${plain_rule}"
  "dbPass|*alias|${plain_rule}"
  "dbPass|!tag|${plain_rule}"
  "dbPass|?key|${plain_rule}"
  "dbPass|'quoted'|${plain_rule}"
  "dbPass|key:|${plain_rule}"
  "dbPass|-|${plain_rule}"
)
foreach(case IN LISTS refused)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 key)
  list(GET parts 1 value)
  list(GET parts 2 rule)
  run_case("${key}" "${value}")
  if(status EQUAL 0)
    string(APPEND problems "${key}: a value that breaks \"${rule}\" was accepted\n")
    continue()
  endif()
  # The line naming the key and the rule is the same whatever the value
  # that broke the rule.
  if(NOT output MATCHES "\n *(${key}: ${rule}[^\n]*)")
    string(APPEND problems "${key}: the refusal does not name \"${rule}\":\n${output}\n")
    continue()
  endif()
  set(line "${CMAKE_MATCH_1}")
  string(REPLACE "${key}: " "" line "${line}")
  string(SHA1 rule_id "${rule}")
  if(DEFINED line_${rule_id} AND NOT line STREQUAL line_${rule_id})
    string(APPEND problems "${key}: the rule's line differs from value to value:\n${output}\n")
  endif()
  set(line_${rule_id} "${line}")
  string(REGEX REPLACE "\n *${key}: ${rule}[^\n]*" "" rest "${output}")
  # The rest of the message is the frame every refusal shares; a value of a
  # few characters may occur in it by chance, a longer one may not.
  string(LENGTH "${value}" length)
  string(FIND "${rest}" "${value}" shown)
  if(length GREATER 3 AND NOT shown EQUAL -1)
    string(APPEND problems "${key}: the refusal shows the value:\n${output}\n")
  endif()
endforeach()

# Values that read back as the same text, numbers written as plain decimal
# digits among them.
set(accepted
  "devAuth|123456"
  "erpPass|10000000"
  "erpUser|19999999999"
  "dbPass|0"
  "dbPass|-123"
  "dbPass|123456789012345678"
  "dbPass|-123456789012345678"
  "dbPass|a:b"
  "dbPass|a#b"
  "dbPass|-x"
  "dbPass|1.2.3"
  "dbPass|Example-Db-Pass.1"
  "dbPass|yes-no"
  "dbPass|1e"
  "dbPass|12-01-2024"
  "publicHost|10.0.0.9"
  "publicHost|2024.example.com"
  "consolePass|abc123"
  "consolePass|0xZZ"
  "idKey1|Yesterday"
  "idKey1|nano"
)
foreach(case IN LISTS accepted)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 key)
  list(GET parts 1 value)
  run_case("${key}" "${value}")
  if(NOT status EQUAL 0)
    string(APPEND problems "${key}: a value that reads back as itself was refused:\n${output}\n")
  endif()
endforeach()

# The example file itself is usable.
execute_process(COMMAND "${CMAKE_COMMAND}" "-DVALUES=${top}/config/values.example"
                        "-DREAD_BACK_TOOL=${READ_BACK_TOOL}" -P "${CMAKE_CURRENT_LIST_DIR}/read_values.cmake"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  string(APPEND problems "config/values.example is refused:\n${out}${err}\n")
endif()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${problems}")
endif()
