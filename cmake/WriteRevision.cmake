# Writes the revision source; leaves the file untouched when nothing changed so
# that an unchanged revision rebuilds nothing.
if(REVISION STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                  RESULT_VARIABLE result OUTPUT_VARIABLE REVISION
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT REVISION MATCHES "^[0-9a-f]+$")
    set(REVISION "0000000")
  endif()
endif()
string(SUBSTRING "${REVISION}" 0 7 REVISION)
set(text "// Generated at build time.\n#include \"version.h\"\n\nnamespace lumeo {\nconst char kRevision[] = \"${REVISION}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
