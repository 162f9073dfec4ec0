# Build step (cmake -P): the man page for this build, with its install root,
# version and date (the release values written by WriteRevision.cmake), and
# its gzip form without a timestamp, so package builds reproduce.
#
#   -DINPUT=<docs/lumeo-deploy.8.in> -DRELEASE_VALUES=<release.cmake>
#   -DROOT=<install root> -DLOCK_DIR=<lock directory> -DOUTPUT=<lumeo-deploy.8>
include("${RELEASE_VALUES}")
# Roff reads a backslash as an escape; nothing else in a path is special
# inside a line.
string(REPLACE "\\" "\\e" MAN_ROOT "${ROOT}")
string(REPLACE "\\" "\\e" MAN_LOCK_DIR "${LOCK_DIR}")
set(MAN_DATE "${LUMEO_DATE}")
set(MAN_RELEASE "${LUMEO_RELEASE}")
string(REPLACE "-" "\\-" MAN_VERSION "${LUMEO_PACKAGE_VERSION}")
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
execute_process(COMMAND gzip -9n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz.part" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT}: ${result}")
endif()
file(RENAME "${OUTPUT}.gz.part" "${OUTPUT}.gz")
