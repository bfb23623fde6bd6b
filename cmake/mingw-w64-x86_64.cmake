# Cross build for 64-bit Windows with Debian's mingw-w64 tool chain (the
# posix thread model, for std::thread and std::mutex). Libraries are looked
# up in build-windows/deps/ (made by scripts/build-windows) and in the tool
# chain's own folder only, never among the build machine's. Programs are
# linked statically, so an .exe needs no DLL beside it; tests run them under
# Wine with a prefix of their own in build-windows/wine/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FILEDROP_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FILEDROP_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FILEDROP_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${FILEDROP_MINGW_HOST}-windres)

set(FILEDROP_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps"
  CACHE PATH "Prefix of the libraries built for Windows")
get_filename_component(FILEDROP_WINDOWS_DEPS "${FILEDROP_WINDOWS_DEPS}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${FILEDROP_WINDOWS_DEPS}" /usr/${FILEDROP_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the .pc files of the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${FILEDROP_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(FILEDROP_WINE_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows/wine" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEPREFIX=${FILEDROP_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  /usr/lib/wine/wine64)
