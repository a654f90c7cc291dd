# The Debian package, made by `cpack --config CPackConfig.cmake` in a build
# tree (scripts/package does it). It installs that tree with the prefix /usr,
# so cmake/InstallSystemFiles.cmake puts the configuration in /etc/tarvic and
# the unit in /lib/systemd/system.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvic)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvic maintainers <maintainers@tarvic.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted real-time messaging server (Pusher Channels protocol)")
set(CPACK_PACKAGE_DESCRIPTION
  "Tarvic keeps WebSocket connections of browser and mobile clients, fans\n"
  "events published over a signed HTTP API out to the subscribed sockets,\n"
  "and reports channel activity to back ends by signed webhooks. It speaks\n"
  "the Pusher Channels protocol 7, so Pusher client libraries and server\n"
  "SDKs work against it.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes and removes the system user (init-system-helpers, which
# records and removes the unit's links, is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
