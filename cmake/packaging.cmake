# Install rules, included at the end of the top-level CMakeLists.txt. The
# Debian package (debian/, scripts/package) installs through them.

# A host tool installs into /usr like any Debian package; -DCMAKE_INSTALL_PREFIX
# still chooses another place.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(QSC_PACKAGE_MAINTAINER "Quarnel maintainers <maintainers@quarnel.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

# systemd's own answer when it is there; Debian 12 keeps units in /lib.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(QSC_PC_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT QSC_PC_UNIT_DIR)
  set(QSC_PC_UNIT_DIR /lib/systemd/system)
endif()
set(QSC_SYSTEMD_UNIT_DIR "${QSC_PC_UNIT_DIR}" CACHE PATH "Directory for the systemd units")

# The unit names the binary where this build installs it.
set(QSC_SBIN_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quarnel-swap-checker")
set(QSC_RECOVER_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quarnel-swap-checker-recover")
configure_file(packaging/quarnel-swap-checker.service.in
               ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker.service @ONLY)
configure_file(packaging/quarnel-swap-checker-recover.service.in
               ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker-recover.service @ONLY)

find_program(QSC_GZIP gzip REQUIRED)
set(QSC_MAN_GZ ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker.8.gz)
add_custom_command(OUTPUT ${QSC_MAN_GZ}
  COMMAND ${QSC_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/quarnel-swap-checker.8 > ${QSC_MAN_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/quarnel-swap-checker.8
  VERBATIM)
# The recovery command's page leads to the checker's, which describes it.
set(QSC_RECOVER_MAN_GZ ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker-recover.8.gz)
add_custom_command(OUTPUT ${QSC_RECOVER_MAN_GZ}
  COMMAND ${QSC_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/quarnel-swap-checker-recover.8 > ${QSC_RECOVER_MAN_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/quarnel-swap-checker-recover.8
  VERBATIM)
# The version and the changelog name the revision of the version banner, so
# they are made at every build, after it (files only rewritten when their text
# changes).
add_custom_target(package_files ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DBUILD_INFO=${CMAKE_BINARY_DIR}/build_info.cc
          -DOUT=${CMAKE_BINARY_DIR}/packaging
          -DUPSTREAM=${QSC_UPSTREAM_VERSION} -DMAINTAINER=${QSC_PACKAGE_MAINTAINER}
          -DGZIP=${QSC_GZIP} -P ${CMAKE_SOURCE_DIR}/packaging/version.cmake
  DEPENDS ${QSC_MAN_GZ} ${QSC_RECOVER_MAN_GZ}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/packaging/version.cmake ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  VERBATIM)
add_dependencies(package_files build_info)

install(TARGETS quarnel-swap-checker quarnel-swap-checker-recover RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${QSC_MAN_GZ} ${QSC_RECOVER_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker.service
              ${CMAKE_BINARY_DIR}/packaging/quarnel-swap-checker-recover.service
              ${CMAKE_SOURCE_DIR}/packaging/quarnel-swap-checker.timer
        DESTINATION ${QSC_SYSTEMD_UNIT_DIR})
install(FILES packaging/quarnel-swap-checker.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quarnel-swap-checker)
# The service's settings; a conffile in the package.
install(FILES packaging/quarnel-swap-checker.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME quarnel-swap-checker)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
