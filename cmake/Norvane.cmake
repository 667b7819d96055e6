# Build helpers shared by every directory.
#
# Headers are included by their library directory: #include "string/str.h".
# Generated sources live in the build tree under the same directory names.
include_directories(${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/lib ${CMAKE_SOURCE_DIR}/apps)

if(NORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# -Wall -Wextra -Werror for our own code only.
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

set(NORVANE_DEPS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB LibXml2::LibXml2
    ICU::uc ICU::i18n ICU::data PkgConfig::PROTOBUFC tomlplusplus::tomlplusplus
    Threads::Threads ${CMAKE_DL_LIBS})

# norvane_library(NAME SOURCES a.c b.cc ...)
# Compiles a library directory into libnorvane.
function(norvane_library name)
  cmake_parse_arguments(NL "" "" "SOURCES" ${ARGN})
  set(obj norvane_${name})
  add_library(${obj} OBJECT ${NL_SOURCES})
  target_link_libraries(${obj} PRIVATE ${NORVANE_DEPS})
  norvane_warnings(${obj})
  target_sources(norvane PRIVATE $<TARGET_OBJECTS:${obj}>)
endfunction()

# norvane_test(NAME SOURCES t1.cc ... [LIBS extra])
# One GoogleTest executable per library; each test case becomes a CTest test.
# NORVANE_TEST_DATA is the test's own source directory (fixtures live there).
function(norvane_test name)
  cmake_parse_arguments(NT "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVANE_TESTS)
    return()
  endif()
  add_executable(${name} ${NT_SOURCES})
  target_link_libraries(${name} PRIVATE norvane norvane_testsupport GTest::gtest
    GTest::gtest_main GTest::gmock ${NORVANE_DEPS} ${NT_LIBS})
  target_compile_definitions(${name} PRIVATE
    NORVANE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    NORVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}"
    NORVANE_BINARY_ROOT="${CMAKE_BINARY_DIR}")
  norvane_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# norvane_program(NAME SOURCES ...): a program linked against libnorvane.
function(norvane_program name)
  cmake_parse_arguments(NP "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${NP_SOURCES})
  target_link_libraries(${name} PRIVATE norvane ${NORVANE_DEPS} ${NP_LIBS})
  norvane_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# A library directory without a CMakeLists.txt of its own: its sources go into
# libnorvane and its tests/*.cc (if any) make the test program <library>_tests,
# run with tests/ as the working directory.
function(norvane_library_dir dir)
  get_filename_component(name ${dir} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
  if(srcs)
    norvane_library(${name} SOURCES ${srcs})
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${dir}/tests/*.cc ${dir}/tests/*.cpp)
  if(tsrcs)
    set(CMAKE_CURRENT_SOURCE_DIR ${dir}/tests)
    norvane_test(${name}_tests SOURCES ${tsrcs})
  endif()
endfunction()
