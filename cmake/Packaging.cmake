# The Debian package of the POSIX build. The Windows packages are made by
# scripts/package-windows.sh.
set(CPACK_PACKAGE_NAME serialno)
set(CPACK_PACKAGE_VENDOR serialno)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "serialno developers <serialno@localhost>")
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${PROJECT_DESCRIPTION}\n serialno makes a serial number on a machine's first run, stores a\n scrambled copy under /var/lib/serialno/registry and writes a one-line\n report; later runs report the same number.")
  # The store's folder is made by postinst and removed by nothing: a machine
  # keeps its serial number across removal, purge and reinstall.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
