# Installation layout and the Debian package (cpack -G DEB from a release build).
include(GNUInstallDirs)

# The binary carries the platform's passwords: root alone may read or run it.
install(TARGETS lumeo-deploy RUNTIME DESTINATION sbin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The man page, compressed without a timestamp so package builds reproduce.
set(MAN_PAGE "${PROJECT_BINARY_DIR}/lumeo-deploy.8.gz")
add_custom_command(OUTPUT "${MAN_PAGE}"
  COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/docs/lumeo-deploy.8" > "${MAN_PAGE}"
  DEPENDS "${PROJECT_SOURCE_DIR}/docs/lumeo-deploy.8" VERBATIM)
add_custom_target(lumeo_man_page ALL DEPENDS "${MAN_PAGE}")
install(FILES "${MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lumeo-deploy.bash-completion"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME lumeo-deploy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeo-deploy)
# The version is the build's own (cmake/Revision.cmake), read when cpack runs.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake")
set(CPACK_LUMEO_RELEASE_VALUES "${RELEASE_VALUES}")
set(CPACK_PACKAGE_CONTACT "Lumeo platform operations <ops@lumeo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set up and start the Lumeo standalone platform under systemd")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Writes the settings files of the five Lumeo platform services from\n templates compiled into the program and starts the services through\n systemctl, answering callers with JSON replies.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Only glibc remains dynamic; dpkg-shlibdeps computes the dependency on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
include(CPack)
