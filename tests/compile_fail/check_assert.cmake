# That a misuse of trel::Assert is refused by the compiler, run as a test
# (cmake -P):
#   -DCXX=<the build's C++ compiler>  -DSOURCE_DIR=<the repository>
# assert_calls.cpp is compiled as it stands, which must succeed (so a
# failure below is the misuse's, not the file's), then once for each
# misuse, which must fail with a diagnostic that names the constraint.
cmake_minimum_required(VERSION 3.25)
set(snippet "${CMAKE_CURRENT_LIST_DIR}/assert_calls.cpp")
set(problems "")

function(compile define)
  set(args -std=c++20 -fsyntax-only "-I${SOURCE_DIR}/src")
  if(define)
    list(APPEND args "-D${define}")
  endif()
  execute_process(COMMAND "${CXX}" ${args} "${snippet}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

compile("")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the valid calls do not compile:\n${output}")
endif()

foreach(misuse MISUSE_NUMBER MISUSE_TEXT MISUSE_POINTER MISUSE_OPTIONAL)
  compile(${misuse})
  if(status EQUAL 0)
    string(APPEND problems "${misuse}: compiles\n")
  elseif(NOT output MATCHES "AssertOperand")
    string(APPEND problems "${misuse}: refused, but not for the constraint:\n${output}\n")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
