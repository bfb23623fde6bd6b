# What "cmake --install" puts in place: the program, its manual page, a
# systemd unit that runs it in a working directory of its own, and the
# documentation files a Debian package carries. The Debian package
# (scripts/package) is made of exactly these, with CPack.
include(GNUInstallDirs)

install(TARGETS filedrop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(FILEDROP_MHD_SHARED)
  # The HTTP library as a private shared object (/usr/lib/x86_64-linux-gnu/
  # filedrop/ in the package), which the program finds through its RUNPATH;
  # LD_LIBRARY_PATH still goes first.
  set(FILEDROP_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/filedrop)
  install(FILES ${FILEDROP_MHD_SHARED_FILE} DESTINATION ${FILEDROP_PRIVATE_LIBDIR}
    RENAME ${FILEDROP_MHD_SONAME})
  set_target_properties(filedrop PROPERTIES
    INSTALL_RPATH ${CMAKE_INSTALL_PREFIX}/${FILEDROP_PRIVATE_LIBDIR})
  target_link_options(filedrop PRIVATE -Wl,--enable-new-dtags)
endif()

if(NOT WIN32)
  set(dist ${CMAKE_CURRENT_SOURCE_DIR}/dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/dist)
  set(FILEDROP_VERSION ${PROJECT_VERSION})
  set(FILEDROP_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  set(FILEDROP_USER_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
  set(FILEDROP_SYSUSERS_DIR ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
  configure_file(${dist}/filedrop.1 ${out}/filedrop.1 @ONLY)
  configure_file(${dist}/changelog ${out}/changelog COPYONLY)
  # Manual pages and changelogs are installed compressed, as Debian's policy asks.
  # gzip gives the output its input's time, which would leave it looking out of
  # date to make; touched, it is built again only when its source changes.
  find_program(GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${out}/filedrop.1.gz ${out}/changelog.gz
    COMMAND ${GZIP} -9nkf ${out}/filedrop.1 ${out}/changelog
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/filedrop.1.gz ${out}/changelog.gz
    DEPENDS ${out}/filedrop.1 ${out}/changelog
    VERBATIM)
  add_custom_target(filedrop_docs ALL DEPENDS ${out}/filedrop.1.gz ${out}/changelog.gz)

  install(FILES ${out}/filedrop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${out}/changelog.gz ${dist}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The unit names the program where this installation puts it, so the
  # prefix is read when installing (cmake --install --prefix may change it).
  install(CODE "
    set(FILEDROP_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/filedrop\")
    configure_file(\"${dist}/filedrop@.service.in\" \"${out}/filedrop@.service\" @ONLY)
    configure_file(\"${dist}/filedrop.service.in\" \"${out}/filedrop.service\" @ONLY)
  ")
  install(FILES ${out}/filedrop@.service DESTINATION lib/systemd/system)
  # A user's own server (systemctl --user enable --now filedrop), and the
  # system user that the instances of filedrop@.service run as.
  install(FILES ${out}/filedrop.service DESTINATION lib/systemd/user)
  install(FILES ${dist}/filedrop.sysusers DESTINATION lib/sysusers.d RENAME filedrop.conf)
endif()
