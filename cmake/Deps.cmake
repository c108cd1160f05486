find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# butteraugli, the perceptual distance the quality targets are measured in.
pkg_check_modules(JXL REQUIRED IMPORTED_TARGET libjxl)
if(ZEM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZEM_BENCH AND NOT ZEM_SANITIZE AND NOT ZEM_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# A library of ours per source folder: every .cpp under DIR (the folder's
# own tests live under tests/). DEPS are linked publicly.
function(zem_library name dir)
  cmake_parse_arguments(Z "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Z_DEPS})
  zem_warnings(${name})
endfunction()

# Carries FILES (relative to BASE) inside TARGET: their bytes are written into
# a source at build time by EmbedFiles.cmake, as the table Files() of
# NAMESPACE that HEADER declares.
function(zem_embed_files target)
  cmake_parse_arguments(Z "" "BASE;NAMESPACE;HEADER;OUT" "FILES" ${ARGN})
  list(JOIN Z_FILES "|" list)
  list(TRANSFORM Z_FILES PREPEND ${Z_BASE}/ OUTPUT_VARIABLE deps)
  add_custom_command(
    OUTPUT ${Z_OUT}
    COMMAND ${CMAKE_COMMAND} -DBASE=${Z_BASE} "-DFILES=${list}" -DOUT=${Z_OUT} -DNAMESPACE=${Z_NAMESPACE}
            -DHEADER=${Z_HEADER} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "embedding ${Z_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${Z_OUT})
endfunction()

# One test executable per *_test.cpp under the calling tests/ folder, named
# <prefix>_<file> (tests/img/tools/run_test.cpp -> img_run_test), so a file
# that does not build yet blocks only itself.
# Every test gets one CTest label, which is what chooses the suites that run
# it: "unit" unless the call says otherwise, by file (the file name without
# .cpp) or for the whole folder:
#   CONCURRENCY  the concurrency tests, run under TSan as well
#   SOAK         the soak, run under the sanitizers only (for a minute by
#                default, plus its drain and the service's start under TSan)
#   SLOW         slow, and about the files on disk rather than memory, so not
#                under the sanitizers
#   LABELS       the folder's own label ("install" tests build and package
#                from the build folder, so each runs alone)
# A target zem_tests_<label> builds every test of a label, so that a
# sanitizer build makes only the tests it runs.
function(zem_test_dir prefix)
  cmake_parse_arguments(Z "" "" "DEPS;LABELS;CONCURRENCY;SOAK;SLOW" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(named ${Z_CONCURRENCY} ${Z_SOAK} ${Z_SLOW})
  set(found)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${prefix}_${stem})
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${Z_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Where the tests find the sources, the binaries and the tool folder;
    # the environment variables of the same names still override these.
    target_compile_definitions(${name} PRIVATE ZEM_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
                                               ZEM_BUILD_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
    zem_warnings(${name})
    # One label per test: a list would not survive the generated script.
    set(label unit)
    set(timeout "")
    if(Z_LABELS)
      set(label ${Z_LABELS})
      if(label STREQUAL "install")
        set(timeout TIMEOUT 900 RUN_SERIAL TRUE)
      endif()
    elseif(stem IN_LIST Z_SOAK)
      set(label soak)
      set(timeout TIMEOUT 600)
    elseif(stem IN_LIST Z_SLOW)
      set(label slow)
      set(timeout TIMEOUT 900)
    elseif(stem IN_LIST Z_CONCURRENCY)
      set(label concurrency)
    endif()
    if(stem IN_LIST named)
      list(APPEND found ${stem})
    endif()
    if(NOT TARGET zem_tests_${label})
      add_custom_target(zem_tests_${label})
    endif()
    add_dependencies(zem_tests_${label} ${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} ${timeout})
  endforeach()
  # A label given to a file that is not there (renamed, say) would leave the
  # test in the wrong suite without a word.
  foreach(stem ${named})
    if(NOT stem IN_LIST found)
      message(FATAL_ERROR "zem_test_dir(${prefix}): no ${stem}.cpp under ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
