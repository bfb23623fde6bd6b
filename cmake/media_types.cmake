# Turns a mime.types list ("type ext ext ..." per line, "#" comments) into
# the C++ table that http/media_type.cpp includes: one {extension, type}
# entry per extension, lower-cased, sorted by extension. Where a list names
# an extension twice, its first line wins. Extensions holding a dot or a
# character outside [a-z0-9+_-] are left out: a file name's extension is
# what follows its last dot.
#
#   cmake -DMIME_TYPES=/etc/mime.types -DOUTPUT=media_types.inc -P media_types.cmake
if(NOT EXISTS "${MIME_TYPES}")
  message(FATAL_ERROR
    "${MIME_TYPES} is missing: the media types of stored files are built from it. "
    "Install Debian's media-types package (apt-get install media-types), or point "
    "FILEDROP_MIME_TYPES at another mime.types file.")
endif()

file(STRINGS "${MIME_TYPES}" lines)
set(entries "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields field_count)
  if(field_count LESS 2)
    continue()
  endif()
  list(POP_FRONT fields type)
  if(NOT type MATCHES "^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*$")
    continue()
  endif()
  foreach(extension IN LISTS fields)
    string(TOLOWER "${extension}" extension)
    if(NOT extension MATCHES "^[a-z0-9+_-]+$" OR DEFINED "seen_${extension}")
      continue()
    endif()
    set("seen_${extension}" 1)
    list(APPEND entries "${extension} ${type}")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count LESS 100)
  message(FATAL_ERROR "${MIME_TYPES} names only ${count} extensions: not a mime.types list?")
endif()

# A blank sorts before every character of an extension, so "a" comes before "aa".
list(SORT entries COMPARE STRING)
set(text "// Generated from ${MIME_TYPES} by cmake/media_types.cmake; do not edit.\n")
foreach(entry IN LISTS entries)
  string(REPLACE " " "\", \"" entry "${entry}")
  string(APPEND text "{\"${entry}\"},\n")
endforeach()
# Written only when it changes, so an unchanged list rebuilds nothing.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
