# yyjson 0.10.0 for the library, as the interface target trovik_yyjson.
#
# Default: the installed package (header and shared library found on the system, or in the target's
# root for a cross build). With TROVIK_BUNDLED_YYJSON=ON, yyjson is compiled from its source archive
# into a static, position-independent library with hidden symbols that the plug-in links, so the
# .so needs no libyyjson at run time. The archive comes from TROVIK_YYJSON_SOURCE (a local path, or
# a URL that is downloaded), and is used only when its SHA-256 equals TROVIK_YYJSON_SHA256.
option(TROVIK_BUNDLED_YYJSON "Build yyjson from its source archive into the library" OFF)
set(TROVIK_YYJSON_SOURCE "" CACHE STRING
    "yyjson source archive (.tar.xz, .tar.gz, .zip): an absolute path, a path below the source tree, or a URL")
set(TROVIK_YYJSON_SHA256 "" CACHE STRING "SHA-256 of the yyjson source archive, checked before it is used")

set(_trovik_yyjson_min_hex 2560) # 0x000A00: 0.10.0

# Fails the configuration unless the yyjson.h in dir declares 0.10.0 or newer.
function(trovik_check_yyjson_header dir)
  file(STRINGS "${dir}/yyjson.h" hex REGEX "^#define YYJSON_VERSION_HEX +0x[0-9A-Fa-f]+")
  string(REGEX REPLACE ".*(0x[0-9A-Fa-f]+).*" "\\1" hex "${hex}")
  if(NOT hex)
    message(FATAL_ERROR "yyjson.h in ${dir} carries no YYJSON_VERSION_HEX")
  endif()
  math(EXPR num "${hex}")
  if(num LESS _trovik_yyjson_min_hex)
    message(FATAL_ERROR "yyjson ${hex} found in ${dir}; 0.10.0 or newer is needed (run scripts/install-deps)")
  endif()
endfunction()

add_library(trovik_yyjson INTERFACE)

if(NOT TROVIK_BUNDLED_YYJSON)
  # The packaged header carries the version; the package ships no version file.
  find_path(YYJSON_INCLUDE_DIR yyjson.h REQUIRED)
  find_library(YYJSON_LIBRARY yyjson REQUIRED)
  trovik_check_yyjson_header("${YYJSON_INCLUDE_DIR}")
  target_include_directories(trovik_yyjson INTERFACE ${YYJSON_INCLUDE_DIR})
  target_link_libraries(trovik_yyjson INTERFACE ${YYJSON_LIBRARY})
  return()
endif()

# ---- bundled: fetch or locate the archive, check its digest, unpack it once per digest ----
if(NOT TROVIK_YYJSON_SOURCE)
  message(FATAL_ERROR "TROVIK_BUNDLED_YYJSON needs TROVIK_YYJSON_SOURCE: the path or URL of the yyjson source archive")
endif()
string(TOLOWER "${TROVIK_YYJSON_SHA256}" _yy_want)
if(NOT _yy_want MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TROVIK_BUNDLED_YYJSON needs TROVIK_YYJSON_SHA256: the 64 hex digits of the archive's SHA-256")
endif()
string(LENGTH "${_yy_want}" _yy_len)
if(NOT _yy_len EQUAL 64)
  message(FATAL_ERROR "TROVIK_YYJSON_SHA256 must be 64 hex digits, not ${_yy_len}")
endif()

set(_yy_root ${CMAKE_BINARY_DIR}/_yyjson)
if(TROVIK_YYJSON_SOURCE MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://")
  string(REGEX REPLACE "[?#].*$" "" _yy_name "${TROVIK_YYJSON_SOURCE}")
  get_filename_component(_yy_name "${_yy_name}" NAME)
  set(_yy_archive ${_yy_root}/download/${_yy_name})
  set(_yy_have "")
  if(EXISTS ${_yy_archive})
    file(SHA256 ${_yy_archive} _yy_have)
  endif()
  if(NOT _yy_have STREQUAL _yy_want)
    message(STATUS "Downloading the yyjson source archive")
    file(DOWNLOAD "${TROVIK_YYJSON_SOURCE}" ${_yy_archive} TLS_VERIFY ON STATUS _yy_status
         EXPECTED_HASH SHA256=${_yy_want})
    list(GET _yy_status 0 _yy_code)
    if(NOT _yy_code EQUAL 0)
      file(REMOVE ${_yy_archive})
      list(GET _yy_status 1 _yy_why)
      message(FATAL_ERROR "The yyjson source archive could not be downloaded: ${_yy_why}")
    endif()
  endif()
else()
  get_filename_component(_yy_archive "${TROVIK_YYJSON_SOURCE}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  if(NOT EXISTS ${_yy_archive} OR IS_DIRECTORY ${_yy_archive})
    message(FATAL_ERROR "TROVIK_YYJSON_SOURCE names no archive file: ${_yy_archive}")
  endif()
endif()

# The digest is checked on every configuration, for downloads too, before anything is unpacked.
file(SHA256 ${_yy_archive} _yy_have)
if(NOT _yy_have STREQUAL _yy_want)
  message(FATAL_ERROR "The yyjson source archive ${_yy_archive} has the SHA-256 ${_yy_have}, "
                      "not the expected ${_yy_want}; it is not used")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_yy_archive})
set(TROVIK_YYJSON_ARCHIVE ${_yy_archive})

set(_yy_tree ${_yy_root}/src-${_yy_want})
if(NOT EXISTS ${_yy_tree}/.unpacked)
  file(REMOVE_RECURSE ${_yy_tree})
  file(ARCHIVE_EXTRACT INPUT ${_yy_archive} DESTINATION ${_yy_tree})
  file(WRITE ${_yy_tree}/.unpacked "${_yy_want}\n")
endif()
# The archive's top folder varies (project-version, or a commit name): find src/yyjson.c below it.
file(GLOB_RECURSE _yy_c LIST_DIRECTORIES false ${_yy_tree}/*.c)
list(FILTER _yy_c INCLUDE REGEX "/src/yyjson\\.c$")
list(LENGTH _yy_c _yy_count)
if(NOT _yy_count EQUAL 1)
  message(FATAL_ERROR "The yyjson source archive holds ${_yy_count} src/yyjson.c files; one is needed")
endif()
get_filename_component(_yy_src ${_yy_c} DIRECTORY)
trovik_check_yyjson_header(${_yy_src})
message(STATUS "yyjson: bundled from ${_yy_archive}")

add_library(trovik_yyjson_bundled STATIC ${_yy_src}/yyjson.c)
set_target_properties(trovik_yyjson_bundled PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden
  C_STANDARD 99
  C_EXTENSIONS OFF)
target_include_directories(trovik_yyjson_bundled SYSTEM PUBLIC ${_yy_src})
target_link_libraries(trovik_yyjson INTERFACE trovik_yyjson_bundled)
