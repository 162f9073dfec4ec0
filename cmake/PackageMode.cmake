# Run by cpack after it has written the packages: each holds the build-time
# passwords, so only its owner may read it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(CHMOD "${package}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()

# The Ansible collection that rolls the package out, built beside it, so
# that a release ships the two together. Without ansible-galaxy (Debian's
# ansible-core) the package is built alone, with a warning.
# CPACK_PACKAGE_FILES are still in cpack's work tree here; the package goes
# to CPACK_PACKAGE_DIRECTORY (the build directory) next.
if(CPACK_LUMEO_COLLECTION_SOURCE AND CPACK_PACKAGE_DIRECTORY)
  find_program(_galaxy ansible-galaxy)
  set(_out "${CPACK_PACKAGE_DIRECTORY}")
  if(_galaxy)
    execute_process(
      COMMAND "${_galaxy}" collection build --force --output-path "${_out}" "${CPACK_LUMEO_COLLECTION_SOURCE}"
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _built ERROR_VARIABLE _error)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "ansible-galaxy collection build failed: ${_error}")
    endif()
    message(STATUS "${_built}")
  else()
    message(WARNING "ansible-galaxy not found: the Ansible collection is not built beside the package")
  endif()
endif()
