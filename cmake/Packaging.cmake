# Install layout and the Debian package. `cmake --install` puts the programs in bin/, the
# service unit where systemd looks for vendor units, the operator's documentation, the man pages
# and the bash completion; the
# static libraries, tests and benchmarks are never installed.
include(GNUInstallDirs)

set(tervak_programs tervak-enforcer tervak-ctl)
if(TARGET Tervak)
  list(APPEND tervak_programs Tervak)
endif()
install(TARGETS ${tervak_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/tervak-enforcer.service DESTINATION lib/systemd/system)
install(FILES README.md packaging/observe.conf DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The sending half of shipping the event log to a collector, disabled: rsyslog reads
# /etc/rsyslog.d only, and the file says how to enable it.
install(FILES packaging/rsyslog/tervak-ship.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/tervak/rsyslog)
# The man pages and the bash completion (Docs.cmake) install with them.
include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tervak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tervak maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tervak application-control agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Judges every program start against a signed policy (allow or deny by SHA-256, publisher \
or path) and records each verdict in a hash-chained event log.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries come from dpkg-shlibdeps; the maintainer scripts need the rest.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
