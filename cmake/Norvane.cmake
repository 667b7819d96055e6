# Build helpers shared by every directory.
#
# Headers are included by their library directory: #include "string/str.h".
# Generated sources live in the build tree under the same directory names.
include_directories(${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/lib ${CMAKE_SOURCE_DIR}/apps
                    ${CMAKE_SOURCE_DIR}/peers)

if(NORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# -O1: a debug build under ThreadSanitizer runs the threaded tests at a few
# times their speed instead of ten.
if(NORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=thread)
endif()

# A shared library's calls to its own functions bind when it is linked: a run
# starts without resolving thousands of internal calls through the dynamic
# symbol table.  The exported interface stays as it is.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")

# Relative relocations (every pointer in a table of the position-independent
# code: tens of thousands in libnorvane) packed as bitmaps: the loader reads a
# few kilobytes instead of paging in most of a megabyte of relocation records.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" NORVANE_PACK_RELATIVE_RELOCS)
if(NORVANE_PACK_RELATIVE_RELOCS)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-z,pack-relative-relocs")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,-z,pack-relative-relocs")
endif()

# lld refuses a version script that names what nothing defines, unless told.
check_linker_flag(CXX "-Wl,--undefined-version" NORVANE_UNDEFINED_VERSION)

# -Wall -Wextra -Werror for our own code only.
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

set(NORVANE_DEPS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB LibXml2::LibXml2
    ICU::uc ICU::i18n ICU::data PkgConfig::PROTOBUFC tomlplusplus::tomlplusplus
    Threads::Threads ${CMAKE_DL_LIBS})

# The package names of lib/layers.txt and what each links.
set(NORVANE_PACKAGE_OpenSSL OpenSSL::SSL OpenSSL::Crypto)
set(NORVANE_PACKAGE_ZLIB ZLIB::ZLIB)
set(NORVANE_PACKAGE_LibXml2 LibXml2::LibXml2)
set(NORVANE_PACKAGE_ICU ICU::uc ICU::i18n ICU::data)
set(NORVANE_PACKAGE_protobuf-c PkgConfig::PROTOBUFC)
set(NORVANE_PACKAGE_toml++ tomlplusplus::tomlplusplus)
set(NORVANE_PACKAGE_Threads Threads::Threads)
set(NORVANE_PACKAGE_dl ${CMAKE_DL_LIBS})

# lib/layers.txt: one row per library folder (its step, the libraries it
# includes, the packages it uses) and the edges that run against the order.  scripts/checkLayers.py checks
# the sources against the same file.
function(norvane_read_layers)
  set(layers ${CMAKE_SOURCE_DIR}/lib/layers.txt)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${layers})
  file(STRINGS ${layers} lines)
  set(section libraries)
  set(rows "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^\\[(.*)\\]$")
      set(section ${CMAKE_MATCH_1})
      continue()
    endif()
    if(section STREQUAL "libraries")
      set(packages "")
      if(line MATCHES "^([^|]*)\\|(.*)$")
        set(line "${CMAKE_MATCH_1}")
        separate_arguments(packages UNIX_COMMAND "${CMAKE_MATCH_2}")
      endif()
      set(deps "")
      if(line MATCHES "^(.*)->(.*)$")
        set(line "${CMAKE_MATCH_1}")
        separate_arguments(deps UNIX_COMMAND "${CMAKE_MATCH_2}")
      endif()
      separate_arguments(head UNIX_COMMAND "${line}")
      list(GET head 1 name)
      list(APPEND rows ${name})
      set_property(GLOBAL PROPERTY NORVANE_ROW_${name}_DEPS "${deps}")
      set_property(GLOBAL PROPERTY NORVANE_ROW_${name}_PACKAGES "${packages}")
    elseif(section STREQUAL "upward")
      string(REGEX REPLACE "[ \t]+" "" edge "${line}")
      set_property(GLOBAL APPEND PROPERTY NORVANE_UPWARD ${edge})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY NORVANE_ROWS "${rows}")
endfunction()
norvane_read_layers()

