# Read by cpack: the package takes the version the last build wrote, so the
# package and the binary in it name the same revision.
if(NOT EXISTS "${CPACK_LUMEO_RELEASE_VALUES}")
  message(FATAL_ERROR "cpack: build the project first (${CPACK_LUMEO_RELEASE_VALUES} is missing)")
endif()
include("${CPACK_LUMEO_RELEASE_VALUES}")
set(CPACK_PACKAGE_VERSION "${LUMEO_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${LUMEO_PACKAGE_VERSION}")
if(NOT LUMEO_DEBIAN_REVISION STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${LUMEO_DEBIAN_REVISION}")
endif()
