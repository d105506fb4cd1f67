# Installation beside the program, and the Debian package ("make package", or cpack in build/).
#   sbin/resetqxconfig                              the program (installed by the top level)
#   share/man/man8/resetqxconfig.8.gz               the manual page, compressed as Debian wants it
#   share/bash-completion/completions/resetqxconfig the bash completion
#   share/qx-resetqxconfig/                         where other components drop their reset
#                                                   configuration *.ini files (empty here)
#   share/doc/resetqxconfig/copyright, changelog.gz

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# gzip -n: no name or time stamp in the header, so the same page gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_man_page "${CMAKE_SOURCE_DIR}/man/resetqxconfig.8")
set(_man_gz "${CMAKE_BINARY_DIR}/packaging/resetqxconfig.8.gz")
add_custom_command(OUTPUT "${_man_gz}"
    COMMAND "${GZIP_EXECUTABLE}" -9n -c "${_man_page}" > "${_man_gz}"
    DEPENDS "${_man_page}"
    COMMENT "Compressing the manual page"
    VERBATIM)
set(RESETQXCONFIG_PACKAGE_MAINTAINER "resetqxconfig maintainers <resetqxconfig@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
set(_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${_changelog_gz}"
    COMMAND "${GZIP_EXECUTABLE}" -9n -c "${CMAKE_BINARY_DIR}/packaging/changelog" > "${_changelog_gz}"
    DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
    VERBATIM)
add_custom_target(resetqxconfig_docs ALL DEPENDS "${_man_gz}" "${_changelog_gz}")

install(FILES "${_man_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_SOURCE_DIR}/completion/resetqxconfig"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/qx-resetqxconfig")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/copyright" "${_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/resetqxconfig")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME resetqxconfig)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RESETQXCONFIG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reset the QX configuration data to the default state")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"resetqxconfig stops the QX Configuration Manager and the services named in
the reset configuration files, backs the configuration store and the
configured files up into a time-stamped zip archive, and schedules their
removal at the next boot through a one-shot systemd unit. It can report
and cancel a pending reset and put a backup back.")
# The program runs killall (psmisc), systemctl (systemd) and zip; bash runs the boot-time script
# (its [[ ]] tests, arrays and {var}< redirections need bash 5), named with a version as Debian
# asks of an essential package. reboot comes with systemd-sysv on Debian, which a machine booted
# by systemd has.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash (>= 5.0), systemd, zip, psmisc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-sysv")
# On removal, a pending reset is named; on purge, it is cancelled and the backups are kept.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared libraries (libzip, the C++ runtime) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _deb_arch_rc)
if(_deb_arch_rc EQUAL 0 AND _deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
endif()
include(CPack)
