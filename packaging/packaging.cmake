# Install layout and Debian packages (cpack -G DEB): the daemon, its manual page, a systemd unit, a
# BusyBox/SysV init script, the README and the status page. Every path comes from GNUInstallDirs, so
# firmware builders (Buildroot, Yocto) place them the usual way; the unit, the init script and the
# manual page are made from templates that name the paths actually installed to.

# reserve-ports is run by the unit and the init script, never by users: Debian keeps such helpers
# under lib/<package>, which is where the .deb has always put it.
set(CMAKE_INSTALL_LIBEXECDIR lib CACHE PATH "Programs run by the unit and the init script (LIBEXECDIR)")
include(GNUInstallDirs)

option(KAVRIN_INSTALL_SYSTEMD_UNIT "Install the systemd unit" ON)
set(KAVRIN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH
  "Where the systemd unit goes, relative to the prefix or absolute (Yocto: \${systemd_system_unitdir})")
option(KAVRIN_INSTALL_SYSV_INIT "Install the BusyBox/SysV init script into SYSCONFDIR/init.d" ON)
set(KAVRIN_SYSV_INIT_NAME kavrin-proxy CACHE STRING "The init script's name (Buildroot: S60kavrin-proxy)")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(made ${PROJECT_BINARY_DIR}/packaging)
configure_file(${packaging}/kavrin-proxy.service.in ${made}/kavrin-proxy.service @ONLY)
configure_file(${packaging}/S60kavrin-proxy.in ${made}/S60kavrin-proxy @ONLY)
configure_file(${packaging}/kavrin-proxy.8.in ${made}/kavrin-proxy.8 @ONLY)
# The made directory holds the packaging files as they are installed; the tests use them there.
configure_file(${packaging}/reserve-ports ${made}/reserve-ports COPYONLY)
configure_file(${packaging}/status.html ${made}/status.html COPYONLY)

set(CPACK_PACKAGE_CONTACT "Kavrin proxy developers <dev@kavrin.invalid>")
# Debian wants the date of the release; a day's precision keeps the file the same all day long
# (and SOURCE_DATE_EPOCH, when set, fixes it).
string(TIMESTAMP KAVRIN_RELEASE_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${packaging}/changelog.in ${made}/changelog @ONLY)

# The install tree has the manual page as written: a distribution (Buildroot, Yocto, dh_compress)
# compresses manual pages its own way, or not at all. Only our own .deb compresses it and the
# changelog, as Debian wants them: -n leaves out the name and time, so the same input gives the
# same bytes.
find_program(GZIP_COMMAND gzip REQUIRED)
add_custom_command(OUTPUT ${made}/changelog.gz
  COMMAND ${GZIP_COMMAND} -9nkf changelog
  DEPENDS ${made}/changelog
  WORKING_DIRECTORY ${made}
  VERBATIM)
add_custom_target(kavrin_compressed_docs ALL DEPENDS ${made}/changelog.gz)

install(TARGETS kavrin-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(PROGRAMS ${made}/reserve-ports DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kavrin-proxy)
if(KAVRIN_INSTALL_SYSTEMD_UNIT)
  install(FILES ${made}/kavrin-proxy.service DESTINATION ${KAVRIN_SYSTEMD_UNIT_DIR})
endif()
if(KAVRIN_INSTALL_SYSV_INIT)
  install(PROGRAMS ${made}/S60kavrin-proxy DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d
    RENAME ${KAVRIN_SYSV_INIT_NAME})
endif()
install(FILES ${made}/kavrin-proxy.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${made}/status.html DESTINATION ${CMAKE_INSTALL_DATADIR}/kavrin-proxy)

# What only the Debian package carries: cpack installs this component, `cmake --install` does not.
install(FILES ${packaging}/copyright ${made}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
# cpack installs this component after the rest, so the manual page is already in its staging tree.
install(CODE "execute_process(COMMAND ${GZIP_COMMAND} -9nf
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8/kavrin-proxy.8\" COMMAND_ERROR_IS_FATAL ANY)"
  COMPONENT debian EXCLUDE_FROM_ALL)
if(KAVRIN_STATIC)
  install(FILES ${packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME kavrin-proxy COMPONENT debian EXCLUDE_FROM_ALL)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/" "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_PACKAGE_NAME kavrin-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays a miner's local pool slots to its real pools over TCP or verified TLS")
set(CPACK_PACKAGE_DESCRIPTION "The mining software connects to three local slots, 127.0.0.1:33300 to
33302, as if they were pools; every connection is relayed byte for byte to the
slot's real pool, over plain TCP or over verified TLS. An HTTP endpoint on
port 33380 switches a slot's pool and reports the slots' state.")
# The unit, the init script and the man page name the paths under the prefix they were made for.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
if(NOT KAVRIN_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libssl3 (>= 3.0), libstdc++6 (>= 12)")
endif()
if(KAVRIN_INSTALL_SYSV_INIT)
  # dpkg keeps a local edit of the init script across upgrades.
  file(WRITE ${made}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/${KAVRIN_SYSV_INIT_NAME}\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${made}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
