# The revision shown by 'version' and the package version are refreshed on
# every build, not only at configure time, so a new commit never ships with
# the previous one's digits or date.
#
# Package version: <release>.<UTC time YYYYMMDDTHHMMSS>+g<revision>, the time
# being SOURCE_DATE_EPOCH when it is set at configure time, else the committer
# date of HEAD, else 0 outside a checkout. Later commits give greater versions,
# so apt upgrades to them; DEPLOY_DEBIAN_REVISION appends "-<revision>" for a
# rebuild of one commit with new values.
set(REVISION_CPP "${PROJECT_BINARY_DIR}/generated/revision.cpp")
set(RELEASE_VALUES "${PROJECT_BINARY_DIR}/generated/release.cmake")
if(DEPLOY_REVISION STREQUAL "")
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --short=7 HEAD
                  RESULT_VARIABLE _git_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _git_result EQUAL 0)
    message(STATUS "lumeo-deploy: not a git checkout and DEPLOY_REVISION unset: 'version' shows 0000000")
  endif()
elseif(NOT DEPLOY_REVISION MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "DEPLOY_REVISION must be seven lower-case hexadecimal digits")
endif()
if(NOT DEPLOY_DEBIAN_REVISION STREQUAL "" AND NOT DEPLOY_DEBIAN_REVISION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "DEPLOY_DEBIAN_REVISION must start with a digit and hold only letters, digits and \".+~\"")
endif()
set(DEPLOY_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT DEPLOY_SOURCE_DATE_EPOCH MATCHES "^[0-9]*$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds")
endif()
add_custom_target(lumeo_revision
  BYPRODUCTS "${REVISION_CPP}" "${RELEASE_VALUES}"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT=${REVISION_CPP}"
          "-DRELEASE_OUTPUT=${RELEASE_VALUES}" "-DRELEASE=${PROJECT_VERSION}"
          "-DREVISION=${DEPLOY_REVISION}" "-DEPOCH=${DEPLOY_SOURCE_DATE_EPOCH}"
          "-DDEBIAN_REVISION=${DEPLOY_DEBIAN_REVISION}"
          -P "${PROJECT_SOURCE_DIR}/cmake/WriteRevision.cmake"
  COMMENT "" VERBATIM)