# The object target of a row: disklib/sparse -> norvane_disklib_sparse.
function(norvane_row_target row out)
  string(REPLACE "/" "_" t "norvane_${row}")
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# norvane_row(ROW SOURCES ...): one object target of libnorvane for a row of
# lib/layers.txt, linked to the targets of the rows it depends on (edges in
# [upward] stay out of the target graph: they would close a cycle) and to
# its packages.  A row-less library gets every package and a warning.
function(norvane_row row)
  cmake_parse_arguments(NR "" "" "SOURCES" ${ARGN})
  norvane_row_target(${row} obj)
  add_library(${obj} OBJECT ${NR_SOURCES})
  norvane_warnings(${obj})
  target_sources(norvane PRIVATE $<TARGET_OBJECTS:${obj}>)
  get_property(rows GLOBAL PROPERTY NORVANE_ROWS)
  if(NOT row IN_LIST rows)
    message(WARNING "lib/${row} has no row in lib/layers.txt; built with every package")
    # It may include generated headers: build after the libraries that make them.
    target_link_libraries(${obj} PRIVATE ${NORVANE_DEPS}
      $<TARGET_NAME_IF_EXISTS:norvane_zestroOffline> $<TARGET_NAME_IF_EXISTS:norvane_zestroOnline>)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY NORVANE_ROW_${row}_DEPS)
  get_property(packages GLOBAL PROPERTY NORVANE_ROW_${row}_PACKAGES)
  get_property(upward GLOBAL PROPERTY NORVANE_UPWARD)
  set(links "")
  foreach(dep IN LISTS deps)
    if(NOT "${row}->${dep}" IN_LIST upward AND NOT dep MATCHES "^apps/")
      norvane_row_target(${dep} t)
      list(APPEND links $<TARGET_NAME_IF_EXISTS:${t}>)
    endif()
  endforeach()
  foreach(package IN LISTS packages)
    list(APPEND links ${NORVANE_PACKAGE_${package}})
  endforeach()
  set_property(TARGET ${obj} PROPERTY NORVANE_DEPENDS "${deps}")
  target_link_libraries(${obj} PRIVATE ${links})
endfunction()

# norvane_library(NAME SOURCES a.c b.cc ...): a library folder's sources
# into libnorvane, as the object target of its row.
function(norvane_library name)
  cmake_parse_arguments(NL "" "" "SOURCES" ${ARGN})
  norvane_row(${name} SOURCES ${NL_SOURCES})
endfunction()

