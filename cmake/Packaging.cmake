# Installation layout and the Debian package (cpack -G DEB from a release build).
include(GNUInstallDirs)

# The binary carries the platform's passwords: root alone may read or run it.
install(TARGETS lumeo-deploy RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The man page, filled in for this build (install root, version, the
# commit's date) and compressed without a timestamp so package builds
# reproduce.
set(MAN_PAGE "${PROJECT_BINARY_DIR}/lumeo-deploy.8.gz")
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/lumeo-deploy.8" "${MAN_PAGE}"
  COMMAND "${CMAKE_COMMAND}" "-DINPUT=${PROJECT_SOURCE_DIR}/docs/lumeo-deploy.8.in"
          "-DRELEASE_VALUES=${RELEASE_VALUES}" "-DROOT=${DEPLOY_ROOT}" "-DLOCK_DIR=${DEPLOY_LOCK_DIR_RESOLVED}"
          "-DOUTPUT=${PROJECT_BINARY_DIR}/lumeo-deploy.8" -P "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/docs/lumeo-deploy.8.in" "${RELEASE_VALUES}"
          "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
  COMMENT "Writing the man page" VERBATIM)
add_custom_target(lumeo_man_page ALL DEPENDS "${MAN_PAGE}")
add_dependencies(lumeo_man_page lumeo_revision)
install(FILES "${MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
# The bash completion, its service words from the service list.
set(BASH_COMPLETION "${PROJECT_BINARY_DIR}/lumeo-deploy.bash-completion")
lumeo_bash_completion("${PROJECT_SOURCE_DIR}/packaging/lumeo-deploy.bash-completion.in" "${BASH_COMPLETION}")
install(FILES "${BASH_COMPLETION}"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME lumeo-deploy)

# Copyright, Debian changelog and lintian overrides. A version with a Debian
# revision is a non-native package, whose changelog has the Debian name.
set(PACKAGE_CONTACT "Lumeo platform operations <ops@lumeo.invalid>")
set(CHANGELOG "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${CHANGELOG}"
  COMMAND "${CMAKE_COMMAND}" "-DRELEASE_VALUES=${RELEASE_VALUES}" "-DMAINTAINER=${PACKAGE_CONTACT}"
          "-DOUTPUT=${CHANGELOG}" -P "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake"
  DEPENDS "${RELEASE_VALUES}" "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake"
  COMMENT "Writing the Debian changelog" VERBATIM)
add_custom_target(lumeo_changelog ALL DEPENDS "${CHANGELOG}")
add_dependencies(lumeo_changelog lumeo_revision)
if(DEPLOY_DEBIAN_REVISION STREQUAL "")
  set(_changelog_name changelog.gz)
else()
  set(_changelog_name changelog.Debian.gz)
endif()
set(_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/lumeo-deploy")
install(FILES "${CHANGELOG}" DESTINATION "${_doc_dir}" RENAME "${_changelog_name}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${_doc_dir}")
# A rebuild's changelog has tags of its own: their overrides are added only then.
set(_overrides "${PROJECT_BINARY_DIR}/lintian-overrides")
file(READ "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides" _overrides_text)
if(NOT DEPLOY_DEBIAN_REVISION STREQUAL "")
  file(READ "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.rebuild" _rebuild_text)
  string(APPEND _overrides_text "\n${_rebuild_text}")
endif()
file(CONFIGURE OUTPUT "${_overrides}" CONTENT "${_overrides_text}" @ONLY)
install(FILES "${_overrides}" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME lumeo-deploy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeo-deploy)
# The version is the build's own (cmake/Revision.cmake), read when cpack runs.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake")
set(CPACK_LUMEO_RELEASE_VALUES "${RELEASE_VALUES}")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set up and start the Lumeo standalone platform under systemd")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Writes the settings files of the five Lumeo platform services from\n templates compiled into the program and starts the services through\n systemctl, answering callers with JSON replies.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps lists the shared libraries the binary needs: none for the
# static PIE, glibc for a dynamic build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package holds the passwords: written readable by its owner only.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageMode.cmake")
# ... which also builds the Ansible collection beside the package.
set(CPACK_LUMEO_COLLECTION_SOURCE "${PROJECT_SOURCE_DIR}/contrib/ansible")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
include(CPack)
