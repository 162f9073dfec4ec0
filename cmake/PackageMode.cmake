# Run by cpack after it has written the packages: each holds the build-time
# passwords, so only its owner may read it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(CHMOD "${package}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
