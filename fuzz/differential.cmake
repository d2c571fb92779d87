# Differential fuzz targets: every fuzz/differential_<name>.cpp runs a fast routine of the library and
# the library call it stands in for on the same input, and aborts when they differ. Included by
# fuzz/CMakeLists.txt once the libFuzzer build is set up (TROVIK_FUZZ with clang, trovik_obj carrying
# the coverage instrumentation); the seed corpora live in fuzz/corpus/differential_<name>/.
file(GLOB TROVIK_DIFFERENTIAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/differential_*.cpp)
foreach(src ${TROVIK_DIFFERENTIAL_SOURCES})
  get_filename_component(t ${src} NAME_WE)
  add_executable(${t} ${src})
  # The reference versions of the routines live with the unit test that compares them too.
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  target_link_libraries(${t} PRIVATE trovik_core)
  target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  add_dependencies(trovik_fuzzers ${t})
endforeach()
