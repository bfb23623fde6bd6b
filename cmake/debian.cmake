# The Debian package's own parts, included by cmake/package.cmake:
# - /etc/filedrop/default/config.ini, the default instance's settings, and
#   /etc/logrotate.d/filedrop, both conffiles; installed only in the package
#   build (FILEDROP_DEBIAN_PACKAGE, set by the package preset), since
#   "cmake --install --prefix" elsewhere must not write to /etc;
# - the maintainer scripts of dist/debian/ (postinst: the system user,
#   daemon-reload; prerm: running instances stopped; postrm: daemon-reload,
#   and on purge the enable links and the logs removed);
# - Homepage, Suggests: curl;
# - no .comment section in the binary (the compilers' version strings);
# - reproducible: CPack gives every file and archive member the time in
#   SOURCE_DATE_EPOCH, which scripts/package sets from the last commit.
option(FILEDROP_DEBIAN_PACKAGE "Install the Debian package's files in /etc" OFF)

set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://filedrop.example/")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS curl)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm)

if(FILEDROP_DEBIAN_PACKAGE AND NOT WIN32)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/dist/default.ini
    DESTINATION /etc/filedrop/default RENAME config.ini)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/dist/filedrop.logrotate
    DESTINATION /etc/logrotate.d RENAME filedrop)
  find_program(OBJCOPY objcopy REQUIRED)
  add_custom_command(TARGET filedrop POST_BUILD
    COMMAND ${OBJCOPY} --remove-section=.comment $<TARGET_FILE:filedrop>
    VERBATIM)
endif()
