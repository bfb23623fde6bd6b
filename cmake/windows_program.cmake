# filedrop.exe itself (included by the top CMakeLists.txt with the mingw-w64
# tool chain): its manifest, which declares paths past MAX_PATH, is linked in
# as a resource; after linking, the program is stripped and its debug
# information kept beside it as filedrop.exe.debug, which the .exe names
# (a GNU debug link), so that a debugger finds it there.

enable_language(RC)
target_sources(filedrop PRIVATE ${CMAKE_SOURCE_DIR}/app/filedrop.rc)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/filedrop.rc APPEND PROPERTY
  OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/app/filedrop.manifest)

find_program(FILEDROP_OBJCOPY NAMES ${FILEDROP_MINGW_HOST}-objcopy REQUIRED)
add_custom_command(TARGET filedrop POST_BUILD
  COMMAND ${FILEDROP_OBJCOPY} --only-keep-debug $<TARGET_FILE:filedrop> $<TARGET_FILE:filedrop>.debug
  COMMAND ${FILEDROP_OBJCOPY} --strip-all $<TARGET_FILE:filedrop>
  COMMAND ${FILEDROP_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:filedrop>.debug $<TARGET_FILE:filedrop>
  WORKING_DIRECTORY $<TARGET_FILE_DIR:filedrop>
  COMMENT "Stripping filedrop.exe, its debug information kept in filedrop.exe.debug"
  VERBATIM)
