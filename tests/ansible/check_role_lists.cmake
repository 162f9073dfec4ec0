# The Ansible role restates what the program defines: the services, the
# services start accepts and their order, and start's reply for a pelm the
# monitor file switches off. A change on one side alone would have the role
# wait for units that do not exist or read a skipped pelm as a failure, so
# this check holds them together.
#
#   cmake -DSOURCE_DIR=<repo> -P tests/ansible/check_role_lists.cmake
cmake_minimum_required(VERSION 3.25)

include("${SOURCE_DIR}/cmake/Services.cmake")
set(role "${SOURCE_DIR}/contrib/ansible/roles/lumeo_deploy")
file(STRINGS "${role}/vars/main.yml" vars ENCODING UTF-8)
file(STRINGS "${role}/meta/main.yml" meta ENCODING UTF-8)
file(STRINGS "${SOURCE_DIR}/src/cmd_start.cpp" start ENCODING UTF-8)

set(failures "")

# The flow list "[a, b, c]" given on the line "<key>: [...]" of `lines`,
# as a CMake list; `where` names the file in a failure.
function(flow_list lines key where out)
  set(found "")
  foreach(line IN LISTS ${lines})
    if(line MATCHES "^ *${key}: *\\[([^]]*)\\] *$")
      string(REPLACE "," ";" items "${CMAKE_MATCH_1}")
      foreach(item IN LISTS items)
        string(STRIP "${item}" item)
        list(APPEND found "${item}")
      endforeach()
      set(${out} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(failures "${failures}\n  ${where}: no line \"${key}: [...]\"" PARENT_SCOPE)
endfunction()

function(expect_same what got want)
  if(NOT "${got}" STREQUAL "${want}")
    set(failures "${failures}\n  ${what}: [${got}], the program: [${want}]" PARENT_SCOPE)
  endif()
endfunction()

function(sorted list out)
  set(copy ${list})
  list(SORT copy)
  set(${out} "${copy}" PARENT_SCOPE)
endfunction()

flow_list(vars lumeo_deploy_units "vars/main.yml" units)
expect_same("vars/main.yml lumeo_deploy_units" "${units}" "${LUMEO_START_SERVICES}")

flow_list(meta choices "meta/main.yml" choices)
sorted("${choices}" choices)
sorted("${LUMEO_START_SERVICES}" start_sorted)
expect_same("meta/main.yml lumeo_deploy_start_services choices" "${choices}" "${start_sorted}")

flow_list(vars lumeo_deploy_all_units "vars/main.yml" all_units)
sorted("${all_units}" all_units)
sorted("${LUMEO_SERVICES}" services_sorted)
expect_same("vars/main.yml lumeo_deploy_all_units" "${all_units}" "${services_sorted}")

# init writes every service's file but pelm's, which the monitor file decides.
flow_list(vars lumeo_deploy_initialised_services "vars/main.yml" initialised)
sorted("${initialised}" initialised)
set(always ${LUMEO_SERVICES})
list(REMOVE_ITEM always pelm)
sorted("${always}" always)
expect_same("vars/main.yml lumeo_deploy_initialised_services" "${initialised}" "${always}")

set(reply "")
foreach(line IN LISTS vars)
  if(line MATCHES "^lumeo_deploy_pelm_off_reply: \"([^\"]*)\" *$")
    set(reply "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(program_reply "")
foreach(line IN LISTS start)
  if(line MATCHES "kPelmSkipped = \"([^\"]*)\";")
    set(program_reply "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(program_reply STREQUAL "")
  set(failures "${failures}\n  src/cmd_start.cpp: no kPelmSkipped")
endif()
expect_same("vars/main.yml lumeo_deploy_pelm_off_reply" "${reply}" "${program_reply}")

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "the Ansible role disagrees with the program:${failures}")
endif()
message(STATUS "the Ansible role's service lists and pelm's reply agree with the program")
