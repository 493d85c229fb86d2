# Installation and packages: a Debian package on Linux, a ZIP on Windows.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME turbomode)
set(CPACK_PACKAGE_VENDOR "The turbomode developers")
set(CPACK_PACKAGE_CONTACT "The turbomode developers <turbomode@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sets the KELMORAX controller to TURBO or FAST mode")
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake.in ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
# Directory modes that do not depend on the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageModes.cmake)

if(WIN32)
  # The ZIP holds the very exe that the tests ran: linked stripped, not
  # stripped again.
  install(TARGETS turbomode RUNTIME DESTINATION .)
  # The texts with CR LF line ends, which every Notepad shows as lines.
  foreach(_text README.txt THIRD-PARTY-NOTICES.txt)
    configure_file(packaging/windows/${_text} ${CMAKE_BINARY_DIR}/${_text} @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/${_text} DESTINATION .)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  include(CPack)
  return()
endif()

set(CPACK_STRIP_FILES ON)

# An administrator's command.
install(TARGETS turbomode RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The manual page and the changelog, their version the project's, compressed
# as Debian Policy asks (gzip -9n: no name, no time).
find_program(GZIP gzip REQUIRED)
set(_man ${CMAKE_BINARY_DIR}/turbomode.8.gz)
set(_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
configure_file(packaging/turbomode.8.in ${CMAKE_BINARY_DIR}/turbomode.8 @ONLY)
configure_file(packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${_man}
                   COMMAND ${GZIP} -9n -c ${CMAKE_BINARY_DIR}/turbomode.8 > ${_man}
                   DEPENDS ${CMAKE_BINARY_DIR}/turbomode.8 VERBATIM)
add_custom_command(OUTPUT ${_changelog}
                   COMMAND ${GZIP} -9n -c ${CMAKE_BINARY_DIR}/changelog > ${_changelog}
                   DEPENDS ${CMAKE_BINARY_DIR}/changelog VERBATIM)
add_custom_target(turbomode_docs ALL DEPENDS ${_man} ${_changelog})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/debian/copyright ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The stand-in registry's root, where the installed binary looks by default,
# with its root key: writable by root alone. The driver's key is the
# driver's installation's to make.
install(DIRECTORY DESTINATION ${TURBOMODE_REGISTRY_ROOT}/HKEY_LOCAL_MACHINE
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The first line of the package's description is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "turbomode asks the administrator one question, TURBO or FAST, and records
the choice as the REG_DWORD value QuendalTurboMode in the registry key of
the KELMORAX controller's driver, flushed to permanent storage. Its exit
status tells which registry step failed, if one did.
.
On this system the registry is a small stand-in of turbomode's own, kept
as a directory tree under /var/lib/turbomode/registry with durable, atomic
writes. The driver's installation provisions the driver's key there.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
