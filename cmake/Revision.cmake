# The revision shown by 'version' is refreshed on every build, not only at
# configure time, so a new commit never ships with the previous one's digits.
set(REVISION_CPP "${PROJECT_BINARY_DIR}/generated/revision.cpp")
if(DEPLOY_REVISION STREQUAL "")
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --short=7 HEAD
                  RESULT_VARIABLE _git_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _git_result EQUAL 0)
    message(STATUS "lumeo-deploy: not a git checkout and DEPLOY_REVISION unset: 'version' shows 0000000")
  endif()
elseif(NOT DEPLOY_REVISION MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "DEPLOY_REVISION must be seven lower-case hexadecimal digits")
endif()
add_custom_target(lumeo_revision
  BYPRODUCTS "${REVISION_CPP}"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT=${REVISION_CPP}"
          "-DREVISION=${DEPLOY_REVISION}" -P "${PROJECT_SOURCE_DIR}/cmake/WriteRevision.cmake"
  COMMENT "" VERBATIM)
