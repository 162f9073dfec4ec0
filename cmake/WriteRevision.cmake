# Writes the revision source and the release values (package version, date);
# leaves each file untouched when nothing changed so that an unchanged
# revision rebuilds nothing.
#
#   -DSOURCE_DIR -DOUTPUT -DRELEASE_OUTPUT -DRELEASE -DREVISION -DEPOCH -DDEBIAN_REVISION
if(REVISION STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                  RESULT_VARIABLE result OUTPUT_VARIABLE REVISION
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT REVISION MATCHES "^[0-9a-f]+$")
    set(REVISION "0000000")
  endif()
endif()
string(SUBSTRING "${REVISION}" 0 7 REVISION)

if(EPOCH STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct HEAD
                  RESULT_VARIABLE result OUTPUT_VARIABLE EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT EPOCH MATCHES "^[0-9]+$")
    set(EPOCH 0)
  endif()
endif()
# string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
string(TIMESTAMP stamp "%Y%m%dT%H%M%S" UTC)
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(package_version "${RELEASE}.${stamp}+g${REVISION}")

function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

write_if_changed("${OUTPUT}"
  "// Generated at build time.\n#include \"version.h\"\n\nnamespace lumeo {\nconst char kRevision[] = \"${REVISION}\";\n}\n")
write_if_changed("${RELEASE_OUTPUT}" "# Generated at build time.
set(LUMEO_RELEASE \"${RELEASE}\")
set(LUMEO_REVISION \"${REVISION}\")
set(LUMEO_EPOCH \"${EPOCH}\")
set(LUMEO_DATE \"${date}\")
set(LUMEO_PACKAGE_VERSION \"${package_version}\")
set(LUMEO_DEBIAN_REVISION \"${DEBIAN_REVISION}\")
")
