# Build step (cmake -P): the package's Debian changelog, one entry for this
# build, dated like its version (the commit's time or SOURCE_DATE_EPOCH), and
# compressed without a timestamp so package builds reproduce.
#
#   -DRELEASE_VALUES=<release.cmake> -DMAINTAINER=<name <address>> -DOUTPUT=<changelog.gz>
include("${RELEASE_VALUES}")
set(version "${LUMEO_PACKAGE_VERSION}")
set(change "Build of revision ${LUMEO_REVISION}.")
if(NOT LUMEO_DEBIAN_REVISION STREQUAL "")
  string(APPEND version "-${LUMEO_DEBIAN_REVISION}")
  set(change "Rebuild ${LUMEO_DEBIAN_REVISION} of revision ${LUMEO_REVISION} with new build-time values.")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${LUMEO_EPOCH}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(stem "${OUTPUT}" NAME_WLE)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(WRITE "${dir}/${stem}" "lumeo-deploy (${version}) unstable; urgency=medium

  * ${change}

 -- ${MAINTAINER}  ${date}
")
execute_process(COMMAND gzip -9n -c "${dir}/${stem}" OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${dir}/${stem}: ${result}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
