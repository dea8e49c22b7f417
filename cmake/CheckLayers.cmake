# Fails when a source file includes a folder its layer may not use, so that
# dependencies run one way: down the list below, never back up.
#   cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P CheckLayers.cmake
# STAMP is touched on success (the build runs this as a custom command).
#
# Each row: a folder, then every folder its files may include (besides its
# own). "include" is the public header: <quorsdf.h> or "include/quorsdf.h".
# An entry with a slash (tls/tlcp) allows that subfolder only.
# tests/, bench/ and fuzz/ reach internals on purpose and are not checked.
cmake_minimum_required(VERSION 3.25)

set(QUOR_LAYERS
  "common"
  "config    common"
  "tls       common config"
  "client    common config tls"
  "session   common config tls client include"
  "commands  common config tls client include session"
  "sdf       common config tls client include session commands"
  "engine    common include"
  "tools     common include"
  "simulator common tls/tlcp")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: set SOURCE_DIR")
endif()

# Folders an include can name: those of the rows, and every other top-level
# directory of the tree (engine/, tests/, ...).
set(_top include)
foreach(_row IN LISTS QUOR_LAYERS)
  string(REGEX MATCH "^[^ \t]+" _folder "${_row}")
  list(APPEND _top ${_folder})
endforeach()
file(GLOB _entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(_e IN LISTS _entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${_e})
    list(APPEND _top ${_e})
  endif()
endforeach()

set(_bad "")
set(_count 0)
foreach(_row IN LISTS QUOR_LAYERS)
  string(REGEX REPLACE "[ \t]+" ";" _row "${_row}")
  list(POP_FRONT _row _folder)
  set(_allowed ${_row} ${_folder})
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.hpp ${SOURCE_DIR}/${_folder}/*.c
       ${SOURCE_DIR}/${_folder}/*.cpp ${SOURCE_DIR}/${_folder}/*.inc ${SOURCE_DIR}/${_folder}/*.def)
  foreach(_file IN LISTS _files)
    file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(_path ${CMAKE_MATCH_1})
      if(_path STREQUAL "quorsdf.h")
        set(_used include)
      elseif(_path MATCHES "^([^/]+)/")
        set(_used ${CMAKE_MATCH_1})
        if(NOT _used IN_LIST _top)
          continue()  # a system or third-party header such as <openssl/evp.h>
        endif()
      else()
        continue()  # a header beside the file
      endif()
      set(_ok FALSE)
      if(_used IN_LIST _allowed)
        set(_ok TRUE)
      else()
        foreach(_a IN LISTS _allowed)
          string(FIND "${_path}" "${_a}/" _at)
          if(_a MATCHES "/" AND _at EQUAL 0)
            set(_ok TRUE)
          endif()
        endforeach()
      endif()
      if(NOT _ok)
        list(JOIN _row " " _may)
        string(APPEND _bad "  ${_file} includes ${_path}: ${_folder}/ may use only ${_may}\n")
        math(EXPR _count "${_count} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_count GREATER 0)
  message(FATAL_ERROR "Includes running up the layers (${_count}; rules in cmake/CheckLayers.cmake):\n${_bad}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
