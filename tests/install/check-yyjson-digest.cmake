# Configures a fresh tree of the project with the bundled yyjson and checks how the archive's
# digest decides: CASE path_wrong_digest and url_wrong_digest (the archive as a path, and as a file://
# URL that is downloaded) must stop the configuration with their message before anything is
# unpacked; url_right_digest must download, unpack and take the archive.
# -D variables: CASE, SOURCE_DIR, TREE, GENERATOR, C_COMPILER, CXX_COMPILER, ARCHIVE (a local copy of
# the archive), SHA256 (its digest).
foreach(v CASE SOURCE_DIR TREE GENERATOR C_COMPILER CXX_COMPILER ARCHIVE SHA256)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "check-yyjson-digest.cmake needs -D${v}=...")
  endif()
endforeach()

string(TOLOWER "${SHA256}" right)
# The same digest with its last digit changed.
string(SUBSTRING "${right}" 0 63 head)
string(SUBSTRING "${right}" 63 1 last)
if(last STREQUAL "0")
  set(wrong "${head}1")
else()
  set(wrong "${head}0")
endif()

if(CASE STREQUAL "path_wrong_digest")
  set(source "${ARCHIVE}")
  set(digest ${wrong})
  set(pattern "has the SHA-256 ${right}, not the expected ${wrong}; it is not used")
elseif(CASE STREQUAL "url_wrong_digest")
  set(source "file://${ARCHIVE}")
  set(digest ${wrong})
  set(pattern "could not be downloaded: .*HASH mismatch")
elseif(CASE STREQUAL "url_right_digest")
  set(source "file://${ARCHIVE}")
  set(digest ${right})
  set(pattern "yyjson: bundled from ${TREE}/_yyjson/download/")
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

file(REMOVE_RECURSE ${TREE})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DTROVIK_BUNDLED_YYJSON=ON -DTROVIK_YYJSON_SOURCE=${source}
    -DTROVIK_YYJSON_SHA256=${digest} -DTROVIK_TESTS=OFF -DTROVIK_TOOLS=OFF -DTROVIK_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}\n${err}")
string(REGEX REPLACE "[ \t]*\n[ \t]*" " " flat "${all}") # CMake wraps its messages
file(GLOB unpacked ${TREE}/_yyjson/src-*)
if(CASE MATCHES "wrong")
  if(rc EQUAL 0)
    message(FATAL_ERROR "the configuration took an archive with a wrong digest:\n${all}")
  endif()
  if(unpacked)
    message(FATAL_ERROR "an archive with a wrong digest was unpacked: ${unpacked}")
  endif()
  if(EXISTS ${TREE}/_yyjson/download/)
    file(GLOB kept ${TREE}/_yyjson/download/*)
    if(kept)
      message(FATAL_ERROR "a download with a wrong digest was kept: ${kept}")
    endif()
  endif()
else()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the configuration failed:\n${all}")
  endif()
  if(NOT unpacked)
    message(FATAL_ERROR "the archive was not unpacked")
  endif()
endif()
if(NOT flat MATCHES "${pattern}")
  message(FATAL_ERROR "the configuration did not say \"${pattern}\":\n${all}")
endif()
file(REMOVE_RECURSE ${TREE})
