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
  if(NOT srcs)
    # A folder whose code has not arrived yet still links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Z_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Z_DEPS})
  zem_warnings(${name})
endfunction()

# One test executable per *_test.cpp under the calling tests/ folder, named
# <prefix>_<file> (tests/img/tools/run_test.cpp -> img_run_test), so a file
# that does not build yet blocks only itself.
function(zem_test_dir prefix)
  cmake_parse_arguments(Z "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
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
    # Files whose name says so are the concurrency tests run under TSan, and
    # the soak, which runs under the sanitizers only (for a minute by default,
    # plus its drain and the service's start under TSan).
    # One label per test: a list would not survive the generated script.
    set(label unit)
    set(timeout "")
    if(Z_LABELS)
      # A folder's own label; "install" tests build and package from the
      # build folder, so each runs alone.
      set(label ${Z_LABELS})
      if(label STREQUAL "install")
        set(timeout TIMEOUT 900 RUN_SERIAL TRUE)
      endif()
    elseif(stem MATCHES "soak")
      set(label soak)
      set(timeout TIMEOUT 600)
    elseif(stem MATCHES "^(kill|edit)")
      # A hundred kills and restarts of the release binary, and a user editing
      # a library while it compresses: slow, and about
      # the files on disk rather than memory, so not under the sanitizers.
      set(label slow)
      set(timeout TIMEOUT 900)
    elseif(stem MATCHES "concurren|stress|race")
      set(label concurrency)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} ${timeout})
  endforeach()
endfunction()
