# The HTTP library, libmicrohttpd at the version pinned in
# third_party/libmicrohttpd/, as the target filedrop_mhd. scripts/deps.sh
# builds it once into build-deps/ (scripts/http-library.sh; the serve, test,
# package and bench scripts run it), for Windows into build-windows/deps/
# (scripts/build-windows). Debian 12's own 0.9.75 is never used, even where
# it is installed.
#
# FILEDROP_HTTP_PATCHES: with our patch series (third_party/libmicrohttpd/
# patches), or upstream's source alone (build-deps/libmicrohttpd-unpatched/).
# The program does the same either way; only speed differs.
# FILEDROP_MHD_SHARED: the library as a shared object the program finds in
# lib/filedrop/ of its prefix, installed there beside it, so that a user can
# put another build of it in its place (the Debian package), ours or one of
# upstream's source alone (build-deps/libmicrohttpd-stock/: the package test
# runs the program with it); otherwise it is linked in statically.
option(FILEDROP_HTTP_PATCHES "Build against the HTTP library with our patches (OFF: upstream's alone)" ON)
option(FILEDROP_MHD_SHARED "Link the HTTP library as a private shared object in lib/filedrop" OFF)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../third_party/libmicrohttpd/VERSION" FILEDROP_MHD_VERSION
  LIMIT_COUNT 1)

set(mhd_deps "${CMAKE_CURRENT_SOURCE_DIR}/build-deps")
set(mhd_ensure "run scripts/test or scripts/serve once, or source scripts/deps.sh and call")
if(WIN32)
  set(mhd_default "${FILEDROP_WINDOWS_DEPS}")
  set(mhd_how "run scripts/build-windows")
elseif(FILEDROP_MHD_SHARED)
  if(NOT FILEDROP_HTTP_PATCHES)
    message(FATAL_ERROR "The shared build of the HTTP library (FILEDROP_MHD_SHARED) carries our patches: "
      "set FILEDROP_MHD_PREFIX to one without them")
  endif()
  set(mhd_default "${mhd_deps}/libmicrohttpd-package")
  set(mhd_how "run scripts/package once, or source scripts/deps.sh and call ensure_http_library package")
elseif(FILEDROP_HTTP_PATCHES)
  set(mhd_default "${mhd_deps}/libmicrohttpd")
  set(mhd_how "${mhd_ensure} ensure_http_library")
else()
  set(mhd_default "${mhd_deps}/libmicrohttpd-unpatched")
  set(mhd_how "${mhd_ensure} ensure_http_library unpatched")
endif()
set(FILEDROP_MHD_PREFIX "" CACHE PATH
  "Where libmicrohttpd ${FILEDROP_MHD_VERSION} is installed (empty: the build-deps/ folder for these options)")
# A folder of build-deps/ follows the options, also where a cache named one.
set(mhd_prefix "${FILEDROP_MHD_PREFIX}")
set(mhd_built "${mhd_deps}/libmicrohttpd" "${mhd_deps}/libmicrohttpd-unpatched"
  "${mhd_deps}/libmicrohttpd-package")
if(NOT mhd_prefix OR mhd_prefix IN_LIST mhd_built)
  set(mhd_prefix "${mhd_default}")
endif()

set(mhd_header "${mhd_prefix}/include/microhttpd.h")
if(FILEDROP_MHD_SHARED)
  set(mhd_library "${mhd_prefix}/lib/libmicrohttpd.so")
else()
  set(mhd_library "${mhd_prefix}/lib/libmicrohttpd.a")
endif()
if(NOT EXISTS "${mhd_header}" OR NOT EXISTS "${mhd_library}")
  message(FATAL_ERROR "libmicrohttpd ${FILEDROP_MHD_VERSION} is not in ${mhd_prefix}: ${mhd_how}")
endif()
# MHD_VERSION is 0xMMmmpp00 for version MM.mm.pp.
file(STRINGS "${mhd_header}" mhd_version_line REGEX "^#define MHD_VERSION 0x")
string(REGEX MATCH "0x[0-9A-Fa-f]+" mhd_version_hex "${mhd_version_line}")
string(REPLACE "." ";" mhd_version_parts "${FILEDROP_MHD_VERSION}")
list(GET mhd_version_parts 0 mhd_major)
list(GET mhd_version_parts 1 mhd_minor)
list(GET mhd_version_parts 2 mhd_patch)
math(EXPR mhd_wanted "(${mhd_major} << 24) | (${mhd_minor} << 16) | (${mhd_patch} << 8)")
if(NOT mhd_version_hex)
  set(mhd_version_hex 0)
endif()
math(EXPR mhd_found "${mhd_version_hex} & ~0xff")
if(NOT mhd_found EQUAL mhd_wanted)
  message(FATAL_ERROR "${mhd_header} is not libmicrohttpd ${FILEDROP_MHD_VERSION} (${mhd_version_line})")
endif()

# A worker may read a large body from the socket itself where the library has
# MHD_resume_connection_body_read (patches/resume-connection-body-read.patch);
# the Windows build keeps every body on the event threads. The header tells
# whether the library is the one the option asks for.
file(STRINGS "${mhd_header}" mhd_body_read REGEX "^MHD_resume_connection_body_read ")
if(FILEDROP_HTTP_PATCHES AND NOT mhd_body_read)
  message(FATAL_ERROR "The HTTP library in ${mhd_prefix} lacks our patches: ${mhd_how}, "
    "or build with -DFILEDROP_HTTP_PATCHES=OFF")
elseif(NOT FILEDROP_HTTP_PATCHES AND mhd_body_read)
  message(FATAL_ERROR "FILEDROP_HTTP_PATCHES is OFF, but the HTTP library in ${mhd_prefix} has our patches: "
    "${mhd_how}")
endif()
if(FILEDROP_HTTP_PATCHES AND NOT WIN32)
  set(mhd_body_read 1)
else()
  set(mhd_body_read 0)
endif()

if(FILEDROP_MHD_SHARED)
  # The file the program's loader opens, by the library's soname (the file's
  # name up to the first number: libmicrohttpd.so.12).
  file(REAL_PATH "${mhd_library}" FILEDROP_MHD_SHARED_FILE)
  get_filename_component(mhd_file_name "${FILEDROP_MHD_SHARED_FILE}" NAME)
  string(REGEX MATCH "^libmicrohttpd\\.so\\.[0-9]+" FILEDROP_MHD_SONAME "${mhd_file_name}")
  add_library(filedrop_mhd SHARED IMPORTED)
  set_target_properties(filedrop_mhd PROPERTIES IMPORTED_LOCATION "${FILEDROP_MHD_SHARED_FILE}"
    IMPORTED_SONAME ${FILEDROP_MHD_SONAME})
  # The source of the library built (prefix/SOURCE_VERSION, written by
  # scripts/http-library.sh), for the package's Built-Using field.
  file(STRINGS "${mhd_prefix}/SOURCE_VERSION" FILEDROP_MHD_SOURCE_VERSION LIMIT_COUNT 1)
else()
  add_library(filedrop_mhd STATIC IMPORTED)
  set_target_properties(filedrop_mhd PROPERTIES IMPORTED_LOCATION "${mhd_library}")
endif()
target_include_directories(filedrop_mhd INTERFACE "${mhd_prefix}/include")
target_compile_definitions(filedrop_mhd INTERFACE FILEDROP_MHD_BODY_READ=${mhd_body_read}
  FILEDROP_MHD_REPLACEABLE=$<BOOL:${FILEDROP_MHD_SHARED}>)
target_link_libraries(filedrop_mhd INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(filedrop_mhd INTERFACE ws2_32)
endif()