# norvane_zestro_schema_inputs(VAR): into VAR, the files of the Zestro schema
# data and its reader, for the generators that read the schema to depend on.
function(norvane_zestro_schema_inputs var)
  set(schema_dir ${CMAKE_SOURCE_DIR}/lib/zestro/schema)
  file(GLOB units CONFIGURE_DEPENDS ${schema_dir}/*.txt)
  set(${var} ${units} ${schema_dir}/side.toml ${CMAKE_SOURCE_DIR}/lib/zestro/gen_zestro_schema.py
      PARENT_SCOPE)
endfunction()

# norvane_device_glue(MODE OUTPUTS file...): the files gen_device_glue.py MODE
# writes from the offline object model's method data and the Zestro schema
# data (which gives each method its VM state) into OUTPUT_DIR at build time.
function(norvane_device_glue mode)
  cmake_parse_arguments(DG "" "OUTPUT_DIR" "OUTPUTS" ${ARGN})
  set(data_dir ${CMAKE_SOURCE_DIR}/lib/zestroOffline)
  norvane_zestro_schema_inputs(schema_inputs)
  add_custom_command(
    OUTPUT ${DG_OUTPUTS}
    COMMAND ${Python3_EXECUTABLE} ${data_dir}/gen_device_glue.py ${mode}
            ${data_dir}/offlineApi.def ${CMAKE_SOURCE_DIR}/lib/zestro/schema ${DG_OUTPUT_DIR}
    DEPENDS ${data_dir}/gen_device_glue.py ${data_dir}/gen_offline_api.py
            ${data_dir}/offlineApi.def ${schema_inputs}
    COMMENT "Generating the ${mode} glue of the device commands"
    VERBATIM)
endfunction()

# norvane_test(NAME SOURCES t1.cc ... [LIBS extra])
# One GoogleTest executable per library; each test case becomes a CTest test.
# NORVANE_TEST_DATA is the test's own source directory (fixtures live there).
function(norvane_test name)
  cmake_parse_arguments(NT "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVANE_TESTS)
    return()
  endif()
  # A ThreadSanitizer tree makes the other test programs too (their
  # directories set them up further), but builds and runs none of them.
  set(tsanOnly OFF)
  if(NORVANE_TSAN AND NOT name IN_LIST NORVANE_TSAN_TESTS)
    set(tsanOnly ON)
  endif()
  if(tsanOnly)
    add_executable(${name} EXCLUDE_FROM_ALL ${NT_SOURCES})
  else()
    add_executable(${name} ${NT_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE norvane norvane_testsupport GTest::gtest
    GTest::gtest_main GTest::gmock ${NORVANE_DEPS} ${NT_LIBS})
  target_compile_definitions(${name} PRIVATE
    NORVANE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    NORVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}"
    NORVANE_BINARY_ROOT="${CMAKE_BINARY_DIR}")
  norvane_warnings(${name})
  if(tsanOnly)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# norvane_program(NAME SOURCES ...): a program linked against libnorvane.
# libstdc++, libnorvane and libc are named first among its libraries, in
# that order, so that they come first in the order the loader searches for
# symbols: libstdc++ and libnorvane bind some 1,700 and 1,300 of their own
# references before main runs and nearly every library calls into libc;
# each of those searches then ends at one of the first libraries it tries
# instead of passing most libraries of the program.  libnorvane's copies of
# a few std::string members give way to libstdc++'s own, which are the same
# code.  The rest is linked as needed: the libraries libnorvane loads on
# first use (CMakeLists.txt) stay out of the start unless the program
# itself calls them.
function(norvane_program name)
  cmake_parse_arguments(NP "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${NP_SOURCES})
  target_link_options(${name} PRIVATE "LINKER:--as-needed" "LINKER:--push-state,--no-as-needed"
    -lstdc++ $<TARGET_LINKER_FILE:norvane> -l:libc.so.6 "LINKER:--pop-state")
  target_link_libraries(${name} PRIVATE norvane ${NORVANE_DEPS} ${NP_LIBS})
  norvane_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# A library folder without a CMakeLists.txt of its own: its sources go into
# libnorvane as its row (lib/disklib/sparse -> row disklib/sparse), with the
# sources of its sub-folders that are not rows themselves; a sub-folder that
# is a row is built the same way.  Its tests/*.cc (if any) make the test
# program <row>_tests (slashes as underscores), run with tests/ as the
# working directory.
function(norvane_library_dir dir)
  file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR}/lib ${dir})
  get_property(rows GLOBAL PROPERTY NORVANE_ROWS)
  set(srcs "")
  set(pending ${dir})
  while(pending)
    list(POP_FRONT pending folder)
    file(GLOB found CONFIGURE_DEPENDS ${folder}/*.c ${folder}/*.cc ${folder}/*.cpp)
    list(APPEND srcs ${found})
    file(GLOB children LIST_DIRECTORIES true ${folder}/*)
    list(SORT children)
    foreach(child IN LISTS children)
      get_filename_component(leaf ${child} NAME)
      if(NOT IS_DIRECTORY ${child} OR leaf STREQUAL "tests")
        continue()
      endif()
      file(RELATIVE_PATH childrow ${CMAKE_SOURCE_DIR}/lib ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      elseif(childrow IN_LIST rows)
        norvane_library_dir(${child})
      else()
        list(APPEND pending ${child})
      endif()
    endforeach()
  endwhile()
  if(srcs)
    norvane_library(${name} SOURCES ${srcs})
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${dir}/tests/*.cc ${dir}/tests/*.cpp)
  if(tsrcs)
    string(REPLACE "/" "_" test ${name})
    set(CMAKE_CURRENT_SOURCE_DIR ${dir}/tests)
    norvane_test(${test}_tests SOURCES ${tsrcs})
  endif()
endfunction()
