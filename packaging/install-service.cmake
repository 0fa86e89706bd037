# Install-time half of the service component: renders the systemd unit for
# the prefix being installed to and places the environment file.
#
# Set by the install rule in CMakeLists.txt: QUORVEL_UNIT_TEMPLATE,
# QUORVEL_ENVIRONMENT_TEMPLATE, QUORVEL_SBINDIR, QUORVEL_STANDINS_SUBDIR,
# QUORVEL_WITH_STANDINS, QUORVEL_SCRATCH_DIR. CMAKE_INSTALL_PREFIX is the
# prefix of this install (the package's /usr under cpack); DESTDIR is honoured
# by file(INSTALL).

# Settings belong in /etc for a system install (/usr), as the file system
# hierarchy wants; any other prefix keeps its own etc so that an install into
# a private tree never writes to the real /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()

set(QUORVELD_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${QUORVEL_SBINDIR}/quorveld")
set(QUORVEL_ENVIRONMENT_FILE "${sysconfdir}/default/quorveld")

# systemd's own search path for services, with the stand-ins' folder in front
# when they are installed. Without them the unit relies on the AmneziaWG tools
# being installed in one of the system's folders.
set(system_path "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
if(QUORVEL_WITH_STANDINS)
  set(QUORVEL_UNIT_PATH_SETTING
    "Environment=PATH=${CMAKE_INSTALL_PREFIX}/${QUORVEL_STANDINS_SUBDIR}:${system_path}")
else()
  set(QUORVEL_UNIT_PATH_SETTING
    "# The AmneziaWG tools are looked up on systemd's default search path.")
endif()

# A scratch folder per run: cpack and a plain install may run at once.
string(RANDOM LENGTH 12 scratch_name)
set(scratch "${QUORVEL_SCRATCH_DIR}/install-${scratch_name}")
configure_file("${QUORVEL_UNIT_TEMPLATE}" "${scratch}/quorveld.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${scratch}/quorveld.service")
file(REMOVE_RECURSE "${scratch}")

# The environment file holds the administrator's settings: an install over an
# existing one leaves it alone rather than wiping CONTROL_URL and the rest.
# (The Debian package lists it as a conffile, so dpkg asks instead.)
if(EXISTS "$ENV{DESTDIR}${QUORVEL_ENVIRONMENT_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUORVEL_ENVIRONMENT_FILE}")
else()
  # Owner-only: it may carry a proxy URL with a password in it.
  file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE
       RENAME quorveld
       FILES "${QUORVEL_ENVIRONMENT_TEMPLATE}")
endif()
