# The Debian package of what cmake/install.cmake installs, built by
# scripts/package with CPack's DEB generator. Depends are computed from the
# binary by dpkg-shlibdeps, so they name the libraries it really links:
# libmicrohttpd is linked in statically and is not among them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME filedrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "filedrop developers <developers@filedrop.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP file-drop server on the loopback address")
set(CPACK_PACKAGE_DESCRIPTION
  "It listens on 127.0.0.1 only and serves an upload page. Every uploaded
file is stored under a target directory in a folder named after its
lower-cased extension; its MD5 is read back from the stored copy and
reported on a result page and in an event log. An inventory page lists the
store, and stored files are served back under /uploads.
The package holds the program, its manual page and hardened systemd units:
filedrop@.service runs one server per instance configured in /etc/filedrop,
as the system user filedrop, and filedrop.service one for a desktop user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(FILEDROP_MHD_SHARED)
  # The HTTP library is the package's own (cmake/install.cmake); the field
  # Built-Using names the source it was built from. CPack has no variable for
  # that field, so it follows the priority on a line of its own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${FILEDROP_PRIVATE_LIBDIR})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY
    "optional\nBuilt-Using: libmicrohttpd (= ${FILEDROP_MHD_SOURCE_VERSION})")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What makes it a Debian package beyond the files of cmake/install.cmake:
# its configuration in /etc, maintainer scripts, conffiles, reproducibility.
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
include(CPack)
