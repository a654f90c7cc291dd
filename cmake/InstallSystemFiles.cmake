# Runs at install time (cmake --install, and the package build): lays down the
# files that name install paths, written for the prefix given then, so that
# one build tree installs consistently under /usr/local or, for the package,
# under /usr with /etc and /lib/systemd/system. TARVIC_SOURCE_DIR and
# TARVIC_BINARY_DIR are set by the install rule that includes this file.
#
# The configuration and the environment file are the administrator's once
# installed: an existing one is left as it is.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_etc /etc)
  set(_unitdir /lib/systemd/system)
else()
  set(_etc ${CMAKE_INSTALL_PREFIX}/etc)
  set(_unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(TARVIC_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(TARVIC_SYSCONFDIR ${_etc}/tarvic)
set(TARVIC_DOCDIR ${CMAKE_INSTALL_PREFIX}/share/doc/tarvic)

set(_out ${TARVIC_BINARY_DIR}/install-files)
configure_file(${TARVIC_SOURCE_DIR}/packaging/tarvic.service.in ${_out}/tarvic.service @ONLY)
configure_file(${TARVIC_SOURCE_DIR}/packaging/tarvic.env.in ${_out}/tarvic.env @ONLY)
configure_file(${TARVIC_SOURCE_DIR}/config.production.yml ${_out}/config.yml COPYONLY)

file(INSTALL ${_out}/tarvic.service DESTINATION ${_unitdir}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Certificates and keys go here (see tarvic.env); the package gives it to the
# group tarvic.
if(NOT EXISTS "$ENV{DESTDIR}${TARVIC_SYSCONFDIR}/tls")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${TARVIC_SYSCONFDIR}/tls")
  file(CHMOD "$ENV{DESTDIR}${TARVIC_SYSCONFDIR}/tls"
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()

foreach(_file config.yml tarvic.env)
  if(EXISTS "$ENV{DESTDIR}${TARVIC_SYSCONFDIR}/${_file}")
    message(STATUS "Kept: $ENV{DESTDIR}${TARVIC_SYSCONFDIR}/${_file}")
  elseif(_file STREQUAL tarvic.env)
    file(INSTALL ${_out}/${_file} DESTINATION ${TARVIC_SYSCONFDIR}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  else()
    file(INSTALL ${_out}/${_file} DESTINATION ${TARVIC_SYSCONFDIR}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
